#pragma once
// Start on login: an XDG autostart entry for the running program in the
// user's autostart folder, written or removed on request.
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace quorl::app::autostart {

// The entry's file name: the application identifier with ".desktop".
std::string entry_name();

// $XDG_CONFIG_HOME/autostart when XDG_CONFIG_HOME is absolute, else
// ~/.config/autostart; nullopt when no home directory is known.
std::optional<std::filesystem::path> autostart_dir();

// The entry's text for the program at `program`: the text of the installed
// desktop entry (config/quorl.desktop.in) with its Exec line naming that
// program; an error for a path that a desktop entry cannot carry (not UTF-8,
// control characters).
Result<std::string> desktop_entry(const std::filesystem::path& program);

// Writes (atomically) or removes the entry in `dir` and answers whether it
// exists afterwards. Removing an entry that is not there is no error; the
// program is not looked at then.
Result<bool> set_enabled(const std::filesystem::path& dir, const std::filesystem::path& program,
                         bool enabled);

// Whether the entry exists in `dir`.
bool is_enabled(const std::filesystem::path& dir);

// The command's body: the folder and program of this process.
Result<bool> set_autostart_enabled(bool enabled);

// Body of "get_autostart_enabled": whether this user's autostart folder
// holds the entry; only the switch's own command changes it.
Result<bool> get_autostart_enabled();

}  // namespace quorl::app::autostart
