/*
 * Holds the supported hotkeys and the assignment of one key to each of the three roles. The key
 * table maps each name to an X11 keycode and an input-event code, and validation requires three
 * distinct names from that table. The assignment is read from and written to a JSON file in the
 * data directory under a per-file lock, and an unreadable file is set aside before a save replaces
 * it. ActiveKeys keeps the codes the listeners match, with the X11 codes behind a shared mutex and
 * the input-event codes as separate atomics; apply_config copies an assignment into it.
 */
#include "hotkey/config.hpp"

#include <sys/stat.h>

#include <mutex>

#include "core/datafile.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace quorl::hotkey::config {
namespace {

constexpr std::string_view kTarget = "quorl::hotkey::config";

// Left and right keys are told apart: the X keycodes follow the input-event
// codes (plus 8) under the standard keyboard map.
constexpr std::array<KeyMapping, 9> kKeyTable{{
    {"ControlLeft", "ControlLeft", 37, 29},
    {"ControlRight", "ControlRight", 105, 97},
    {"AltLeft", "Alt", 64, 56},
    {"AltRight", "AltGr", 108, 100},
    {"ShiftLeft", "ShiftLeft", 50, 42},
    {"ShiftRight", "ShiftRight", 62, 54},
    {"CapsLock", "CapsLock", 66, 58},
    {"MetaLeft", "MetaLeft", 133, 125},
    {"MetaRight", "MetaRight", 134, 126},
}};

// Its three keys must be names in the table, because the ActiveKeys constructor uses their rows
// without a null check.
const HotkeyConfig kDefault{};

}  // namespace

const std::string& HotkeyConfig::key(Role role) const {
  switch (role) {
    case Role::Dictation:
      return dictation_key;
    case Role::Wand:
      return wand_key;
    case Role::Agent:
      return agent_key;
  }
  // Not reached for any of the three enumerators.
  return dictation_key;
}

std::span<const KeyMapping> key_table() {
  return kKeyTable;
}

