// The hotkey start-up on each path: X11 under the harness's Xvfb, Wayland
// with input devices (FIFOs), with the portal chosen by QUORL_HOTKEY_MODE or
// as the fall-back (fake portal), and this machine's own Wayland path: no
// input devices and no portal on the bus.
#include "hotkey/listener.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <future>

#include <gtest/gtest.h>

#include "fake_portal.hpp"
#include "fifo_devices.hpp"
#include "hotkey/advice.hpp"
#include "hotkey/commands.hpp"
#include "hotkey_test_util.hpp"
#include "test_support.hpp"
#include "x11_support.hpp"

// The current environment, passed to dbus-daemon by posix_spawnp.
extern char** environ;

namespace quorl::hotkey {
namespace {

using namespace std::chrono_literals;
using testing::Collected;
using testing::wait_until;

// Runs start_hotkey_listener with a temporary data directory, a stop token and a 20ms idle. Logs
// are captured at info, except debug for the detector's other_impl target.
class StartupTest : public testing::ListenerFixture {
 protected:
  StartupTest() : ListenerFixture("info,quorl::hotkey::detector::other_impl=debug") {
    options.data_dir = data.path();
    options.stop = stop.get_token();
    options.idle = 20ms;
  }
  // Stop is always requested, and then the start-up task, if one was started, must finish within
  // 30s.
  void TearDown() override {
    ListenerFixture::TearDown();
    stop.request_stop();
    if (done.valid()) {
      EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
    }
    // The X11 listener's thread is detached: wait until it has seen the stop.
    if (logs.contains("Starting global hotkey listener for configured hotkeys")) {
      EXPECT_TRUE(logged("XRecord listener stopped"));
    }
  }
  // Sets XDG_SESSION_TYPE for this test; the ScopedEnv lives as long as the fixture.
  void wayland() { session.emplace("XDG_SESSION_TYPE", "wayland"); }
  // The completion ignores any exception and only signals done, so finished tells that the task
  // ended, not how it ended.
  void start() {
    auto promise = std::make_shared<std::promise<void>>();
    done = promise->get_future();
    asio::co_spawn(runtime::Runtime::global().task_executor(),
                   start_hotkey_listener(context, options),
                   [promise](std::exception_ptr) { promise->set_value(); });
  }
  bool finished() { return done.wait_for(30s) == std::future_status::ready; }
  bool logged(const std::string& line) {
    return wait_until([&] { return logs.contains(line); });
  }
  // Gives the hotkey-mode events in the order they were recorded, with their payloads.
  std::vector<std::pair<std::string, json::Ordered>> modes() {
    std::vector<std::pair<std::string, json::Ordered>> out;
    for (auto& e : got.recorder().events()) {
      if (e.first == "hotkey-mode") out.push_back(e);
    }
    return out;
  }
  std::vector<json::Ordered> advice() {
    std::vector<json::Ordered> out;
    for (auto& e : got.recorder().events()) {
      if (e.first == "hotkey-advice") out.push_back(e.second);
    }
    return out;
  }
  // The log from the first line this test cares about.
  std::vector<std::string> lines_from(const std::string& first) {
    // If first was never logged, find returns end and the result is empty.
    auto all = logs.messages();
    auto it = std::find(all.begin(), all.end(), first);
    return {it, all.end()};
  }

