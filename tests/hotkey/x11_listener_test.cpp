// The X11 key listener against the desktop harness's Xvfb, keys pressed by
// keycode with XTest.
#include "hotkey/x11_listener.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/proc.hpp"
#include "hotkey/injection.hpp"
#include "hotkey_test_util.hpp"
#include "test_support.hpp"
#include "x11_support.hpp"

namespace quorl::hotkey::detector::other_impl {
namespace {

using namespace std::chrono_literals;
using testing::Collected;
using testing::wait_until;

// X keycodes on the Xvfb keyboard; each is the evdev code of the state tests plus 8, for example
// RightCtrl 97 becomes 105.
constexpr std::uint8_t kControlR = 105, kAltR = 108, kCapsLock = 66, kShiftL = 50, kShiftR = 62,
                       kLetterA = 38;

// Runs the real X11 listener on a jthread against the fixture's context. TearDown first lets the
// base fixture tear down, then stops and joins the listener so it has ended before the next test.
class X11ListenerTest : public testing::ListenerFixture {
 protected:
  X11ListenerTest() : ListenerFixture("trace") {}
  void TearDown() override {
    ListenerFixture::TearDown();
    if (thread.joinable()) {
      thread.request_stop();
      thread.join();
    }
  }
  void start(Options options = {}) {
    // Replaces the restart wait. Each requested wait is recorded in milliseconds under waits_mutex
    // and answered with 20ms, so the backoff test sees the full doubling sequence without waiting
    // through it.
    options.real_wait = [this](std::chrono::milliseconds wait) {
      std::lock_guard lock(waits_mutex);
      waits.push_back(wait.count());
      return 20ms;
    };
    // options is captured by value so the thread owns its copy, including the recording real_wait.
    thread = std::jthread(
        [this, options](std::stop_token stop) { start_listener(context, options, stop); });
  }
  // One "recording key events" message is logged each time the listener starts recording, so a
  // count of 2 shows a restart has succeeded.
  std::size_t recording_count() {
    std::size_t n = 0;
    for (const auto& m : logs.messages()) n += m.starts_with("XRecord: recording key events");
    return n;
  }
  // Keys pressed before recording starts would be missed, so every test waits for the first
  // recording line before pressing.
  bool recording() {
    return wait_until([&] { return recording_count() >= 1; });
  }
  // Every key event seen so far has gone through the callback once the
  // trace line of this keycode's release is logged.
  bool seen_release(std::uint8_t keycode, std::size_t times = 1) {
    // The line is matched whole and counted, so a test that taps the same key again can wait for
    // its second or later release by passing times.
    const std::string line = "XRecord: key release " + std::to_string(keycode) + " handled";
    return wait_until([&] {
      auto all = logs.messages();
      return static_cast<std::size_t>(std::count(all.begin(), all.end(), line)) >= times;
    });
  }
  // Returns a copy under the lock because the listener thread keeps appending.
  std::vector<long> recorded_waits() {
    std::lock_guard lock(waits_mutex);
    return waits;
  }

