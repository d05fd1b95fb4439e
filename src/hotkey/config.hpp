#pragma once
// The key assignment of the three roles: the fixed table of nine keys, the
// file "hotkey_config.json", its validation, and the active keys that both
// key listeners read on every event.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "hotkey/action.hpp"

namespace quorl::hotkey::config {

inline constexpr const char* kFileName = "hotkey_config.json";

struct HotkeyConfig {
  std::string dictation_key = "ControlRight";
  std::string wand_key = "AltRight";
  std::string agent_key = "CapsLock";

  const std::string& key(Role role) const;
  bool operator==(const HotkeyConfig&) const = default;
};

// One row of the key table. The name is the W3C KeyboardEvent.code value,
// compared exactly; under the standard X keyboard map the X keycode is the
// input-event code plus 8.
struct KeyMapping {
  std::string_view name;
  std::string_view x11_name;  // how the X11 listener's debug lines name it
  std::uint8_t x11_keycode;
  std::uint16_t evdev_code;
};

std::span<const KeyMapping> key_table();
const KeyMapping* find_mapping(std::string_view name);
// The row whose X keycode this is, if any.
const KeyMapping* find_x11_keycode(std::uint8_t keycode);

// The first failing check's text, e.g. "Wand and agent keys cannot be the
// same ('CapsLock')".
Status validate_config(const HotkeyConfig& config);

// The object with the three members as strings (other members ignored,
// duplicates refused) or an array of exactly three strings.
Result<HotkeyConfig> parse_config(std::string_view text);

// The file's exact form: two-space indent, members in order, no final
// newline.
Result<std::string> serialize_config(const HotkeyConfig& config);

// The JSON object the pages receive.
json::Ordered to_json(const HotkeyConfig& config);

// "<data_dir>/hotkey_config.json", creating the directory first ("Failed to
// create data dir: {}").
Result<std::filesystem::path> config_path(const std::filesystem::path& data_dir);

// Never fails: anything wrong with the file gives the default, with one log
// line saying why. A failed load never touches the file.
HotkeyConfig load_config(const std::filesystem::path& data_dir);

// Writes the file atomically (0600); a file that exists but would not load
// is kept beside itself first. Returns the path written.
Result<std::filesystem::path> save_config(const std::filesystem::path& data_dir,
                                          const HotkeyConfig& config);

// The keys both listeners use right now: the three X keycodes under a
// reader-writer lock (the X11 listener copies all three per event) and the
// three input-event codes as separate atomics (the input-device listener
// reads them per event).
class ActiveKeys {
 public:
  ActiveKeys();
  std::array<std::uint8_t, 3> x11_keycodes() const;
  std::array<std::uint16_t, 3> evdev_codes() const;

  // Stores the given keycodes (none: keep that role's) under one write lock.
  void set_x11_keycodes(const std::array<std::optional<std::uint8_t>, 3>& keycodes);
  void set_evdev_code(Role role, std::uint16_t code);

 private:
  mutable std::shared_mutex x11_mutex_;
  std::array<std::uint8_t, 3> x11_{};
  std::array<std::atomic<std::uint16_t>, 3> evdev_;
};

// Makes the assignment active for both listeners, one half after the other.
// A name missing from the table leaves that role's key as it was and logs
// an error (validate first).
void apply_config(const HotkeyConfig& config, ActiveKeys& keys);

}  // namespace quorl::hotkey::config