  test::TempDir data;
  StartOptions options;
  std::stop_source stop;
  std::future<void> done;
  std::optional<test::ScopedEnv> session;
  // Each test starts with QUORL_HOTKEY_MODE held at std::nullopt. Tests that need a value reset
  // this one before emplacing another, so only one ScopedEnv for the variable is alive at a time.
  std::optional<test::ScopedEnv> mode{std::in_place, "QUORL_HOTKEY_MODE", std::nullopt};
};

// The cache is set to other keys before start-up and must end holding the saved ones, so the saved
// file wins.
TEST_F(StartupTest, X11UsesTheXRecordListenerWithTheSavedKeys) {
  session.emplace("XDG_SESSION_TYPE", "x11");
  ASSERT_TRUE(update_hotkey_config(data.path(), "ShiftRight", "AltRight", "CapsLock", *hotkeys));
  hotkeys->cache.set({"MetaLeft", "MetaRight", "AltLeft"});
  start();
  ASSERT_TRUE(finished());  // the task ends; the listener thread lives on
  EXPECT_EQ(hotkeys->cache.get(), (config::HotkeyConfig{"ShiftRight", "AltRight", "CapsLock"}));
  const auto lines = lines_from("Using global hotkeys");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 2),
            (std::vector<std::string>{
                "Using global hotkeys",
                "ShiftRight for dictation, AltRight for wand, CapsLock for agent"}));
  ASSERT_EQ(modes().size(), 1u);
  EXPECT_EQ(modes()[0].second, json::Ordered("push-to-talk"));
  ASSERT_TRUE(logged("Starting global hotkey listener for configured hotkeys"));
  testing::XTestKeys keys;
  ASSERT_TRUE(keys.ok());
  // The listener may still be connecting: press until it sees the key.
  ASSERT_TRUE(wait_until([&] {
    // The key is tapped on every poll, so more than two actions may arrive; only the first two are
    // checked.
    keys.tap(62);
    return got.actions().size() >= 2;
  }));
  const auto actions = got.actions();
  EXPECT_EQ(std::vector<std::string>(actions.begin(), actions.begin() + 2),
            (std::vector<std::string>{"DictationStart", "DictationStop"}));
  const auto names = got.events();
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
            (std::vector<std::string>{"hotkey-mode", "hotkey-pressed", "hotkey-released"}));
}

// A keyboard FIFO is present, so evdev serves the hotkeys and the portal fall-back is never
// logged.
TEST_F(StartupTest, WaylandWithAKeyboardUsesTheInputDevices) {
  wayland();
  mode.reset();
  mode.emplace("QUORL_HOTKEY_MODE", " portal");  // not the portal
  testing::FifoDevices devices;
  devices.add("event3", "Keyboard", true);
  devices.plug("event3");
  options.evdev = devices.options(nullptr);
  start();
  ASSERT_TRUE(
      logged("evdev /dev/input active — ControlRight for dictation, AltRight for wand, CapsLock "
             "for agent"));
  EXPECT_EQ(lines_from("Wayland session detected").at(1),
            "Trying evdev /dev/input for push-to-talk...");
  ASSERT_EQ(modes().size(), 1u);
  EXPECT_EQ(modes()[0].second, json::Ordered("push-to-talk"));
  ASSERT_TRUE(logged("evdev: monitoring device " + devices.path("event3")));
  // A press and then a release of one key, each closed by a sync report, must give exactly
  // WandStart then WandStop.
  devices.send(
      "event3",
      {{kEvKey, 100, 1}, {kEvSyn, kSynReport, 0}, {kEvKey, 100, 0}, {kEvSyn, kSynReport, 0}});
  ASSERT_TRUE(wait_until([&] { return got.actions().size() == 2; }));
  EXPECT_EQ(got.actions(), (std::vector<std::string>{"WandStart", "WandStop"}));
  EXPECT_FALSE(logs.contains("Falling back to GlobalShortcuts portal (toggle mode)"));
}

