// The Wayland paste and the clipboard helpers against a real compositor
// (headless sway) with the real wl-clipboard and real windows (foot, a
// Wayland GTK window); ydotool is a fake that reads the clipboard when it
// "presses" the paste chord.
#include <glib.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <thread>

#include "core/proc.hpp"
#include "core/text.hpp"
#include "fake_atspi.hpp"
#include "fake_tools.hpp"
#include "gtk_test_app/client.hpp"
#include "inject/clipboard.hpp"
#include "inject/data_control.hpp"
#include "inject/injector.hpp"
#include "inject/wayland_window.hpp"
#include "test_support.hpp"
#include "wayland_desk.hpp"

namespace quorl::inject {
namespace {

using namespace std::chrono_literals;
using injector::linux_impl::LinuxMethod;
using injector::linux_impl::type_text_with;
using testing::add_fake_ydotool;
using testing::answers_of;
using testing::arrives;
using testing::clipboard_bytes;
using testing::empty_clipboard;
using testing::expect_each_in_entry;
using testing::expect_each_read;
using testing::FakeYdotool;
using testing::focused_window_is;
using testing::Keyboard;
using testing::lines_of;
using testing::mixed_text;
using testing::PressingTools;
using testing::raw_and_reading;
using testing::reading_into;
using testing::set_clipboard;
using testing::Started;
using testing::terminal_read;
using testing::ToolPath;
using testing::waiting_for_the_compositor;

class WaylandPaste : public ::testing::Test {
 protected:
  WaylandPaste() { add_fake_ydotool(path_); }
  ToolPath path_{{"wl-copy", "wl-paste"}};
  std::vector<std::string> chords() const {
    return lines_of(test::read_file(path_.dir() / "ydotool.calls"));
  }
  std::vector<std::string> pasted() const { return path_.fakes().calls("pasted"); }
};

// Who serves the text: Quorl itself through the compositor's data-control
// (true), or wl-copy, as where the compositor lacks it (false).
class WaylandPasteWays : public WaylandPaste, public ::testing::WithParamInterface<bool> {
 protected:
  injector::linux_impl::Outcome paste(const std::string& text, std::optional<bool> hint,
                                      injector::linux_impl::Timings timings = {}) {
    timings.serve_clipboard = GetParam();
    return type_text_with(LinuxMethod::WaylandClipboard, text, hint, timings);
  }
};

INSTANTIATE_TEST_SUITE_P(Served, WaylandPasteWays, ::testing::Values(true, false),
                         [](const auto& way) { return way.param ? "ByQuorl" : "ByWlCopy"; });

TEST_P(WaylandPasteWays, PastesTheTextAndRestoresTheOldClipboardByteForByte) {
  const std::string old("a\xff\0b\n", 5);
  set_clipboard(old);
  const std::string text =
      "Gr\xC3\xBC\xC3\x9F"
      "e, \xE4\xB8\x96\xE7\x95\x8C!\nsecond line";
  test::LogCapture log;
  auto result = paste(text, false);
  ASSERT_TRUE(result) << result.error().render();
  EXPECT_EQ(chords(), std::vector<std::string>{"[key][ctrl+v]"});
  EXPECT_EQ(pasted(), std::vector<std::string>{text});
  EXPECT_EQ(clipboard_bytes(), old);
  EXPECT_TRUE(log.contains("Old clipboard saved: 5 bytes"));
  // Characters, not the 28 bytes.
  EXPECT_TRUE(log.contains("Injected 22 characters via Wayland clipboard paste"));
  EXPECT_TRUE(log.contains("Clipboard restored"));
}

TEST_P(WaylandPasteWays, TheOldClipboardComesBackAsSoonAsTheWindowReadTheText) {
  set_clipboard("old");
  // Were the fixed wait kept, the paste would last this long.
  injector::linux_impl::Timings timings;
  timings.before_restore = std::chrono::minutes(2);
  timings.read_begin = std::chrono::minutes(2);
  const std::string text = "read once \xE2\x82\xAC";
  test::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(paste(text, false, timings));
  EXPECT_LT(std::chrono::steady_clock::now() - start, timings.before_restore);
  EXPECT_EQ(pasted(), std::vector<std::string>{text});
  EXPECT_TRUE(log.contains("The window read the text: restoring old clipboard now"));
  EXPECT_EQ(clipboard_bytes(), "old");
}

TEST_P(WaylandPasteWays, AWindowThatNeverReadsTheTextGetsTheFixedWait) {
  add_fake_ydotool(path_, FakeYdotool::window_never_reads());
  set_clipboard("old");
  test::LogCapture log;
  auto result = paste("offered", false);
  ASSERT_TRUE(result) << result.error().render();
  const auto asked_within = injector::linux_impl::Timings{}.read_begin.count();
  EXPECT_TRUE(log.contains(
      GetParam() ? fmt::format("No window asked for the text within {} ms", asked_within)
                 : std::string("Waiting 300ms before restoring old clipboard...")));
  EXPECT_FALSE(log.contains("The window read the text"));
  EXPECT_EQ(clipboard_bytes(), "old");
}

TEST_F(WaylandPaste, ChordFollowsTheHintOrAShortDetection) {
  struct Case {
    const char* name;
    std::optional<bool> hint;
    test::FakeDesktopSpec desktop;
    const char* chord;
    bool timed_out;
  };
  auto desktop_with = [](const char* role) {
    test::FakeDesktopSpec spec;
    spec.apps = {test::fake_focused_app(role)};
    return spec;
  };
  auto desktop_address = [](test::FakeAddress address) {
    test::FakeDesktopSpec spec;
    spec.address = address;
    return spec;
  };
  const Case cases[] = {
      {"hint: terminal", true, desktop_with("entry"), "[key][ctrl+shift+v]", false},
      {"hint: not a terminal", false, desktop_with("terminal"), "[key][ctrl+v]", false},
      {"detected terminal", std::nullopt, desktop_with("Terminal"), "[key][ctrl+shift+v]", false},
      {"detected entry", std::nullopt, desktop_with("entry"), "[key][ctrl+v]", false},
      {"detection fails", std::nullopt, desktop_address(test::FakeAddress::Missing),
       "[key][ctrl+v]", false},
      {"detection slower than the wait", std::nullopt,
       desktop_address(test::FakeAddress::NeverAnswers), "[key][ctrl+shift+v]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_.dir() / "ydotool.calls");
    test::FakeAtspi fake(c.desktop);
    test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", fake.session_address());
    set_clipboard("old");
    test::LogCapture log;
    // A detection that never hears back would give up after its own call
    // limit; a loaded machine can spend that on the clipboard programs, so
    // this one waits for longer than any paste.
    // The other way round, an answer that comes is waited for whatever the
    // machine's load: the cases are about the chord the answer chooses.
    // The compositor's answer, that no window it names is focused, is
    // waited for as well.
    injector::linux_impl::Timings timings = waiting_for_the_compositor();
    if (c.timed_out) {
      timings.detection = {std::chrono::minutes(10), std::chrono::minutes(10)};
    } else {
      timings.terminal_answer = std::chrono::minutes(10);
    }
    ASSERT_TRUE(type_text_with(LinuxMethod::WaylandClipboard, "x", c.hint, timings));
    EXPECT_EQ(chords(), std::vector<std::string>{c.chord});
    EXPECT_EQ(log.contains("AT-SPI2 detection timed out, defaulting to ctrl+shift+v"), c.timed_out);
    EXPECT_EQ(clipboard_bytes(), "old");
  }
}

TEST_P(WaylandPasteWays, WhatTheClipboardHeldDecidesTheRestore) {
  {
    // A wand session's own copy puts an empty clipboard back empty: its
    // rewrite, pasted next, must not stay there either.
    SCOPED_TRACE("no selection: pasted, then no selection again");
    empty_clipboard();
    test::LogCapture log;
    ASSERT_TRUE(paste("stays", false));
    EXPECT_EQ(clipboard_bytes(), std::nullopt);
    EXPECT_TRUE(log.contains("Clipboard restored (empty, as it was)"));
  }
  {
    SCOPED_TRACE("an empty text is restored as the empty text");
    set_clipboard("");
    ASSERT_EQ(clipboard_bytes(), "");
    ASSERT_TRUE(paste("gone", false));
    EXPECT_EQ(clipboard_bytes(), "");
  }
  EXPECT_EQ(pasted(), (std::vector<std::string>{"stays", "gone"}));
}

TEST_P(WaylandPasteWays, AFailedChordPutsTheOldClipboardBack) {
  add_fake_ydotool(path_, FakeYdotool::key_fails("uinput: permission denied"));
  set_clipboard("old");
  test::LogCapture log;
  auto result = paste("new", false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().render(), "ydotool key failed: uinput: permission denied");
  EXPECT_EQ(clipboard_bytes(), "old");
  EXPECT_TRUE(log.contains("Clipboard restored"));
}

const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

void offer_image() {
  proc::Options options;
  options.stdin_data = kPng;
  options.timeout = 10s;
  auto copied = proc::run({"wl-copy", "--type", "image/png"}, options);
  ASSERT_TRUE(copied && copied->success());
}

// The clipboard offers the image alone, as an image, byte for byte.
void expect_the_image_back() {
  proc::Options options;
  options.capture_stdout = true;
  options.timeout = 10s;
  auto types = proc::run({"wl-paste", "--list-types"}, options);
  ASSERT_TRUE(types && types->success());
  EXPECT_EQ(types->out, "image/png\n");
  auto image = proc::run({"wl-paste", "--type", "image/png"}, options);
  ASSERT_TRUE(image && image->success());
  EXPECT_EQ(image->out, kPng);
}

TEST_P(WaylandPasteWays, AnImageGoesBackAsAnImage) {
  offer_image();
  ASSERT_TRUE(paste("text", false));
  EXPECT_EQ(pasted(), std::vector<std::string>{"text"});
  expect_the_image_back();
}

TEST_F(WaylandPaste, NoCompositorMeansNothingIsPasted) {
  set_clipboard("private");
  {
    test::ScopedEnv gone("WAYLAND_DISPLAY", "/nonexistent/wayland-0");
    auto result = type_text_with(LinuxMethod::WaylandClipboard, "text", false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().render(), "wl-copy failed: exit status 1");
  }
  EXPECT_TRUE(chords().empty());
  EXPECT_EQ(clipboard_bytes(), "private");
}

TEST_P(WaylandPasteWays, OneInjectionAtATime) {
  set_clipboard("old");
  std::vector<std::string> texts = {"first text", "second text", "third text"};
  std::vector<std::thread> threads;
  std::vector<int> ok(texts.size(), 0);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    threads.emplace_back([&, i] { ok[i] = paste(texts[i], false).has_value(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, std::vector<int>(texts.size(), 1));
  // Each chord pasted its own text, and the old clipboard came back last.
  auto seen = pasted();
  std::sort(seen.begin(), seen.end());
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(seen, texts);
  EXPECT_EQ(clipboard_bytes(), "old");
}

TEST(WaylandWindow, TheCompositorNamesTheFocusedWindowAndWhatItOffers) {
  {
    SCOPED_TRACE("no compositor");
    test::ScopedEnv gone("WAYLAND_DISPLAY", "/nonexistent/wayland-0");
    auto desktop = wayland::look();
    ASSERT_FALSE(desktop);
    EXPECT_EQ(desktop.error(), "No Wayland compositor to connect to");
  }
  auto desktop = wayland::look();
  ASSERT_TRUE(desktop) << desktop.error();
  EXPECT_TRUE(desktop->lists_toplevels);
  // Sway offers wtype's virtual keyboard.
  EXPECT_TRUE(wayland::offers_virtual_keyboard(*desktop));
  EXPECT_TRUE(desktop->globals.contains("wl_seat"));
}

class WaylandTerminalPaste : public WaylandPaste {};

// foot has no accessibility: only the compositor can say it is a terminal,
// which then gets its chord whatever the focus check thought; a window the
// table does not know keeps the focus check's answer.
TEST_F(WaylandTerminalPaste, TheFocusedWindowsAppIdChoosesTheChord) {
  struct Case {
    const char* app_id;
    std::optional<bool> hint;
    const char* chord;
    const char* log_line;
  };
  const Case cases[] = {
      {"foot", false, "[key][ctrl+shift+v]", "The focused window is \"foot\": ctrl+shift+v"},
      {"footclient", std::nullopt, "[key][ctrl+shift+v]",
       "The focused window is \"footclient\": ctrl+shift+v"},
      {"com.example.notes", false, "[key][ctrl+v]",
       "The focused window is \"com.example.notes\": unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app_id);
    std::filesystem::remove(path_.dir() / "ydotool.calls");
    Started foot({"/usr/bin/foot", "--app-id", c.app_id, "sh", "-c", "cat >/dev/null"});
    ASSERT_TRUE(focused_window_is(c.app_id));
    set_clipboard("old");
    test::LogCapture log;
    ASSERT_TRUE(
        type_text_with(LinuxMethod::WaylandClipboard, "ls", c.hint, waiting_for_the_compositor()));
    EXPECT_EQ(chords(), std::vector<std::string>{c.chord});
    EXPECT_TRUE(log.contains(c.log_line));
    EXPECT_EQ(clipboard_bytes(), "old");
  }
}

// A window that carries the program's own name is one of Quorl's: a paste
// never goes there, and the clipboard stays as it was.
TEST_F(WaylandTerminalPaste, QuorlsOwnWindowIsNeverAPasteTarget) {
  g_set_prgname("quorl-own-window-test");
  Started own({"/usr/bin/foot", "--app-id", "quorl-own-window-test", "sh", "-c", "cat >/dev/null"});
  ASSERT_TRUE(focused_window_is("quorl-own-window-test"));
  set_clipboard("old");
  auto result = type_text_with(LinuxMethod::WaylandClipboard, "not here", false,
                               waiting_for_the_compositor());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().render(),
            "The focused window is Quorl's own: the text is not pasted there");
  EXPECT_TRUE(chords().empty());
  EXPECT_EQ(clipboard_bytes(), "old");
}

// Without ydotool, a compositor that offers a virtual keyboard gets the
// text typed by wtype; with neither, a native window gets nothing and the
// caller is told why, where XTest would have "typed" into the void.
TEST(WaylandTyping, WtypeWhereTheCompositorLetsItElseAnHonestFailure) {
  test::TempDir dir;
  const auto typed = dir / "typed";
  Started foot(reading_into({"/usr/bin/foot", "--app-id", "foot"}, typed));
  ASSERT_TRUE(focused_window_is("foot"));
  ASSERT_TRUE(raw_and_reading(typed));
  {
    SCOPED_TRACE("wtype");
    ToolPath path({"wtype", "wl-copy", "wl-paste"});
    test::ScopedEnv session("XDG_SESSION_TYPE", "wayland");
    ASSERT_EQ(injector::linux_impl::detect_method(), LinuxMethod::WtypeType);
    set_clipboard("old");
    const std::string text =
        "echo Gr\xC3\xBC\xC3\x9F"
        "e \xE2\x82\xAC 42";
    test::LogCapture log;
    auto result = type_text_with(LinuxMethod::WtypeType, text, std::nullopt);
    ASSERT_TRUE(result) << result.error().render();
    EXPECT_TRUE(terminal_read(typed, text));
    EXPECT_TRUE(log.contains("Injected 15 characters via wtype"));
    EXPECT_EQ(clipboard_bytes(), "old");
  }
  {
    SCOPED_TRACE("nothing that reaches a Wayland window");
    ToolPath path({"wl-copy", "wl-paste"});
    ASSERT_EQ(injector::linux_impl::detect_method(), LinuxMethod::XdoType);
    set_clipboard("old");
    auto result = type_text_with(LinuxMethod::XdoType, "lost", std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "No typing tool reaches the focused Wayland window");
    ASSERT_EQ(result.error().causes.size(), 1u);
    EXPECT_TRUE(result.error().causes[0].starts_with(
        "Text reaches only XWayland windows: ydotool is not installed"))
        << result.error().causes[0];
    EXPECT_TRUE(result.error().causes[0].ends_with(
        "Or install wtype (sudo apt install wtype): this compositor lets it type."));
    EXPECT_EQ(clipboard_bytes(), "old");
  }
}

// The whole paste into real native Wayland windows, pressed on the
// desktop's keyboard: a GtkEntry, a VTE terminal and foot, each with a
// short and a long answer, exact, and the user's clipboard back after.
TEST(WaylandRealWindows, ShortAndLongAnswersArriveExactlyWithTheClipboardBack) {
  const PressingTools tools;
  const auto texts = answers_of({2000, 10000});
  const std::string old = "the user's own \xE2\x82\xAC";
  {
    auto app = test::GtkTestApp::start({{"GDK_BACKEND", "wayland"}});
    ASSERT_TRUE(focused_window_is("quorl_gtk_test_app"));
    expect_each_in_entry(*app, texts, old);
    app->focus("terminal");
    for (const auto& text : texts) {
      SCOPED_TRACE(fmt::format("VTE, {} bytes", text.size()));
      const std::size_t before = app->terminal_input().size();
      set_clipboard(old);
      // The focus check's answer for a VTE terminal, which tells its role.
      auto result = type_text_with(LinuxMethod::WaylandClipboard, text, true);
      ASSERT_TRUE(result) << result.error().render();
      EXPECT_TRUE(arrives([&] { return app->terminal_input().substr(before); }, text));
      EXPECT_EQ(clipboard_bytes(), old);
    }
  }
  test::TempDir dir;
  const auto typed = dir / "typed";
  Started foot(reading_into({"/usr/bin/foot", "--app-id", "foot"}, typed));
  ASSERT_TRUE(focused_window_is("foot"));
  // No accessibility: the focus check found nothing, which is no answer.
  expect_each_read("foot", typed, texts, old, std::nullopt);
}

// Every form the clipboard offers now, by type, as wl-paste reads it.
std::map<std::string, std::string> clipboard_forms() {
  proc::Options options;
  options.capture_stdout = true;
  options.timeout = 10s;
  std::map<std::string, std::string> forms;
  auto types = proc::run({"wl-paste", "--list-types"}, options);
  if (!types || !types->success()) return forms;
  for (const auto& type : lines_of(types->out)) {
    auto form = proc::run({"wl-paste", "--no-newline", "--type", type}, options);
    forms[type] = form && form->success() ? form->out : "(unreadable)";
  }
  return forms;
}

// Waits until the entry shows something, and gives it: a paste lands whole.
std::string first_text_of(test::GtkTestApp& app) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::string seen;
  while (seen.empty() && std::chrono::steady_clock::now() < deadline) seen = app.entry_text();
  return seen;
}

// The user's clipboard as a GTK window offers it: a text in the names GTK
// gives it and an image, every form to come back byte for byte.
class WaylandUsersClipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    add_fake_ydotool(path_, FakeYdotool::pressing_into(keyboard_.dir()));
    std::ofstream(dir_ / "image.png", std::ios::binary) << kPng;
    app_ = test::GtkTestApp::start({{"GDK_BACKEND", "wayland"}});
    ASSERT_TRUE(focused_window_is("quorl_gtk_test_app"));
  }
  void offer_users_clipboard(const std::string& text) {
    // A window may take the clipboard only after an input event newer than
    // the clipboard's last change (a user's copy is one): a key into the
    // entry, seen there, is that event.
    app_->set_entry_text("");
    keyboard_.press("a");
    ASSERT_EQ(first_text_of(*app_), "a");
    app_->offer_clipboard(text, (dir_ / "image.png").string());
    users_ = clipboard_forms();
    ASSERT_TRUE(users_.contains("image/png"));
    ASSERT_EQ(users_["image/png"], kPng);
    ASSERT_EQ(users_["text/plain;charset=utf-8"], text);
  }

  Keyboard keyboard_;
  ToolPath path_{{"wl-copy", "wl-paste"}};
  test::TempDir dir_;
  std::unique_ptr<test::GtkTestApp> app_;
  std::map<std::string, std::string> users_;
};

TEST_F(WaylandUsersClipboard, EveryFormComesBackAfterAPaste) {
  offer_users_clipboard("the user's own \xE2\x82\xAC");
  app_->set_entry_text("");
  const std::string text = mixed_text(2000);
  test::LogCapture log;
  auto result = type_text_with(LinuxMethod::WaylandClipboard, text, false);
  ASSERT_TRUE(result) << result.error().render();
  EXPECT_EQ(first_text_of(*app_), text);
  EXPECT_TRUE(log.contains("The window read the text: restoring old clipboard now"));
  EXPECT_TRUE(log.contains("Clipboard restored"));
  EXPECT_EQ(clipboard_forms(), users_);
}

// The wand's steps, session after session: the user's clipboard saved, the
// copy chord's text read, the clipboard put back, then the rewrite pasted;
// after each the compositor's clipboard is the user's again, never the
// selection or the rewrite.
TEST_F(WaylandUsersClipboard, WandSessionsInARowLeaveTheUsersClipboard) {
  for (int session = 1; session <= 3; ++session) {
    SCOPED_TRACE(fmt::format("session {}", session));
    offer_users_clipboard(fmt::format("user's text {}", session));
    auto saved = clipboard::save_clipboard();
    ASSERT_TRUE(saved) << saved.error().render();
    clipboard::clear_clipboard();
    EXPECT_TRUE(clipboard_forms().empty());
    // What the focused window's copy would put there.
    const std::string selected = fmt::format("selected words {}", session);
    ASSERT_TRUE(clipboard::write_clipboard(selected));
    auto copied = clipboard::read_clipboard();
    ASSERT_TRUE(copied) << copied.error().render();
    EXPECT_EQ(*copied, selected);
    auto restored = clipboard::restore_clipboard(*saved);
    ASSERT_TRUE(restored) << restored.error().render();
    EXPECT_EQ(clipboard_forms(), users_);

    app_->set_entry_text("");
    const std::string rewrite = fmt::format("the rewrite {} \xE2\x82\xAC", session);
    auto pasted = type_text_with(LinuxMethod::WaylandClipboard, rewrite, false);
    ASSERT_TRUE(pasted) << pasted.error().render();
    EXPECT_EQ(first_text_of(*app_), rewrite);
    EXPECT_EQ(clipboard_forms(), users_);
  }
}

// A machine whose every core is busy (stress-ng) and a GTK entry behind in
// the queue (niced): the entry reads its paste late, and takes it later
// still. The text must be what lands, not the user's clipboard, which GTK
// pastes instead when the clipboard changes before it has taken the text.
TEST(WaylandUnderLoad, ABusyGtkEntryGetsTheTextNotTheOldClipboard) {
  Keyboard keyboard;
  ToolPath path({"wl-copy", "wl-paste"});
  add_fake_ydotool(path, FakeYdotool::pressing_into(keyboard.dir()));
  auto app = test::GtkTestApp::start({{"GDK_BACKEND", "wayland"}});
  ASSERT_TRUE(focused_window_is("quorl_gtk_test_app"));
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // Its own limit only ends it should the test die first.
  Started stress(
      {"/usr/bin/stress-ng", "--quiet", "--cpu", std::to_string(cores), "--timeout", "600s"});
  ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(app->pid()), 15), 0);
  const std::string old = "the user's own clipboard";
  for (const std::size_t length : {200, 2000, 10000, 2000, 10000}) {
    SCOPED_TRACE(fmt::format("{} characters", length));
    const std::string text = mixed_text(length);
    app->set_entry_text("");
    set_clipboard(old);
    auto result = type_text_with(LinuxMethod::WaylandClipboard, text, false);
    ASSERT_TRUE(result) << result.error().render();
    const std::string landed = first_text_of(*app);
    EXPECT_TRUE(landed == text) << "the entry got " << landed.size() << " bytes: \""
                                << landed.substr(0, 80) << "\"";
    EXPECT_EQ(clipboard_bytes(), old);
  }
}

