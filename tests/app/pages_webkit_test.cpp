// The built-in bubble and response pages in the real shell, in WebKitGTK
// under Xvfb: each loads without a script error, the bubble is transparent
// around its pill and may play its tones, it follows the session's state
// words, and the response window shows what it gets from the native side,
// also an agent outcome whose event went out before the page listened.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "app/context.hpp"
#include "app/dispatcher.hpp"
#include "shell/shell.hpp"
#include "shell_pump.hpp"
#include "test_support.hpp"

namespace {

using namespace quorl;
using namespace std::chrono_literals;
using quorl::test::pump_until;
using quorl::test::wait_for_page;

// Records every uncaught error, unhandled rejection and failed load of a
// script, style or image from the start of each document, and keeps the
// audio contexts the page makes (a spy: they stay real contexts).
constexpr const char* kPageRecorder = R"((() => {
  const Real = window.AudioContext;
  const made = [];
  Object.defineProperty(window, '__audioContexts', {value: made});
  if (Real) {
    window.AudioContext = class extends Real {
      constructor(...args) {
        super(...args);
        made.push(this);
      }
    };
  }
  const errors = [];
  Object.defineProperty(window, '__pageErrors', {value: errors});
  window.addEventListener('error', (e) => {
    const t = e.target;
    if (t && t !== window && (t.src || t.href)) errors.push('failed to load ' + (t.src || t.href));
    else errors.push(String(e.message) + ' at ' + e.filename + ':' + e.lineno);
  }, true);
  window.addEventListener('unhandledrejection', (e) => errors.push('unhandled: ' + String(e.reason)));
})();)";

// The session engine's side of the response window, answered by the test:
// the calls the pages make, and the outcome and final text they ask for.
struct NativeSide {
  std::mutex lock;
  std::vector<std::pair<std::string, json::Ordered>> calls;
  json::Ordered agent_outcome;  // null: none yet
  json::Ordered final_text;     // taken out by the first get_final_text

  std::vector<std::string> names() {
    std::lock_guard guard(lock);
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.first);
    return out;
  }
};
NativeSide native;

const std::set<std::string> kAnswered = {"get_agent_outcome", "get_final_text", "stop_speaking",
                                         "close_response_popup", "response_popup_inject"};

bool handle(shell::Shell& s, shell::Call& call) {
  if (!kAnswered.contains(call.name)) return app::dispatch_command(s, call);
  json::Ordered answer;
  {
    std::lock_guard guard(native.lock);
    const auto* args = std::get_if<json::Ordered>(&call.payload);
    native.calls.emplace_back(call.name, args != nullptr ? *args : json::Ordered());
    if (call.name == "get_agent_outcome") answer = native.agent_outcome;
    if (call.name == "get_final_text") answer = std::exchange(native.final_text, json::Ordered());
  }
  call.responder.resolve(answer);
  return true;
}

class PagesInWebKit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    data_ = new test::TempDir();
    auto context = app::build_app_context();
    context.page_scripts.push_back({"test-recorder", kPageRecorder});
    shell::Builder builder;
    builder.invoke_handler(handle).data_dir(data_->path() / "data");
    auto built = builder.build(std::move(context));
    ASSERT_TRUE(built) << built.error();
    shell_ = built->release();
    ASSERT_TRUE(shell_->start());
    ASSERT_TRUE(wait_for_page(*shell_, "bubble"));
  }
  static void TearDownTestSuite() {
    delete shell_;
    EXPECT_TRUE(test::wait_for_child_processes());
    delete data_;
  }
  void TearDown() override {
    if (shell_->has_window("response-popup")) {
      shell_->destroy("response-popup");
      pump_until([] { return !shell_->has_window("response-popup"); });
    }
    std::lock_guard guard(native.lock);
    native.calls.clear();
    native.agent_outcome = json::Ordered();
    native.final_text = json::Ordered();
  }

  static shell::Shell& shell() { return *shell_; }
  // The value of a function body in a page, a JSON text unwrapped when it
  // is a string.
  static std::string js(const std::string& label, const std::string& body) {
    const std::string out = test::run_js(*shell_, label, body);
    if (!out.empty() && out.front() == '"') return json::Json::parse(out).get<std::string>();
    return out;
  }
  static std::string text_of(const std::string& label, const std::string& id) {
    return js(label, "return document.getElementById('" + id + "').textContent");
  }
  static std::string errors(const std::string& label) {
    return js(label, "return JSON.stringify(window.__pageErrors)");
  }

  static void open_response(const std::string& mode) {
    shell::WindowSpec popup;
    popup.label = "response-popup";
    popup.page = "response.html?mode=" + mode;
    popup.title = "Quorl Response";
    popup.size = {420, mode == "agent" ? 360 : 380};
    popup.min_size = shell::Size{320, 200};
    ASSERT_TRUE(shell().create_window(popup));
    ASSERT_TRUE(wait_for_page(shell(), "response-popup"));
  }

  static inline shell::Shell* shell_ = nullptr;
  static inline test::TempDir* data_ = nullptr;
};

