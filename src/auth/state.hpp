#pragma once
// The account state: the identity settings, the current tokens and the
// signed-in user. Built once at start, signed out; the shell holds it as its
// only managed state. Sign-in, renewal and the account commands build on it.
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace quorl::auth {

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
};

class AuthState {
 public:
  explicit AuthState(IdentitySettings settings) : settings_(std::move(settings)) {}
  AuthState(const AuthState&) = delete;
  AuthState& operator=(const AuthState&) = delete;

  const IdentitySettings& settings() const { return settings_; }

  std::optional<Tokens> tokens() const {
    std::shared_lock lock(tokens_mutex_);
    return tokens_;
  }
  void set_tokens(std::optional<Tokens> tokens) {
    std::unique_lock lock(tokens_mutex_);
    tokens_ = std::move(tokens);
  }
  std::optional<UserInfo> user() const {
    std::shared_lock lock(user_mutex_);
    return user_;
  }
  void set_user(std::optional<UserInfo> user) {
    std::unique_lock lock(user_mutex_);
    user_ = std::move(user);
  }

 private:
  const IdentitySettings settings_;
  mutable std::shared_mutex tokens_mutex_;
  std::optional<Tokens> tokens_;
  mutable std::shared_mutex user_mutex_;
  std::optional<UserInfo> user_;
};

}  // namespace quorl::auth