  std::jthread thread;
  std::mutex waits_mutex;
  std::vector<long> waits;
};

// The second press arrives while ControlRight is still held and adds no second DictationStart, so
// exactly one action comes before the release.
TEST_F(X11ListenerTest, DictationKeyPressAndReleaseSendStartAndStop) {
  start();
  ASSERT_TRUE(recording());
  testing::XTestKeys keys;
  ASSERT_TRUE(keys.ok());
  keys.press(kControlR);
  keys.press(kControlR);  // a repeat while held
  ASSERT_TRUE(wait_until([&] { return got.actions().size() == 1; }));
  keys.release(kControlR);
  ASSERT_TRUE(wait_until([&] { return got.actions().size() == 2; }));
  EXPECT_EQ(got.actions(), (std::vector<std::string>{"DictationStart", "DictationStop"}));
  EXPECT_EQ(got.events(), (std::vector<std::string>{"hotkey-pressed", "hotkey-released"}));
  EXPECT_TRUE(logs.contains("Starting global hotkey listener for configured hotkeys"));
  EXPECT_TRUE(logs.contains("Dictation key pressed (ControlRight)"));
  EXPECT_TRUE(logs.contains("Dictation key released (ControlRight)"));
}

// Wand and agent are held at once and end separately. The taps of A and ShiftRight, neither a
// hotkey here, add nothing. Waiting for the CapsLock release line ensures every earlier key has
// been handled before the expectations.
TEST_F(X11ListenerTest, RolesAreTrackedIndependentlyAndOtherKeysIgnored) {
  start();
  ASSERT_TRUE(recording());
  testing::XTestKeys keys;
  keys.press(kAltR);
  keys.press(kCapsLock);
  keys.tap(kLetterA);
  keys.tap(kShiftR);
  keys.release(kAltR);
  keys.release(kCapsLock);
  ASSERT_TRUE(seen_release(kCapsLock));
  EXPECT_EQ(got.actions(),
            (std::vector<std::string>{"WandStart", "AgentStart", "WandStop", "AgentStop"}));
  EXPECT_EQ(got.events(),
            (std::vector<std::string>{"wand-hotkey-pressed", "agent-hotkey-pressed",
                                      "wand-hotkey-released", "agent-hotkey-released"}));
  EXPECT_TRUE(logs.contains("Wand key pressed (AltGr)"));
}

// Reassigns dictation to ShiftLeft while the listener runs: the ControlRight tap is then ignored,
// and the ShiftLeft tap alone gives Start and Stop.
TEST_F(X11ListenerTest, NewAssignmentAppliesToTheNextEvent) {
  start();
  ASSERT_TRUE(recording());
  config::apply_config({"ShiftLeft", "AltRight", "CapsLock"}, hotkeys->keys);
  testing::XTestKeys keys;
  keys.tap(kControlR);
  keys.tap(kShiftL);
  ASSERT_TRUE(seen_release(kShiftL));
  EXPECT_EQ(got.actions(), (std::vector<std::string>{"DictationStart", "DictationStop"}));
}

// While the fixture's injecting flag is set, a ShiftLeft tap, even though it is now the dictation
// key, yields neither actions nor page events. After the flag is cleared the same tap counts. The
// second wait uses 2 because the first tap's release line is counted too.
TEST_F(X11ListenerTest, KeysTypedByOurOwnInjectionAreIgnored) {
  start();
  ASSERT_TRUE(recording());
  config::apply_config({"ShiftLeft", "AltRight", "CapsLock"}, hotkeys->keys);
  testing::XTestKeys keys;
  injecting = true;
  keys.tap(kShiftL);  // what typing a capital letter presses
  ASSERT_TRUE(seen_release(kShiftL));
  EXPECT_TRUE(got.actions().empty());
  EXPECT_TRUE(got.events().empty());
  injecting = false;
  keys.tap(kShiftL);
  ASSERT_TRUE(seen_release(kShiftL, 2));
  EXPECT_EQ(got.actions(), (std::vector<std::string>{"DictationStart", "DictationStop"}));
}

// Caps Lock as `xset q` shows it.
std::optional<bool> caps_lock_on() {
  // Runs xset q with its output captured and a 10 second limit; a failed run or output without
  // "Caps Lock:" gives nullopt.
  proc::Options options;
  options.capture_stdout = true;
  options.timeout = 10s;
  auto shown = proc::run({"xset", "q"}, options);
  if (!shown || !shown->success()) return std::nullopt;
  const auto at = shown->out.find("Caps Lock:");
  if (at == std::string::npos) return std::nullopt;
  // at + 10 is just past the 10 characters of "Caps Lock:". The spaces are skipped and the next
  // two characters are compared with "on", so "Caps Lock:   on" gives true and "off", compared as
  // "of", gives false.
  return shown->out.compare(shown->out.find_first_not_of(' ', at + 10), 2, "on") == 0;
}

// The core keyboard state's modifier bits (Shift, Lock, Control, Mod1-5).
std::uint16_t modifier_state() {
  // Opens a connection of its own to the default display and reads the modifier mask from a
  // pointer query on the root window. The low 8 bits are the core modifiers. 0xFFFF, returned when
  // there is no reply, never equals an expected mask, so a failed query fails the wait.
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  auto* pointer = xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr);
  const std::uint16_t mask = pointer != nullptr ? pointer->mask & 0xFF : 0xFFFF;
  std::free(pointer);
  xcb_disconnect(c);
  return mask;
}

// The cases alternate the wanted Caps Lock state. When the display's state differs, CapsLock is
// briefly made no hotkey (the agent moves to ShiftRight), tapped to toggle the lock, and then
// restored. Each hold must leave Caps Lock as before and no modifier bit but Lock, and Lock only
// when Caps Lock was on.
TEST_F(X11ListenerTest, AHotkeyHoldLeavesTheLocksAndModifiersAsTheyWere) {
  // The agent's default key is CapsLock: a hold starts the agent and must
  // not leave Caps Lock toggled, whichever way it was; the wand's AltRight
  // and a dictation's ControlRight leave no modifier behind either. A
  // CapsLock that is no hotkey still toggles Caps Lock.
  start();
  ASSERT_TRUE(recording());
  testing::XTestKeys keys;
  struct Case {
    std::uint8_t key;
    bool caps_before;
    const char* start;
  };
  const Case cases[] = {
      {kCapsLock, false, "AgentStart"},    {kCapsLock, true, "AgentStart"},
      {kCapsLock, true, "AgentStart"},     {kCapsLock, false, "AgentStart"},
      {kAltR, false, "WandStart"},         {kAltR, true, "WandStart"},
      {kControlR, true, "DictationStart"},
  };
  // Counts every CapsLock release line logged so far, from the toggling taps and from the CapsLock
  // holds alike, so seen_release can wait for the next one.
  std::size_t caps_releases = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("key {}, Caps Lock {} before", c.key, c.caps_before));
    if (caps_lock_on() != c.caps_before) {
      config::apply_config({"ControlRight", "AltRight", "ShiftRight"}, hotkeys->keys);
      keys.tap(kCapsLock);
      ASSERT_TRUE(seen_release(kCapsLock, ++caps_releases));
      ASSERT_TRUE(wait_until([&] { return caps_lock_on() == c.caps_before; }))
          << "a CapsLock that is no hotkey did not toggle Caps Lock";
      config::apply_config({"ControlRight", "AltRight", "CapsLock"}, hotkeys->keys);
    }
    const std::size_t actions = got.actions().size();
    keys.press(c.key);
    ASSERT_TRUE(wait_until([&] { return got.actions().size() == actions + 1; }));
    EXPECT_EQ(got.actions().back(), c.start);
    keys.release(c.key);
    ASSERT_TRUE(wait_until([&] { return got.actions().size() == actions + 2; }));
    if (c.key == kCapsLock) ++caps_releases;
    EXPECT_TRUE(wait_until([&] { return caps_lock_on() == c.caps_before; }))
        << "Caps Lock is " << (c.caps_before ? "off" : "on") << " after the hold";
    // Only XCB_MOD_MASK_LOCK may remain, and only when Caps Lock was on. A Mod or Control bit left
    // by AltRight or ControlRight fails the wait.
    const std::uint16_t lock = c.caps_before ? XCB_MOD_MASK_LOCK : 0;
    EXPECT_TRUE(wait_until([&] { return modifier_state() == lock; }))
        << "modifiers 0x" << std::hex << modifier_state();
  }
}

