// The real shell in-process under the desktop harness: windows, the app
// scheme, the appShell bridge, events, grants and the navigation policy,
// read back from the pages through the web views.
#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "core/json.hpp"
#include "runtime/runtime.hpp"
#include "shell/shell.hpp"
#include "shell_pump.hpp"
#include "test_support.hpp"
#include "x11_windows.hpp"

namespace quorl::shell {
AssetData shell_test_pages();  // generated from tests/shell/pages
}  // namespace quorl::shell

namespace {

using namespace quorl;
using quorl::test::pump_for;
using quorl::test::pump_until;
using quorl::test::run_js;
using quorl::test::wait_for_page;

shell::AppContext test_context() {
  shell::AppContext c;
  c.product_name = "Quorl";
  c.version = "1.10.0";
  c.identifier = "com.quorl.shelltest";
  shell::WindowSpec main;
  main.label = "main";
  main.page = "main.html";
  main.title = "Main";
  main.size = {960, 680};
  main.min_size = shell::Size{800, 500};
  main.center = true;
  shell::WindowSpec bubble;
  bubble.label = "bubble";
  bubble.page = "bubble.html";
  bubble.title = "Bubble";
  bubble.size = {360, 64};
  bubble.position = shell::Point{780, 32};
  bubble.visible = false;
  bubble.focusable = false;
  bubble.resizable = false;
  bubble.decorations = false;
  bubble.transparent = true;
  bubble.always_on_top = true;
  bubble.skip_taskbar = true;
  c.windows = {main, bubble};
  c.assets = shell::AssetTable(shell::shell_test_pages());
  static const std::string pixels(32 * 32 * 4, '\x7f');
  c.default_icon = {32, 32, pixels};
  c.grants.windows = {"main", "bubble", "response-popup", "reloaded"};
  c.grants.operations = {
      "window.inner_size", "window.start_dragging", "window.is_visible", "window.list",
      "event.emit",        "event.emit_to",         "app.version",       "updater.check",
      "updater.last",      "process.relaunch"};
  c.grants.operation_windows = {{"updater.last", {"main"}}};
  c.grants.commands = {
      {"main",
       {"echo_command", "later_echo_command", "later_command", "dropped_command", "held_command"}},
      {"bubble", {"echo_command"}},
      {"reloaded", {"held_command"}}};
  c.page_scripts = shell::builtin_page_scripts();
  return c;
}

// A visible window that paints its whole page in a gradient.
shell::WindowSpec colours_window(std::string label, std::string title) {
  shell::WindowSpec spec;
  spec.label = std::move(label);
  spec.page = "colours.html";
  spec.title = std::move(title);
  spec.size = {400, 300};
  return spec;
}

// The response window as the program opens it, on the given page.
shell::WindowSpec response_window(std::string page) {
  shell::WindowSpec popup;
  popup.label = "response-popup";
  popup.page = std::move(page);
  popup.title = "Quorl Response";
  popup.size = {420, 360};
  popup.min_size = shell::Size{320, 200};
  return popup;
}

struct Recorded {
  std::mutex mutex;
  std::vector<std::string> opened;
  std::vector<std::string> native_events;
  std::optional<shell::Responder> held;  // the call of "held_command", unanswered
  std::vector<std::string> commands;     // "window name" of every call the program saw
};

class ShellDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Root needs this for WebKit's sandbox; the product never sets it.
    ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    // Software rendering would leave a shader cache behind in the harness's home.
    ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    data_ = new test::TempDir();
    recorded_ = new Recorded();
    shell::Builder builder;
    builder.data_dir(data_->path() / "data").tray_library("libquorl-no-such-tray.so.9");
    builder.url_opener([](const std::string& url) {
      std::lock_guard lock(recorded_->mutex);
      recorded_->opened.push_back(url);
    });
    // The program's group of operations, answered from another thread.
    builder.operations("updater", [](shell::Shell&, const std::string& op, json::Ordered& args,
                                     shell::Responder responder) {
      std::thread([op, args = std::move(args), r = std::move(responder)]() mutable {
        r.resolve({{"op", op}, {"args", std::move(args)}});
      }).detach();
    });
    builder.invoke_handler([](shell::Shell&, shell::Call& call) {
      recorded_->commands.push_back(call.window + " " + call.name);  // the GTK thread only
      if (call.name == "echo_command") {
        json::Ordered value = json::Ordered::object();
        if (const auto* bytes = std::get_if<shell::Bytes>(&call.payload)) {
          std::string hex;
          for (unsigned char c : bytes->data) hex += fmt::format("{:02x}", c);
          value["bytes"] = hex;
        } else {
          value["args"] = std::get<json::Ordered>(call.payload);
          value["window"] = call.window;
        }
        call.responder.resolve(value);
        return true;
      }
      if (call.name == "later_echo_command") {
        std::thread([r = std::move(call.responder),
                     args = std::get<json::Ordered>(std::move(call.payload))]() mutable {
          r.resolve({{"args", std::move(args)}});
        }).detach();
        return true;
      }
      if (call.name == "later_command") {
        std::thread([r = std::move(call.responder)]() mutable {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          r.resolve("late");
        }).detach();
        return true;
      }
      if (call.name == "dropped_command") return true;  // the responder goes unanswered
      if (call.name == "held_command") {
        recorded_->held = std::move(call.responder);  // the test answers it
        return true;
      }
      return false;
    });
    auto built = builder.build(test_context());
    ASSERT_TRUE(built) << built.error();
    shell_ = built->release();
    ASSERT_TRUE(shell_->start());
    // The hidden bubble has no page until the main window's first frame,
    // and what is sent to it meanwhile waits for its page.
    bubble_at_start_ = new std::string(run_js(*shell_, "bubble", "return 1"));
    shell_->emit_to("bubble", "only-bubble", "before its page");
    ASSERT_TRUE(wait_for_page(*shell_, "main"));
    ASSERT_TRUE(wait_for_page(*shell_, "bubble"));
    ASSERT_TRUE(
        pump_until([] { return run_js(*shell_, "bubble", "return window.__seen.length") != "0"; }));
    bubble_seen_at_start_ = new std::string(
        json::Json::parse(run_js(*shell_, "bubble", "return JSON.stringify(window.__seen)"))
            .get<std::string>());
  }
  static void TearDownTestSuite() {
    delete shell_;
    EXPECT_TRUE(test::wait_for_child_processes());
    delete recorded_;
    delete data_;
    delete bubble_at_start_;
    delete bubble_seen_at_start_;
  }
  shell::Shell& shell() { return *shell_; }
  // A hidden window with one of the test pages, once that page has loaded.
  void open_hidden(const std::string& label, const std::string& page) {
    shell::WindowSpec spec;
    spec.label = label;
    spec.page = page;
    spec.visible = false;
    ASSERT_TRUE(shell().create_window(spec));
    ASSERT_TRUE(wait_for_page(shell(), label));
  }
  // A function body's value; a string value comes back unquoted, so a body
  // that returns JSON.stringify(...) gives that text.
  std::string js(const std::string& label, const std::string& body) {
    const std::string out = run_js(*shell_, label, body);
    if (!out.empty() && out.front() == '"') return json::Json::parse(out).get<std::string>();
    return out;
  }

  static inline shell::Shell* shell_ = nullptr;
  static inline test::TempDir* data_ = nullptr;
  static inline Recorded* recorded_ = nullptr;
  static inline std::string* bubble_at_start_ = nullptr;
  static inline std::string* bubble_seen_at_start_ = nullptr;
};

