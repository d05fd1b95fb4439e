/*
 * Fetches the signed-in user's usage figures from the gateway and converts them between JSON and
 * UserStats. fetch_user_stats gets a fresh token, sends the request to kUserStatsPath under the
 * gateway address and hands the reply body to read_user_stats, which reads each figure through
 * figure. Only a missing user is reported as an error; a transport failure or a non-success status
 * is logged and yields zero figures.
 */
#include "auth/stats.hpp"

#include "auth/account.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "http/http.hpp"

namespace quorl::auth {
namespace {

constexpr const char* kTarget = "quorl::auth";

// A missing member, or one as_i64 cannot read, gives 0, so a partial reply still fills the other
// figures.
std::int64_t figure(const json::Json& reply, const char* name) {
  const auto it = reply.find(name);
  if (it == reply.end()) return 0;
  auto value = json::as_i64(*it);
  return value ? *value : 0;
}

}  // namespace

json::Ordered to_json(const UserStats& stats) {
  json::Ordered j = json::Ordered::object();
  j["streak"] = stats.streak;
  j["total_time_saved_ms"] = stats.total_time_saved_ms;
  j["total_words"] = stats.total_words;
  return j;
}

UserStats read_user_stats(std::string_view body) {
  auto reply = json::parse_strict(body);
  if (!reply || !reply->is_object()) return {};
  return UserStats{figure(*reply, "streak"), figure(*reply, "total_time_saved_ms"),
                   figure(*reply, "total_words")};
}

asio::awaitable<Result<UserStats>> fetch_user_stats(AuthState& state, Records records,
                                                    StatsLimits limits) {
  if (!state.user()) co_return fail("Not signed in");
  const auto token = co_await get_fresh_token(state, std::move(records));

  http::Request request;
  request.url = http::join(settings::gateway_url(), kUserStatsPath);
  // Without a token the request still goes out, just with no Authorization header.
  if (token) request.headers.emplace_back("Authorization", "Bearer " + *token);
  request.timeout = limits.request;
  auto response = co_await http::fetch(std::move(request));
  if (!response) {
    QLOG_WARN(kTarget, "fetch_user_stats: gateway error: {}", response.error());
    co_return UserStats{};
  }
  if (!response->ok()) {
    QLOG_WARN(kTarget, "fetch_user_stats: gateway failed: {}", http::status_text(response->status));
    co_return UserStats{};
  }
  co_return read_user_stats(response->body);
}

}  // namespace quorl::auth
