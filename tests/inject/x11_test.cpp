// Typing and the clipboard on a real X server: XTest typing and pasting into
// a GTK entry (read back over AT-SPI) and a VTE terminal, the user's
// clipboard around a paste, and xdotool, xclip and xsel at the clipboard.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "atspi_probe.hpp"
#include "client.hpp"
#include "clipboard_form.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "fake_tools.hpp"
#include "hostile_clipboard.hpp"
#include "inject/clipboard.hpp"
#include "inject/injector.hpp"
#include "inject/x11_desk.hpp"
#include "test_support.hpp"

namespace quorl::inject {
namespace {

// How many characters the log counts in a text.
std::size_t characters(const std::string& text) {
  return text::decode_utf8(text).value_or(std::u32string()).size();
}

using namespace std::chrono_literals;
using test::clipboard_form;

// Puts bytes on the clipboard the way a user's application would: xclip
// owns it once this returns.
void put_on_clipboard(const std::string& bytes) {
  auto copied = clipboard::write_clipboard(bytes, 10s);
  ASSERT_TRUE(copied) << copied.error().render();
}

// A text of several scripts, far more distinct characters outside the
// keymap than it has spare keycodes, capitals among them.
std::string mixed_text(std::size_t bytes) {
  const std::vector<std::string> words = {
      "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",  // Привет
      "\xD0\xAD\xD1\x82\xD0\xBE",                          // Это
      "\xD0\xA9\xD1\x83\xD0\xBA\xD0\xB0",                  // Щука
      "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1",  // Ελλάδα
      "\xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1",          // Ωμέγα
      "\xC3\x9C"
      "ber",  // Über
      "Gr\xC3\xBC\xC3\x9F"
      "e",  // Grüße
      "\xC5\x81\xC3\xB3"
      "d\xC5\xBA",                 // Łódź
      "\xE4\xB8\x96\xE7\x95\x8C",  // 世界
      "\xE2\x82\xAC"
      "5",             // €5
      "caf\xC3\xA9!",  // café!
      "\"Quoted\"",
      "(a+b)*C",
  };
  std::string text;
  for (std::size_t i = 0; text.size() < bytes; i = (i * 7 + 3) % words.size()) {
    if (!text.empty()) text += ' ';
    text += words[i];
  }
  return text;
}

// A clipboard manager as desktops run one: it owns CLIPBOARD_MANAGER and,
// asked to save the clipboard, reads every form listed from its owner.
class FakeClipboardManager {
 public:
  FakeClipboardManager() : c_(xcb_connect(nullptr, nullptr)) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    window_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    manager_ = atom("CLIPBOARD_MANAGER");
    save_targets_ = atom("SAVE_TARGETS");
    clipboard_ = atom("CLIPBOARD");
    property_ = atom("FAKE_MANAGER_FORM");
    xcb_set_selection_owner(c_, window_, manager_, XCB_CURRENT_TIME);
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeClipboardManager() {
    stop_ = true;
    thread_.join();
    xcb_disconnect(c_);
  }
  // What it saved, by form name.
  std::map<std::string, std::string> saved() {
    std::lock_guard lock(mutex_);
    return saved_;
  }

