#include "auth/account.hpp"

#include "core/log.hpp"
#include "runtime/runtime.hpp"

// g++ 12 pairs the coroutine frames' own operator delete with a global
// operator new in some of the coroutines below, which they never use.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace quorl::auth {
namespace {

constexpr const char* kTarget = "quorl::auth";

Tokens tokens_of(const std::string& id_token, const std::string& refresh_token,
                 std::string_view expires_in) {
  return Tokens{id_token, refresh_token, expiry_from_now(expires_in)};
}

// The record's steps below run on the blocking pool, each in the record's
// turn and each against the account as it is when the turn comes.

using Saved = std::expected<void, token_store::SaveError>;

StoredAuth record_of(const Tokens& tokens, const UserInfo& user) {
  return StoredAuth{tokens.refresh_token, user.email, user.uid, user.provider, user.display_name};
}

// Writes the record of the account of `generation`: none when a later change
// took over before the turn came (it writes or removes its own record).
// Tokens without a user leave the record as it is. After a sign-in
// (`new_account`) a record the secret service could not take also takes the
// previous record (perhaps another account's) out of the file, so that it
// signs nobody in at the next start.
std::optional<Saved> save_record(AuthState& state, const Records& records, std::uint64_t generation,
                                 bool new_account) {
  const auto turn = state.record_turn();
  const auto now = state.snapshot();
  if (now.generation != generation) return std::nullopt;
  if (!now.tokens || !now.user) return Saved{};
  auto saved = token_store::save(records, record_of(*now.tokens, *now.user));
  if (!saved && saved.error().at_secret_service && new_account) {
    (void)token_store::forget_entry(records);
  }
  return saved;
}

// Removes the record after the sign-out of `generation`; a sign-in since
// then keeps its own.
Status clear_record(AuthState& state, const Records& records, std::uint64_t generation) {
  const auto turn = state.record_turn();
  if (state.generation() != generation) return {};
  return token_store::clear(records);
}

void forget_refused_record(AuthState& state, const Records& records, std::uint64_t generation) {
  const auto turn = state.record_turn();
  // Another sign-in since then wrote a record of its own.
  if (state.generation() == generation) (void)token_store::clear(records);
}

struct Loaded {
  std::uint64_t generation;
  Result<std::optional<StoredAuth>> record;
};

// Read in the record's turn, since reading may move an older record's token
// into the keyring.
Loaded load_record(AuthState& state, const Records& records) {
  const auto turn = state.record_turn();
  return Loaded{state.generation(), token_store::load(records)};
}

}  // namespace

namespace {

// Sign-in and account creation differ only in the operation and the log
// lines.
asio::awaitable<Result<SignedIn>> email_account(AuthState& state, Records records,
                                                std::string email, std::string password,
                                                bool create) {
  if (create) {
    QLOG_INFO(kTarget, "Creating account for: {}", email);
  } else {
    QLOG_INFO(kTarget, "Signing in with email: {}", email);
  }
  const FirebaseApi api(state.settings().api_key);
  // No co_await inside a conditional expression: see "g++ 12 and
  // coroutines" in docs/architecture.md.
  IdentityResult<EmailPasswordResponse> reply;
  if (create) {
    reply = co_await api.sign_up_email(std::move(email), std::move(password));
  } else {
    reply = co_await api.sign_in_email(std::move(email), std::move(password));
  }
  if (!reply) co_return fail(std::move(reply.error().message));
  auto signed_in = co_await commit_sign_in(state, std::move(records), *reply, "password");
  if (signed_in && create) QLOG_INFO(kTarget, "Account created for {}", reply->email);
  if (signed_in && !create) QLOG_INFO(kTarget, "Email sign-in successful for {}", reply->email);
  co_return signed_in;
}

}  // namespace

json::Ordered to_json(const SignedIn& signed_in) {
  json::Ordered j = to_json(signed_in.user);
  if (signed_in.warning) j["warning"] = *signed_in.warning;
  return j;
}

SignInReply sign_in_reply(const IdpResponse& r) {
  return SignInReply{r.id_token, r.refresh_token,      r.expires_in,
                     r.local_id, r.email.value_or(""), r.display_name};
}

asio::awaitable<Result<SignedIn>> commit_sign_in(AuthState& state, Records records,
                                                 SignInReply reply, std::string provider) {
  const Tokens tokens = tokens_of(reply.id_token, reply.refresh_token, reply.expires_in);
  const UserInfo user{reply.local_id, reply.email, reply.display_name, provider};
  const std::uint64_t generation = state.replace(tokens, user);
  auto saved =
      co_await runtime::run_blocking([&] { return save_record(state, records, generation, true); });
  // A later change took over (it keeps its own record): the last one wins.
  if (!saved) co_return SignedIn{user, std::nullopt};
  if (!*saved) {
    const token_store::SaveError& error = saved->error();
    if (!error.at_secret_service) co_return fail(error.message);
    QLOG_WARN(kTarget, "The sign-in of {} holds for this run only, it cannot be kept: {}",
              user.email, error.message);
    co_return SignedIn{user, std::string(kNotRememberedWarning)};
  }
  co_return SignedIn{user, std::nullopt};
}

asio::awaitable<Result<SignedIn>> auth_sign_in_email(AuthState& state, Records records,
                                                     std::string email, std::string password) {
  co_return co_await email_account(state, std::move(records), std::move(email), std::move(password),
                                   false);
}

asio::awaitable<Result<SignedIn>> auth_sign_up_email(AuthState& state, Records records,
                                                     std::string email, std::string password) {
  co_return co_await email_account(state, std::move(records), std::move(email), std::move(password),
                                   true);
}