const KeyMapping* find_mapping(std::string_view name) {
  for (const auto& row : kKeyTable) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// Reverse lookup for X11 key events. The first matching row wins, and no two rows share a keycode.
const KeyMapping* find_x11_keycode(std::uint8_t keycode) {
  for (const auto& row : kKeyTable) {
    if (row.x11_keycode == keycode) return &row;
  }
  return nullptr;
}

// Duplicates are checked before names, so "Foo" given for both dictation and wand reports the
// duplicate rather than the unknown key. Names are compared exactly.
Status validate_config(const HotkeyConfig& config) {
  if (config.dictation_key == config.wand_key) {
    return fail("Dictation and wand keys cannot be the same ('{}')", config.dictation_key);
  }
  if (config.dictation_key == config.agent_key) {
    return fail("Dictation and agent keys cannot be the same ('{}')", config.dictation_key);
  }
  if (config.wand_key == config.agent_key) {
    return fail("Wand and agent keys cannot be the same ('{}')", config.wand_key);
  }
  for (Role role : kRoles) {
    if (find_mapping(config.key(role)) == nullptr) {
      return fail("Unknown {} key '{}' (not supported on this platform)", role_word(role),
                  config.key(role));
    }
  }
  return {};
}

// Each of the three fields must be text, and the first bad one, in the order dictation, wand,
// agent, is the error. The result is not validated here.
Result<HotkeyConfig> parse_config(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return fail(parsed.error());
  auto record =
      json::Record::open(*parsed, "HotkeyConfig", {"dictation_key", "wand_key", "agent_key"});
  if (!record) return fail(record.error());
  HotkeyConfig config;
  for (auto [field, slot] :
       {std::pair{"dictation_key", &config.dictation_key}, std::pair{"wand_key", &config.wand_key},
        std::pair{"agent_key", &config.agent_key}}) {
    auto value = record->text(field);
    if (!value) return fail(value.error());
    *slot = std::move(*value);
  }
  return config;
}

json::Ordered to_json(const HotkeyConfig& config) {
  json::Ordered out = json::Ordered::object();
  out["dictation_key"] = config.dictation_key;
  out["wand_key"] = config.wand_key;
  out["agent_key"] = config.agent_key;
  return out;
}

// Any exception from dump becomes an error text instead of escaping.
Result<std::string> serialize_config(const HotkeyConfig& config) {
  try {
    return to_json(config).dump(2);
  } catch (const std::exception& e) {
    return fail("{}", e.what());
  }
}

// The directory is created on every call. chmod's result is ignored, so a directory that cannot be
// made private is still used.
Result<std::filesystem::path> config_path(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return fail("Failed to create data dir: {}", ec.message());
  // The data directory holds personal files; keep it private.
  ::chmod(data_dir.c_str(), 0700);
  return data_dir / kFileName;
}

namespace {

// The assignment stored in the file, or the log line and level saying why
// the default applies.
struct Loaded {
  std::optional<HotkeyConfig> config;
  bool unreadable = false;  // the file exists but would not load
};

Loaded read_file(const std::filesystem::path& file, bool log) {
  auto bytes = datafile::read(file);
  // A successful read with no content means there is no file: the defaults apply, and nothing
  // counts as unreadable.
  if (bytes && !*bytes) {
    if (log) QLOG_INFO(kTarget, "No hotkey config file — using platform defaults");
    return {std::nullopt, false};
  }
  if (!bytes || !text::is_valid_utf8(**bytes)) {
    // Loading leaves the file where it is; the next save keeps it aside.
    if (log) {
      const std::string why =
          bytes ? fmt::format("{} is not UTF-8 text", file.string()) : bytes.error();
      QLOG_WARN(kTarget,
                "Hotkey config file could not be read: {} — using defaults; it is kept aside "
                "before the keys are saved again",
                why);
    }
    return {std::nullopt, true};
  }
  // Parse and validation failures also count as unreadable, so a file that assigns the same key
  // twice is set aside at the next save as well.
  auto parsed = parse_config(**bytes);
  if (!parsed) {
    if (log) QLOG_WARN(kTarget, "Invalid hotkey config: {} — using defaults", parsed.error());
    return {std::nullopt, true};
  }
  if (auto valid = validate_config(*parsed); !valid) {
    if (log) {
      QLOG_WARN(kTarget, "Hotkey config validation failed: {} — using defaults", valid.error());
    }
    return {std::nullopt, true};
  }
  return {std::move(*parsed), false};
}

}  // namespace

HotkeyConfig load_config(const std::filesystem::path& data_dir) {
  auto path = config_path(data_dir);
  if (!path) {
    QLOG_WARN(kTarget, "Cannot determine config path: {} — using defaults", path.error());
    return kDefault;
  }
  // Only the read happens under the file's lock; the success line is logged after the lock is
  // released.
  Loaded loaded;
  {
    std::lock_guard lock(datafile::lock_for(*path));
    loaded = read_file(*path, true);
  }
  if (!loaded.config) return kDefault;
  QLOG_INFO(kTarget, "Loaded hotkey config from {}", path->string());
  return *loaded.config;
}

Result<std::filesystem::path> save_config(const std::filesystem::path& data_dir,
                                          const HotkeyConfig& config) {
  auto path = config_path(data_dir);
  if (!path) return fail(path.error());
  auto bytes = serialize_config(config);
  if (!bytes) return fail(bytes.error());
  std::lock_guard lock(datafile::lock_for(*path));
  // The file is checked again, quietly, under the same lock as the write, so what is set aside is
  // exactly what is about to be replaced.
  if (read_file(*path, false).unreadable) datafile::set_aside_unreadable(*path, kTarget);
  if (auto written = datafile::write_atomic(*path, *bytes); !written) {
    return fail("Failed to write config: {}", written.error());
  }
  return *path;
}

// Starts from the default keys, so the listeners have codes before any config is applied.
ActiveKeys::ActiveKeys() {
  for (Role role : kRoles) {
    const auto* row = find_mapping(kDefault.key(role));
    x11_[static_cast<std::size_t>(role)] = row->x11_keycode;
    evdev_[static_cast<std::size_t>(role)].store(row->evdev_code);
  }
}

std::array<std::uint8_t, 3> ActiveKeys::x11_keycodes() const {
  std::shared_lock lock(x11_mutex_);
  return x11_;
}

// Each code is loaded separately, so a reader running during apply_config may see some roles with
// new codes and others with old ones.
std::array<std::uint16_t, 3> ActiveKeys::evdev_codes() const {
  return {evdev_[0].load(std::memory_order_relaxed), evdev_[1].load(std::memory_order_relaxed),
          evdev_[2].load(std::memory_order_relaxed)};
}

// A role with no code keeps its previous one, so an unmapped key leaves that role unchanged rather
// than cleared.
void ActiveKeys::set_x11_keycodes(const std::array<std::optional<std::uint8_t>, 3>& keycodes) {
  std::unique_lock lock(x11_mutex_);
  for (std::size_t i = 0; i < keycodes.size(); ++i) {
    if (keycodes[i]) x11_[i] = *keycodes[i];
  }
}

void ActiveKeys::set_evdev_code(Role role, std::uint16_t code) {
  evdev_[static_cast<std::size_t>(role)].store(code, std::memory_order_relaxed);
}

void apply_config(const HotkeyConfig& config, ActiveKeys& keys) {
  QLOG_INFO(kTarget, "Applying hotkey config: dictation={}, wand={}, agent={}",
            config.dictation_key, config.wand_key, config.agent_key);
  auto missing = [&](Role role) {
    QLOG_ERROR(kTarget,
               "No key mapping for {} key '{}' on this platform — was validate_config() called "
               "first?",
               role_word(role), config.key(role));
  };
  // All X11 codes are stored under one lock, while the input-event codes follow one role at a
  // time, so the two listeners switch at slightly different moments.
  std::array<std::optional<std::uint8_t>, 3> keycodes;
  for (Role role : kRoles) {
    if (const auto* row = find_mapping(config.key(role))) {
      keycodes[static_cast<std::size_t>(role)] = row->x11_keycode;
    } else {
      missing(role);
    }
  }
  keys.set_x11_keycodes(keycodes);
  for (Role role : kRoles) {
    if (const auto* row = find_mapping(config.key(role))) {
      keys.set_evdev_code(role, row->evdev_code);
    } else {
      missing(role);
    }
  }
}

}  // namespace quorl::hotkey::config
