#include "core/datafile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>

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
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail("Failed to open {}: {}", file.string(), errno_text());
  }
  std::string data;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string why = errno_text();
      ::close(fd);
      return fail("Failed to read {}: {}", file.string(), why);
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

Status write_atomic(const std::filesystem::path& file, std::string_view bytes) {
  std::filesystem::path temp = file;
  temp += ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("Failed to create {}: {}", temp.string(), errno_text());
  ::fchmod(fd, 0600);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string why = errno_text();
      ::close(fd);
      ::unlink(temp.c_str());
      return fail("Failed to write {}: {}", file.string(), why);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const std::string why = errno_text();
    ::unlink(temp.c_str());
    return fail("Failed to write {}: {}", file.string(), why);
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    const std::string why = errno_text();
    ::unlink(temp.c_str());
    return fail("Failed to replace {}: {}", file.string(), why);
  }
  return {};
}

void set_aside_unreadable(const std::filesystem::path& file, std::string_view log_target) {
  static std::set<std::string>* warned = new std::set<std::string>();
  std::filesystem::path aside = file;
  aside += ".unreadable";
  if (::rename(file.c_str(), aside.c_str()) != 0) return;  // nothing there to keep
  ::chmod(aside.c_str(), 0600);
  bool first = false;
  {
    std::lock_guard lock(registry_mutex);
    first = warned->insert(file.string()).second;
  }
  if (first) {
    QLOG_WARN(log_target, "{} could not be read; kept it as {} before writing a new one",
              file.filename().string(), aside.filename().string());
  }
}

}  // namespace quorl::datafile
