#pragma once
// The account state: the identity settings, the current tokens and the
// signed-in user. Built once at start, signed out; the shell holds it as its
// only managed state, so every account command and every voice session reach
// the same instance.
//
// Readers copy the tokens or the user under a shared lock that is held only
// for the copy. Everything that changes the account (a sign-in, a renewal, a
// sign-out) goes through one Commit at a time, together with the sign-in
// record it writes or removes. Every sign-in and sign-out starts a new
// account generation; work that began under an older generation (a renewal,
// an automatic sign-in) sees that when it commits and drops its result, so
// nothing finishing after a sign-out brings the account back.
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
    std::shared_lock lock(tokens_mutex_);
    return tokens_;
  }
  std::optional<UserInfo> user() const {
    std::shared_lock lock(user_mutex_);
    return user_;
  }

  // The tokens with the generation they belong to, read together.
  struct Snapshot {
    std::optional<Tokens> tokens;
    std::uint64_t generation = 0;
  };
  Snapshot snapshot() const {
    std::shared_lock lock(tokens_mutex_);
    return {tokens_, generation_};
  }
  std::uint64_t generation() const {
    std::shared_lock lock(tokens_mutex_);
    return generation_;
  }

  // One change of the account at a time. It blocks while another commit
  // runs: hold it on the blocking pool, never on the GTK thread or a
  // runtime worker, and never across a request to the identity service.
  class Commit {
   public:
    std::uint64_t generation() const { return state_->generation(); }
    // A sign-in or a sign-out: work of the previous generation is dropped.
    void next_generation() {
      std::unique_lock lock(state_->tokens_mutex_);
      ++state_->generation_;
    }
    void set_tokens(std::optional<Tokens> tokens) {
      std::unique_lock lock(state_->tokens_mutex_);
      state_->tokens_ = std::move(tokens);
    }
    void set_user(std::optional<UserInfo> user) {
      std::unique_lock lock(state_->user_mutex_);
      state_->user_ = std::move(user);
    }
    std::optional<UserInfo> user() const { return state_->user(); }

   private:
    friend class AuthState;
    explicit Commit(AuthState* state) : state_(state), lock_(state->commit_mutex_) {}
    AuthState* state_;
    std::unique_lock<std::mutex> lock_;
  };
  Commit commit() { return Commit(this); }

 private:
  const IdentitySettings settings_;
  const std::shared_ptr<SecretStore> secrets_;
  std::mutex commit_mutex_;
  mutable std::shared_mutex tokens_mutex_;
  std::optional<Tokens> tokens_;
  std::uint64_t generation_ = 0;
  mutable std::shared_mutex user_mutex_;
  std::optional<UserInfo> user_;
};

}  // namespace quorl::auth
