#pragma once
// What acts on both key listeners at once, and the two commands through
// which the pages read and change the key assignment.
#include <filesystem>
#include <string>

#include "core/result.hpp"
#include "hotkey/config.hpp"
#include "hotkey/state.hpp"

namespace quorl::hotkey {

// Both listeners forget the keys they still see held (the X11 listener's
// first, then the input-device listener's); each held key sends its Stop
// action. Callable from any thread.
void reset_all_pressed_state(Hotkeys& hotkeys);

// Body of "get_hotkey_config": the cached assignment, else the file's (or
// the default), which is then cached. Never fails.
config::HotkeyConfig get_hotkey_config(const std::filesystem::path& data_dir, Hotkeys& hotkeys);

// Body of "update_hotkey_config": validates, saves, and only once the file
// is written resets the held keys, applies the new keys and caches them. A
// failure changes nothing and gives the text for the page.
Status update_hotkey_config(const std::filesystem::path& data_dir, std::string dictation_key,
                            std::string wand_key, std::string agent_key, Hotkeys& hotkeys);

}  // namespace quorl::hotkey
