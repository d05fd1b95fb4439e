// The input-device listener over FIFOs that stand in for /dev/input: the
// test writes raw input_event records, closes a FIFO's writer to unplug the
// device and removes the FIFO to make reopening fail.
#include "hotkey/evdev_listener.hpp"

#include <fcntl.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <map>

#include <gtest/gtest.h>

#include "fifo_devices.hpp"
#include "hotkey_test_util.hpp"
#include "test_support.hpp"

namespace quorl::hotkey::evdev_listener {
namespace {

using namespace std::chrono_literals;
using testing::Collected;
using testing::FifoDevices;
using testing::wait_until;

// Value 1 is a press, 0 a release and 2 an autorepeat, as in linux/input.h.
InputEvent key(std::uint16_t code, int value) {
  return {kEvKey, code, value};
}
// A SYN_REPORT, which closes a batch of events; a release is completed only on it.
InputEvent syn() {
  return {kEvSyn, kSynReport, 0};
}

class EvdevListenerTest : public testing::ListenerFixture {
 protected:
  EvdevListenerTest() : ListenerFixture("debug") {}
  // Cancels and waits for run() to end, so no listener task outlives the fixture's members. Tests
  // that reset listener skip this.
  void TearDown() override {
    ListenerFixture::TearDown();
    if (listener) {
      listener->cancel();
      EXPECT_EQ(done.wait_for(20s), std::future_status::ready);
    }
  }
  void start() {
    // Records each reconnect wait the listener asks for, in milliseconds, and hands back 2ms. The
    // 500ms-to-30000ms schedule is thus seen without being slept through.
    auto options = devices.options([this](std::chrono::milliseconds wait) {
      std::lock_guard lock(waits_mutex);
      waits.push_back(wait.count());
      return 2ms;
    });
    listener = Listener::create(context, std::move(options));
    // Shared so the copyable completion handler can set it; it is set however run() ends, since
    // the exception is ignored.
    auto promise = std::make_shared<std::promise<void>>();
    done = promise->get_future();
    asio::co_spawn(runtime::Runtime::global().task_executor(), listener->run(),
                   [promise](std::exception_ptr) { promise->set_value(); });
  }
  bool logged(const std::string& message) {
    // Polls until the line is logged; false means it never came.
    return wait_until([&] { return logs.contains(message); });
  }
  // Counts exact matches, so a repeated line can be told from a single one.
  std::size_t count(const std::string& message) {
    auto all = logs.messages();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
  }
  std::vector<long> recorded_waits() {
    std::lock_guard lock(waits_mutex);
    // Copied under the lock, because the wait callback runs on the listener's side.
    return waits;
  }

