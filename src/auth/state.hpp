#pragma once
// The account state: the identity settings, the current tokens and the
// signed-in user. Built once at start, signed out; the program owns it and
// hands it to every account command and every voice session, which all reach
// the same instance.
//
// The tokens, the user and the account's generation sit under one lock:
// readers copy them under it, held only for the copy, and every change (a
// sign-in, a renewal, a sign-out) is one step under it. Every sign-in and
// sign-out starts a new account generation; work that began under an older
// generation (a renewal, an automatic sign-in) sees that when it changes the
// account and drops its result, so nothing finishing after a sign-out brings
// the account back. The sign-in record follows the account in turns of its
// own (record_turn), so that the keyring never holds the account up.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace quorl::auth {

class SecretStore;

struct IdentitySettings {
  std::string api_key;
  std::string client_id;
  std::string client_secret;
};

struct Tokens {
  std::string id_token;
  std::string refresh_token;
  std::int64_t expires_at_ms = 0;  // Unix epoch milliseconds
};

struct UserInfo {
  std::string uid;
  std::string email;
  std::optional<std::string> display_name;
  std::string provider;  // "password" or "google.com"

  friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

// {"uid", "email", "display_name" (null when none), "provider"}.
json::Ordered to_json(const UserInfo& user);

// The seconds of an "expiresIn" or "expires_in" text: an optional sign and
// decimal digits, nothing else, within the signed 64-bit range; 3600 for any
// other text.
std::int64_t parse_expires_in(std::string_view text);

// The expiry of a token whose lifetime text arrived now: the current time
// plus its seconds, kept within what the clock can represent.
std::int64_t expiry_from_now(std::string_view expires_in);

// Milliseconds since the Unix epoch.
std::int64_t now_ms();

class AuthState {
 public:
  // `secrets` holds the refresh token of the sign-in record; none means the
  // desktop offers no secret service.
  explicit AuthState(IdentitySettings settings, std::shared_ptr<SecretStore> secrets = nullptr)
      : settings_(std::move(settings)), secrets_(std::move(secrets)) {}
  AuthState(const AuthState&) = delete;
  AuthState& operator=(const AuthState&) = delete;

  const IdentitySettings& settings() const { return settings_; }
  const std::shared_ptr<SecretStore>& secrets() const { return secrets_; }

  std::optional<Tokens> tokens() const {
    std::shared_lock lock(mutex_);
    return tokens_;
  }
  std::optional<UserInfo> user() const {
    std::shared_lock lock(mutex_);
    return user_;
  }
  std::uint64_t generation() const {
    std::shared_lock lock(mutex_);
    return generation_;
  }

  // The account as one value: its tokens, its user and its generation.
  struct Snapshot {
    std::optional<Tokens> tokens;
    std::optional<UserInfo> user;
    std::uint64_t generation = 0;
  };
  Snapshot snapshot() const {
    std::shared_lock lock(mutex_);
    return {tokens_, user_, generation_};
  }

  // Each change below is one step: nobody ever sees the tokens of one
  // account beside the user or the generation of another. None of them
  // waits for anything but the other changes' steps.
  //
  // A sign-in (tokens and user) or a sign-out (neither): a new generation,
  // which it returns.
  std::uint64_t replace(std::optional<Tokens> tokens, std::optional<UserInfo> user) {
    std::unique_lock lock(mutex_);
    tokens_ = std::move(tokens);
    user_ = std::move(user);
    return ++generation_;
  }
  // The same, for work that began under `generation` (an automatic
  // sign-in): none, and nothing changes, when the account changed since.
  std::optional<std::uint64_t> replace_if(std::uint64_t generation, std::optional<Tokens> tokens,
                                          std::optional<UserInfo> user) {
    std::unique_lock lock(mutex_);
    if (generation_ != generation) return std::nullopt;
    tokens_ = std::move(tokens);
    user_ = std::move(user);
    return ++generation_;
  }
  // Renewed tokens for the account of `generation`, which keeps its
  // generation; false, and nothing changes, when the account changed since.
  bool renew(std::uint64_t generation, Tokens tokens) {
    std::unique_lock lock(mutex_);
    if (generation_ != generation) return false;
    tokens_ = std::move(tokens);
    return true;
  }

  // The sign-in record's turn: the record is written or removed by one
  // holder at a time, each bringing it in line with the account as the
  // account is when its turn comes (a holder whose generation has passed
  // leaves the record to the change that ended it). It is held across the
  // record's file and keyring calls, each of which has its own time limit,
  // and never by the changes above: a slow keyring delays the record, never
  // the account. Hold it on the blocking pool only.
  std::unique_lock<std::mutex> record_turn() { return std::unique_lock(record_mutex_); }

 private:
  const IdentitySettings settings_;
  const std::shared_ptr<SecretStore> secrets_;
  mutable std::shared_mutex mutex_;
  std::optional<Tokens> tokens_;
  std::optional<UserInfo> user_;
  std::uint64_t generation_ = 0;
  std::mutex record_mutex_;
};

}  // namespace quorl::auth