// A promise's outcome as ["ok", value] or ["err", typeof error, error],
// stringified in the page so member order is the page's.
std::string settle(const std::string& expression) {
  return "try { return JSON.stringify(['ok', await " + expression +
         "]); } catch (e) { return JSON.stringify(['err', typeof e, e]); }";
}

TEST_F(ShellDesktop, CreatesTheConfiguredWindows) {
  EXPECT_TRUE(shell().has_window("main"));
  EXPECT_TRUE(shell().has_window("bubble"));
  EXPECT_FALSE(shell().has_window("response-popup"));
  ASSERT_TRUE(pump_until([&] { return shell().is_visible("main") == true; }));
  EXPECT_EQ(shell().is_visible("bubble"), false);
  ASSERT_TRUE(pump_until([&] {
    return shell().inner_size("main") == shell::Size{960, 680};
  })) << shell().inner_size("main")->width
      << "x" << shell().inner_size("main")->height;
  EXPECT_EQ(js("main", "return document.title"), "main");
  EXPECT_EQ(js("main", "return document.body.textContent.includes('main page ✓')"), "true");
  EXPECT_EQ(js("main", "return location.href"), "quorl://localhost/main.html");
}

TEST_F(ShellDesktop, AHiddenWindowsPageComesAfterTheFirstFrameWithWhatWasSentToIt) {
  ASSERT_NE(bubble_at_start_, nullptr);
  EXPECT_EQ(*bubble_at_start_, "error: the page of window bubble is let go while hidden");
  EXPECT_EQ(*bubble_seen_at_start_, R"([["only-bubble","before its page"]])");
  EXPECT_EQ(shell().is_visible("bubble"), false);
}

