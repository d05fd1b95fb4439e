/*
 * Covers the hotkey config module. validate_config checks its rules in a fixed order, and the key
 * table holds nine fixed modifier keys. load_config handles each kind of file content, save_config
 * writes fixed bytes and mode, and apply_config sets both code arrays of ActiveKeys. In each load
 * case here, a bad, missing or unreadable file gives HotkeyConfig defaults with exactly one log
 * line, and the file is left as it was. save_config writes indented JSON with mode 0600, and it
 * first moves a file that would not load to hotkey_config.json.unreadable.
 */
#include "hotkey/config.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace quorl::hotkey::config {
namespace {

using test::LogCapture;
using test::TempDir;

struct ValidationCase {
  HotkeyConfig config;
  std::string error;  // empty: valid
};

TEST(HotkeyConfigValidation, FirstFailingCheckWins) {
  // The order shown is the three equality checks (dictation–wand, dictation–agent, wand–agent) and
  // then the unknown-name checks for dictation, wand and agent. For example, three equal names
  // report only the dictation–wand clash.
  const std::vector<ValidationCase> cases = {
      {{"ControlRight", "AltRight", "CapsLock"}, ""},
      {{"ControlLeft", "ShiftRight", "MetaLeft"}, ""},
      {{"ControlRight", "ControlRight", "ControlRight"},
       "Dictation and wand keys cannot be the same ('ControlRight')"},
      {{"MetaLeft", "AltLeft", "MetaLeft"},
       "Dictation and agent keys cannot be the same ('MetaLeft')"},
      {{"AltLeft", "CapsLock", "CapsLock"}, "Wand and agent keys cannot be the same ('CapsLock')"},
      {{"controlright", "AltRight", "CapsLock"},
       "Unknown dictation key 'controlright' (not supported on this platform)"},
      {{"ControlRight", "KeyA", "F1"}, "Unknown wand key 'KeyA' (not supported on this platform)"},
      {{"ControlRight", "AltRight", ""}, "Unknown agent key '' (not supported on this platform)"},
      // Equal unknown names are caught by the equality checks first.
      {{"Nope", "Nope", "CapsLock"}, "Dictation and wand keys cannot be the same ('Nope')"},
  };
  for (const auto& c : cases) {
    auto result = validate_config(c.config);
    if (c.error.empty()) {
      // Gtest builds the streamed message only when the expectation fails, so error() is read only
      // when there is no value.
      EXPECT_TRUE(result.has_value()) << c.config.dictation_key << " " << result.error();
    } else {
      // ASSERT stops the test on a value, so error() below is never read from a success.
      ASSERT_FALSE(result.has_value()) << c.error;
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST(HotkeyKeyTable, NineKeysWithKeycodesEightAboveInputCodes) {
  const std::vector<std::pair<std::string, int>> expected = {
      {"ControlLeft", 29}, {"ControlRight", 97}, {"AltLeft", 56},
      {"AltRight", 100},   {"ShiftLeft", 42},    {"ShiftRight", 54},
      {"CapsLock", 58},    {"MetaLeft", 125},    {"MetaRight", 126}};
  // Each expected key's x11 keycode is checked as its evdev code plus 8.
  ASSERT_EQ(key_table().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(key_table()[i].name, expected[i].first);
    EXPECT_EQ(key_table()[i].evdev_code, expected[i].second);
    EXPECT_EQ(key_table()[i].x11_keycode, expected[i].second + 8);
  }
  // 97 + 8.
  EXPECT_EQ(find_mapping("ControlRight")->x11_keycode, 105);
  // Lookup is by exact, case-sensitive name.
  EXPECT_EQ(find_mapping("controlRight"), nullptr);
  // 108 is AltRight's evdev code 100 plus 8.
  EXPECT_EQ(find_x11_keycode(108)->name, "AltRight");
  // 38 is no keycode in the table.
  EXPECT_EQ(find_x11_keycode(38), nullptr);
}

struct LoadCase {
  std::string name;
  std::optional<std::string> file;  // nullopt: no file
  HotkeyConfig expected;
  // A {} in the line stands for the file's full path and is filled in below.
  std::string log_line;
};

TEST(HotkeyConfigLoad, FileContentsTable) {
  const HotkeyConfig def;
  const HotkeyConfig custom{"ShiftLeft", "MetaRight", "AltLeft"};
  // Accepted: an object with the three members in any order plus unknown members, or an array of
  // exactly three strings. Rejected with defaults: short arrays, missing or duplicate members,
  // non-string values, keys that fail validation, and bytes that are not UTF-8.
  const std::vector<LoadCase> cases = {
      {"missing", std::nullopt, def, "No hotkey config file — using platform defaults"},
      {"object", R"({"dictation_key":"ShiftLeft","wand_key":"MetaRight","agent_key":"AltLeft"})",
       custom, "Loaded hotkey config from {}"},
      {"extra member",
       R"({"agent_key":"AltLeft","x":1,"wand_key":"MetaRight","dictation_key":"ShiftLeft"})",
       custom, "Loaded hotkey config from {}"},
      {"array", R"(["ShiftLeft","MetaRight","AltLeft"])", custom, "Loaded hotkey config from {}"},
      {"array of two", R"(["ShiftLeft","MetaRight"])", def,
       "Invalid hotkey config: invalid length 2, expected struct HotkeyConfig with 3 elements — "
       "using defaults"},
      {"lacks agent", R"({"dictation_key":"ShiftLeft","wand_key":"MetaRight"})", def,
       "Invalid hotkey config: missing field `agent_key` — using defaults"},
      {"duplicate member",
       R"({"dictation_key":"ShiftLeft","dictation_key":"ShiftLeft","wand_key":"MetaRight","agent_key":"AltLeft"})",
       def, "Invalid hotkey config: duplicate field `dictation_key` — using defaults"},
      {"number", R"({"dictation_key":1,"wand_key":"MetaRight","agent_key":"AltLeft"})", def,
       "Invalid hotkey config: invalid type: integer, expected a string for `dictation_key` — "
       "using defaults"},
      {"null member", R"({"dictation_key":null,"wand_key":"MetaRight","agent_key":"AltLeft"})", def,
       "Invalid hotkey config: invalid type: null, expected a string for `dictation_key` — using "
       "defaults"},
      {"same key twice",
       R"({"dictation_key":"CapsLock","wand_key":"MetaRight","agent_key":"CapsLock"})", def,
       "Hotkey config validation failed: Dictation and agent keys cannot be the same "
       "('CapsLock') — using defaults"},
      {"not utf-8", "{\"dictation_key\":\"\xff\"}", def,
       "Hotkey config file could not be read: {} is not UTF-8 text — using defaults; it is kept "
       "aside before the keys are saved again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so no case sees another's file.
    TempDir dir;
    const auto data = dir / "data";
    const auto file = data / kFileName;
    // For the missing case, even the data folder is left uncreated.
    if (c.file) {
      std::filesystem::create_directories(data);
      test::write_file(file, *c.file);
    }
    LogCapture logs;
    EXPECT_EQ(load_config(data), c.expected);
    std::string expected_line = c.log_line;
    // Only the first {} is replaced, and each line holds at most one.
    if (auto at = expected_line.find("{}"); at != std::string::npos) {
      expected_line.replace(at, 2, file.string());
    }
    EXPECT_EQ(logs.messages(), std::vector<std::string>{expected_line});
    // A failed load never rewrites or removes the file.
    if (c.file) {
      EXPECT_EQ(test::read_file(file), *c.file);
    }
  }
}

TEST(HotkeyConfigLoad, AFileThatCannotBeReadIsReportedAndKeptForTheNextSave) {
  TempDir dir;
  const auto file = dir / kFileName;
  // Root reads every file whatever its mode: a directory in the file's place
  // is what cannot be read here.
  std::filesystem::create_directories(file / "inside");
  LogCapture logs;
  // The directory gives defaults plus a warning and is not removed.
  EXPECT_EQ(load_config(dir.path()), HotkeyConfig{});
  ASSERT_EQ(logs.messages().size(), 1u);
  EXPECT_EQ(logs.messages()[0],
            fmt::format("Hotkey config file could not be read: Failed to read {}: not a regular "
                        "file — using defaults; it is kept aside before the keys are saved again",
                        file.string()));
  // Logged at WARN level under the quorl::hotkey::config target.
  EXPECT_NE(logs.lines()[0].find("WARN  quorl::hotkey::config]"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(file / "inside"));

  ASSERT_TRUE(save_config(dir.path(), HotkeyConfig{}).has_value());
  // The save moved the whole directory aside, contents and all, before it wrote the new file.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "hotkey_config.json.unreadable" / "inside"));
  // The newly saved file loads again.
  EXPECT_EQ(load_config(dir.path()), HotkeyConfig{});
}

TEST(HotkeyConfigLoad, InvalidJsonLogsTheReaderError) {
  TempDir dir;
  test::write_file(dir / kFileName, "{not json");
  LogCapture logs;
  EXPECT_EQ(load_config(dir.path()), HotkeyConfig{});
  ASSERT_EQ(logs.messages().size(), 1u);
  // Only the start and end are checked, since the middle is the JSON reader's own message.
  EXPECT_TRUE(logs.messages()[0].starts_with("Invalid hotkey config: "));
  EXPECT_TRUE(logs.messages()[0].ends_with(" — using defaults"));
  EXPECT_NE(logs.lines()[0].find("WARN  quorl::hotkey::config]"), std::string::npos);
}

TEST(HotkeyConfigLoad, UncreatableDataDirectoryGivesDefaults) {
  TempDir dir;
  test::write_file(dir / "file", "x");
  LogCapture logs;
  // The parent is a regular file, so load_config cannot create the data folder and falls back to
  // defaults.
  EXPECT_EQ(load_config(dir / "file" / "data"), HotkeyConfig{});
  ASSERT_EQ(logs.messages().size(), 1u);
  EXPECT_TRUE(
      logs.messages()[0].starts_with("Cannot determine config path: Failed to create data dir: "));
}

TEST(HotkeyConfigFile, GoldenBytesAndRoundTrip) {
  TempDir dir;
  const HotkeyConfig config{"MetaLeft", "ShiftRight", "ControlLeft"};
  // The folders a and b do not exist yet, so save creates them and returns the file's path.
  auto path = save_config(dir / "a" / "b", config);
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(*path, dir / "a" / "b" / "hotkey_config.json");
  EXPECT_EQ(test::read_file(*path),
            "{\n  \"dictation_key\": \"MetaLeft\",\n  \"wand_key\": \"ShiftRight\",\n"
            "  \"agent_key\": \"ControlLeft\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // Owner read and write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  test::LogCapture logs;
  EXPECT_EQ(load_config(dir / "a" / "b"), config);
}

TEST(HotkeyConfigFile, UnloadableFileIsKeptAsideBeforeItIsReplaced) {
  TempDir dir;
  // Valid JSON that fails as a config, so save keeps it aside.
  test::write_file(dir / kFileName, "[1,2,3]");
  LogCapture logs;
  ASSERT_TRUE(save_config(dir.path(), HotkeyConfig{}).has_value());
  EXPECT_EQ(test::read_file(dir / "hotkey_config.json.unreadable"), "[1,2,3]");
}

TEST(HotkeyActiveKeys, ApplySetsBothHalvesAndKeepsUnknownRoles) {
  ActiveKeys keys;
  // The defaults ControlRight, AltRight and CapsLock: evdev 97, 100, 58, and x11 each of those
  // plus 8.
  EXPECT_EQ(keys.x11_keycodes(), (std::array<std::uint8_t, 3>{105, 108, 66}));
  EXPECT_EQ(keys.evdev_codes(), (std::array<std::uint16_t, 3>{97, 100, 58}));
  LogCapture logs;
  apply_config({"ShiftRight", "MetaLeft", "ControlLeft"}, keys);
  // 62, 133 and 37 are 54, 125 and 29 plus 8.
  EXPECT_EQ(keys.x11_keycodes(), (std::array<std::uint8_t, 3>{62, 133, 37}));
  EXPECT_EQ(keys.evdev_codes(), (std::array<std::uint16_t, 3>{54, 125, 29}));
  apply_config({"AltLeft", "Bogus", "CapsLock"}, keys);
  // The unknown wand key leaves wand at its last codes, 133 and 125, while dictation and agent
  // still change.
  EXPECT_EQ(keys.x11_keycodes(), (std::array<std::uint8_t, 3>{64, 133, 66}));
  EXPECT_EQ(keys.evdev_codes(), (std::array<std::uint16_t, 3>{56, 125, 58}));
  // This warning appears twice for the single unknown role.
  const std::string missing =
      "No key mapping for wand key 'Bogus' on this platform — was validate_config() called "
      "first?";
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{
                "Applying hotkey config: dictation=ShiftRight, wand=MetaLeft, agent=ControlLeft",
                "Applying hotkey config: dictation=AltLeft, wand=Bogus, agent=CapsLock", missing,
                missing}));
}

}  // namespace
}  // namespace quorl::hotkey::config