asio::awaitable<Status> auth_send_password_reset(const AuthState& state, std::string email) {
  QLOG_INFO(kTarget, "Sending password reset email to: {}", email);
  const FirebaseApi api(state.settings().api_key);
  auto sent = co_await api.send_password_reset(std::move(email));
  if (!sent) co_return fail(std::move(sent.error().message));
  co_return Status{};
}

asio::awaitable<Result<SignedIn>> auth_sign_in_google(AuthState& state, Records records,
                                                      google_oauth::OpenBrowser open_browser,
                                                      google_oauth::Limits limits) {
  QLOG_INFO(kTarget, "Starting Google sign-in flow");
  const FirebaseApi api(state.settings().api_key);
  auto settings = google_oauth::Settings::from_environment(
      state.settings().client_id, state.settings().client_secret, std::move(open_browser));
  settings.limits = limits;
  auto browser = co_await google_oauth::google_sign_in(std::move(settings));
  if (!browser) co_return fail(std::move(browser.error()));
  auto reply = co_await api.sign_in_with_idp(browser->id_token());
  if (!reply) {
    browser->fail(reply.error().message);
    co_return fail(std::move(reply.error().message));
  }
  auto signed_in =
      co_await commit_sign_in(state, std::move(records), sign_in_reply(*reply), "google.com");
  if (!signed_in) {
    browser->fail(signed_in.error());
    co_return signed_in;
  }
  browser->succeed();
  QLOG_INFO(kTarget, "Google sign-in successful for {}", signed_in->user.email);
  co_return signed_in;
}

asio::awaitable<Result<std::optional<UserInfo>>> auth_check_saved(AuthState& state, Records records,
                                                                  AutoSignInLimits limits) {
  QLOG_INFO(kTarget, "Checking for saved auth...");
  auto loaded = co_await runtime::run_blocking([&] { return load_record(state, records); });
  if (!loaded.record) {
    QLOG_WARN(kTarget, "Failed to load saved auth: {}", loaded.record.error());
    co_return std::nullopt;
  }
  if (!*loaded.record) {
    QLOG_INFO(kTarget, "No saved auth found");
    co_return std::nullopt;
  }
  const StoredAuth stored = std::move(**loaded.record);
  const std::uint64_t generation = loaded.generation;

  const FirebaseApi api(state.settings().api_key, Endpoints::from_environment(), limits.renewal);
  auto renewed = co_await api.refresh_id_token(stored.refresh_token);
  if (!renewed) {
    const IdentityError& error = renewed.error();
    if (refuses_token(error)) {
      QLOG_WARN(kTarget, "Auto-login failed (refresh token expired): {}", error.message);
      co_await runtime::run_blocking([&] { forget_refused_record(state, records, generation); });
    } else if (error.status == 0 || error.status >= 500) {
      QLOG_WARN(kTarget,
                "Auto-login failed: the identity service could not be reached, the saved sign-in "
                "is kept for the next try: {}",
                error.message);
      co_return fail(kServiceUnreachableNotice);
    } else {
      QLOG_WARN(kTarget, "Auto-login failed, the saved sign-in is kept: {}", error.message);
    }
    co_return std::nullopt;
  }

  const Tokens tokens = tokens_of(renewed->id_token, renewed->refresh_token, renewed->expires_in);
  const UserInfo user{renewed->user_id, stored.email, stored.display_name, stored.provider};
  const auto signed_in = state.replace_if(generation, tokens, user);
  if (!signed_in) {
    QLOG_INFO(kTarget, "Auto-login for {} finished after a sign-in or sign-out; it is dropped",
              stored.email);
    co_return std::nullopt;
  }
  // A record that cannot be written back changes nothing of the sign-in.
  co_await runtime::run_blocking([&] { (void)save_record(state, records, *signed_in, false); });
  QLOG_INFO(kTarget, "Auto-login successful for {}", stored.email);
  co_return user;
}

asio::awaitable<Status> auth_sign_out(AuthState& state, Records records) {
  QLOG_INFO(kTarget, "Signing out");
  const std::uint64_t generation = state.replace(std::nullopt, std::nullopt);
  co_return co_await runtime::run_blocking(
      [&] { return clear_record(state, records, generation); });
}

std::optional<UserInfo> auth_get_user(const AuthState& state) {
  return state.user();
}

asio::awaitable<std::optional<std::string>> get_fresh_token(AuthState& state, Records records) {
  // Named first: see "g++ 12 and coroutines" in docs/architecture.md.
  TokenReady nobody;
  co_return co_await get_fresh_token_early(state, std::move(records), std::move(nobody));
}

asio::awaitable<std::optional<std::string>> get_fresh_token_early(AuthState& state, Records records,
                                                                  TokenReady ready) {
  const auto tell = [&](std::optional<std::string> token) {
    if (ready) ready(token);
    return token;
  };
  const auto snapshot = state.snapshot();
  if (!snapshot.tokens) co_return tell(std::nullopt);
  if (snapshot.tokens->expires_at_ms > now_ms() + kRenewalMarginMs) {
    co_return tell(snapshot.tokens->id_token);
  }
  const FirebaseApi api(state.settings().api_key);
  auto renewed = co_await api.refresh_id_token(snapshot.tokens->refresh_token);
  if (!renewed) co_return tell(std::nullopt);
  const Tokens tokens = tokens_of(renewed->id_token, renewed->refresh_token, renewed->expires_in);
  if (!state.renew(snapshot.generation, tokens)) co_return tell(std::nullopt);
  // The renewed token is the caller's whatever becomes of its record.
  tell(tokens.id_token);
  co_await runtime::run_blocking(
      [&] { (void)save_record(state, records, snapshot.generation, false); });
  co_return tokens.id_token;
}

}  // namespace quorl::auth
