#pragma once
// Small JSON data files in the application data directory: read whole,
// rewritten whole. Writes are atomic (temporary file, fsync, rename) and the
// files are private to the user (0600 in a 0700 directory). Nothing here
// writes or changes modes through a symbolic link.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quorl::datafile {

// One mutex per file path, for the read-modify-write cycles of a store.
std::mutex& lock_for(const std::filesystem::path& file);

// Creates the directory and its missing parents; the directory itself ends
// up 0700.
Status ensure_private_dir(const std::filesystem::path& dir);

// The file's bytes; nullopt when it does not exist; an error text when it
// exists but cannot be read or is not a regular file (a FIFO or a device
// there is refused rather than waited on).
Result<std::optional<std::string>> read(const std::filesystem::path& file);

// Replaces the file atomically, mode 0600: the bytes go to a new file of a
// unique name in the same directory, which then takes the file's name. A
// symbolic link at the name is replaced, never written through.
Status write_atomic(const std::filesystem::path& file, std::string_view bytes);

// A file that exists but could not be read or understood is about to be
// overwritten: keep it beside itself so that nothing is lost silently, as
// "<name>.unreadable", or "<name>.unreadable.1", ".2", … when older copies
// are there (they are never replaced), made 0600 when it is a regular file,
// and log a warning naming the copy. A link is moved aside as a link and
// its target is left alone. Call with the file's lock held.
void set_aside_unreadable(const std::filesystem::path& file, std::string_view log_target);

// The name of the kept copy with this number: 0 gives "<name>.unreadable",
// n gives "<name>.unreadable.n".
std::filesystem::path unreadable_name(const std::filesystem::path& file, unsigned number);

// The kept copies of the file that are there now, by those names, in no
// particular order; none when its directory cannot be read.
std::vector<std::filesystem::path> unreadable_copies(const std::filesystem::path& file);

}  // namespace quorl::datafile
