#include "core/datafile.hpp"
#include "core/c_ptr.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "core/log.hpp"

namespace quorl::datafile {
namespace {

std::mutex registry_mutex;

std::string errno_text() {
  return std::strerror(errno);
}

}  // namespace

std::mutex& lock_for(const std::filesystem::path& file) {
  static std::map<std::string, std::mutex>* locks = new std::map<std::string, std::mutex>();
  std::lock_guard lock(registry_mutex);
  return (*locks)[std::filesystem::absolute(file).lexically_normal().string()];
}

Status ensure_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("Failed to create directory {}: {}", dir.string(), ec.message());
  if (::chmod(dir.c_str(), 0700) != 0) {
    return fail("Failed to set permissions of {}: {}", dir.string(), errno_text());
  }
  return {};
}

Result<std::optional<std::string>> read(const std::filesystem::path& file) {
  // Not blocking on open: a FIFO or a device in a file's place is refused
  // below instead of holding the caller.
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail("Failed to open {}: {}", file.string(), errno_text());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail("Failed to read {}: not a regular file", file.string());
  }
  std::string data;
  if (st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("Failed to read {}: {}", file.string(), errno_text());
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(data));
}

Status write_atomic(const std::filesystem::path& file, std::string_view bytes) {
  // A fresh name that nothing can have planted: mkostemp creates it with
  // O_EXCL (0600), so an existing file or link there is never opened, and
  // the rename below replaces whatever is at `file` (a link included)
  // without writing through it.
  std::string temp = file.string() + ".tmp-XXXXXX";
  UniqueFd fd = make_locked_temp(temp);
  if (!fd) return fail("Failed to create {}: {}", temp, errno_text());
  const auto give_up = [&](const char* what) -> Status {
    const std::string why = errno_text();
    ::unlink(temp.c_str());
    return fail("Failed to {} {}: {}", what, file.string(), why);
  };
  if (::fchmod(fd.get(), 0600) != 0) return give_up("protect");
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up("write");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return give_up("write");
  // The last close is checked: it can still report a failed write.
  if (::close(fd.release()) != 0) return give_up("write");
  if (::rename(temp.c_str(), file.c_str()) != 0) return give_up("replace");
  return {};
}

UniqueFd make_locked_temp(std::string& pattern) {
  UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd) return fd;
  // Nobody else has the new file open yet: the lock is free.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::unlink(pattern.c_str());
    errno = error;
    return UniqueFd();
  }
  return fd;
}

bool is_unique_name(std::string_view name, std::string_view stem) {
  if (name.size() != stem.size() + 6 || !name.starts_with(stem)) return false;
  const std::string_view random = name.substr(stem.size());
  return std::all_of(random.begin(), random.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

bool is_temporary_name(std::string_view name) {
  constexpr std::string_view kMark = ".tmp-";
  if (name.size() <= kMark.size() + 6) return false;
  const std::string_view stem = name.substr(0, name.size() - 6);
  return stem.ends_with(kMark) && is_unique_name(name, stem);
}

std::vector<std::string> remove_stale(const std::filesystem::path& dir,
                                      const std::function<bool(std::string_view)>& ours,
                                      std::chrono::seconds quiet) {
  std::vector<std::string> removed;
  std::error_code ec;
  std::filesystem::directory_iterator entries(dir, ec);
  if (ec) return removed;
  const auto now = std::chrono::system_clock::now();
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (!ours(name)) continue;
    const UniqueFd fd(
        ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      continue;
    }
    const auto changed = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (now - changed < quiet) continue;
    // A write under way holds the lock from the file's creation to its
    // rename; a killed one let it go with its process.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (::unlink(entry.path().c_str()) == 0) removed.push_back(name);
  }
  return removed;
}

std::filesystem::path unreadable_name(const std::filesystem::path& file, unsigned number) {
  std::filesystem::path aside = file;
  aside += ".unreadable";
  if (number > 0) aside += "." + std::to_string(number);
  return aside;
}

std::vector<std::filesystem::path> unreadable_copies(const std::filesystem::path& file) {
  const std::string first = unreadable_name(file, 0).filename().string();
  std::vector<std::filesystem::path> copies;
  std::error_code ec;
  std::filesystem::directory_iterator entries(file.parent_path(), ec);
  if (ec) return copies;
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (name == first) {
      copies.push_back(entry.path());
      continue;
    }
    // ".unreadable.N" exactly as unreadable_name writes N.
    if (!name.starts_with(first + ".")) continue;
    const std::string_view number = std::string_view(name).substr(first.size() + 1);
    if (number.empty() || number.front() == '0') continue;
    if (number.find_first_not_of("0123456789") != std::string_view::npos) continue;
    copies.push_back(entry.path());
  }
  return copies;
}

namespace {

// Moves `from` to `to` unless something is there already; never follows a
// link at either name. The errno of the failure is kept.
bool move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without RENAME_NOREPLACE: a hard link fails on an
  // existing name just the same (and links a symbolic link itself).
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

// The kept copy is the user's alone. Only a regular file is touched, through
// its own descriptor: a link stays as it is and its target is never changed.
void make_private(const std::filesystem::path& file) {
  const UniqueFd fd(
      ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd.get(), 0600);
}

}  // namespace

void set_aside_unreadable(const std::filesystem::path& file, std::string_view log_target) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return;  // nothing there to keep
  // Every unreadable file gets a copy of its own: an older copy is never
  // replaced.
  for (unsigned number = 0;; ++number) {
    const auto aside = unreadable_name(file, number);
    if (move_without_replacing(file, aside)) {
      make_private(aside);
      QLOG_WARN(log_target, "{} could not be read; kept it as {} before writing a new one",
                file.filename().string(), aside.filename().string());
      return;
    }
    if (errno != EEXIST) {
      QLOG_WARN(log_target, "{} could not be read, and keeping it as {} failed: {}",
                file.filename().string(), aside.filename().string(), errno_text());
      return;
    }
  }
}

}  // namespace quorl::datafile