class WaylandClipboard : public ::testing::Test {
 protected:
  ToolPath path_{{"wl-copy", "wl-paste"}};
};

TEST_F(WaylandClipboard, ReadClearAndPrimary) {
  set_clipboard("text with a line feed\n");
  auto read = clipboard::read_clipboard();
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "text with a line feed\n");

  set_clipboard("bad \xFF bytes");
  read = clipboard::read_clipboard();
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "bad \xEF\xBF\xBD bytes");

  clipboard::clear_clipboard();
  read = clipboard::read_clipboard();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().render(), "wl-paste failed");

  proc::Options options;
  options.stdin_data = "the selection";
  options.timeout = 10s;
  ASSERT_TRUE(proc::run({"wl-copy", "--primary"}, options));
  auto primary = clipboard::read_primary_selection();
  ASSERT_TRUE(primary) << primary.error().render();
  EXPECT_EQ(*primary, "the selection");
}

TEST_F(WaylandClipboard, AWrittenTextIsReadBackByteForByte) {
  const std::string text = "put back \xE2\x82\xAC\nsecond line";
  auto written = clipboard::write_clipboard(text);
  ASSERT_TRUE(written) << written.error().render();
  auto read = clipboard::read_clipboard();
  ASSERT_TRUE(read) << read.error().render();
  EXPECT_EQ(*read, text);
}