GtkWindow* toplevel(const std::string& label) {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    if (gtk_window_get_role(w) != nullptr && label == gtk_window_get_role(w)) found = w;
  }
  g_list_free(all);
  return found;
}

// The alpha of one pixel as the window holds it on the X server: with a
// 32-bit visual and a clear web view, 0 where the page draws nothing.
std::optional<int> window_alpha(GtkWindow* window, int x, int y) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk == nullptr) return std::nullopt;
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk, x, y, 1, 1);
  if (pixbuf == nullptr) return std::nullopt;
  std::optional<int> alpha;
  if (gdk_pixbuf_get_has_alpha(pixbuf)) alpha = gdk_pixbuf_get_pixels(pixbuf)[3];
  g_object_unref(pixbuf);
  return alpha;
}

TEST_F(PagesInWebKit, TheBubbleIsClearAroundItsPillAndMayPlayTones) {
  EXPECT_EQ(errors("bubble"), "[]");
  shell().show("bubble");
  ASSERT_TRUE(pump_until([] { return shell().is_visible("bubble") == true; }));

  GtkWindow* window = toplevel("bubble");
  ASSERT_NE(window, nullptr);
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window));
  ASSERT_NE(gdk_screen_get_rgba_visual(screen), nullptr) << "Xvfb offers a 32-bit visual";
  EXPECT_EQ(gtk_widget_get_visual(GTK_WIDGET(window)), gdk_screen_get_rgba_visual(screen));
  auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)));
  GdkRGBA background{};
  webkit_web_view_get_background_color(view, &background);
  EXPECT_EQ(background.alpha, 0.0);

  // The pill sits in the middle of the 360 x 64 window; the corners stay
  // clear once the page has been drawn.
  std::optional<int> corner;
  std::optional<int> middle;
  ASSERT_TRUE(pump_until(
      [&] {
        corner = window_alpha(window, 2, 2);
        middle = window_alpha(window, 180, 32);
        // The pill's own background lets 8 % through: drawn, and not on white.
        return middle && *middle > 200 && *middle < 250;
      },
      20s))
      << "corner " << corner.value_or(-1) << ", middle " << middle.value_or(-1);
  EXPECT_EQ(*corner, 0);

  // The page's own audio context, made when its script loaded, runs without
  // a user gesture: the tones can play.
  EXPECT_TRUE(pump_until(
      [] {
        return js("bubble", "return window.__audioContexts.map((c) => c.state).join()") ==
               "running";
      },
      10s))
      << js("bubble", "return window.__audioContexts.map((c) => c.state).join()");
  shell().hide("bubble");
}