TEST_F(ShellDesktop, PagesInvokeCommandsAndGetPlainErrorTexts) {
  EXPECT_EQ(js("main", settle("appShell.core.invoke('echo_command', {b: 'x', a: 1})")),
            R"(["ok",{"args":{"b":"x","a":1},"window":"main"}])");
  EXPECT_EQ(js("main", settle("appShell.core.invoke('echo_command')")),
            R"(["ok",{"args":{},"window":"main"}])");
  EXPECT_EQ(js("bubble", settle("appShell.core.invoke('nope_command', {})")),
            R"(["err","string","Command nope_command not found"])");
  EXPECT_EQ(js("bubble", settle("appShell.core.invoke('echo_command', {c: 2})")),
            R"(["ok",{"args":{"c":2},"window":"bubble"}])");
  // A command of another window's pages never reaches the program from this one.
  EXPECT_EQ(js("bubble", settle("appShell.core.invoke('held_command')")),
            R"(["err","string","Command held_command is not allowed in window bubble"])");
  EXPECT_EQ(
      std::count(recorded_->commands.begin(), recorded_->commands.end(), "bubble held_command"), 0);
  EXPECT_EQ(js("main", settle("appShell.core.invoke('later_command')")), R"(["ok","late"])");
  EXPECT_EQ(js("main", settle("appShell.core.invoke('dropped_command')")),
            R"(["err","string","Command dropped_command ended without an answer"])");
  EXPECT_EQ(js("main", settle("appShell.core.invoke('echo_command', new Uint8Array([1, 2, 255]))")),
            R"(["ok",{"bytes":"0102ff"}])");
}

// A call nested 100,000 levels deep once overflowed the stack of the
// program. The page's own appShell cannot even write one (JSON.stringify
// gives up), but any page script can hand the bridge a call text of its
// own making. It is refused with the reader's text; a call within the limit,
// and the next call after the refusal, go through.
TEST_F(ShellDesktop, CallsNestedTooDeeplyAreRefusedAndTheShellCarriesOn) {
  // The answer to one hand-written call text, as the bridge hands it over: a
  // call that cannot be read has no id the answer could carry.
  const auto raw_call = [&](const std::string& members, int levels) {
    const std::string body = fmt::format(R"JS(
      const deep = '['.repeat({0}) + ']'.repeat({0});
      const text = '{{' + {1} + deep + '}},"id":"raw-call"}}';
      return await new Promise((resolve) => {{
        document.addEventListener('quorl-shell-reply', function seen(event) {{
          const reply = JSON.parse(event.detail);
          if (reply.id !== 'raw-call' && reply.id !== null) return;
          document.removeEventListener('quorl-shell-reply', seen);
          resolve(event.detail);
        }});
        document.dispatchEvent(new CustomEvent('quorl-shell-call', {{detail: text}}));
      }});)JS",
                                         levels, json::dump(json::Ordered(members)));
    return js("main", body);
  };
  const std::string refused = fmt::format(
      R"({{"id":null,"ok":false,"error":"Malformed call: JSON nested deeper than {} levels"}})",
      json::kMaxDepth);
  EXPECT_EQ(raw_call(R"("cmd":"echo_command","args":{"deep":)", 100000), refused);
  EXPECT_EQ(raw_call(R"("op":"event.emit","args":{"event":"deep","payload":)", 100000), refused);
  const std::string within = raw_call(R"("cmd":"echo_command","args":{"deep":)", 200);
  EXPECT_EQ(within.rfind(R"({"id":"raw-call","ok":true,"value":{"args":{"deep":[[[)", 0), 0u)
      << within.substr(0, 80);
  EXPECT_EQ(js("main", settle("appShell.core.invoke('echo_command', {a: 1})")),
            R"(["ok",{"args":{"a":1},"window":"main"}])");
}

