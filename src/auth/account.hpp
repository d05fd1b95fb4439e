#pragma once
// The account's operations over the account state: e-mail sign-in and
// account creation, the password-reset e-mail, automatic sign-in from the
// sign-in record, sign-out, the current user and the fresh identity token.
// Each is the body of the command of the same name; Google sign-in builds on
// commit_sign_in.
#include <chrono>
#include <functional>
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

// Signs the reply's account in: its tokens and its user (with the provider)
// in one step that ends the previous account's generation, then its sign-in
// record in the record's turn. Fails only when the record's file cannot be
// written (the user then stays signed in for this run); a record the secret
// service could not take, or not within its time limit, gives the warning
// instead, and the next start finds no record.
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

struct AutoSignInLimits {
  // The renewal with the stored refresh token, all of it: the start waits
  // for it.
  std::chrono::milliseconds renewal{10000};
};

inline constexpr const char* kServiceUnreachableNotice =
    "Quorl could not reach its sign-in service, so you are not signed in yet. Your saved sign-in "
    "is kept and will be tried again the next time Quorl starts.";

// Signs the user of the stored record in again; none when there is no
// usable record, or the renewal failed. The record is removed only when the
// identity service refuses its token; a service out of reach leaves it for
// the next try, and the call fails with kServiceUnreachableNotice, for the
// user to read.
asio::awaitable<Result<std::optional<UserInfo>>> auth_check_saved(AuthState& state, Records records,
                                                                  AutoSignInLimits limits = {});
asio::awaitable<Status> auth_sign_out(AuthState& state, Records records);
std::optional<UserInfo> auth_get_user(const AuthState& state);

// The identity token, renewed first when it expires within the margin;
// none when signed out or the renewal failed. Never fails. A renewal writes
// the sign-in record again before it answers.
asio::awaitable<std::optional<std::string>> get_fresh_token(AuthState& state, Records records);

// get_fresh_token for whoever cannot wait for the keyring: `ready` hears the
// answer as soon as it is known, before a renewal's record is written.
using TokenReady = std::function<void(const std::optional<std::string>& token)>;
asio::awaitable<std::optional<std::string>> get_fresh_token_early(AuthState& state, Records records,
                                                                  TokenReady ready);

}  // namespace quorl::auth