TEST_F(PagesInWebKit, TheBubbleShowsTheStateWordsOfASession) {
  struct Step {
    const char* event;
    const char* payload;  // nullptr: null
    const char* status;
    const char* classes;
  };
  const Step steps[] = {
      {"state-changed", "ready", "Ready", ""},
      {"wand-hotkey-pressed", nullptr, "Ready", ""},
      {"state-changed", "capturing", "Capturing selection...", ""},
      {"state-changed", "listening", "Wand", "listening"},
      {"final-text", "Make it formal", "Wand", "listening"},
      {"state-changed", "processing", "Transforming", "processing"},
      {"state-changed", "injecting", "Done", ""},
      {"state-changed", "idle", "Ready", "hidden"},
      {"hotkey-pressed", nullptr, "Ready", "hidden"},
      {"state-changed", "connecting", "Connecting...", ""},
      {"state-changed", "listening", "Listening", "listening"},
      {"gateway-error", "UNAVAILABLE: failed to connect to all addresses", "Error", ""},
  };
  for (const auto& step : steps) {
    shell().emit(step.event, step.payload ? json::Ordered(step.payload) : json::Ordered());
    const std::string what = std::string(step.event) + " " + (step.payload ? step.payload : "");
    EXPECT_TRUE(pump_until(
        [&] {
          return text_of("bubble", "status-text") == step.status &&
                 js("bubble", "return document.getElementById('bubble').className") ==
                     std::string("bubble") + (*step.classes ? " " : "") + step.classes;
        },
        10s))
        << what << ": " << text_of("bubble", "status-text") << " / "
        << js("bubble", "return document.getElementById('bubble').className");
  }
  EXPECT_EQ(text_of("bubble", "transcript"),
            "Cannot reach Quorl servers. Check your internet connection.");
  shell().emit("state-changed", "idle");
  EXPECT_EQ(errors("bubble"), "[]");
}

// The answer goes out while no response window exists yet: only the
// outcome command still knows it when the page starts listening.
TEST_F(PagesInWebKit, TheAgentWindowShowsAnOutcomeSentBeforeItListened) {
  struct Case {
    const char* kind;
    const char* text;
    const char* buttons_disabled;
  };
  for (const Case c : {Case{"result", "It is 21 °C in Lisbon.", "false"},
                       Case{"error", "No response received", "true"}}) {
    {
      std::lock_guard guard(native.lock);
      native.agent_outcome = json::Ordered{{"kind", c.kind}, {"text", c.text}};
    }
    bool sent = false;
    const auto id = shell().listen(std::string("agent-") + c.kind,
                                   [&sent](const json::Ordered&) { sent = true; });
    shell().emit(std::string("agent-") + c.kind, c.text);
    ASSERT_TRUE(pump_until([&] { return sent; }));
    shell().unlisten(id);
    open_response("agent");
    EXPECT_TRUE(pump_until([&] { return text_of("response-popup", "response-text") == c.text; }))
        << c.kind << ": " << text_of("response-popup", "response-text");
    EXPECT_EQ(js("response-popup",
                 "return [document.getElementById('processing-state').hidden,"
                 " document.getElementById('result-state').hidden,"
                 " document.getElementById('inject-btn').disabled].join(' ')"),
              std::string("true false ") + c.buttons_disabled);
    EXPECT_EQ(text_of("response-popup", "response-title"), "Voice Agent");
    EXPECT_EQ(native.names(), std::vector<std::string>{"get_agent_outcome"}) << c.kind;
    EXPECT_EQ(errors("response-popup"), "[]");
    TearDown();
  }
}

TEST_F(PagesInWebKit, TheDictationWindowCopiesInjectsAndCloses) {
  const std::string text = "Grüße, 世界! -x \"q\" €";
  {
    std::lock_guard guard(native.lock);
    native.final_text = text;
  }
  open_response("dictation");
  ASSERT_TRUE(pump_until([&] { return text_of("response-popup", "response-text") == text; }))
      << text_of("response-popup", "response-text");
  EXPECT_EQ(text_of("response-popup", "response-title"), "Voice Typing");

  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, "before", -1);
  js("response-popup", "document.getElementById('copy-btn').click(); return 0");
  EXPECT_TRUE(pump_until([&] { return text_of("response-popup", "copy-btn") == "Copied!"; }))
      << errors("response-popup");
  gchar* copied = gtk_clipboard_wait_for_text(clipboard);
  EXPECT_EQ(copied != nullptr ? std::string(copied) : "(none)", text);
  g_free(copied);

  js("response-popup", "document.getElementById('inject-btn').click(); return 0");
  js("response-popup",
     "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));"
     "return 0");
  ASSERT_TRUE(pump_until([] { return native.names().size() == 4; })) << native.names().size();
  std::lock_guard guard(native.lock);
  const std::vector<std::pair<std::string, json::Ordered>> expected = {
      {"get_final_text", json::Ordered::object()},
      {"response_popup_inject", json::Ordered{{"text", text}}},
      {"stop_speaking", json::Ordered::object()},
      {"close_response_popup", json::Ordered::object()},
  };
  EXPECT_EQ(native.calls, expected);
}

}  // namespace