// Answers were once made in a JavaScript context of the shell's own beside
// WebKit's, which corrupted the engine's memory within a hundred answers of
// some kilobytes; and an answer made in the call's context held until then
// crashed the program as the last hold on it went.
TEST_F(ShellDesktop, ManyLargeAnswersNowAndLaterReachThePage) {
  const auto echoes = [&](const char* command, int calls) {
    return js("main", fmt::format(R"JS(
        const words = Array.from({{length: 100}}, (_, n) => ({{id: String(n), word: 'word ' + n}}));
        for (let i = 0; i < {}; i++) {{
          const answer = await appShell.core.invoke('{}', {{words, i}});
          if (JSON.stringify(answer.args) !== JSON.stringify({{words, i}})) return 'a wrong answer to ' + i;
        }}
        return 'all answered';)JS",
                                  calls, command));
  };
  js("main",
     "window.held = 'waiting'; appShell.core.invoke('held_command').then((v) => { window.held = "
     "v; }); return 0");
  ASSERT_TRUE(pump_until([&] { return recorded_->held.has_value(); }));
  EXPECT_EQ(echoes("echo_command", 100), "all answered");
  for (int round = 0; round < 10; ++round) {
    EXPECT_EQ(echoes("later_echo_command", 30), "all answered");
  }
  recorded_->held->resolve("after the others");
  recorded_->held.reset();
  ASSERT_TRUE(pump_until([&] { return js("main", "return window.held") == "after the others"; }));
  EXPECT_EQ(echoes("later_echo_command", 30), "all answered");
}

// An answer given after its page was loaded again reaches the new page,
// whose calls are its own: not even the new page's first call, made as the
// old page made its own, takes it.
TEST_F(ShellDesktop, AnAnswerAfterItsPageWasLoadedAgainSettlesNoCallOfTheNewPage) {
  ASSERT_NO_FATAL_FAILURE(open_hidden("reloaded", "main.html"));
  const auto hold = [&] {
    js("reloaded",
       "window.held = 'waiting'; appShell.core.invoke('held_command').then((v) => { window.held "
       "= 'ok ' + v; }, (e) => { window.held = 'err ' + e; }); return 0");
    return pump_until([&] { return recorded_->held.has_value(); });
  };
  ASSERT_TRUE(hold());
  std::optional<shell::Responder> old = std::move(recorded_->held);
  recorded_->held.reset();
  js("reloaded", "location.reload(); return 0");
  ASSERT_TRUE(pump_until([&] {
    return js("reloaded",
              "return window.held === undefined && document.readyState === 'complete'") == "true";
  }));
  ASSERT_TRUE(hold());
  old->resolve("for the page that went");
  old.reset();
  recorded_->held->resolve("for this page");
  recorded_->held.reset();
  ASSERT_TRUE(pump_until([&] { return js("reloaded", "return window.held") != "waiting"; }));
  EXPECT_EQ(js("reloaded", "return window.held"), "ok for this page");
  shell().destroy("reloaded");
  ASSERT_TRUE(pump_until([&] { return !shell().has_window("reloaded"); }));
}

TEST_F(ShellDesktop, TheBridgeIsHiddenFromThePage) {
  EXPECT_EQ(js("main",
               "return JSON.stringify([typeof window.webkit, typeof window.__quorlShellDispatch, "
               "typeof window.__quorlAnswer])"),
            R"(["undefined","function","undefined"])");
}