  FifoDevices devices;
  std::shared_ptr<Listener> listener;
  std::future<void> done;
  std::mutex waits_mutex;
  std::vector<long> waits;
};

TEST_F(EvdevListenerTest, FindsKeyboardsOnlyAndSharesHoldsAcrossThem) {
  devices.add("event0", "AT Keyboard", true);
  devices.add("event1", "Media Keys", false);
  devices.add("event10", "", true);
  test::write_file(std::filesystem::path(devices.path("mouse0")), "");
  for (auto f : {"event0", "event1", "event10"}) devices.plug(f);
  start();
  // event1 is not a keyboard, and mouse0 does not match event*, so only event0 and event10 are
  // monitored.
  ASSERT_TRUE(logged("evdev: monitoring device " + devices.path("event0")));
  ASSERT_TRUE(logged("evdev: monitoring device " + devices.path("event10")));
  EXPECT_TRUE(listener->keyboards_found());
  auto messages = logs.messages();
  // The name lines come first in path order, the empty name shown as unknown, followed by the
  // count 2.
  const std::vector<std::string> first(messages.begin(), messages.begin() + 3);
  EXPECT_EQ(first,
            (std::vector<std::string>{
                "evdev: monitoring keyboard device: AT Keyboard (" + devices.path("event0") + ")",
                "evdev: monitoring keyboard device: unknown (" + devices.path("event10") + ")",
                "evdev: monitoring 2 keyboard device(s)"}));

  // The media pad is never read, even when it carries the configured key.
  devices.send("event1", {key(97, 1), syn()});
  // The press starts dictation; the autorepeat that follows adds nothing.
  devices.send("event0", {key(97, 1), syn(), key(97, 2), syn()});
  ASSERT_TRUE(wait_until([&] { return got.actions().size() == 1; }));
  // The press on event10 finds dictation already held, so it sends nothing, and the release stops
  // it: two actions in all, which shows the holds are shared.
  devices.send("event10", {key(97, 1), syn(), key(97, 0), syn()});
  ASSERT_TRUE(wait_until([&] { return got.actions().size() == 2; }));
  EXPECT_EQ(got.actions(), (std::vector<std::string>{"DictationStart", "DictationStop"}));
  EXPECT_EQ(got.events(), (std::vector<std::string>{"hotkey-pressed", "hotkey-released"}));
  // KEY_RIGHTCTRL is code 97.
  EXPECT_TRUE(logs.contains("evdev: dictation key pressed (KEY_RIGHTCTRL)"));
  EXPECT_TRUE(logs.contains("evdev: dictation key released (waiting for sync)"));
  EXPECT_TRUE(logs.contains("evdev: dictation release complete (sync received)"));
}

TEST_F(EvdevListenerTest, NoKeyboardEndsTheListenerAtOnce) {
  devices.add("event0", "Media Keys", false);
  devices.plug("event0");
  start();
  // Only a non-keyboard device: run() returns by itself, with no cancel.
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  // Cleared so TearDown does not cancel a finished listener.
  listener.reset();
  EXPECT_EQ(
      logs.messages(),
      std::vector<std::string>{"evdev: no keyboard devices found — check /dev/input permissions"});
}

TEST_F(EvdevListenerTest, LostDeviceIsReopenedWithDoublingWaits) {
  devices.add("event0", "Keyboard", true);
  devices.add("event1", "Other keyboard", true);
  devices.plug("event0");
  devices.plug("event1");
  start();
  const auto path = devices.path("event0");
  ASSERT_TRUE(logged("evdev: monitoring device " + path));
  ASSERT_TRUE(logged("evdev: monitoring device " + devices.path("event1")));
  devices.send("event0", {key(97, 1), syn()});
  // 58 holds agent on the second keyboard.
  devices.send("event1", {key(58, 1), syn()});
  ASSERT_TRUE(wait_until([&] { return got.actions().size() == 2; }));

  // Unplugged while dictation is held: its Stop is sent; the other
  // keyboard's held agent key stays held.
  devices.unplug("event0", /*remove=*/true);
  ASSERT_TRUE(
      logged("evdev: error reading from " + path + ": End of file — reconnecting in 500ms"));
  // event0 held dictation, so its loss sends DictationStop.
  ASSERT_TRUE(wait_until([&] { return got.actions().size() == 3; }));
  EXPECT_EQ(got.actions().back(), "DictationStop");
  EXPECT_EQ(got.events().back(), "hotkey-released");
  EXPECT_TRUE(hotkeys->evdev.held(Role::Agent));

  // Nine waits show the 30000ms cap is kept after it is first reached: each wait doubles from 500
  // until it is capped.
  ASSERT_TRUE(wait_until([&] { return recorded_waits().size() >= 9; }));
  const std::vector<long> expected{500, 1000, 2000, 4000, 8000, 16000, 30000, 30000};
  auto seen = recorded_waits();
  EXPECT_EQ(std::vector<long>(seen.begin(), seen.begin() + 8), expected);
  // After the first failed reopen, the next wait is reported as 1000ms.
  EXPECT_TRUE(logs.contains("evdev: failed to reopen " + path +
                            ": No such file or directory — retrying in 1000ms"));
  EXPECT_TRUE(logs.contains("evdev: failed to reopen " + path +
                            ": No such file or directory — retrying in 30000ms"));

  // Back under the same path: monitored again, and the wait starts over.
  devices.plug("event0");
  // Reopened under the same path, so a second monitoring line appears.
  ASSERT_TRUE(wait_until([&] { return count("evdev: monitoring device " + path) == 2; }));
  devices.send("event0", {key(100, 1), syn(), key(100, 0), syn()});
  // A wand press and release bring the total from three actions to five.
  ASSERT_TRUE(wait_until([&] { return got.actions().size() == 5; }));
  devices.unplug("event0", /*remove=*/false);
  // A second 500ms line shows the wait began again after the device came back.
  ASSERT_TRUE(wait_until([&] {
    return count("evdev: error reading from " + path + ": End of file — reconnecting in 500ms") >=
           2;
  }));
  EXPECT_EQ(got.actions().size(), 5u);  // nothing held there any more
}

TEST_F(EvdevListenerTest, KeysAreIgnoredWhileTextIsInjected) {
  devices.add("event0", "Keyboard", true);
  devices.plug("event0");
  start();
  const auto path = devices.path("event0");
  ASSERT_TRUE(logged("evdev: monitoring device " + path));
  // While this is set, the press and release below must give no actions or events.
  injecting = true;
  devices.send("event0", {key(97, 1), syn(), key(97, 0), syn()});
  // The end of the stream comes after those events: once it is logged they
  // have been read.
  devices.unplug("event0", /*remove=*/false);
  ASSERT_TRUE(
      logged("evdev: error reading from " + path + ": End of file — reconnecting in 500ms"));
  EXPECT_TRUE(got.actions().empty());
  EXPECT_TRUE(got.events().empty());
  injecting = false;
  // With the flag cleared and the device back, a press counts again.
  devices.plug("event0");
  ASSERT_TRUE(wait_until([&] { return count("evdev: monitoring device " + path) >= 2; }));
  devices.send("event0", {key(97, 1), syn()});
  ASSERT_TRUE(wait_until([&] { return got.actions().size() == 1; }));
}

// On a loaded machine the task reads our typing's keys after the typing
// ended; the kernel's stamp tells them from the user's.
TEST_F(EvdevListenerTest, KeysReadAfterTheTypingEndedAreOursWhenStampedWhileItRan) {
  devices.set_monotonic_times(true);
  devices.add("event0", "Keyboard", true);
  devices.plug("event0");
  Injection injection;
  // The span from 10'000 to 12'000 counts as injected typing, which ended before the listener
  // reads anything.
  injection.begin(10'000);
  injection.end(12'000);
  // Set before start() so the listener sees the span from its first read.
  context.injection = &injection;
  start();
  const auto path = devices.path("event0");
  ASSERT_TRUE(logged("evdev: monitoring device " + path));
  devices.send("event0", {key(97, 1), syn(), key(97, 0), syn()}, 9'000);   // the user's
  devices.send("event0", {key(97, 1), syn(), key(97, 0), syn()}, 11'000);  // ours
  devices.send("event0", {key(97, 1), syn(), key(97, 0), syn()}, 13'000);  // the user's
  // Closing the writer ends the stream after all three batches, so once the end is logged every
  // batch has been read.
  devices.unplug("event0", /*remove=*/false);
  ASSERT_TRUE(
      logged("evdev: error reading from " + path + ": End of file — reconnecting in 500ms"));
  // Only the batch stamped 11'000 falls in the span: the two at 9'000 and 13'000 give a Start and
  // a Stop each.
  EXPECT_EQ(got.actions().size(), 4u);
}

TEST_F(EvdevListenerTest, CancelEndsTheListener) {
  devices.add("event0", "Keyboard", true);
  devices.plug("event0");
  start();
  ASSERT_TRUE(logged("evdev: monitoring device " + devices.path("event0")));
  // A cancel with a keyboard open ends run().
  listener->cancel();
  EXPECT_EQ(done.wait_for(20s), std::future_status::ready);
  // Cleared so TearDown does not cancel again.
  listener.reset();
}

}  // namespace
}  // namespace quorl::hotkey::evdev_listener