 private:
  xcb_atom_t atom(const char* name) {
    auto* got = xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = got->atom;
    free(got);
    return a;
  }
  std::string property_of(xcb_window_t window, xcb_atom_t property, bool remove) {
    auto* got = xcb_get_property_reply(c_,
                                       xcb_get_property(c_, remove ? 1 : 0, window, property,
                                                        XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20),
                                       nullptr);
    if (got == nullptr) return {};
    std::string bytes(static_cast<const char*>(xcb_get_property_value(got)),
                      static_cast<std::size_t>(xcb_get_property_value_length(got)));
    free(got);
    return bytes;
  }
  std::string name_of(xcb_atom_t a) {
    auto* got = xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, a), nullptr);
    std::string name(xcb_get_atom_name_name(got),
                     static_cast<std::size_t>(xcb_get_atom_name_name_length(got)));
    free(got);
    return name;
  }
  // The next event of the kind, the others dropped (this connection serves
  // nothing else).
  xcb_generic_event_t* next(std::uint8_t kind) {
    while (!stop_) {
      pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
      while (auto* event = xcb_poll_for_event(c_)) {
        if ((event->response_type & 0x7F) == kind) return event;
        free(event);
      }
      ::poll(&fd, 1, 50);
    }
    return nullptr;
  }
  void serve() {
    while (auto* event = next(XCB_SELECTION_REQUEST)) {
      const auto request = *reinterpret_cast<xcb_selection_request_event_t*>(event);
      free(event);
      if (request.selection != manager_ || request.target != save_targets_) continue;
      const std::string list = property_of(request.requestor, request.property, false);
      for (std::size_t i = 0; i + 4 <= list.size(); i += 4) {
        xcb_atom_t target = 0;
        std::memcpy(&target, list.data() + i, 4);
        xcb_convert_selection(c_, window_, clipboard_, target, property_, request.time);
        xcb_flush(c_);
        auto* note = next(XCB_SELECTION_NOTIFY);
        if (note == nullptr) return;
        free(note);
        const std::string bytes = property_of(window_, property_, true);
        std::lock_guard lock(mutex_);
        saved_[name_of(target)] = bytes;
      }
      xcb_selection_notify_event_t done{};
      done.response_type = XCB_SELECTION_NOTIFY;
      done.time = request.time;
      done.requestor = request.requestor;
      done.selection = manager_;
      done.target = save_targets_;
      done.property = request.property;
      xcb_send_event(c_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                     reinterpret_cast<const char*>(&done));
      xcb_flush(c_);
    }
  }

  xcb_connection_t* c_;
  xcb_window_t window_ = 0;
  xcb_atom_t manager_ = 0, save_targets_ = 0, clipboard_ = 0, property_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<std::string, std::string> saved_;
  std::thread thread_;
};

class X11Desktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { app_ = test::GtkTestApp::start().release(); }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  void SetUp() override {
    app_->set_entry_text("");
    app_->focus("entry");
    focused_ = test::wait_for_focused_role("text");
    ASSERT_TRUE(focused_);
  }
  static test::GtkTestApp* app_;
  std::optional<test::FocusedObject> focused_;
  test::ScopedEnv session_{"XDG_SESSION_TYPE", "x11"};
};
test::GtkTestApp* X11Desktop::app_ = nullptr;

// Waits until the focused field shows the text (the window reads the keys
// after they were sent) and returns what it shows over AT-SPI.
std::string shown_text(const test::FocusedObject& field, const std::string& expected) {
  std::string shown;
  for (int i = 0; i < 200 && shown != expected; ++i) {
    std::this_thread::sleep_for(50ms);
    shown = test::accessible_text(field).value_or("");
  }
  return shown;
}

TEST_F(X11Desktop, XdoTypesTheTextExactly) {
  const std::string text =
      "Gr\xC3\xBC\xC3\x9F"
      "e, \xE4\xB8\x96\xE7\x95\x8C! -x \"q\" \xE2\x82\xAC";
  test::LogCapture log;
  // The process's own method on this desktop.
  ASSERT_EQ(injector::linux_impl::linux_method(), injector::linux_impl::LinuxMethod::XdoType);
  auto typed = injector::linux_impl::type_text(text, std::nullopt);
  ASSERT_TRUE(typed) << typed.error().render();
  EXPECT_EQ(shown_text(*focused_, text), text);
  EXPECT_EQ(app_->entry_text(), text);
  EXPECT_TRUE(log.contains(fmt::format("Injected {} characters via XTest", characters(text))));
}

// "on" or "off" for a lock as `xset q` shows it ("Caps Lock", "Num Lock").
std::string lock_shown(const std::string& lock) {
  proc::Options options;
  options.capture_stdout = true;
  options.timeout = 10s;
  auto shown = proc::run({"xset", "q"}, options);
  if (!shown || !shown->success()) return "unknown";
  const auto at = shown->out.find(lock + ":");
  if (at == std::string::npos) return "unknown";
  const auto value = shown->out.find_first_not_of(' ', at + lock.size() + 1);
  return shown->out.substr(value, shown->out.compare(value, 2, "on") == 0 ? 2 : 3);
}