TEST_F(ShellDesktop, EventsReachEveryWindowInTheOrderEmitted) {
  js("main", "window.__seen = []; return 0");
  js("bubble", "window.__seen = []; return 0");
  std::thread worker([&] {
    for (int i = 0; i < 50; ++i) shell().emit("seq", i);
  });
  worker.join();
  for (int i = 50; i < 100; ++i) shell().emit("seq", i);
  std::string expected = "[";
  for (int i = 0; i < 100; ++i) expected += fmt::format("{}[\"seq\",{}]", i ? "," : "", i);
  expected += "]";
  for (const char* label : {"main", "bubble"}) {
    ASSERT_TRUE(pump_until([&] { return js(label, "return window.__seen.length") == "100"; }))
        << label;
    EXPECT_EQ(js(label, "return JSON.stringify(window.__seen)"), expected) << label;
  }
}

// WebKit can report a page loaded while its parser still waits for a
// script; an event that lands then reaches the listeners of the page's later
// scripts, ahead of the events that follow it.
TEST_F(ShellDesktop, AnEventThatLandsWhileThePageLoadsWaitsForItsListeners) {
  ASSERT_NO_FATAL_FAILURE(open_hidden("early", "early.html"));
  shell().emit_to("early", "seq", "after loading");
  ASSERT_TRUE(pump_until([&] { return js("early", "return window.__seen.length") == "2"; }));
  EXPECT_EQ(js("early", "return JSON.stringify(window.__seen)"),
            R"([["seq","while loading"],["seq","after loading"]])");
  shell().destroy("early");
  ASSERT_TRUE(pump_until([&] { return !shell().has_window("early"); }));
}

TEST_F(ShellDesktop, PageEventsReachNativeListenersAndTheOtherWindows) {
  std::vector<std::string> got;
  const auto id =
      shell().listen("page-event", [&](const json::Ordered& p) { got.push_back(json::dump(p)); });
  js("bubble", "window.__seen = []; return 0");
  js("main", "window.__seen = []; return 0");
  EXPECT_EQ(js("main", settle("appShell.event.emit('page-event', {z: 1, a: [true]})")),
            R"(["ok",null])");
  ASSERT_TRUE(pump_until([&] { return got.size() == 1; }));
  EXPECT_EQ(got[0], R"({"z":1,"a":[true]})");
  ASSERT_TRUE(pump_until([&] { return js("bubble", "return window.__seen.length") == "1"; }));
  EXPECT_EQ(js("bubble", "return JSON.stringify(window.__seen)"),
            R"([["page-event",{"z":1,"a":[true]}]])");

  EXPECT_EQ(js("main", settle("appShell.event.emitTo('bubble', 'only-bubble', 5)")),
            R"(["ok",null])");
  ASSERT_TRUE(pump_until([&] { return js("bubble", "return window.__seen.length") == "2"; }));
  pump_for(std::chrono::milliseconds(200));
  EXPECT_EQ(js("main", "return window.__seen.filter(e => e[0] === 'only-bubble').length"), "0");
  shell().unlisten(id);
}

TEST_F(ShellDesktop, GrantsDecideWhichShellOperationsAPageMayCall) {
  EXPECT_EQ(js("bubble", settle("appShell.window.getCurrentWindow().startDragging()")),
            R"(["ok",null])");
  EXPECT_EQ(js("main", settle("appShell.app.getVersion()")), R"(["ok","1.10.0"])");
  EXPECT_EQ(js("main", settle("appShell.updater.check()")),
            R"(["ok",{"op":"updater.check","args":{}}])");
  // An operation granted to one window is refused to the others.
  EXPECT_EQ(js("main", settle("appShell.__op('updater.last')")),
            R"(["ok",{"op":"updater.last","args":{}}])");
  EXPECT_EQ(js("bubble", settle("appShell.__op('updater.last')")),
            R"(["err","string","Shell operation updater.last is not allowed"])");
  // Granted, but neither the shell nor the program has it.
  EXPECT_EQ(js("main", settle("appShell.__op('window.inner_size')")),
            R"(["err","string","Shell operation window.inner_size is not supported"])");
  // Changes to a window, the process's end and the key-value store are
  // the program's alone.
  for (const char* op : {"window.set_size", "window.set_title", "window.hide", "window.close",
                         "process.exit", "store.load", "updater.install"}) {
    EXPECT_EQ(js("main", settle(fmt::format("appShell.__op('{}', {{}})", op))),
              fmt::format(R"(["err","string","Shell operation {} is not allowed"])", op))
        << op;
  }
  EXPECT_EQ(shell().is_visible("main"), true);
}

