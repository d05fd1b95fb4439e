/*
 * Carries out the hotkey commands on the shared Hotkeys state: the cached config, both listeners
 * and the active key codes. Reads go through the cache and fall back to the file; an update
 * validates and saves first, then resets the held keys and applies the new ones.
 */
#include "hotkey/commands.hpp"

#include "core/log.hpp"

namespace quorl::hotkey {

void reset_all_pressed_state(Hotkeys& hotkeys) {
  hotkeys.x11.reset(hotkeys.actions);
  hotkeys.evdev.reset(hotkeys.actions);
  QLOG_INFO("quorl::hotkey", "Reset all pressed key state after config change");
}

config::HotkeyConfig get_hotkey_config(const std::filesystem::path& data_dir, Hotkeys& hotkeys) {
  // The first call loads the file and caches the result, even when that result is the default, so
  // later calls skip the disk until an update replaces it.
  if (auto cached = hotkeys.cache.get()) return *cached;
  auto loaded = config::load_config(data_dir);
  hotkeys.cache.set(loaded);
  return loaded;
}

Status update_hotkey_config(const std::filesystem::path& data_dir, std::string dictation_key,
                            std::string wand_key, std::string agent_key, Hotkeys& hotkeys) {
  config::HotkeyConfig next{std::move(dictation_key), std::move(wand_key), std::move(agent_key)};
  if (auto valid = config::validate_config(next); !valid) return fail(valid.error());
  // Saved first: a failed save leaves the old keys live, on disk and in the
  // pages alike.
  auto saved = config::save_config(data_dir, next);
  if (!saved) return fail(saved.error());
  QLOG_INFO("quorl::hotkey::config", "Saved hotkey config to {}", saved->string());
  // Held keys are reset before the new codes apply, so a key held under the old assignment sends
  // its Stop action instead of staying pressed.
  reset_all_pressed_state(hotkeys);
  config::apply_config(next, hotkeys.keys);
  hotkeys.cache.set(next);
  return {};
}

}  // namespace quorl::hotkey