// Sets a lock with its key, as the user would.
void set_lock(const std::string& lock, const std::string& keysym, const std::string& state) {
  if (lock_shown(lock) == state) return;
  proc::Options options;
  options.timeout = 10s;
  ASSERT_TRUE(proc::run({"xdotool", "key", keysym}, options));
  ASSERT_TRUE(test::wait_until([&] { return lock_shown(lock) == state; })) << lock;
}

TEST_F(X11Desktop, TheTextIsExactWhateverCapsLockAndNumLockAreAndTheyStayAsTheyWere) {
  struct Case {
    const char* caps;
    const char* num;
  };
  const Case cases[] = {{"on", "off"}, {"on", "on"}, {"off", "on"}, {"off", "off"}};
  const std::string typed = "Hello World, MiXeD case 123 +-*/ .,;";
  const std::string pasted = mixed_text(300);
  for (const Case& c : cases) {
    for (const std::string& text : {typed, pasted}) {
      SCOPED_TRACE(fmt::format("Caps Lock {}, Num Lock {}, {} bytes", c.caps, c.num, text.size()));
      set_lock("Caps Lock", "Caps_Lock", c.caps);
      set_lock("Num Lock", "Num_Lock", c.num);
      app_->set_entry_text("");
      auto done = injector::linux_impl::type_text(text, false);
      ASSERT_TRUE(done) << done.error().render();
      EXPECT_EQ(app_->entry_text(), text);
      EXPECT_EQ(lock_shown("Caps Lock"), c.caps);
      EXPECT_EQ(lock_shown("Num Lock"), c.num);
    }
  }
  set_lock("Caps Lock", "Caps_Lock", "off");
  set_lock("Num Lock", "Num_Lock", "off");
}

TEST_F(X11Desktop, XdoTypesMoreMissingCharactersThanTheKeymapHasRoomFor) {
  // More distinct characters outside the keymap than it has spare keycodes:
  // typed in several runs, none lost.
  const std::string text =
      "\xD0\xA1\xD1\x8A\xD0\xB5\xD1\x88\xD1\x8C \xD0\xB6\xD0\xB5 \xD0\xB5\xD1\x89\xD1\x91 "
      "\xD1\x8D\xD1\x82\xD0\xB8\xD1\x85 \xD0\xBC\xD1\x8F\xD0\xB3\xD0\xBA\xD0\xB8\xD1\x85 "
      "\xD1\x84\xD1\x80\xD0\xB0\xD0\xBD\xD1\x86\xD1\x83\xD0\xB7\xD1\x81\xD0\xBA\xD0\xB8\xD1\x85 "
      "\xD0\xB1\xD1\x83\xD0\xBB\xD0\xBE\xD0\xBA \xCE\xB1\xCE\xB2\xCE\xB3\xCE\xB4 \xE2\x82\xAC";
  auto typed =
      injector::linux_impl::type_text_with(injector::linux_impl::LinuxMethod::XdoType, text, false);
  ASSERT_TRUE(typed) << typed.error().render();
  EXPECT_EQ(shown_text(*focused_, text), text);
}

// Waits until `read` gives the expected text (a field shows keys as it
// reads them) and returns what it gave last.
std::string when_shown(const std::function<std::string()>& read, const std::string& expected,
                       std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string shown = read();
  while (shown != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    shown = read();
  }
  return shown;
}

TEST_F(X11Desktop, ALongTextFarOutsideTheKeymapArrivesWholeInTheEntryAndTheTerminal) {
  // Far more distinct characters outside the keymap than it has spare
  // keycodes, capitals among them, in a text long enough that the entry
  // reads its keys well after they were sent: the keycodes lent to one run
  // must not change before the window has read that run.
  const std::string text = mixed_text(2400);
  for (const std::string widget : {"entry", "terminal"}) {
    SCOPED_TRACE(widget);
    app_->focus(widget);
    ASSERT_TRUE(test::wait_for_focused_role(widget == "entry" ? "text" : "terminal"));
    const std::size_t before = app_->terminal_input().size();
    const std::function<std::string()> read = [&] {
      return widget == "entry" ? app_->entry_text() : app_->terminal_input().substr(before);
    };
    auto typed = injector::linux_impl::type_text_with(injector::linux_impl::LinuxMethod::XdoType,
                                                      text, std::nullopt);
    ASSERT_TRUE(typed) << typed.error().render();
    EXPECT_EQ(when_shown(read, text), text);
  }
}

