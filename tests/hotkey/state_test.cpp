/*
 * Checks how EvdevKeyState turns raw evdev key and SYN events into hotkey actions and page events
 * for the dictation, wand and agent roles. A press is reported as soon as it arrives. A release
 * waits as pending until the next SYN_REPORT closes its packet, and autorepeats and repeated
 * presses add nothing. Each test builds a fresh state, DeviceHolds and Collected sink, then feeds
 * events through handle one by one. Later tests cover codes that change between events, two
 * keyboards sharing a hold, forget_device, reset, and an ActionSender whose channel has closed.
 */
#include "hotkey/state.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include "hotkey_test_util.hpp"
#include "test_support.hpp"

namespace quorl::hotkey {
namespace {

using testing::Collected;

// evdev key codes; kRightShift is outside the default assignment and is used only to show a
// reassignment taking effect.
constexpr std::uint16_t kRightCtrl = 97, kRightAlt = 100, kCapsLock = 58, kRightShift = 54;
// The index is the role: 0 dictation, 1 wand, 2 agent, as the table's expected actions show. This
// index is the "role order" in which a packet's releases complete: releasing CapsLock, RightCtrl,
// RightAlt in one packet yields DictationStop, WandStop, AgentStop.
const std::array<std::uint16_t, 3> kDefaultCodes{kRightCtrl, kRightAlt, kCapsLock};

// value follows evdev: 1 press, 0 release, 2 autorepeat.
InputEvent key(std::uint16_t code, int value) {
  return {kEvKey, code, value};
}
// A SYN_REPORT with value 0; only this code confirms pending releases, and the table's {kEvSyn, 3,
// 0} shows another SYN code does not.
InputEvent syn() {
  return {kEvSyn, kSynReport, 0};
}

// name feeds SCOPED_TRACE; actions and page_events are the exact sequences the Collected sink must
// end with, in order.
struct MachineCase {
  std::string name;
  std::vector<InputEvent> events;
  std::vector<std::string> actions;
  std::vector<std::string> page_events;
};

TEST(EvdevKeyStateMachine, Table) {
  const std::vector<MachineCase> cases = {
      {"press sends at once, release waits for SYN",
       {key(kRightCtrl, 1), syn(), key(kRightCtrl, 0)},
       {"DictationStart"},
       {"hotkey-pressed"}},
      {"release confirmed at SYN",
       {key(kRightCtrl, 1), syn(), key(kRightCtrl, 0), syn()},
       {"DictationStart", "DictationStop"},
       {"hotkey-pressed", "hotkey-released"}},
      {"autorepeat is ignored",
       {key(kRightCtrl, 1), syn(), key(kRightCtrl, 2), syn(), key(kRightCtrl, 2), syn(),
        key(kRightCtrl, 0), syn()},
       {"DictationStart", "DictationStop"},
       {"hotkey-pressed", "hotkey-released"}},
      {"press while held is ignored",
       {key(kRightAlt, 1), syn(), key(kRightAlt, 1), syn(), key(kRightAlt, 0), syn()},
       {"WandStart", "WandStop"},
       {"wand-hotkey-pressed", "wand-hotkey-released"}},
      {"release without press is ignored", {key(kCapsLock, 0), syn()}, {}, {}},
      {"other keys and other SYN codes are ignored",
       {key(30, 1),
        key(30, 0),
        syn(),
        key(kCapsLock, 1),
        key(kCapsLock, 0),
        {kEvSyn, 3, 0},
        {2, kRightCtrl, 1}},
       {"AgentStart"},
       {"agent-hotkey-pressed"}},
      {"several releases in one packet complete in role order",
       {key(kCapsLock, 1), key(kRightAlt, 1), key(kRightCtrl, 1), syn(), key(kCapsLock, 0),
        key(kRightCtrl, 0), key(kRightAlt, 0), syn()},
       {"AgentStart", "WandStart", "DictationStart", "DictationStop", "WandStop", "AgentStop"},
       {"agent-hotkey-pressed", "wand-hotkey-pressed", "hotkey-pressed", "hotkey-released",
        "wand-hotkey-released", "agent-hotkey-released"}},
      {"press during a pending release is a fresh press",
       {key(kRightCtrl, 1), syn(), key(kRightCtrl, 0), key(kRightCtrl, 1), syn(),
        key(kRightCtrl, 0), syn()},
       {"DictationStart", "DictationStart", "DictationStop", "DictationStop"},
       {"hotkey-pressed", "hotkey-pressed", "hotkey-released", "hotkey-released"}},
  };
  // Case notes: in "other keys and other SYN codes are ignored" the CapsLock release is followed
  // only by a SYN of code 3 and an event of type 2, so it stays pending and only AgentStart
  // appears. In "press during a pending release" a second press before the SYN counts as a new
  // press, giving two starts and two stops.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Collected got;
    EvdevKeyState state;
    DeviceHolds device;
    // Every event of a case goes through the same state, code set, device and outputs, so one
    // case's state never leaks into another.
    for (const auto& e : c.events) state.handle(e, kDefaultCodes, device, got.outputs());
    EXPECT_EQ(got.actions(), c.actions);
    EXPECT_EQ(got.events(), c.page_events);
  }
}

// Shows the state between a release and its SYN: the role is no longer held but release_pending is
// true, and DictationStop appears only once the SYN arrives.
TEST(EvdevKeyStateMachine, PendingReleaseIsHeldUntilSync) {
  Collected got;
  EvdevKeyState state;
  DeviceHolds device;
  state.handle(key(kRightCtrl, 1), kDefaultCodes, device, got.outputs());
  state.handle(key(kRightCtrl, 0), kDefaultCodes, device, got.outputs());
  EXPECT_FALSE(state.held(Role::Dictation));
  EXPECT_TRUE(state.release_pending(Role::Dictation));
  EXPECT_EQ(got.actions(), std::vector<std::string>{"DictationStart"});
  state.handle(syn(), kDefaultCodes, device, got.outputs());
  EXPECT_FALSE(state.release_pending(Role::Dictation));
  EXPECT_EQ(got.actions(), (std::vector<std::string>{"DictationStart", "DictationStop"}));
}

// feed reads keys.evdev_codes() on every call, so apply_config takes effect from the next event.
// Before the change RightShift is no hotkey and produces nothing. After dictation moves to
// ShiftRight, the RightCtrl press is ignored and only the RightShift press and release give Start
// and Stop.
TEST(EvdevKeyStateMachine, CodesChangedBetweenEventsApplyToTheNextEvent) {
  Collected got;
  EvdevKeyState state;
  DeviceHolds device;
  config::ActiveKeys keys;
  auto feed = [&](InputEvent e) { state.handle(e, keys.evdev_codes(), device, got.outputs()); };
  feed(key(kRightShift, 1));
  feed(syn());
  EXPECT_TRUE(got.actions().empty());
  test::LogCapture logs;
  config::apply_config({"ShiftRight", "AltRight", "CapsLock"}, keys);
  feed(key(kRightCtrl, 1));
  feed(key(kRightShift, 1));
  feed(syn());
  feed(key(kRightShift, 0));
  feed(syn());
  EXPECT_EQ(got.actions(), (std::vector<std::string>{"DictationStart", "DictationStop"}));
}

// Holds are shared per role: the second keyboard's press of an already held role adds no start,
// and its release with a SYN ends the role even though the first keyboard never released.
TEST(EvdevKeyStateMachine, TwoKeyboardsShareTheHold) {
  Collected got;
  EvdevKeyState state;
  DeviceHolds first, second;
  state.handle(key(kRightCtrl, 1), kDefaultCodes, first, got.outputs());
  state.handle(key(kRightCtrl, 1), kDefaultCodes, second, got.outputs());
  state.handle(key(kRightCtrl, 0), kDefaultCodes, second, got.outputs());
  state.handle(syn(), kDefaultCodes, second, got.outputs());
  EXPECT_EQ(got.actions(), (std::vector<std::string>{"DictationStart", "DictationStop"}));
}

// lost holds dictation and has a wand release pending; kept holds the agent. Forgetting lost stops
// dictation and wand in role order and sends the wand's page event. The agent, held only through
// kept, stays untouched.
TEST(EvdevKeyStateMachine, LosingADeviceEndsOnlyItsOwnHolds) {
  Collected got;
  EvdevKeyState state;
  DeviceHolds lost, kept;
  state.handle(key(kRightCtrl, 1), kDefaultCodes, lost, got.outputs());
  state.handle(key(kCapsLock, 1), kDefaultCodes, kept, got.outputs());
  state.handle(key(kRightAlt, 1), kDefaultCodes, lost, got.outputs());
  state.handle(key(kRightAlt, 0), kDefaultCodes, lost, got.outputs());  // pending, no SYN yet
  // One flag per role, in the order of kDefaultCodes. With all false, none of lost's roles is held
  // by another keyboard, so every one of them ends.
  state.forget_device(lost, {false, false, false}, got.outputs());
  EXPECT_EQ(got.actions(), (std::vector<std::string>{"DictationStart", "AgentStart", "WandStart",
                                                     "DictationStop", "WandStop"}));
  EXPECT_FALSE(state.held(Role::Dictation));
  EXPECT_TRUE(state.held(Role::Agent));
  EXPECT_EQ(got.events().back(), "wand-hotkey-released");
  // A key the lost device pressed while another keyboard still holds it stays held.
  DeviceHolds third;
  // third presses a role that is already held, which starts nothing new. Forgetting it with the
  // agent flag true leaves the agent held, because another keyboard still holds it.
  state.handle(key(kCapsLock, 1), kDefaultCodes, third, got.outputs());
  state.forget_device(third, {false, false, true}, got.outputs());
  EXPECT_TRUE(state.held(Role::Agent));
}

// reset ends the held wand with WandStop but sends no page event for it, and it drops the pending
// dictation release without any stop. The later release and SYN, and a second reset, add nothing,
// so the action count stays at 3.
TEST(EvdevKeyStateMachine, ResetSendsStopForHeldKeysOnlyAndDropsPending) {
  Collected got;
  EvdevKeyState state;
  DeviceHolds device;
  state.handle(key(kRightAlt, 1), kDefaultCodes, device, got.outputs());
  state.handle(key(kRightCtrl, 1), kDefaultCodes, device, got.outputs());
  state.handle(key(kRightCtrl, 0), kDefaultCodes, device, got.outputs());
  state.reset(got.sender());
  EXPECT_EQ(got.actions(), (std::vector<std::string>{"WandStart", "DictationStart", "WandStop"}));
  EXPECT_EQ(got.events(), (std::vector<std::string>{"wand-hotkey-pressed", "hotkey-pressed"}));
  // The later release and SYN are ignored: the key no longer counts as held.
  state.handle(key(kRightAlt, 0), kDefaultCodes, device, got.outputs());
  state.handle(syn(), kDefaultCodes, device, got.outputs());
  EXPECT_EQ(got.actions().size(), 3u);
  state.reset(got.sender());
  EXPECT_EQ(got.actions().size(), 3u);
}

// Actions arrive in the order sent. Once the channel is closed, each failed send logs its own
// ERROR line with the quorl::hotkey target; the two identical sends give two identical messages.
TEST(HotkeyActions, ChannelOrderAndClosedChannel) {
  Collected got;
  got.sender().send(HotkeyAction::AgentStart);
  got.sender().send(HotkeyAction::AgentStop);
  EXPECT_EQ(got.actions(), (std::vector<std::string>{"AgentStart", "AgentStop"}));
  got.close();
  test::LogCapture logs;
  got.sender().send(HotkeyAction::WandStop);
  got.sender().send(HotkeyAction::WandStop);
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{"Failed to send hotkey action: SendError(WandStop)",
                                      "Failed to send hotkey action: SendError(WandStop)"}));
  EXPECT_NE(logs.lines()[0].find("ERROR quorl::hotkey]"), std::string::npos);
}

// A default-constructed ActionSender, and the one inside a default Hotkeys, drop actions silently:
// no send and no log line.
TEST(HotkeyActions, ASenderWithoutAChannelSendsNothingAndLogsNothing) {
  test::LogCapture logs;
  ActionSender().send(HotkeyAction::DictationStart);
  Hotkeys{}.actions.send(HotkeyAction::DictationStop);
  EXPECT_TRUE(logs.messages().empty());
}

}  // namespace
}  // namespace quorl::hotkey
