#pragma once
// A stand-in for the hosted identity service on 127.0.0.1: e-mail sign-in,
// account creation, the password-reset e-mail, sign-in with a Google ID
// token and token renewal, over a small model of accounts and the tokens it
// issued. It serves both endpoint bases (set QUORL_IDENTITY_URL and
// QUORL_TOKEN_URL to url()) on the API stand-in's server, so every request
// is recorded as it arrived: method, raw target, headers in order, body.
//
// Replies follow the service: camel-case sign-in replies, a snake-case
// renewal reply, and error replies {"error": {"code", "message"}}. A test
// may shape them (the lifetime text, rotated refresh tokens, a revoked or
// disabled account), replace any path's reply with a scripted one, or hold a
// path's replies until it lets them go.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fake_api/fake_api.hpp"

namespace quorl::test {

struct FakeAccount {
  std::string email;
  std::string password;
  std::string uid;
  std::optional<std::string> display_name;
};

class FakeIdentity {
 public:
  static constexpr const char* kSignIn = "/v1/accounts:signInWithPassword";
  static constexpr const char* kSignUp = "/v1/accounts:signUp";
  static constexpr const char* kReset = "/v1/accounts:sendOobCode";
  static constexpr const char* kIdp = "/v1/accounts:signInWithIdp";
  static constexpr const char* kToken = "/v1/token";

  FakeIdentity();
  ~FakeIdentity();
  FakeIdentity(const FakeIdentity&) = delete;
  FakeIdentity& operator=(const FakeIdentity&) = delete;

  // "http://127.0.0.1:<port>", the base of both endpoints.
  std::string url() const { return api_.url(); }

  void add_account(FakeAccount account);
  // signInWithIdp accepts this Google ID token for the account (an account
  // with an empty e-mail gets a reply without "email").
  void add_google_token(const std::string& google_id_token, FakeAccount account);
  // A refresh token of the account, as a sign-in would have issued it.
  std::string issue_refresh_token(const std::string& uid);
  // Renewing with it is refused with TOKEN_EXPIRED from now on.
  void revoke(const std::string& refresh_token);
  // Every renewal of the account is refused with USER_DISABLED.
  void disable(const std::string& uid);
  // The "expiresIn" / "expires_in" text of later replies ("3600").
  void set_expires_in(std::string text);
  // Renewals answer with a new refresh token, and the old one is revoked.
  void set_rotation(bool rotate);
  // Requests with any other key are refused as the service refuses them.
  void require_key(std::string key);

  // Replaces the reply of a path (all POST) until unscript().
  void reply(const std::string& path, ApiReply reply);
  void unscript(const std::string& path);

  // Later requests of the path wait, unanswered, until release().
  void hold(const std::string& path);
  void release(const std::string& path);
  // Waits until n requests of the path are being held.
  bool wait_held(const std::string& path, std::size_t n,
                 std::chrono::milliseconds limit = std::chrono::seconds(30));

  std::vector<ApiRequest> requests() const { return api_.requests(); }
  // The requests of one path (the target without its query).
  std::vector<ApiRequest> requests_to(const std::string& path) const;
  bool wait_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return api_.wait_requests(n, limit);
  }
  // Every identity and refresh token it has issued so far.
  std::vector<std::string> issued_tokens() const;
  // The refresh tokens it still accepts for the account.
  std::vector<std::string> live_refresh_tokens(const std::string& uid) const;
  // The addresses it was asked to send a password-reset e-mail to.
  std::vector<std::string> password_resets() const;

 private:
  struct Issued {
    std::string id_token;
    std::string refresh_token;
  };
  ApiReply answer(const std::string& path, const ApiRequest& request);
  ApiReply sign_in(const ApiRequest& request, bool create);
  ApiReply reset(const ApiRequest& request);
  ApiReply idp(const ApiRequest& request);
  ApiReply renew(const ApiRequest& request);
  Issued issue(const std::string& uid);
  std::optional<ApiReply> key_refusal(const ApiRequest& request) const;
  void wait_until_released(const std::string& path);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, ApiReply> scripted_;     // by path
  std::map<std::string, FakeAccount> accounts_;  // by e-mail
  std::map<std::string, FakeAccount> google_;    // by Google ID token
  std::map<std::string, std::string> refresh_;   // live refresh token -> uid
  std::set<std::string> revoked_;
  std::set<std::string> disabled_;
  std::vector<std::string> issued_;
  std::vector<std::string> resets_;
  std::string expires_in_ = "3600";
  bool rotate_ = false;
  std::optional<std::string> key_;
  std::set<std::string> held_paths_;
  std::map<std::string, std::size_t> held_count_;
  bool stopping_ = false;
  std::size_t counter_ = 0;
  // Last: its connection threads call back into the members above.
  FakeApi api_;
};

}  // namespace quorl::test