TEST_F(X11Desktop, TheTextIsInTheWindowWhenTheCallReturns) {
  // A short plain text is typed, with no keycode lent to wait for; a long
  // one is pasted. Either way the window holds all of it by the time the
  // call returns, and the clipboard holds what it held before.
  put_on_clipboard("the user's clipboard");
  const std::string typed = "Meet me at noon, then we go over the plan again.";
  const std::string pasted = mixed_text(2000);
  for (const std::string widget : {"entry", "terminal"}) {
    for (const std::string& text : {typed, pasted}) {
      SCOPED_TRACE(widget + ", " + std::to_string(text.size()) + " bytes");
      app_->set_entry_text("");
      app_->focus(widget);
      ASSERT_TRUE(test::wait_for_focused_role(widget == "entry" ? "text" : "terminal"));
      const std::size_t before = app_->terminal_input().size();
      test::LogCapture log;
      auto done = injector::linux_impl::type_text(text, widget == "terminal");
      ASSERT_TRUE(done) << done.error().render();
      EXPECT_EQ(widget == "entry" ? app_->entry_text() : app_->terminal_input().substr(before),
                text);
      EXPECT_TRUE(log.contains(fmt::format("Injected {} characters via {}", characters(text),
                                           text == typed ? "XTest" : "X11 clipboard paste")));
      EXPECT_EQ(clipboard_form("UTF8_STRING"), "the user's clipboard");
    }
  }
}

TEST_F(X11Desktop, APasteGivesBackEveryFormTheClipboardHeldByteForByte) {
  // Another application offers a text and an image; the image is larger
  // than one property write, so it is read and served in parts.
  std::string image;
  for (int i = 0; i < 600 * 1024; ++i) image += static_cast<char>((i * 131 + i / 977) & 0xFF);
  test::TempDir dir;
  const auto file = (dir / "image.png").string();
  test::write_file(file, image);
  const std::string text = "the user's text \xE2\x82\xAC";
  app_->offer_clipboard(text, file);
  ASSERT_TRUE(test::wait_until([&] { return clipboard_form("image/png") == image; }))
      << "the application's image never reached the clipboard";
  app_->focus("entry");

  const std::string pasted = mixed_text(1000);
  ASSERT_TRUE(injector::linux_impl::type_text(pasted, false));
  EXPECT_EQ(app_->entry_text(), pasted);
  // Quorl holds what the application held, and serves it byte for byte.
  EXPECT_TRUE(x11::Desk::process().owns_clipboard());
  const auto served = clipboard_form("image/png");
  EXPECT_TRUE(served == image) << (served ? std::to_string(served->size()) + " bytes" : "none");
  EXPECT_EQ(clipboard_form("UTF8_STRING"), text);
  const auto targets = clipboard_form("TARGETS");
  ASSERT_TRUE(targets);
  EXPECT_NE(targets->find("image/png"), std::string::npos) << *targets;
}

TEST_F(X11Desktop, ACopyMadeDuringThePasteWins) {
  put_on_clipboard("before the paste");
  // The entry copies as soon as the pasted text changes it: the user's copy
  // comes after Quorl took the clipboard and before it puts the old one back.
  app_->copy_on_next_change("copied meanwhile");
  const std::string pasted = mixed_text(500);
  ASSERT_TRUE(injector::linux_impl::type_text(pasted, false));
  EXPECT_EQ(app_->entry_text(), pasted);
  EXPECT_EQ(clipboard_form("UTF8_STRING"), "copied meanwhile");
  EXPECT_FALSE(x11::Desk::process().owns_clipboard());
}