// Upper-case PORTAL selects the portal and is logged in lower case. evdev is skipped, so the group
// hint is printed before the portal starts.
TEST_F(StartupTest, QuorlHotkeyModePortalGoesStraightToThePortal) {
  wayland();
  mode.reset();
  mode.emplace("QUORL_HOTKEY_MODE", "PORTAL");
  testing::FakePortal portal;
  ASSERT_TRUE(portal.start());
  start();
  ASSERT_TRUE(logged("Wayland GlobalShortcuts listener started (toggle mode)"));
  EXPECT_EQ(lines_from("Wayland session detected"),
            (std::vector<std::string>{
                "Wayland session detected", "QUORL_HOTKEY_MODE=portal — skipping evdev",
                "Falling back to GlobalShortcuts portal (toggle mode)",
                "Hint: add user to `input` group for push-to-talk: sudo usermod -aG input $USER",
                "Initializing Wayland GlobalShortcuts portal", "GlobalShortcuts session created",
                "Shortcuts registration requested",
                "Wayland GlobalShortcuts listener started (toggle mode)",
                "Configure your shortcut in system settings, then press it to toggle recording"}));
  ASSERT_EQ(modes().size(), 1u);
  EXPECT_EQ(modes()[0].second, json::Ordered("toggle"));
  portal.activate("voice-toggle");
  ASSERT_TRUE(wait_until([&] { return got.actions().size() == 1; }));
  EXPECT_EQ(got.actions(), std::vector<std::string>{"DictationStart"});
  // Releasing the portal's name ends the portal listener, and with it the whole start-up task.
  portal.vanish();
  ASSERT_TRUE(finished());
  EXPECT_TRUE(logs.contains("Wayland portal listener ended"));
}

// Only a non-keyboard device is present, so evdev finds no keyboard and the portal takes over.
TEST_F(StartupTest, NoKeyboardFallsBackToThePortal) {
  wayland();
  testing::FifoDevices devices;
  devices.add("event0", "Media Keys", false);
  options.evdev = devices.options(nullptr);
  testing::FakePortal portal;
  ASSERT_TRUE(portal.start());
  start();
  ASSERT_TRUE(logged("Wayland GlobalShortcuts listener started (toggle mode)"));
  // The device is there and readable: what is missing is a keyboard, not
  // a permission, and the user is told that and not to join a group.
  const auto words = advice::devices(advice::look(options.evdev.dir));
  EXPECT_EQ(words.reason, "no-keyboard");
  EXPECT_TRUE(logs.contains("evdev found no keyboard it can read: " + words.text));
  EXPECT_FALSE(logs.contains(
      "Hint: add user to `input` group for push-to-talk: sudo usermod -aG input $USER"));
  // Exactly one advice event is sent, equal to the JSON of the same advice the log line quotes.
  EXPECT_EQ(advice(), std::vector<json::Ordered>{advice::to_json(words)});
  EXPECT_EQ(modes().size(), 1u);
}

// The open hook blocks until release is set, so evdev's device search cannot finish in time and
// the portal starts while the search is still running.
TEST_F(StartupTest, AListenerThatFindsNothingInTimeIsCancelled) {
  wayland();
  std::promise<void> release;
  auto released = release.get_future().share();
  options.evdev.dir = data.path();
  test::write_file(data / "event0", "");
  // Looking at the device takes longer than the trial allows.
  options.evdev.open = [released](const std::filesystem::path&) -> Result<evdev_listener::Device> {
    released.wait();
    return fail("gone");
  };
  // trial_step is set to 10ms, yet the give-up message below still names 3s.
  options.trial_step = 10ms;
  testing::FakePortal portal;
  ASSERT_TRUE(portal.start());
  start();
  ASSERT_TRUE(logged("Wayland GlobalShortcuts listener started (toggle mode)"));
  EXPECT_TRUE(logs.contains("evdev started but found no keyboard devices in 3s"));
  EXPECT_FALSE(logs.contains("evdev found no keyboard it can read: " +
                             advice::devices(advice::look(options.evdev.dir)).text));
  // The search given up on is not waited for before the portal, but the
  // start-up ends only after it: nothing of it runs on once its caller's
  // state is gone (it logged into the next test, or read freed devices).
  stop.request_stop();
  ASSERT_TRUE(logged("Wayland portal listener ended"));
  // The portal listener has ended, but the start-up is not done while the blocked open still holds
  // the search.
  EXPECT_NE(done.wait_for(0s), std::future_status::ready);
  // Releasing the open lets the search end. Only then does the start-up finish, and the search
  // logs its own no-devices line.
  release.set_value();
  ASSERT_TRUE(finished());
  EXPECT_TRUE(logs.contains("evdev: no keyboard devices found — check /dev/input permissions"));
}