TEST_F(ShellDesktop, NavigationAwayFromTheAppIsRefused) {
  {
    std::lock_guard lock(recorded_->mutex);
    recorded_->opened.clear();
  }
  js("main", "document.getElementById('web').click(); return 0");
  js("main", "document.getElementById('mail').click(); return 0");
  js("main", "location.href = 'http://127.0.0.1:9/quiet'; return 0");
  js("main", "location.href = 'file:///etc/passwd'; return 0");
  js("main", "window.open('https://example.invalid/popup'); return 0");
  pump_for(std::chrono::milliseconds(500));
  EXPECT_EQ(js("main", "return location.href"), "quorl://localhost/main.html");
  std::lock_guard lock(recorded_->mutex);
  // Only the followed links go to the desktop.
  EXPECT_EQ(recorded_->opened, (std::vector<std::string>{"https://example.invalid/path?q=1",
                                                         "mailto:someone@example.invalid"}));
}

TEST_F(ShellDesktop, WindowsAreCreatedAndClosedByLabel) {
  const shell::WindowSpec popup = response_window("popup.html?mode=agent");
  ASSERT_TRUE(shell().create_window(popup));
  // An event emitted while the page loads waits for it.
  shell().emit("late", "while loading");
  auto again = shell().create_window(popup);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "a window with label `response-popup` already exists");
  ASSERT_TRUE(wait_for_page(shell(), "response-popup"));
  EXPECT_EQ(js("response-popup", "return JSON.stringify([document.title, location.search])"),
            R"(["popup","?mode=agent"])");
  ASSERT_TRUE(
      pump_until([&] { return js("response-popup", "return window.__seen.length") == "1"; }));
  EXPECT_EQ(js("response-popup", "return JSON.stringify(window.__seen)"),
            R"([["late","while loading"]])");
  EXPECT_EQ(shell().window_labels(),
            (std::vector<std::string>{"main", "bubble", "response-popup"}));

  // Unhandled close requests close the window; operations on a missing
  // label do nothing.
  shell().close("response-popup");
  ASSERT_TRUE(pump_until([&] { return !shell().has_window("response-popup"); }));
  for (const char* missing : {"response-popup", "nowhere"}) {
    shell().show(missing);
    shell().hide(missing);
    shell().focus(missing);
    shell().close(missing);
    shell().set_position(missing, {1, 2});
    EXPECT_EQ(shell().is_visible(missing), std::nullopt);
    EXPECT_EQ(shell().inner_size(missing), std::nullopt);
  }
  ASSERT_TRUE(shell().create_window(popup)) << "the label is free again";
  shell().destroy("response-popup");
  EXPECT_FALSE(shell().has_window("response-popup"));
}

// What waits for a window's first frame runs once its page is on screen,
// once only even when its time limit passes as well, and at once for a
// window that shows no page.
TEST_F(ShellDesktop, StartUpWorkWaitsForTheFirstFrameOfThePage) {
  ASSERT_TRUE(shell().create_window(colours_window("painter", "First Frame")));
  int runs = 0;
  int colours_then = 0;
  shell().after_first_frame(
      "painter",
      [&](shell::Shell&) {
        ++runs;
        // What GTK sent the X server is on screen before the server answers.
        gdk_display_sync(gdk_display_get_default());
        colours_then = test::window_colours(test::WindowKey::labelled("painter"), 64);
      },
      std::chrono::milliseconds(20000));
  ASSERT_TRUE(pump_until([&] { return runs > 0; }));
  // The page's gradient, not the view's blank background.
  EXPECT_GE(colours_then, 16);

  // The limit comes after the frame: nothing runs twice.
  bool limit_passed = false;
  shell().after_first_frame(
      "painter", [&](shell::Shell&) { ++runs; }, std::chrono::milliseconds(100));
  ASSERT_TRUE(pump_until([&] { return runs == 2; }));
  shell().after(std::chrono::milliseconds(200), [&](shell::Shell&) { limit_passed = true; });
  ASSERT_TRUE(pump_until([&] { return limit_passed; }));
  EXPECT_EQ(runs, 2);

  // A hidden window and a missing one draw nothing to wait for.
  bool hidden_ran = false;
  bool missing_ran = false;
  ASSERT_EQ(shell().is_visible("bubble"), false);
  shell().after_first_frame("bubble", [&](shell::Shell&) { hidden_ran = true; });
  shell().after_first_frame("nowhere", [&](shell::Shell&) { missing_ran = true; });
  EXPECT_TRUE(pump_until([&] { return hidden_ran && missing_ran; }, std::chrono::seconds(5)));
  shell().destroy("painter");
  ASSERT_TRUE(pump_until([&] { return !shell().has_window("painter"); }));
}