TEST_F(X11Desktop, AWindowThatNeverAsksForThePasteGetsTheTextTypedOnce) {
  put_on_clipboard("before the paste");
  app_->focus("deaf");
  ASSERT_TRUE(test::wait_for_focused_role("text"));
  // With the full request limit: the window answers a ping sent after the
  // chord, and asking nothing soon after it, it is typed into without the
  // limit's wait.
  x11::DeskTimings timings;
  timings.request_limit = 60s;
  x11::Desk desk(timings);
  const std::string text = mixed_text(200);
  test::LogCapture log;
  auto way = desk.inject(
      text, [] { return terminals::Paste::CtrlV; }, std::chrono::steady_clock::now());
  ASSERT_TRUE(way) << way.error();
  EXPECT_EQ(*way, x11::Way::Typed);
  EXPECT_EQ(app_->deaf_text(), text);
  EXPECT_EQ(clipboard_form("UTF8_STRING"), "before the paste");
  EXPECT_TRUE(log.contains("The window read the chord and asked for nothing within 500 ms"));
}

TEST_F(X11Desktop, AClipboardThatWouldNotComeBackWholeIsLeftWithItsOwnerAndTheTextIsTyped) {
  // One deadline and one byte budget for the whole save: an owner too slow
  // for it, or holding more than it, keeps its clipboard, and the text is
  // typed rather than pasted over a clipboard that would come back
  // incomplete or empty.
  struct Case {
    const char* what;
    test::Hostility how;
  };
  const Case cases[] = {
      {"1.2 s a form, slower than a second", {3, 1200ms, 16, false}},
      {"100 forms at 0.3 s", {100, 300ms, 16, false}},
      {"a form in one-byte parts", {1, 0ms, 0, true}},
      {"40 forms of 1 MiB over a 16 MiB budget", {40, 0ms, std::size_t{1} << 20, false}},
  };
  x11::DeskTimings timings;
  timings.save_budget = std::size_t{16} << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    app_->set_entry_text("");
    test::HostileOwner owner(c.how);
    ASSERT_TRUE(owner.owns());
    x11::Desk desk(timings);
    const std::string text = mixed_text(120);
    test::LogCapture log;
    auto way = desk.inject(
        text, [] { return terminals::Paste::CtrlV; }, std::chrono::steady_clock::now());
    ASSERT_TRUE(way) << way.error();
    EXPECT_EQ(*way, x11::Way::Typed);
    EXPECT_EQ(app_->entry_text(), text);
    EXPECT_TRUE(owner.owns()) << "the user's clipboard was taken";
    EXPECT_FALSE(desk.owns_clipboard());
    EXPECT_LT(owner.served(), c.how.forms == 1 ? 2 : c.how.forms) << "the save did not stop";
    desk.hand_over();
  }
}

TEST_F(X11Desktop, QuittingEndsASaveUnderWayAndTypesTheText) {
  // A thousand slow forms and a deadline far away: the quit does not wait
  // for them, and the text is typed rather than lost. A text put in after
  // the quit is typed at once.
  app_->set_entry_text("");
  test::HostileOwner owner({1000, 200ms, 16, false});
  x11::DeskTimings timings;
  timings.save_limit = 600s;
  x11::Desk desk(timings);
  std::optional<Result<x11::Way>> result;
  std::thread typing([&] {
    result = desk.inject(
        mixed_text(120), [] { return terminals::Paste::CtrlV; }, std::chrono::steady_clock::now());
  });
  ASSERT_TRUE(test::wait_until([&] { return owner.served() >= 2; }));
  desk.quit();
  typing.join();
  EXPECT_LT(owner.served(), 10);
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result) << result->error();
  EXPECT_EQ(**result, x11::Way::Typed);
  EXPECT_EQ(app_->entry_text(), mixed_text(120));
  const std::size_t served = owner.served();
  // Long enough to be pasted, were Quorl not quitting.
  const std::string more = mixed_text(100);
  auto later = desk.inject(
      more, [] { return terminals::Paste::CtrlV; }, std::chrono::steady_clock::now());
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(*later, x11::Way::Typed);
  EXPECT_EQ(app_->entry_text(), mixed_text(120) + more);
  EXPECT_EQ(owner.served(), served) << "a save after the quit";
  EXPECT_TRUE(owner.owns());
  desk.hand_over();
}