// Before begin no time is covered, and between begin and end every time is. After end, only times
// inside the span count, with a small margin before began: 985, 15ms early, counts, while 970 and
// 2001 do not. Times compare on their low 32 bits, so after a wrap 50 stands for kWrap + 50 and
// falls inside kWrap - 100..kWrap + 100. The span 3·kWrap + 10..3·kWrap + 40 covers 20.
TEST(Injection, AnEventReadAfterTheTypingEndedIsOursWhenItHappenedWithin) {
  struct Case {
    std::int64_t began, ended;
    std::uint32_t event;
    bool ours;
  };
  constexpr std::int64_t kWrap = std::int64_t{1} << 32;
  const Case cases[] = {
      {1000, 2000, 1500, true},
      {1000, 2000, 2000, true},
      {1000, 2000, 985, true},  // a coarse server clock a little behind
      {1000, 2000, 970, false},
      {1000, 2000, 2001, false},
      {kWrap - 100, kWrap + 100, 50, true},  // the server's time wrapped
      {kWrap - 100, kWrap + 100, static_cast<std::uint32_t>(kWrap - 50), true},
      {kWrap - 100, kWrap + 100, 200, false},
      {3 * kWrap + 10, 3 * kWrap + 40, 20, true},
  };
  for (const auto& c : cases) {
    Injection injection;
    EXPECT_FALSE(injection.covers_x11_time(c.event));  // nothing typed yet
    injection.begin(c.began);
    EXPECT_TRUE(injection.covers_x11_time(c.event)) << "while it runs every event is ours";
    injection.end(c.ended);
    EXPECT_EQ(injection.covers_x11_time(c.event), c.ours) << c.began << " " << c.event;
  }
}

