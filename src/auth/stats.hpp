#pragma once
// The signed-in user's usage figures from the product's API service, for the
// dashboard's Home section. It finds the base address and a fresh identity
// token itself; every failure of the exchange gives figures of 0.
#include <chrono>
#include <cstdint>
#include <string_view>

#include <asio/awaitable.hpp>

#include "auth/state.hpp"
#include "auth/token_store.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace quorl::auth {

struct UserStats {
  std::int64_t streak = 0;
  std::int64_t total_time_saved_ms = 0;
  std::int64_t total_words = 0;

  friend bool operator==(const UserStats&, const UserStats&) = default;
};
json::Ordered to_json(const UserStats& stats);

// Below the gateway base address.
inline constexpr std::string_view kUserStatsPath = "/api/user/stats";

// The figures of a reply body: each an integer member within the signed
// 64-bit range, else 0.
UserStats read_user_stats(std::string_view body);

struct StatsLimits {
  // The request, all of it; its end counts as a failed request.
  std::chrono::milliseconds request{30000};
};

// Fails with "Not signed in" alone.
asio::awaitable<Result<UserStats>> fetch_user_stats(AuthState& state, Records records,
                                                    StatsLimits limits = {});

}  // namespace quorl::auth