TEST_F(X11Desktop, ATerminalIsPastedIntoWithItsOwnChord) {
  app_->focus("terminal");
  ASSERT_TRUE(test::wait_for_focused_role("terminal"));
  const std::size_t before = app_->terminal_input().size();
  const std::string text = mixed_text(300);
  test::LogCapture log;
  ASSERT_TRUE(injector::linux_impl::type_text(text, true));
  // Ctrl+V would have reached the shell as ^V.
  EXPECT_EQ(app_->terminal_input().substr(before), text);
  EXPECT_TRUE(log.contains(
      fmt::format("Injected {} characters via X11 clipboard paste", characters(text))));
}

TEST_F(X11Desktop, WhatQuorlHoldsGoesToTheClipboardManagerAtTheEnd) {
  FakeClipboardManager manager;
  put_on_clipboard("the user's words \xE2\x82\xAC");
  x11::Desk desk;
  const std::string text = mixed_text(300);
  auto way = desk.inject(
      text, [] { return terminals::Paste::CtrlV; }, std::chrono::steady_clock::now());
  ASSERT_TRUE(way) << way.error();
  EXPECT_EQ(*way, x11::Way::Pasted);
  EXPECT_EQ(app_->entry_text(), text);
  ASSERT_TRUE(desk.owns_clipboard());
  test::LogCapture log;
  desk.hand_over();
  EXPECT_EQ(manager.saved()["UTF8_STRING"], "the user's words \xE2\x82\xAC");
  EXPECT_TRUE(log.contains("The clipboard manager took over the clipboard"));
}

TEST_F(X11Desktop, LineBreaksAndTabsAreTheirKeysAndOtherControlCharactersAreLeftOut) {
  app_->focus("terminal");
  ASSERT_TRUE(test::wait_for_focused_role("terminal"));
  const std::size_t before = app_->terminal_input().size();
  ASSERT_TRUE(injector::linux_impl::type_text_with(injector::linux_impl::LinuxMethod::XdoType,
                                                   "a\tb\r\nc\nd\x07"
                                                   "e\rf",
                                                   true));
  // The terminal sends Return as CR, Tab as HT.
  EXPECT_EQ(when_shown([&] { return app_->terminal_input().substr(before); }, "a\tb\rc\rde\rf"),
            "a\tb\rc\rde\rf");
}

TEST_F(X11Desktop, TheTerminalTakesTypedAndPastedText) {
  app_->focus("terminal");
  ASSERT_TRUE(test::wait_for_focused_role("terminal"));
  const std::size_t before = app_->terminal_input().size();
  ASSERT_TRUE(injector::linux_impl::type_text_with(injector::linux_impl::LinuxMethod::XdoType,
                                                   "ls -x", true));
  // The terminal's paste chord, as the clipboard paste presses it.
  put_on_clipboard("pasted \xE2\x82\xAC");
  proc::Options options;
  options.timeout = 10s;
  ASSERT_TRUE(proc::run({"xdotool", "key", "ctrl+shift+v"}, options));
  std::string input;
  for (int i = 0; i < 100 && input != "ls -xpasted \xE2\x82\xAC"; ++i) {
    std::this_thread::sleep_for(50ms);
    input = app_->terminal_input().substr(before);
  }
  EXPECT_EQ(input, "ls -xpasted \xE2\x82\xAC");
}

TEST_F(X11Desktop, CopySelectionThenReadTheClipboard) {
  // The wand's steps: clear, copy the selection, read.
  const std::string selected = "selected \xE2\x80\x94 text";
  put_on_clipboard("stale");
  app_->set_entry_text(selected);
  app_->select_entry();
  clipboard::clear_clipboard();
  auto cleared = clipboard::read_clipboard();
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, "");
  ASSERT_TRUE(clipboard::copy_selection());
  std::optional<std::string> copied;
  for (int i = 0; i < 50 && copied.value_or("") != selected; ++i) {
    std::this_thread::sleep_for(100ms);
    auto read = clipboard::read_clipboard();
    ASSERT_TRUE(read);
    copied = *read;
  }
  EXPECT_EQ(copied, selected);
  // Selecting in the entry also set the primary selection, without a key.
  auto primary = clipboard::read_primary_selection();
  ASSERT_TRUE(primary);
  EXPECT_EQ(*primary, selected);
}

