/*
 * Builds the account state with a keyring secret store, hands out sign-in records whose key-value
 * store is opened only when asked for, and fetches a session token within a time limit.
 * session_token starts the renewal as a task of its own that reports through a shared one-shot
 * channel, then races that channel against a timer. Whichever finishes first decides the answer,
 * and a renewal that loses the race keeps running without anyone waiting on it.
 */
#include "app/account_wiring.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "app/startup.hpp"
#include "auth/account.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace quorl::app {

std::shared_ptr<auth::AuthState> make_account_state(std::chrono::milliseconds keyring_limit) {
  return std::make_shared<auth::AuthState>(read_identity_settings(),
                                           auth::keyring_secret_store(keyring_limit));
}

auth::Records account_records(datafile::KeyValueStores& stores,
                              const std::filesystem::path& data_dir,
                              const auth::AuthState& account) {
  // The opener captures `stores` by reference and `data_dir` by value, so the stores must outlive
  // the returned records; "auth.json" is opened only when the opener is called.
  return auth::Records{
      [&stores, data_dir] { return stores.open(data_dir, auth::token_store::kStoreName); },
      account.secrets()};
}

asio::awaitable<std::optional<std::string>> session_token(auth::AuthState& account,
                                                          auth::Records records,
                                                          std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  // The request runs as a task of its own, so that giving up on it never
  // waits for its network call or its record to finish.
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Shared ownership lets the spawned task send into the channel even after this coroutine has
  // timed out and returned.
  auto answer = std::make_shared<runtime::OneShot<std::optional<std::string>>>(ex);
  runtime::spawn(
      ex,
      [](std::shared_ptr<runtime::OneShot<std::optional<std::string>>> out, auth::AuthState& state,
         auth::Records record) -> asio::awaitable<void> {
        // The session has its token before a renewal's record is written.
        auth::TokenReady ready = [out](const std::optional<std::string>& token) {
          out->send(token);
        };
        (void)co_await auth::get_fresh_token_early(state, std::move(record), std::move(ready));
      }(answer, account, std::move(records)),
      "session token", "quorl::auth");
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The `||` operator finishes on whichever completes first and cancels the other; index 0 of the
  // resulting variant is the channel's answer.
  auto outcome = co_await (answer->receive() || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 0) {
    // A received nullopt, meaning signed out or a failed renewal, falls through to the same
    // nullopt as a timeout.
    if (auto token = std::get<0>(std::move(outcome))) co_return std::move(*token);
  }
  co_return std::nullopt;
}

}  // namespace quorl::app