// The window list and a screen reader name the window after what its page
// says it is, as it changes; a page between two titles keeps the last.
TEST_F(ShellDesktop, AWindowsTitleFollowsItsPage) {
  ASSERT_TRUE(shell().create_window(colours_window("titled", "Before The Page")));
  ASSERT_TRUE(wait_for_page(shell(), "titled"));
  const auto key = test::WindowKey::labelled("titled");
  const auto title = [&] {
    gdk_display_sync(gdk_display_get_default());
    return test::window_title(key).value_or("(no window)");
  };
  struct Case {
    const char* script;
    const char* shown;
  };
  for (const auto& [script, shown] : {
           Case{"", "colours"},
           Case{"document.title = 'Quorl - Setup'", "Quorl - Setup"},
           Case{"document.title = ''", "Quorl - Setup"},
           Case{"document.title = 'Grüße · 世界'", "Grüße · 世界"},
       }) {
    // The title reaches the program before the script's answer does.
    js("titled", std::string(script) + "; return document.title");
    EXPECT_TRUE(pump_until([&] { return title() == shown; })) << script << ": " << title();
  }
  shell().destroy("titled");
  ASSERT_TRUE(pump_until([&] { return !shell().has_window("titled"); }));
}

TEST_F(ShellDesktop, ACloseRequestCanBeRefusedByAHandler) {
  int requests = 0;
  shell().on_window_event("main", [&](shell::WindowEvent& e) {
    if (e.kind != shell::WindowEventKind::CloseRequested) return;
    ++requests;
    e.prevent_close = true;
  });
  shell().close("main");
  pump_for(std::chrono::milliseconds(100));
  EXPECT_EQ(requests, 1);
  EXPECT_TRUE(shell().has_window("main"));
  EXPECT_EQ(js("main", "return 1 + 1"), "2");
}