// Calls listen directly and keeps only the ShiftRight press and release times. Both must fall
// inside an Injection span bounded by now_ms read just before the tap and just after both events
// arrived. This holds only if server times share the clock that now_ms reads.
TEST_F(X11ListenerTest, TheServersEventTimesAreTheMonotonicClocksMilliseconds) {
  // What the span of our own typing relies on.
  std::mutex mutex;
  std::vector<std::pair<bool, std::uint32_t>> seen;
  std::jthread listener([&](std::stop_token stop) {
    (void)listen(
        std::nullopt,
        [&](bool press, std::uint8_t keycode, std::uint32_t time) {
          std::lock_guard lock(mutex);
          if (keycode == kShiftR) seen.emplace_back(press, time);
        },
        stop);
  });
  ASSERT_TRUE(recording());
  testing::XTestKeys keys;
  const std::int64_t before = Injection::now_ms();
  keys.tap(kShiftR);
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(mutex);
    return seen.size() == 2;
  }));
  const std::int64_t after = Injection::now_ms();
  Injection span;
  span.begin(before);
  span.end(after);
  std::lock_guard lock(mutex);
  for (const auto& [press, time] : seen) {
    EXPECT_TRUE(span.covers_x11_time(time)) << time << " not within " << before << "-" << after;
  }
  listener.request_stop();
}

// reset_pressed_state sends WandStop but no page event. The later physical release is then
// ignored, so the actions stay at 2 and the events at the press alone, and a second reset sends
// nothing.
TEST_F(X11ListenerTest, ResetSendsStopWithoutEventAndTheReleaseIsThenIgnored) {
  start();
  ASSERT_TRUE(recording());
  testing::XTestKeys keys;
  keys.press(kAltR);
  ASSERT_TRUE(wait_until([&] { return got.actions().size() == 1; }));
  reset_pressed_state(*hotkeys);
  EXPECT_EQ(got.actions(), (std::vector<std::string>{"WandStart", "WandStop"}));
  keys.release(kAltR);
  ASSERT_TRUE(seen_release(kAltR));
  EXPECT_EQ(got.actions().size(), 2u);
  EXPECT_EQ(got.events(), std::vector<std::string>{"wand-hotkey-pressed"});
  reset_pressed_state(*hotkeys);
  EXPECT_EQ(got.actions().size(), 2u);
}

// Uses a private Xvfb so the display can be killed and revived. The first loss ends cleanly and
// logs a 1000ms restart. Each failed reconnect doubles the wait up to 30000: 1000, 2000, 4000,
// 8000, 16000, 30000, 30000. Because the recorded real_wait answers 20ms, seven tries take a
// fraction of a second.
TEST_F(X11ListenerTest, RestartsWithDoublingWaitsAfterTheDisplayDies) {
  testing::PrivateXvfb xvfb;
  ASSERT_TRUE(xvfb.start());
  Options options;
  options.display = xvfb.display();
  start(options);
  ASSERT_TRUE(recording());
  {
    testing::XTestKeys keys(xvfb.display());
    // These keys live in their own block so the XTest connection is disconnected before xvfb.stop.
    keys.press(kControlR);
    ASSERT_TRUE(wait_until([&] { return got.actions().size() == 1; }));
  }
  // Killing the server while ControlRight is held has the listener end that hold itself, with
  // DictationStop and hotkey-released.
  xvfb.stop();
  ASSERT_TRUE(wait_until([&] {
    return logs.contains(
        "XRecord listener exited cleanly (X11 connection lost?) — restarting in 1000ms");
  }));
  // The key held when the display went away ends its session now.
  ASSERT_TRUE(wait_until([&] { return got.actions().size() == 2; }));
  EXPECT_EQ(got.actions().back(), "DictationStop");
  EXPECT_EQ(got.events().back(), "hotkey-released");

  ASSERT_TRUE(wait_until([&] { return recorded_waits().size() >= 7; }));
  auto seen = recorded_waits();
  EXPECT_EQ(std::vector<long>(seen.begin(), seen.begin() + 7),
            (std::vector<long>{1000, 2000, 4000, 8000, 16000, 30000, 30000}));
  EXPECT_TRUE(logs.contains("XRecord listener exited with error: \"cannot connect to X display " +
                            xvfb.display() + "\" — restarting in 2000ms"));

  // The display comes back: the listener records again and keys work.
  ASSERT_TRUE(xvfb.start());
  // A second recording line proves the listener reconnected. The CapsLock tap then brings the
  // action count to 4, ending with AgentStop.
  ASSERT_TRUE(wait_until([&] { return recording_count() >= 2; }));
  testing::XTestKeys keys(xvfb.display());
  keys.tap(kCapsLock);
  ASSERT_TRUE(wait_until([&] { return got.actions().size() == 4; }));
  EXPECT_EQ(got.actions().back(), "AgentStop");
}

}  // namespace
}  // namespace quorl::hotkey::detector::other_impl
