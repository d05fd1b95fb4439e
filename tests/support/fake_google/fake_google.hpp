#pragma once
// A stand-in for Google's two OAuth endpoints on 127.0.0.1: the
// authorization endpoint (the consent page, which sends the browser straight
// back to the redirect address with a fresh code and the state, or with a
// denial) and the token endpoint, which checks every exchange as Google
// would (the form's fields in order, a code it issued and nobody used yet,
// the same redirect address, the client, and the PKCE verifier against the
// challenge of the code's authorization) and answers an ID token.
//
// Set QUORL_GOOGLE_AUTH_URL to auth_url() and QUORL_GOOGLE_TOKEN_URL to
// token_url().
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_api/fake_api.hpp"

namespace quorl::test {

class FakeGoogle {
 public:
  static constexpr const char* kAuthPath = "/o/oauth2/v2/auth";
  static constexpr const char* kTokenPath = "/token";

  FakeGoogle(std::string client_id, std::string client_secret);
  FakeGoogle(const FakeGoogle&) = delete;
  FakeGoogle& operator=(const FakeGoogle&) = delete;

  std::string auth_url() const { return api_.url() + kAuthPath; }
  std::string token_url() const { return api_.url() + kTokenPath; }

  // The ID token that exchanges answer.
  void set_id_token(std::string id_token);
  // The consent page sends the browser back with "error=<error>" instead.
  void deny(std::string error);
  // Every later exchange gets this reply instead of its checks.
  void reply_token(ApiReply reply);

  // A code for an authorization with this challenge and redirect address,
  // as the consent page hands out.
  std::string issue_code(const std::string& challenge, const std::string& redirect_uri);

  // The targets of the authorization requests, as the browser sent them.
  std::vector<std::string> authorizations() const;
  std::vector<ApiRequest> token_requests() const;
  // What the exchanges did wrong (empty when each was as it should be).
  std::vector<std::string> problems() const;

 private:
  struct Code {
    std::string code;
    std::string challenge;
    std::string redirect_uri;
    bool used = false;
  };
  ApiReply consent(const ApiRequest& request);
  ApiReply exchange(const ApiRequest& request);

  const std::string client_id_;
  const std::string client_secret_;
  mutable std::mutex mutex_;
  std::string id_token_ = "google-id-token";
  std::optional<std::string> denial_;
  std::optional<ApiReply> token_reply_;
  std::vector<Code> codes_;
  std::vector<std::string> authorizations_;
  std::vector<std::string> problems_;
  // Last: its threads call the members above.
  FakeApi api_;
};

}  // namespace quorl::test
