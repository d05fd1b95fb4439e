#include "userdata/list_file.hpp"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <system_error>

#include <fmt/format.h>

#include "core/log.hpp"

namespace quorl::userdata::detail {

Status prepare_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  // A directory we cannot make private (someone else's) still holds 0600
  // files; losing the user's change over it would be worse.
  if (auto made_private = datafile::ensure_private_dir(dir); !made_private) {
    QLOG_DEBUG("quorl::userdata", "{}", made_private.error());
  }
  return {};
}

std::int64_t now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::optional<FileStamp> stamp_of(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  const auto ns = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

bool settled(const FileStamp& stamp, std::int64_t now) {
  // File times come from a coarse clock (a few milliseconds on Linux, up to
  // two seconds on some file systems): a file changed this long ago has
  // moved on by more than one step at its next change.
  constexpr std::int64_t kMargin = 3'000'000'000;
  const std::int64_t latest = std::max(stamp.mtime_ns, stamp.ctime_ns);
  return latest <= now - kMargin;
}

std::int64_t now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::string version_of(std::string_view bytes) {
  return fmt::format("{}-{:x}", bytes.size(), std::hash<std::string_view>{}(bytes));
}

}  // namespace quorl::userdata::detail
