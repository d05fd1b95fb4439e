#pragma once
// Environment variables and the optional ".env" file.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorl::env {

// The variable's value when it is set and valid UTF-8 (an empty value counts
// as set); nullopt otherwise.
std::optional<std::string> get(const char* name);

// What load_dotenv found: the file, and the names (never the values) of
// the settings it took, those it left alone because they are not settings
// of the program, and those the environment had set already.
struct DotenvFile {
  std::filesystem::path file;
  std::vector<std::string> taken;
  std::vector<std::string> ignored;
  std::vector<std::string> preset;
  // Why nothing was taken from the file, when so.
  std::string refused;
};

// Loads ".env" from start_dir or the nearest parent that has one, taking
// only the variables named in `allowed`. Variables already in the
// environment keep their values. A missing file is ignored; parsing stops
// at the first malformed line, keeping what came before. A file that
// another user owns, or that others may write, is read for nothing: any
// user could have put it in a shared folder above the working one.
std::optional<DotenvFile> load_dotenv(const std::filesystem::path& start_dir,
                                      std::span<const std::string_view> allowed);

}  // namespace quorl::env
