#pragma once
// Environment variables and the optional ".env" file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorl::env {

// The variable's value when it is set and valid UTF-8 (an empty value counts
// as set); nullopt otherwise.
std::optional<std::string> get(const char* name);

// Loads ".env" from start_dir or the nearest parent that has one. Variables
// already in the environment keep their values. A missing file is ignored;
// parsing stops at the first malformed line, keeping what came before.
// Returns the file that was loaded, if any.
std::optional<std::filesystem::path> load_dotenv(const std::filesystem::path& start_dir);

}  // namespace quorl::env