// The wand's save of the user's clipboard around its copy chord.
// What Quorl serves as the user's clipboard after a paste would end with
// it: as it quits, wl-copy takes the text over.
TEST_F(WaylandClipboard, TheClipboardQuorlServesOutlivesItThroughWlCopy) {
  add_fake_ydotool(path_);
  set_clipboard("the user's \xE2\x82\xAC");
  ASSERT_TRUE(type_text_with(LinuxMethod::WaylandClipboard, "pasted", false));
  auto own = data_control::Clipboard::process();
  ASSERT_NE(own, nullptr);
  const auto served = own->serving();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->text(), "the user's \xE2\x82\xAC");
  clipboard::hand_over_clipboard();
  // Quorl hears that it lost the clipboard soon after wl-copy has it.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (own->serving() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(own->serving(), std::nullopt);
  EXPECT_EQ(clipboard_bytes(), "the user's \xE2\x82\xAC");
}

TEST_F(WaylandClipboard, AnImageSavedAroundACopyComesBackAsAnImage) {
  offer_image();
  auto saved = clipboard::save_clipboard();
  ASSERT_TRUE(saved) << saved.error().render();
  ASSERT_TRUE(clipboard::write_clipboard("the copied selection"));
  auto restored = clipboard::restore_clipboard(*saved);
  ASSERT_TRUE(restored) << restored.error().render();
  expect_the_image_back();
}

TEST_F(WaylandClipboard, CopySelectionPressesCtrlC) {
  add_fake_ydotool(path_);
  ASSERT_TRUE(clipboard::copy_selection());
  EXPECT_EQ(lines_of(test::read_file(path_.dir() / "ydotool.calls")),
            std::vector<std::string>{"[key][ctrl+c]"});
}

}  // namespace
}  // namespace quorl::inject