TEST_F(ShellDesktop, CallsFromOutsideTheAppAreRefused) {
  // An app page in a window the grants do not name.
  ASSERT_NO_FATAL_FAILURE(open_hidden("stranger", "popup.html"));
  EXPECT_EQ(js("stranger", settle("appShell.core.invoke('echo_command', {})")),
            R"(["err","string","Calls are accepted only from the application's own pages"])");

  // A page from anywhere else has no appShell; even a message put straight
  // into the shell's script world is refused.
  shell().load_uri_for_tests("stranger", "data:text/html,<title>outside</title><p>x</p>");
  ASSERT_TRUE(pump_until([&] { return js("stranger", "return document.title") == "outside"; }));
  EXPECT_EQ(js("stranger", "return JSON.stringify([typeof window.appShell, typeof window.webkit])"),
            R"(["undefined","undefined"])");
  const std::string envelope =
      run_js(shell(), "stranger",
             "return await window.webkit.messageHandlers.quorlShell.postMessage("
             "JSON.stringify({id: 1, cmd: 'echo_command', args: {}}))",
             "quorl-shell");
  EXPECT_EQ(
      envelope,
      R"("{\"id\":1,\"ok\":false,\"error\":\"Calls are accepted only from the application's own pages\"}")");
  shell().destroy("stranger");
}

TEST_F(ShellDesktop, RunsWithoutATrayWhenTheLibraryIsMissing) {
  test::LogCapture log("warn");
  auto tray = shell().create_tray({"Quorl", {{"quit", "Quit Quorl"}}, nullptr, nullptr, ""});
  ASSERT_TRUE(tray) << tray.error();
  EXPECT_FALSE(*tray);
  EXPECT_FALSE(shell().has_tray());
  bool warned = false;
  for (const auto& m : log.messages()) warned |= m.starts_with("System tray unavailable (");
  EXPECT_TRUE(warned);
}

TEST_F(ShellDesktop, TheWebViewsKeepTheirDataInTheDataDirectory) {
  EXPECT_EQ(shell().data_dir(), data_->path() / "data");
  EXPECT_TRUE(std::filesystem::is_directory(shell().data_dir() / "webview"));
}

// The programs of this process's children, by file name.
std::vector<std::string> child_programs() {
  std::vector<std::string> out;
  for (const int pid : test::child_pids(::getpid())) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    out.push_back(exe.filename().string());
  }
  return out;
}

TEST_F(ShellDesktop, EveryPageRunsInOneWebProcess) {
  ASSERT_TRUE(shell().create_window(response_window("popup.html")));
  ASSERT_TRUE(wait_for_page(shell(), "response-popup"));
  // Each page still has its own bridge and label.
  EXPECT_EQ(js("response-popup", "return window.__quorlShellLabel"), "response-popup");
  EXPECT_EQ(js("bubble", "return window.__quorlShellLabel"), "bubble");
  const auto children = child_programs();
  EXPECT_EQ(std::count(children.begin(), children.end(), "WebKitWebProcess"), 1)
      << testing::PrintToString(children);
  shell().destroy("response-popup");
}

TEST_F(ShellDesktop, WhatTheWebViewsKeepOnDiskIsTheUsersAlone) {
  // Storage a page writes lands in the web view's data folder.
  js("main", "localStorage.setItem('kept', 'x'.repeat(1000)); return 0");
  const std::filesystem::path data = shell().data_dir() / "webview";
  const std::filesystem::path cache =
      std::filesystem::path(g_get_user_cache_dir()) / "com.quorl.shelltest" / "webview";
  const auto files_in = [](const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      out.push_back(it->path());
    }
    return out;
  };
  ASSERT_TRUE(pump_until([&] {
    const auto files = files_in(data);
    return std::any_of(files.begin(), files.end(),
                       [](const auto& f) { return std::filesystem::is_regular_file(f); });
  })) << "no file in "
      << data;
  std::vector<std::string> open_to_others;
  for (const auto& top : {data, cache}) {
    auto all = files_in(top);
    all.push_back(top);
    for (const auto& f : all) {
      struct stat st {};
      if (::lstat(f.c_str(), &st) != 0) continue;  // gone meanwhile
      if ((st.st_mode & 077) != 0) {
        open_to_others.push_back(fmt::format("{} {:o}", f.string(), st.st_mode & 0777));
      }
    }
  }
  EXPECT_TRUE(std::filesystem::is_directory(cache));
  EXPECT_EQ(open_to_others, std::vector<std::string>{});
}

// A hidden window lets its page go when the page does not keep itself,
// unless the program wants the page kept as the window hides.
TEST_F(ShellDesktop, AHiddenWindowKeepsThePageTheProgramWants) {
  open_hidden("keeper", "main.html");
  bool keep = true;
  shell().unload_while_hidden("keeper", true, [&keep] { return keep; });
  js("keeper",
     "window.quorlKeepWhileHidden = () => { window.__asked = true; return false; }; return 0");
  shell().hide("keeper");
  // Kept, and the page was not even asked.
  EXPECT_EQ(js("keeper", "return window.__asked === undefined"), "true");
  keep = false;
  shell().hide("keeper");
  const std::string gone = "error: the page of window keeper is let go while hidden";
  ASSERT_TRUE(pump_until([&] { return js("keeper", "return 1") == gone; }));
  shell().show("keeper");
  ASSERT_TRUE(wait_for_page(shell(), "keeper"));
  EXPECT_EQ(js("keeper", "return typeof window.quorlKeepWhileHidden"), "undefined");
  shell().destroy("keeper");
  ASSERT_TRUE(pump_until([&] { return !shell().has_window("keeper"); }));
}

// Last: it asks the shell to end.
TEST_F(ShellDesktop, APageMayAskForARelaunch) {
  EXPECT_EQ(shell().exit_requested(), std::nullopt);
  EXPECT_EQ(js("main", settle("appShell.process.relaunch()")), R"(["ok",null])");
  ASSERT_TRUE(pump_until([&] { return shell().exit_requested() == 0; }));
}

}  // namespace