// A session bus of our own without service activation, so nothing answers
// for the portal (the shared bus would start the installed portal).
class BareBus {
 public:
  // The config listens on a socket in a temporary directory, lets any name be owned and any
  // message be sent, and lists no service directory; dbus-daemon's stderr goes to /dev/null.
  BareBus() {
    test::write_file(dir_ / "bus.conf",
                     "<busconfig><type>session</type><listen>unix:path=" + (dir_ / "bus").string() +
                         "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                         "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>");
    const std::string config = "--config-file=" + (dir_ / "bus.conf").string();
    const char* argv[] = {"dbus-daemon", config.c_str(), "--nofork", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // If the spawn fails, pid_ stays -1 and the destructor kills nothing; the address then names a
    // socket that never appears.
    if (posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ) !=
        0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // Returns once the socket file exists or wait_until gives up; its result is ignored.
    wait_until([&] { return std::filesystem::exists(dir_ / "bus"); });
  }
  // Terminates and reaps only a daemon this object spawned.
  ~BareBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string address() const { return "unix:path=" + (dir_ / "bus").string(); }

 private:
  test::TempDir dir_;
  pid_t pid_ = -1;
};

// Skipped where /dev/input exists. The portal connects to the bare bus, where the missing name
// gets an error from the bus instead of a started portal.
TEST_F(StartupTest, ThisMachinesWaylandPathEndsWithoutHotkeys) {
  if (std::filesystem::exists("/dev/input")) GTEST_SKIP() << "this machine has input devices";
  wayland();
  BareBus bus;
  options.portal.bus_address = bus.address();
  start();
  ASSERT_TRUE(finished());
  auto lines = lines_from("No hotkey config file — using platform defaults");
  // Ten lines from the defaults message on: eight fixed lines, then the portal error, then the
  // final advice.
  ASSERT_EQ(lines.size(), 10u);
  const auto found = advice::look("/dev/input");
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 8),
            (std::vector<std::string>{
                "No hotkey config file — using platform defaults",
                "Applying hotkey config: dictation=ControlRight, wand=AltRight, agent=CapsLock",
                "Wayland session detected", "Trying evdev /dev/input for push-to-talk...",
                "evdev: no keyboard devices found — check /dev/input permissions",
                "evdev found no keyboard it can read: " + advice::devices(found).text,
                "Falling back to GlobalShortcuts portal (toggle mode)",
                "Initializing Wayland GlobalShortcuts portal"}));
  EXPECT_EQ(lines[8],
            "Failed to start Wayland GlobalShortcuts: The name org.freedesktop.portal.Desktop was "
            "not provided by any .service files");
  // What the user can do, since the tray cannot start a session; and the
  // pages hear that no method is left.
  // With no devices at all, joining a group would not help.
  EXPECT_EQ(lines[9],
            "No hotkey method available, so no session can start. There are no input devices "
            "under /dev/input to read a keyboard from (a remote or virtual session has none), so "
            "push-to-talk cannot work here. A desktop that offers the global shortcuts portal "
            "(KDE Plasma, Hyprland, GNOME 48 or later) lets the hotkeys work as toggles.");
  // Advice is sent twice: first after evdev fails, then again with the portal missing as well. The
  // mode goes to toggle for the fall-back and then to none.
  ASSERT_EQ(advice().size(), 2u);
  EXPECT_EQ(advice()[0].at("reason"), "no-input-devices");
  EXPECT_EQ(advice()[1].at("reason"), "no-input-devices, portal-missing");
  ASSERT_EQ(modes().size(), 2u);
  EXPECT_EQ(modes()[0].second, json::Ordered("toggle"));
  EXPECT_EQ(modes()[1].second, json::Ordered("none"));
}

}  // namespace
}  // namespace quorl::hotkey