TEST_F(X11Desktop, ReadsBytesAsTheyAre) {
  put_on_clipboard("line one\nline two\n");
  auto read = clipboard::read_clipboard();
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "line one\nline two\n");
  put_on_clipboard("bad \xFF\xFE bytes");
  read = clipboard::read_clipboard();
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes");
}

TEST_F(X11Desktop, AWrittenTextIsReadBackByteForByteWithEitherProgram) {
  const std::string text = "put back \xE2\x82\xAC\nsecond line";
  for (const std::vector<std::string>& tools :
       {std::vector<std::string>{"xclip", "xsel"}, std::vector<std::string>{"xsel"}}) {
    SCOPED_TRACE(tools.front());
    put_on_clipboard("before");
    testing::ToolPath path(tools);
    auto written = clipboard::write_clipboard(text);
    ASSERT_TRUE(written) << written.error().render();
    auto read = clipboard::read_clipboard();
    ASSERT_TRUE(read) << read.error().render();
    EXPECT_EQ(*read, text);
  }
}

TEST_F(X11Desktop, XselServesWhenXclipIsMissing) {
  put_on_clipboard("kept by xclip");
  testing::ToolPath path({"xsel"});
  auto read = clipboard::read_clipboard();
  ASSERT_TRUE(read) << read.error().render();
  EXPECT_EQ(*read, "kept by xclip");
}

// A real application's window: started with its arguments (and
// environment entries), ready once a file it makes exists, ended with the
// test.
class RealWindow {
 public:
  RealWindow(std::vector<std::string> args, std::string title, std::filesystem::path ready,
             const std::vector<std::string>& env = {})
      : title_(std::move(title)), ready_(std::move(ready)) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> entries(env);
    for (char** e = environ; *e != nullptr; ++e) entries.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
  }
  ~RealWindow() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  RealWindow(const RealWindow&) = delete;
  RealWindow& operator=(const RealWindow&) = delete;
  // Waits for it to be ready and gives its window the input focus.
  bool focus() {
    if (pid_ <= 0 || !test::wait_until([&] { return std::filesystem::exists(ready_); })) {
      return false;
    }
    proc::Options options;
    options.timeout = 30s;
    auto focused = proc::run(
        {"xdotool", "search", "--sync", "--name", title_, "windowfocus", "--sync"}, options);
    return focused && focused->success();
  }

 private:
  std::string title_;
  std::filesystem::path ready_;
  pid_t pid_ = 0;
};

// A terminal emulator from Debian running a raw reader of its input: every
// byte the terminal sends its program (a ^V from a chord it does not take
// among them) lands in a file as it is.
class RealTerminal {
 public:
  RealTerminal(const std::string& program, const std::string& title)
      : script_(write_script(dir_)),
        window_({program, "-title", title, "-e", "sh", script_}, title, dir_ / "ready") {}
  bool focus() { return window_.focus(); }
  std::string input() const { return test::read_file(dir_ / "input"); }

 private:
  static std::string write_script(const test::TempDir& dir) {
    const std::string script = (dir / "read").string();
    test::write_file(script, "stty raw -echo\nprintf ready > '" + (dir / "ready").string() +
                                 "'\nexec cat > '" + (dir / "input").string() + "'\n");
    return script;
  }
  test::TempDir dir_;
  std::string script_;
  RealWindow window_;
};

// A Qt 5 QTextEdit (tests/support/qt_text_edit) on the accessibility bus;
// its text is in a file.
class QtEdit {
 public:
  explicit QtEdit(const std::string& title)
      : window_({"/usr/bin/python3",
                 (test::source_dir() / "tests/support/qt_text_edit/qt_text_edit.py").string(),
                 title, (dir_ / "text").string()},
                title, dir_ / "text",
                {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "QT_QPA_PLATFORM=xcb"}) {}
  bool focus() { return window_.focus(); }
  std::string text() const { return test::read_file(dir_ / "text"); }

 private:
  test::TempDir dir_;
  RealWindow window_;
};

std::optional<std::string> primary_form(const std::string& target) {
  proc::Options options;
  options.capture_stdout = true;
  options.timeout = 10s;
  auto read = proc::run({"xclip", "-selection", "primary", "-t", target, "-o"}, options);
  if (!read || !read->success()) return std::nullopt;
  return read->out;
}

