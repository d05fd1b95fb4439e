#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quorl::paths {

inline constexpr const char* kAppIdentifier = "com.quorl.mac";

// $HOME when set and not empty, else the password database; nullopt when
// neither knows one.
std::optional<std::filesystem::path> home_dir();

// "Library/Logs/Quorl" under the home directory, or relative to the working
// directory when there is none.
std::filesystem::path log_dir(const std::optional<std::filesystem::path>& home);

// The user's data directory: $XDG_DATA_HOME when absolute, else
// ~/.local/share.
std::optional<std::filesystem::path> user_data_dir();

// The application data directory: the user's data directory joined with the
// application identifier.
std::filesystem::path app_data_dir();

// The running program's file (/proc/self/exe). A program replaced on disk
// while it runs (by an update) is still found under its path.
Result<std::filesystem::path> running_program();
// The file a /proc/PID/exe link names: its target, without the " (deleted)"
// the kernel appends once the file was replaced, when the file is there.
std::filesystem::path live_program(const std::filesystem::path& link_target);

// The gateway client library's file name for a version
// ("quorl-gateway-1.10.0.so").
std::string gateway_library_name(std::string_view version);
// Where the gateway client of `version` lies for the program at `program`:
// in the installed layout (<libdir>/quorl beside <bindir>) when that file or
// folder is there, else beside the program (a build folder, or a copy kept
// in one folder). An update puts the new version's library where the
// running version's lies.
std::filesystem::path gateway_library(const std::filesystem::path& program,
                                      std::string_view version);

}  // namespace quorl::paths
