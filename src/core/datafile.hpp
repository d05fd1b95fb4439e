#pragma once
// Small JSON data files in the application data directory: read whole,
// rewritten whole. Writes are atomic (temporary file, fsync, rename) and the
// files are private to the user (0600 in a 0700 directory). Nothing here
// writes or changes modes through a symbolic link.
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/c_ptr.hpp"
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

// A new file of a unique name made from a mkostemp pattern ("...XXXXXX",
// rewritten in place), mode 0600, with an exclusive lock (flock) held for as
// long as the descriptor is open, so that remove_stale leaves it alone
// while it is written. No descriptor (errno set) on failure.
UniqueFd make_locked_temp(std::string& pattern);

// Whether a name is `stem` and six letters or digits, as mkostemp makes it.
bool is_unique_name(std::string_view name, std::string_view stem);

// Whether a name is one write_atomic gives its temporary files:
// "<name>.tmp-" and six letters or digits.
bool is_temporary_name(std::string_view name);

// Removes the leftovers of writes that never ended (a process killed during
// a save or a download) from `dir`: the entries whose names `ours` accepts
// and that are regular files of this user's (never a link, a folder or
// someone else's), unchanged for `quiet` (a file made a moment ago may not
// hold its lock yet), whose lock no one holds. Returns the names removed.
std::vector<std::string> remove_stale(const std::filesystem::path& dir,
                                      const std::function<bool(std::string_view)>& ours,
                                      std::chrono::seconds quiet);

// The name of the kept copy with this number: 0 gives "<name>.unreadable",
// n gives "<name>.unreadable.n".
std::filesystem::path unreadable_name(const std::filesystem::path& file, unsigned number);

// The kept copies of the file that are there now, by those names, in no
// particular order; none when its directory cannot be read.
std::vector<std::filesystem::path> unreadable_copies(const std::filesystem::path& file);

}  // namespace quorl::datafile
