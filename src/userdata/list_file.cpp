#include "userdata/list_file.hpp"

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

std::string version_of(std::string_view bytes) {
  return fmt::format("{}-{:x}", bytes.size(), std::hash<std::string_view>{}(bytes));
}

}  // namespace quorl::userdata::detail
