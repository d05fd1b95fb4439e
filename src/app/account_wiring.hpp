#pragma once
// The account as the program wires it: the account state with the desktop's
// keyring, the sign-in record in the data directory's key-value store, and
// the fresh token a voice session asks for. Everything of the account that the
// program's start-up, command table and session engine need comes from here.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "auth/secret_store.hpp"
#include "auth/state.hpp"
#include "auth/token_store.hpp"
#include "core/key_value_store.hpp"

namespace quorl::app {

// The identity settings from the environment (or their built-in values) and
// the desktop's keyring, each of whose calls ends at the limit; signed out.
std::shared_ptr<auth::AuthState> make_account_state(
    std::chrono::milliseconds keyring_limit = auth::kSecretTimeLimit);

// The sign-in record: "auth.json" of the data directory, opened among the
// program's stores, and the account's keyring.
auth::Records account_records(datafile::KeyValueStores& stores,
                              const std::filesystem::path& data_dir,
                              const auth::AuthState& account);

// How long a voice session waits for its token before it goes on without.
inline constexpr std::chrono::milliseconds kSessionTokenLimit{30000};

// The fresh token for a voice session: none when signed out, when the
// renewal fails or when it takes longer than the limit (the renewal then
// finishes on its own).
asio::awaitable<std::optional<std::string>> session_token(
    auth::AuthState& account, auth::Records records,
    std::chrono::milliseconds limit = kSessionTokenLimit);

}  // namespace quorl::app
