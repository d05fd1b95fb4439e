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

// The blocking steps below run on the blocking pool, each as one commit.

std::expected<void, token_store::SaveError> commit_new_account(AuthState& state,
                                                               const Records& records,
                                                               const Tokens& tokens,
                                                               const UserInfo& user,
                                                               const StoredAuth& record) {
  auto commit = state.commit();
  commit.next_generation();
  commit.set_tokens(tokens);
  commit.set_user(user);
  auto outcome = token_store::save(records, record);
  // The previous record (perhaps another account's) must not sign anybody
  // in at the next start.
  if (!outcome && outcome.error().at_secret_service) (void)token_store::forget_entry(records);
  return outcome;
}

// False when the account changed since `generation`: nothing is kept.
bool commit_saved_account(AuthState& state, const Records& records, std::uint64_t generation,
                          const Tokens& tokens, const UserInfo& user, const StoredAuth& record) {
  auto commit = state.commit();
  if (commit.generation() != generation) return false;
  commit.next_generation();
  commit.set_tokens(tokens);
  commit.set_user(user);
  (void)token_store::save(records, record);
  return true;
}

bool commit_renewal(AuthState& state, const Records& records, std::uint64_t generation,
                    const Tokens& tokens) {
  auto commit = state.commit();
  if (commit.generation() != generation) return false;
  commit.set_tokens(tokens);
  if (const auto user = commit.user()) {
    (void)token_store::save(records, StoredAuth{tokens.refresh_token, user->email, user->uid,
                                                user->provider, user->display_name});
  }
  return true;
}

void forget_refused_record(AuthState& state, const Records& records, std::uint64_t generation) {
  auto commit = state.commit();
  // Another sign-in since then wrote a record of its own.
  if (commit.generation() == generation) (void)token_store::clear(records);
}

Status commit_sign_out(AuthState& state, const Records& records) {
  auto commit = state.commit();
  commit.next_generation();
  commit.set_tokens(std::nullopt);
  commit.set_user(std::nullopt);
  return token_store::clear(records);
}

struct Loaded {
  std::uint64_t generation;
  Result<std::optional<StoredAuth>> record;
};

// Read in step with sign-ins and sign-outs, since reading may move an older
// record's token into the keyring.
Loaded load_record(AuthState& state, const Records& records) {
  auto commit = state.commit();
  return Loaded{commit.generation(), token_store::load(records)};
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
  const StoredAuth record{reply.refresh_token, reply.email, reply.local_id, provider,
                          reply.display_name};
  auto saved = co_await runtime::run_blocking(
      [&] { return commit_new_account(state, records, tokens, user, record); });
  if (!saved) {
    if (!saved.error().at_secret_service) co_return fail(std::move(saved.error().message));
    QLOG_WARN(kTarget, "The sign-in of {} holds for this run only, it cannot be kept: {}",
              user.email, saved.error().message);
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

asio::awaitable<std::optional<UserInfo>> auth_check_saved(AuthState& state, Records records) {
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

  const FirebaseApi api(state.settings().api_key);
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
    } else {
      QLOG_WARN(kTarget, "Auto-login failed, the saved sign-in is kept: {}", error.message);
    }
    co_return std::nullopt;
  }

  const Tokens tokens = tokens_of(renewed->id_token, renewed->refresh_token, renewed->expires_in);
  const UserInfo user{renewed->user_id, stored.email, stored.display_name, stored.provider};
  const StoredAuth record{renewed->refresh_token, stored.email, renewed->user_id, stored.provider,
                          stored.display_name};
  const bool kept = co_await runtime::run_blocking(
      [&] { return commit_saved_account(state, records, generation, tokens, user, record); });
  if (!kept) {
    QLOG_INFO(kTarget, "Auto-login for {} finished after a sign-in or sign-out; it is dropped",
              stored.email);
    co_return std::nullopt;
  }
  QLOG_INFO(kTarget, "Auto-login successful for {}", stored.email);
  co_return user;
}

asio::awaitable<Status> auth_sign_out(AuthState& state, Records records) {
  QLOG_INFO(kTarget, "Signing out");
  co_return co_await runtime::run_blocking([&] { return commit_sign_out(state, records); });
}

std::optional<UserInfo> auth_get_user(const AuthState& state) {
  return state.user();
}

asio::awaitable<std::optional<std::string>> get_fresh_token(AuthState& state, Records records) {
  const auto snapshot = state.snapshot();
  if (!snapshot.tokens) co_return std::nullopt;
  if (snapshot.tokens->expires_at_ms > now_ms() + kRenewalMarginMs) {
    co_return snapshot.tokens->id_token;
  }
  const FirebaseApi api(state.settings().api_key);
  auto renewed = co_await api.refresh_id_token(snapshot.tokens->refresh_token);
  if (!renewed) co_return std::nullopt;
  const Tokens tokens = tokens_of(renewed->id_token, renewed->refresh_token, renewed->expires_in);
  const bool kept = co_await runtime::run_blocking(
      [&] { return commit_renewal(state, records, snapshot.generation, tokens); });
  if (!kept) co_return std::nullopt;
  co_return tokens.id_token;
}

}  // namespace quorl::auth
