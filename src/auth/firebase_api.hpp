#pragma once
// The client of the hosted identity service (the Firebase Authentication
// REST API): e-mail sign-in, account creation, the password-reset e-mail,
// sign-in with a Google ID token and the renewal of an identity token. Each
// operation is one POST with a JSON body; the client keeps no state between
// operations, logs nothing and retries nothing.
//
// The two endpoint bases are settings: QUORL_IDENTITY_URL (the account
// endpoint, before "/v1/accounts:...") and QUORL_TOKEN_URL (the secure-token
// endpoint, before "/v1/token"), read when a client is made. The API key
// travels only in the query, and no error text holds a request address.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

namespace quorl::auth {

inline constexpr std::string_view kDefaultIdentityUrl = "https://identitytoolkit.googleapis.com";
inline constexpr std::string_view kDefaultTokenUrl = "https://securetoken.googleapis.com";

struct Endpoints {
  std::string identity_url{kDefaultIdentityUrl};
  std::string token_url{kDefaultTokenUrl};

  // QUORL_IDENTITY_URL and QUORL_TOKEN_URL, each with its default.
  static Endpoints from_environment();
};

// How an operation failed. `message` is the text callers pass on unchanged.
struct IdentityError {
  std::string message;
  // The reply's status; 0 when no reply arrived (no connection, a time-out).
  long status = 0;
  // The service's error code when it answered with its error object.
  std::optional<std::string> code;
};

template <class T>
using IdentityResult = std::expected<T, IdentityError>;

// True when the service itself refused a refresh token (expired, revoked,
// the account disabled or deleted), as opposed to not being reachable.
bool refuses_token(const IdentityError& error);

struct EmailPasswordResponse {
  std::string id_token;
  std::string refresh_token;
  std::string expires_in;
  std::string local_id;
  std::string email;
  std::optional<std::string> display_name;
};

struct IdpResponse {
  std::string id_token;
  std::string refresh_token;
  std::string expires_in;
  std::string local_id;
  std::optional<std::string> email;
  std::optional<std::string> display_name;
};

struct RefreshResponse {
  std::string id_token;
  std::string refresh_token;
  std::string expires_in;
  std::string user_id;
};

// The user message for one of the service's error codes.
std::string map_firebase_error(std::string_view code);

class FirebaseApi {
 public:
  // Every request is cut off after this long.
  static constexpr std::chrono::milliseconds kRequestTimeout{30000};

  explicit FirebaseApi(std::string api_key, Endpoints endpoints = Endpoints::from_environment(),
                       std::chrono::milliseconds timeout = kRequestTimeout);

  asio::awaitable<IdentityResult<EmailPasswordResponse>> sign_in_email(std::string email,
                                                                       std::string password) const;
  asio::awaitable<IdentityResult<EmailPasswordResponse>> sign_up_email(std::string email,
                                                                       std::string password) const;
  asio::awaitable<IdentityResult<void>> send_password_reset(std::string email) const;
  asio::awaitable<IdentityResult<IdpResponse>> sign_in_with_idp(std::string google_id_token) const;
  asio::awaitable<IdentityResult<RefreshResponse>> refresh_id_token(
      std::string refresh_token) const;

 private:
  std::string api_key_;
  Endpoints endpoints_;
  std::chrono::milliseconds timeout_;
};

}  // namespace quorl::auth
