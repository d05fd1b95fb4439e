/*
 * Covers the hotkey commands that join the stored config file to the live listeners.
 * get_hotkey_config reads the data folder once and then answers from a cache. update_hotkey_config
 * validates, saves, resets held keys and applies the new codes, in that order as its log lines
 * show. reset_all_pressed_state sends a Stop for each role held on each listener. A failure in
 * validation or in saving leaves the held keys, the active codes and the cache as they were.
 */
#include "hotkey/commands.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "hotkey_test_util.hpp"
#include "test_support.hpp"

namespace quorl::hotkey {
namespace {

using testing::Collected;

class HotkeyCommands : public ::testing::Test {
 protected:
  // Each test gets a new Hotkeys built over got, so everything it sends lands in the same
  // Collected.
  void SetUp() override { hotkeys = testing::fresh_hotkeys(got); }

  // Holds the dictation key on both listeners' books.
  void hold_dictation_everywhere() {
    hotkeys->x11.press(Role::Dictation);
    DeviceHolds device;
    // 97 is the default dictation code in evdev_codes and value 1 is a press, so the evdev
    // listener records the hold and sends a DictationStart.
    hotkeys->evdev.handle({kEvKey, 97, 1}, hotkeys->keys.evdev_codes(), device,
                          Outputs{got.sender(), nullptr});
    // Drops the Start just sent, so checks see only what the command under test sends.
    got.forget();
  }
  std::string file_text() const { return test::read_file(data / "hotkey_config.json"); }

  test::TempDir dir;
  // Not created here, so the commands must create the folder themselves.
  std::filesystem::path data = dir / "share" / "com.quorl.mac";
  Collected got;
  std::unique_ptr<Hotkeys> hotkeys;
};

TEST_F(HotkeyCommands, ResetSendsEachListenersStopsAndLogsOnce) {
  hotkeys->x11.press(Role::Wand);
  DeviceHolds device;
  // 58 is the default agent code: x11 now holds Wand, evdev holds Agent, and this press sends
  // AgentStart.
  hotkeys->evdev.handle({kEvKey, 58, 1}, hotkeys->keys.evdev_codes(), device,
                        Outputs{got.sender(), nullptr});
  test::LogCapture logs;
  reset_all_pressed_state(*hotkeys);
  // After the AgentStart from the press, reset sends WandStop from x11 and then AgentStop from
  // evdev, each listener's Stop for its own held role.
  EXPECT_EQ(got.actions(), (std::vector<std::string>{"AgentStart", "WandStop", "AgentStop"}));
  EXPECT_EQ(logs.messages(),
            std::vector<std::string>{"Reset all pressed key state after config change"});
  reset_all_pressed_state(*hotkeys);  // nothing held: nothing sent
  EXPECT_EQ(got.actions().size(), 3u);
  EXPECT_TRUE(got.events().empty());
}

TEST_F(HotkeyCommands, GetLoadsOnceThenAnswersTheCache) {
  std::filesystem::create_directories(data);
  test::write_file(data / "hotkey_config.json", R"(["MetaLeft","MetaRight","ShiftLeft"])");
  test::LogCapture logs;
  const config::HotkeyConfig expected{"MetaLeft", "MetaRight", "ShiftLeft"};
  // The first call reads the file and writes the one load log line.
  EXPECT_EQ(get_hotkey_config(data, *hotkeys), expected);
  // With the file gone, an equal answer can only come from the cache.
  std::filesystem::remove(data / "hotkey_config.json");
  EXPECT_EQ(get_hotkey_config(data, *hotkeys), expected);
  EXPECT_EQ(logs.messages().size(), 1u);  // one load line
  // The loaded assignment is not applied to the listeners.
  EXPECT_EQ(hotkeys->keys.evdev_codes(), (std::array<std::uint16_t, 3>{97, 100, 58}));
  EXPECT_EQ(config::to_json(expected).dump(),
            R"({"dictation_key":"MetaLeft","wand_key":"MetaRight","agent_key":"ShiftLeft"})");
}

TEST_F(HotkeyCommands, GetWithoutFileGivesDefaults) {
  test::LogCapture logs;
  // With no file at all, the defaults are returned.
  EXPECT_EQ(get_hotkey_config(data, *hotkeys), config::HotkeyConfig{});
}

TEST_F(HotkeyCommands, UpdateSavesResetsAppliesAndCaches) {
  hold_dictation_everywhere();
  test::LogCapture logs;
  ASSERT_TRUE(update_hotkey_config(data, "ShiftRight", "AltRight", "CapsLock", *hotkeys));
  // Dictation was held on both listeners, so the reset sends two Stops.
  EXPECT_EQ(got.actions(), (std::vector<std::string>{"DictationStop", "DictationStop"}));
  EXPECT_EQ(file_text(),
            "{\n  \"dictation_key\": \"ShiftRight\",\n  \"wand_key\": \"AltRight\",\n"
            "  \"agent_key\": \"CapsLock\"\n}");
  EXPECT_EQ(hotkeys->keys.evdev_codes()[0], 54);
  // 62 is ShiftRight's evdev code 54 plus 8.
  EXPECT_EQ(hotkeys->keys.x11_keycodes()[0], 62);
  EXPECT_EQ(get_hotkey_config(data, *hotkeys),
            (config::HotkeyConfig{"ShiftRight", "AltRight", "CapsLock"}));
  const auto path = (data / "hotkey_config.json").string();
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{
                "Saved hotkey config to " + path, "Reset all pressed key state after config change",
                "Applying hotkey config: dictation=ShiftRight, wand=AltRight, agent=CapsLock"}));
  // The next right-Shift press starts dictation; right Control does nothing.
  DeviceHolds device;
  for (InputEvent e : {InputEvent{kEvKey, 97, 1}, InputEvent{kEvKey, 54, 1}}) {
    hotkeys->evdev.handle(e, hotkeys->keys.evdev_codes(), device, Outputs{got.sender(), nullptr});
  }
  EXPECT_EQ(got.actions().back(), "DictationStart");
  // The old code 97 now starts nothing, and 54 starts dictation: two Stops plus one Start make
  // three actions.
  EXPECT_EQ(got.actions().size(), 3u);
}