TEST(X11Terminals, TerminalsWithoutAClipboardChordGetThePasteThroughPrimaryAndBothComeBack) {
  // xterm and rxvt-unicode take neither Ctrl+V nor Ctrl+Shift+V (their
  // program would get a ^V) and have no accessibility: they are known by
  // their WM_CLASS, and Shift+Insert pastes PRIMARY into them.
  test::ScopedEnv session{"XDG_SESSION_TYPE", "x11"};
  for (const std::string program : {"xterm", "urxvt"}) {
    SCOPED_TRACE(program);
    put_on_clipboard("the user's clipboard");
    {
      proc::Options options;
      options.stdin_data = "the user's selection";
      options.timeout = 10s;
      ASSERT_TRUE(proc::run({"xclip", "-selection", "primary"}, options));
    }
    RealTerminal terminal(program, "quorl-paste-" + program);
    ASSERT_TRUE(terminal.focus());
    const std::string text = mixed_text(300);
    test::LogCapture log("debug");
    auto done = injector::linux_impl::type_text(text, std::nullopt);
    ASSERT_TRUE(done) << done.error().render();
    EXPECT_TRUE(log.contains("Pressed shift+Insert, waiting for the window to take the text"));
    EXPECT_TRUE(log.contains(
        fmt::format("Injected {} characters via X11 clipboard paste", characters(text))));
    // Exactly the text, and nothing before or after it.
    EXPECT_EQ(when_shown([&] { return terminal.input(); }, text), text);
    EXPECT_EQ(clipboard_form("UTF8_STRING"), "the user's clipboard");
    EXPECT_EQ(primary_form("UTF8_STRING"), "the user's selection");
  }
}

TEST(X11Terminals, AWindowThatCannotBePingedGetsEvenAShortTextPastedAndIsDoneOnceItReadIt) {
  // xterm answers no _NET_WM_PING: typed into, it could only be given a
  // fixed time after the last key. Its delete of the property the text was
  // put on says it has read it; a settle time that long would show in the
  // log had it been waited for.
  test::ScopedEnv session{"XDG_SESSION_TYPE", "x11"};
  RealTerminal terminal("xterm", "quorl-fetch-xterm");
  ASSERT_TRUE(terminal.focus());
  x11::DeskTimings timings;
  timings.settle = 60s;
  x11::Desk desk(timings);
  const std::string text = "Short, plain and pasted.";
  test::LogCapture log("debug");
  auto way = desk.inject(
      text, [] { return terminals::Paste::Unknown; }, std::chrono::steady_clock::now());
  ASSERT_TRUE(way) << way.error();
  EXPECT_EQ(*way, x11::Way::Pasted);
  EXPECT_EQ(when_shown([&] { return terminal.input(); }, text), text);
  for (const auto& message : log.messages()) {
    EXPECT_FALSE(message.starts_with("The window did not say")) << message;
  }
}

TEST(X11Pings, AQtWindowsAnswerIsHeardSoTheTextIsDoneAtOnce) {
  // Qt answers the ping sent after the last key to the root window with its
  // own event mask (StructureNotify beside the window manager's
  // SubstructureRedirect): unheard, each text into a Qt window would wait
  // the whole limit before it counted as done.
  test::ScopedEnv session{"XDG_SESSION_TYPE", "x11"};
  QtEdit edit("quorl-ping-qt");
  ASSERT_TRUE(edit.focus());
  x11::DeskTimings timings;
  timings.ping_limit = 20s;
  x11::Desk desk(timings);
  const std::string text = "Typed into Qt, answered at once.";
  test::LogCapture log;
  auto way = desk.inject(
      text, [] { return terminals::Paste::CtrlV; }, std::chrono::steady_clock::now());
  ASSERT_TRUE(way) << way.error();
  EXPECT_EQ(*way, x11::Way::Typed);
  // Qt may answer the ping before its text edit has taken the queued keys:
  // the injector's read back over AT-SPI covers that.
  EXPECT_EQ(when_shown([&] { return edit.text(); }, text), text);
  for (const auto& message : log.messages()) {
    EXPECT_FALSE(message.starts_with("The focused window did not answer")) << message;
  }
}

}  // namespace
}  // namespace quorl::inject
