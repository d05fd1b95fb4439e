#pragma once
// The account's operations over the account state: e-mail sign-in and
// account creation, the password-reset e-mail, automatic sign-in from the
// sign-in record, sign-out, the current user and the fresh identity token.
// Each is the body of the command of the same name; Google sign-in builds on
// commit_sign_in.
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "auth/firebase_api.hpp"
#include "auth/google_oauth.hpp"
#include "auth/state.hpp"
#include "auth/token_store.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace quorl::auth {

// A token that expires within this margin is renewed before it is handed out.
inline constexpr std::int64_t kRenewalMarginMs = 300 * 1000;

// What a sign-in answers: the user, and a warning when the sign-in holds for
// this run only because it could not be remembered.
struct SignedIn {
  UserInfo user;
  std::optional<std::string> warning;
};
// The user's JSON, with a last member "warning" when there is one.
json::Ordered to_json(const SignedIn& signed_in);

inline constexpr const char* kNotRememberedWarning =
    "Quorl could not keep your sign-in in the desktop's keyring, so you will need to sign in "
    "again the next time Quorl starts.";

// What a sign-in reply of the identity service carries, whichever operation
// gave it: a Google sign-in's reply with an empty e-mail when it gave none.
using SignInReply = EmailPasswordResponse;
SignInReply sign_in_reply(const IdpResponse& reply);

// Signs the reply's account in: its tokens, its user (with the provider) and
// its sign-in record, in one step that ends the previous account's
// generation. Fails only when the record's file cannot be written (the user
// then stays signed in for this run); a record the secret service could not
// take gives the warning instead, and the next start finds no record.
asio::awaitable<Result<SignedIn>> commit_sign_in(AuthState& state, Records records,
                                                 SignInReply reply, std::string provider);

asio::awaitable<Result<SignedIn>> auth_sign_in_email(AuthState& state, Records records,
                                                     std::string email, std::string password);
asio::awaitable<Result<SignedIn>> auth_sign_up_email(AuthState& state, Records records,
                                                     std::string email, std::string password);
asio::awaitable<Status> auth_send_password_reset(const AuthState& state, std::string email);

// Signs in with a Google account through the browser that open_browser
// starts; the browser is shown whether the sign-in succeeded.
asio::awaitable<Result<SignedIn>> auth_sign_in_google(AuthState& state, Records records,
                                                      google_oauth::OpenBrowser open_browser,
                                                      google_oauth::Limits limits = {});

// Signs the user of the stored record in again; none when there is no
// usable record, or the renewal failed. The record is removed only when the
// identity service refuses its token; a service out of reach leaves it for
// the next try.
asio::awaitable<std::optional<UserInfo>> auth_check_saved(AuthState& state, Records records);
asio::awaitable<Status> auth_sign_out(AuthState& state, Records records);
std::optional<UserInfo> auth_get_user(const AuthState& state);

// The identity token, renewed first when it expires within the margin;
// none when signed out or the renewal failed. Never fails.
asio::awaitable<std::optional<std::string>> get_fresh_token(AuthState& state, Records records);

}  // namespace quorl::auth
