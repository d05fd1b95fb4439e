/*
 * Turns a user into ordered JSON and a token's lifetime text into an absolute expiry in Unix epoch
 * milliseconds, saturating at the 64-bit limits instead of wrapping.
 */
#include "auth/state.hpp"

#include <charconv>
#include <limits>

namespace quorl::auth {

json::Ordered to_json(const UserInfo& user) {
  json::Ordered j = json::Ordered::object();
  j["uid"] = user.uid;
  j["email"] = user.email;
  // A missing display name becomes JSON null.
  j["display_name"] = user.display_name ? json::Ordered(*user.display_name) : json::Ordered();
  j["provider"] = user.provider;
  return j;
}

std::int64_t parse_expires_in(std::string_view text) {
  constexpr std::int64_t kFallback = 3600;
  std::string_view digits = text;
  // from_chars reads a "-" but no "+"; one sign, then digits.
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    // Rejects "+-5": with the "+" dropped, from_chars would otherwise accept the "-".
    if (digits.starts_with('-')) return kFallback;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Empty text, trailing text ("12s") or an out-of-range value all give 3600.
  if (error != std::errc() || end != digits.data() + digits.size()) return kFallback;
  return value;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t expiry_from_now(std::string_view expires_in) {
  const std::int64_t seconds = parse_expires_in(expires_in);
  std::int64_t ms = 0;
  // For example, 10^16 seconds overflows the multiplication, so ms becomes the maximum and the sum
  // below saturates too.
  if (__builtin_mul_overflow(seconds, std::int64_t{1000}, &ms)) {
    ms = seconds < 0 ? std::numeric_limits<std::int64_t>::min()
                     : std::numeric_limits<std::int64_t>::max();
  }
  std::int64_t at = 0;
  if (__builtin_add_overflow(now_ms(), ms, &at)) {
    at = ms < 0 ? std::numeric_limits<std::int64_t>::min()
                : std::numeric_limits<std::int64_t>::max();
  }
  return at;
}

}  // namespace quorl::auth
