#pragma once
// Small JSON data files in the application data directory: read whole,
// rewritten whole. Writes are atomic (temporary file, fsync, rename) and the
// files are private to the user (0600 in a 0700 directory).
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quorl::datafile {

// One mutex per file path, for the read-modify-write cycles of a store.
std::mutex& lock_for(const std::filesystem::path& file);

// Creates the directory and its missing parents; the directory itself ends
// up 0700.
Status ensure_private_dir(const std::filesystem::path& dir);

// The file's bytes; nullopt when it does not exist; an error text when it
// exists but cannot be read.
Result<std::optional<std::string>> read(const std::filesystem::path& file);

// Replaces the file atomically with the bytes, mode 0600.
Status write_atomic(const std::filesystem::path& file, std::string_view bytes);

// A file that exists but could not be read or understood is about to be
// overwritten: keep it beside itself as "<name>.unreadable" (replacing an
// older copy) so that nothing is lost silently, and log a warning the first
// time per file. Call with the file's lock held.
void set_aside_unreadable(const std::filesystem::path& file, std::string_view log_target);

}  // namespace quorl::datafile