TEST_F(HotkeyCommands, UpdateWithTheSameKeysStillResetsAndRewrites) {
  ASSERT_TRUE(update_hotkey_config(data, "ControlRight", "AltRight", "CapsLock", *hotkeys));
  std::filesystem::remove(data / "hotkey_config.json");
  // The keys and the cache are unchanged, yet the reset and the save still happen.
  hold_dictation_everywhere();
  test::LogCapture logs;
  ASSERT_TRUE(update_hotkey_config(data, "ControlRight", "AltRight", "CapsLock", *hotkeys));
  EXPECT_EQ(got.actions(), (std::vector<std::string>{"DictationStop", "DictationStop"}));
  EXPECT_FALSE(file_text().empty());
}

TEST_F(HotkeyCommands, InvalidUpdateChangesNothing) {
  hold_dictation_everywhere();
  test::LogCapture logs;
  // Dictation and agent are both CapsLock, so validation fails before anything is touched.
  auto result = update_hotkey_config(data, "CapsLock", "AltRight", "CapsLock", *hotkeys);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Dictation and agent keys cannot be the same ('CapsLock')");
  EXPECT_TRUE(got.actions().empty());
  EXPECT_TRUE(hotkeys->x11.held(Role::Dictation));
  // The data folder is never created, which shows that validation runs before any write.
  EXPECT_FALSE(std::filesystem::exists(data));
  EXPECT_FALSE(hotkeys->cache.get().has_value());
  EXPECT_TRUE(logs.messages().empty());
}

TEST_F(HotkeyCommands, FailedSaveLeavesTheOldKeysLive) {
  if (::geteuid() == 0) {
    // Root writes through permissions: leave no room for the temporary file.
    data = test::dir_without_room_for_temporaries(dir.path(), "hotkey_config.json");
  } else {
    std::filesystem::create_directories(data);
    ::chmod(data.c_str(), 0500);
  }
  hold_dictation_everywhere();
  // Loads the defaults into the cache first, so the check at the end shows the cache was not
  // replaced.
  ASSERT_EQ(get_hotkey_config(data, *hotkeys), config::HotkeyConfig{});
  test::LogCapture logs;
  // The mode is restored right after this call, ahead of any ASSERT that could return early, so
  // the temporary folder can still be removed.
  auto result = update_hotkey_config(data, "ShiftLeft", "AltRight", "CapsLock", *hotkeys);
  ::chmod(data.c_str(), 0700);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Failed to write config: ")) << result.error();
  EXPECT_TRUE(got.actions().empty());
  EXPECT_TRUE(hotkeys->x11.held(Role::Dictation));
  // 97 is still the default dictation code: the new keys were not applied.
  EXPECT_EQ(hotkeys->keys.evdev_codes()[0], 97);
  EXPECT_EQ(get_hotkey_config(data, *hotkeys), config::HotkeyConfig{});
}

TEST_F(HotkeyCommands, UncreatableDataDirectoryIsReported) {
  // A regular file at share stops the data folder beneath it from being created.
  test::write_file(dir / "share", "not a directory");
  auto result = update_hotkey_config(data, "ShiftLeft", "AltRight", "CapsLock", *hotkeys);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Failed to create data dir: ")) << result.error();
}

}  // namespace
}  // namespace quorl::hotkey
