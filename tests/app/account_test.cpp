// The account commands through the real dispatcher, with the desktop's
// keyring (gnome-keyring on the harness's bus) and the stand-in identity and
// API services: e-mail sign-in and account creation, the reset e-mail,
// automatic sign-in, sign-out, the current user, fresh tokens and the usage
// statistics.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "account_desktop.hpp"
#include "app/startup.hpp"
#include "auth/account.hpp"
#include "auth/stats.hpp"
#include "block_on.hpp"

namespace quorl::test {
namespace {

using namespace std::chrono_literals;
using Json = json::Ordered;
using json::Ordered;

class Account : public ::testing::Test {
 protected:
  void SetUp() override {
    // A desktop that could not be set up reports why in error; stopping here keeps every test from
    // calling commands on a broken desktop, and the two accounts differ only in that bo has no
    // display name, so both the named and the null display_name forms can be checked.
    ASSERT_EQ(desktop.error, "");
    desktop.identity.add_account({"ann@example.com", "secret-ann", "uid-ann", "Ann"});
    desktop.identity.add_account({"bo@example.com", "secret-bo", "uid-bo", std::nullopt});
  }
  // The result is cast away because teardown only needs the keyring entry gone, and a test that
  // already signed out leaves nothing to clear.
  void TearDown() override {
    // The keyring outlives the test's data directory.
    (void)desktop.call("auth_sign_out");
  }

  // Each test gets its own desktop, so identity requests, log lines and the data directory start
  // empty. The keyring is the exception, which is why TearDown signs out.
  AccountDesktop desktop;
};

// Compared through dump(), so the order of keys matters as well as their values: uid, email,
// display_name, provider, which is the order an ordered Json keeps from this list.
const Json kAnn = {{"uid", "uid-ann"},
                   {"email", "ann@example.com"},
                   {"display_name", "Ann"},
                   {"provider", "password"}};

TEST_F(Account, SigningInKeepsTheUserTheTokensAndTheRecord) {
  // Before any sign-in both commands succeed with null rather than an error, and this is what the
  // page's first look relies on.
  EXPECT_TRUE(value_of(desktop.call("auth_get_user")).is_null());
  EXPECT_TRUE(value_of(desktop.call("auth_get_token")).is_null());

  const Json user = value_of(desktop.sign_in("ann@example.com", "secret-ann"));
  EXPECT_EQ(user.dump(), kAnn.dump());
  EXPECT_EQ(value_of(desktop.call("auth_get_user")).dump(), kAnn.dump());
  // tokens() is checked before it is dereferenced below; an empty result would mean the sign-in
  // returned a user without keeping tokens.
  const auto tokens = desktop.account().tokens();
  ASSERT_TRUE(tokens);
  // A fresh token comes from memory: no renewal.
  EXPECT_EQ(value_of(desktop.call("auth_get_token")), tokens->id_token);
  EXPECT_TRUE(desktop.identity.requests_to(FakeIdentity::kToken).empty());

  // The record: the details in auth.json (0600), the refresh token only in
  // the keyring.
  EXPECT_EQ(
      desktop.stored_entry().dump(),
      R"({"email":"ann@example.com","uid":"uid-ann","provider":"password","display_name":"Ann"})");
  // The whole text of auth.json is searched, not just one key, so the refresh token may not appear
  // anywhere in the file.
  EXPECT_EQ(read_file(desktop.auth_file()).find(tokens->refresh_token), std::string::npos);
  EXPECT_EQ(keyring_secret(), tokens->refresh_token);
  // Masking with 0777 drops the file-type bits from st_mode, leaving only the permission bits;
  // 0600 is read and write for the owner alone.
  struct stat st {};
  ASSERT_EQ(::stat(desktop.auth_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(desktop.logged("Signing in with email: ann@example.com"));
  EXPECT_TRUE(desktop.logged("Auth tokens saved for ann@example.com"));
  EXPECT_TRUE(desktop.logged("Email sign-in successful for ann@example.com"));

  // A refusal changes nothing.
  EXPECT_EQ(error_of(desktop.sign_in("ann@example.com", "wrong")), "Incorrect email or password");
  // A refused sign-in leaves ann signed in, so a failure never clears the state.
  EXPECT_EQ(value_of(desktop.call("auth_get_user")).dump(), kAnn.dump());
}

TEST_F(Account, SigningInAsAnotherAccountReplacesStateAndRecord) {
  value_of(desktop.sign_in("ann@example.com", "secret-ann"));
  // bo has no display name, so the returned user and the record carry null there instead of
  // keeping Ann's.
  const Json bo = value_of(desktop.sign_in("bo@example.com", "secret-bo"));
  EXPECT_EQ(
      bo.dump(),
      R"({"uid":"uid-bo","email":"bo@example.com","display_name":null,"provider":"password"})");
  EXPECT_EQ(value_of(desktop.call("auth_get_user")).dump(), bo.dump());
  EXPECT_EQ(
      desktop.stored_entry().dump(),
      R"({"email":"bo@example.com","uid":"uid-bo","provider":"password","display_name":null})");
  EXPECT_EQ(keyring_secret(), desktop.account().tokens()->refresh_token);

  // After the restart only the record is left, and auth_check_saved returning bo proves the record
  // was replaced rather than merged with ann's.
  desktop.restart();
  EXPECT_EQ(value_of(desktop.call("auth_check_saved")).dump(), bo.dump());
}

TEST_F(Account, CreatingAnAccountSignsItInAtOnce) {
  const Json user = value_of(desktop.call(
      "auth_sign_up_email", Ordered{{"email", "new@example.com"}, {"password", "secret-new"}}));
  EXPECT_EQ(user["email"], "new@example.com");
  EXPECT_EQ(user["provider"], "password");
  EXPECT_TRUE(user["display_name"].is_null());
  EXPECT_EQ(value_of(desktop.call("auth_get_user")).dump(), user.dump());
  // No sign-in request reaches the service, so the new account is signed in from the sign-up reply
  // alone.
  EXPECT_EQ(desktop.identity.requests_to(FakeIdentity::kSignIn).size(), 0u);
  EXPECT_TRUE(desktop.logged("Creating account for: new@example.com"));
  EXPECT_TRUE(desktop.logged("Account created for new@example.com"));

  EXPECT_EQ(error_of(desktop.call("auth_sign_up_email", Ordered{{"email", "new@example.com"},
                                                                {"password", "secret-new"}})),
            "An account already exists with this email");
  // A five-character password is refused with the six-character rule; the first error shows that
  // an address may be registered only once.
  EXPECT_EQ(error_of(desktop.call("auth_sign_up_email",
                                  Ordered{{"email", "short@example.com"}, {"password", "12345"}})),
            "Password must be at least 6 characters");
}

TEST_F(Account, APasswordResetOnlyAsksTheService) {
  EXPECT_TRUE(
      value_of(desktop.call("auth_send_password_reset", Ordered{{"email", "ann@example.com"}}))
          .is_null());
  EXPECT_EQ(desktop.identity.password_resets(), std::vector<std::string>{"ann@example.com"});
  EXPECT_TRUE(desktop.logged("Sending password reset email to: ann@example.com"));
  EXPECT_EQ(
      error_of(desktop.call("auth_send_password_reset", Ordered{{"email", "nobody@example.com"}})),
      "No account found with this email");
  // The next reset answer is an HTML page with status 500; its body is not passed on, and the
  // caller gets the generic failure message.
  desktop.identity.reply(FakeIdentity::kReset, ApiReply::text(500, "<html>busy</html>"));
  EXPECT_EQ(error_of(desktop.call("auth_send_password_reset", Ordered{{"email", "x"}})),
            "Password reset failed");
  EXPECT_TRUE(value_of(desktop.call("auth_get_user")).is_null());
  // None of the three reset outcomes signs anyone in or writes a record: stored_entry() stays a
  // default, null Json.
  EXPECT_EQ(desktop.stored_entry(), Json());
}

TEST_F(Account, PayloadsAreCheckedBeforeTheServiceIsAsked) {
  // Argument errors name both the key and the command, and say whether the key is missing or has
  // the wrong type (an integer where a string is required).
  EXPECT_EQ(error_of(desktop.call("auth_sign_in_email", Ordered{{"email", "ann@example.com"}})),
            "invalid args `password` for command `auth_sign_in_email`: missing required key "
            "password");
  EXPECT_EQ(error_of(desktop.call("auth_sign_in_email",
                                  Ordered{{"email", "ann@example.com"}, {"password", 7}})),
            "invalid args `password` for command `auth_sign_in_email`: invalid type: integer "
            "`7`, expected a string");
  // No request at all reached the identity service, so the payload is checked before any network
  // call.
  EXPECT_TRUE(desktop.identity.requests().empty());
}

TEST_F(Account, AutomaticSignInRenewsFromTheRecord) {
  // First start: nothing stored, nothing asked.
  EXPECT_TRUE(value_of(desktop.call("auth_check_saved")).is_null());
  EXPECT_TRUE(desktop.logged("Checking for saved auth..."));
  EXPECT_TRUE(desktop.logged("No saved auth found"));
  EXPECT_TRUE(desktop.identity.requests().empty());

  // A Google account's record: provider, e-mail and name come from it, the
  // uid from the renewal.
  desktop.identity.add_google_token("g-token", {"gee@example.com", "", "uid-gee", "Gee"});
  // With rotation, each renewal hands out a new refresh token, so the test can tell whether the
  // stored one was replaced.
  desktop.identity.set_rotation(true);
  const std::string first = desktop.identity.issue_refresh_token("uid-gee");
  // The record is written directly with uid old-uid, so a result carrying uid-gee can only come
  // from the renewal reply.
  ASSERT_TRUE(auth::token_store::save(
      desktop.records(),
      auth::StoredAuth{first, "gee@example.com", "old-uid", "google.com", "Gee"}));
  // The restart drops the in-memory account, so auth_check_saved has to work from the stored
  // record and keyring.
  desktop.restart();
  const Json user = value_of(desktop.call("auth_check_saved"));
  EXPECT_EQ(
      user.dump(),
      R"({"uid":"uid-gee","email":"gee@example.com","display_name":"Gee","provider":"google.com"})");
  EXPECT_EQ(value_of(desktop.call("auth_get_user")).dump(), user.dump());
  EXPECT_TRUE(desktop.logged("Loaded saved auth for gee@example.com"));
  EXPECT_TRUE(desktop.logged("Auto-login successful for gee@example.com"));
  // The rotated refresh token reached the keyring; the record has the new uid.
  const std::string second = desktop.account().tokens()->refresh_token;
  EXPECT_NE(second, first);
  EXPECT_EQ(keyring_secret(), second);
  EXPECT_EQ(desktop.stored_entry()["uid"], "uid-gee");

  // Again, right away: the second renewal uses what the first one stored.
  ASSERT_FALSE(value_of(desktop.call("auth_check_saved")).is_null());
  // Two renewals so far, one per auth_check_saved; the second request's body holds the token the
  // first renewal stored, which shows it was read back from the keyring.
  const auto renewals = desktop.identity.requests_to(FakeIdentity::kToken);
  ASSERT_EQ(renewals.size(), 2u);
  EXPECT_NE(renewals[1].body.find(second), std::string::npos);
  EXPECT_EQ(keyring_secret(), desktop.account().tokens()->refresh_token);
}

TEST_F(Account, AutomaticSignInForgetsARefusedRecordButKeepsOneWhileOffline) {
  value_of(desktop.sign_in("ann@example.com", "secret-ann"));
  const std::string refresh = desktop.account().tokens()->refresh_token;

  // Offline: nothing is signed in, the record stays, the next try works,
  // and the user is told so.
  desktop.restart();
  {
    // The override lasts only for this block; the renewal cannot connect and the attempt fails as
    // unreachable.
    ScopedEnv offline("QUORL_TOKEN_URL", "http://127.0.0.1:1");
    // Unreachable is an error carrying the notice, not null, so the caller can tell it apart from
    // having no record.
    EXPECT_EQ(error_of(desktop.call("auth_check_saved")), auth::kServiceUnreachableNotice);
  }
  // logged_prefix counts messages that start with the text, so exactly one failed attempt was
  // logged.
  EXPECT_EQ(desktop.logged_prefix("Auto-login failed: the identity service could not be reached"),
            1u);
  EXPECT_FALSE(desktop.logged("Auth tokens cleared"));
  EXPECT_EQ(keyring_secret(), refresh);
  EXPECT_FALSE(desktop.stored_entry().is_null());
  // A service fault keeps it too.
  desktop.identity.reply(FakeIdentity::kToken,
                         ApiReply::json(503, R"({"error":{"code":503,"message":"UNAVAILABLE"}})"));
  // A 503 from the service counts as unreachable too, and the refresh token is not dropped.
  EXPECT_EQ(error_of(desktop.call("auth_check_saved")), auth::kServiceUnreachableNotice);
  EXPECT_EQ(keyring_secret(), refresh);
  desktop.identity.reply(FakeIdentity::kToken, ApiReply::json(200, R"({"idToken":"camel"})"));
  // A 200 reply without the expected fields gives null, not the notice, yet the saved sign-in is
  // still kept and nobody is signed in.
  EXPECT_TRUE(value_of(desktop.call("auth_check_saved")).is_null());
  EXPECT_TRUE(
      desktop.logged("Auto-login failed, the saved sign-in is kept: error decoding response body"));
  EXPECT_EQ(keyring_secret(), refresh);
  EXPECT_TRUE(value_of(desktop.call("auth_get_user")).is_null());
  desktop.identity.unscript(FakeIdentity::kToken);

  // The service refuses the token: the record goes, the state is untouched.
  desktop.restart();
  // Once the service refuses this refresh token, both the keyring entry and auth.json are cleared,
  // and the next check finds nothing.
  desktop.identity.revoke(refresh);
  EXPECT_TRUE(value_of(desktop.call("auth_check_saved")).is_null());
  EXPECT_TRUE(desktop.logged(
      "Auto-login failed (refresh token expired): Session expired. Please sign in again"));
  EXPECT_TRUE(desktop.logged("Auth tokens cleared"));
  EXPECT_EQ(keyring_secret(), "");
  EXPECT_TRUE(desktop.stored_entry().is_null());
  EXPECT_TRUE(value_of(desktop.call("auth_check_saved")).is_null());
  EXPECT_TRUE(desktop.logged("No saved auth found"));
}

TEST_F(Account, AnAutomaticSignInGivesUpOnASilentServiceAndALaterStartSignsIn) {
  // The default renewal limit is 10 s; this test passes 300 ms instead, and 60 s is only
  // block_on's cap on waiting.
  EXPECT_EQ(auth::AutoSignInLimits{}.renewal, 10s);
  value_of(desktop.sign_in("ann@example.com", "secret-ann"));
  const std::string refresh = keyring_secret();
  desktop.restart();

  // The service takes the request and never answers.
  desktop.identity.hold(FakeIdentity::kToken);
  const auto given_up = block_on(
      auth::auth_check_saved(desktop.account(), desktop.records(), auth::AutoSignInLimits{300ms}),
      60s);
  // The call gives up as unreachable on its own limit, without waiting for the held request.
  ASSERT_FALSE(given_up);
  EXPECT_EQ(given_up.error(), auth::kServiceUnreachableNotice);
  EXPECT_EQ(desktop.logged_prefix("Auto-login failed: the identity service could not be reached"),
            1u);
  EXPECT_TRUE(value_of(desktop.call("auth_get_user")).is_null());
  EXPECT_EQ(keyring_secret(), refresh);
  EXPECT_EQ(desktop.stored_entry()["uid"], "uid-ann");
  // Releasing the held renewal before the restart lets the next auth_check_saved be answered
  // normally.
  desktop.identity.release(FakeIdentity::kToken);

  desktop.restart();
  EXPECT_EQ(value_of(desktop.call("auth_check_saved")).dump(), kAnn.dump());
}

TEST_F(Account, SigningOutForgetsEverythingLocally) {
  // Signing out with nobody signed in still succeeds with null.
  EXPECT_TRUE(value_of(desktop.call("auth_sign_out")).is_null());
  value_of(desktop.sign_in("ann@example.com", "secret-ann"));
  const std::size_t asked = desktop.identity.requests().size();
  EXPECT_TRUE(value_of(desktop.call("auth_sign_out")).is_null());
  EXPECT_TRUE(desktop.logged("Signing out"));
  EXPECT_TRUE(desktop.logged("Auth tokens cleared"));
  // The count of identity requests does not change, so sign-out forgets everything locally without
  // telling the service.
  EXPECT_EQ(desktop.identity.requests().size(), asked);
  EXPECT_TRUE(value_of(desktop.call("auth_get_user")).is_null());
  EXPECT_TRUE(value_of(desktop.call("auth_get_token")).is_null());
  EXPECT_EQ(keyring_secret(), "");
  EXPECT_TRUE(desktop.stored_entry().is_null());
  desktop.restart();
  EXPECT_TRUE(value_of(desktop.call("auth_check_saved")).is_null());
}

TEST_F(Account, TokensAreRenewedWithinFiveMinutesOfTheirExpiry) {
  value_of(desktop.sign_in("ann@example.com", "secret-ann"));
  desktop.identity.set_rotation(true);
  // Moves the current token's expiry to ahead_ms from now.
  const auto at = [&](std::int64_t ahead_ms) { desktop.expire_in(ahead_ms); };
  const std::string old_token = desktop.account().tokens()->id_token;
  // With 301 s left the token is outside the five-minute window and is served from memory.
  at(301 * 1000);
  EXPECT_EQ(value_of(desktop.call("auth_get_token")), old_token);
  EXPECT_TRUE(desktop.identity.requests_to(FakeIdentity::kToken).empty());

  // At 300 s a few milliseconds pass before the call, so the time left is just under the mark and
  // one renewal is made.
  at(300 * 1000);
  const Json renewed = value_of(desktop.call("auth_get_token"));
  ASSERT_TRUE(renewed.is_string());
  EXPECT_NE(renewed, old_token);
  EXPECT_EQ(desktop.identity.requests_to(FakeIdentity::kToken).size(), 1u);
  const auto tokens = desktop.account().tokens();
  EXPECT_EQ(tokens->id_token, renewed);
  EXPECT_GT(tokens->expires_at_ms, auth::now_ms() + 3500 * 1000);
  // The rotated refresh token is in the keyring.
  EXPECT_EQ(keyring_secret(), tokens->refresh_token);

  // A due token whose renewal fails gives nothing, though still valid.
  at(200 * 1000);
  {
    ScopedEnv offline("QUORL_TOKEN_URL", "http://127.0.0.1:1");
    EXPECT_TRUE(value_of(desktop.call("auth_get_token")).is_null());
  }
  // A failed renewal leaves the user and the stored refresh token as they were.
  EXPECT_EQ(value_of(desktop.call("auth_get_user")).dump(), kAnn.dump());
  EXPECT_EQ(keyring_secret(), tokens->refresh_token);

  // Tokens without a user (between the two writes of a sign-in): renewed,
  // but no record is written.
  desktop.account().replace(desktop.account().tokens(), std::nullopt);
  const std::string kept = keyring_secret();
  EXPECT_TRUE(value_of(desktop.call("auth_get_token")).is_string());
  EXPECT_EQ(keyring_secret(), kept);
  // The in-memory refresh token rotated while the keyring still holds the old one, so the renewal
  // ran but nothing was persisted without a user.
  EXPECT_NE(desktop.account().tokens()->refresh_token, kept);
}

TEST_F(Account, ALifetimeThatIsNoNumberCountsAsAnHour) {
  // "soon" is not a number, so the lifetime falls back to 3600 s, giving an expiry in (now + 3590
  // s, now + 3600 s].
  desktop.identity.set_expires_in("soon");
  value_of(desktop.sign_in("ann@example.com", "secret-ann"));
  const auto expiry = desktop.account().tokens()->expires_at_ms;
  EXPECT_GT(expiry, auth::now_ms() + 3590 * 1000);
  EXPECT_LE(expiry, auth::now_ms() + 3600 * 1000);
  // "-5" parses as a past expiry, so each token request below renews, and the two calls make two
  // renewals.
  desktop.identity.set_expires_in("-5");
  value_of(desktop.sign_in("ann@example.com", "secret-ann"));
  // Already past: every request renews.
  EXPECT_TRUE(value_of(desktop.call("auth_get_token")).is_string());
  EXPECT_TRUE(value_of(desktop.call("auth_get_token")).is_string());
  EXPECT_EQ(desktop.identity.requests_to(FakeIdentity::kToken).size(), 2u);
}

TEST_F(Account, NothingComesBackAfterASignOut) {
  value_of(desktop.sign_in("ann@example.com", "secret-ann"));
  desktop.expire_tokens();

  // A renewal in flight while the user signs out.
  desktop.identity.hold(FakeIdentity::kToken);
  // start_call returns a handle whose wait() gives the command's result once it finishes.
  auto token = desktop.start_call("auth_get_token");
  // The count given to wait_held is cumulative across this test: 1, 2 and 3 for the three held
  // renewals.
  ASSERT_TRUE(desktop.identity.wait_held(FakeIdentity::kToken, 1));
  EXPECT_TRUE(value_of(desktop.call("auth_sign_out")).is_null());
  desktop.identity.release(FakeIdentity::kToken);
  // The renewal that finishes after sign-out gives null and restores neither tokens nor record.
  EXPECT_TRUE(value_of(token->wait()).is_null());
  EXPECT_FALSE(desktop.account().tokens());
  EXPECT_TRUE(value_of(desktop.call("auth_get_user")).is_null());
  EXPECT_EQ(keyring_secret(), "");
  EXPECT_TRUE(desktop.stored_entry().is_null());

  // An automatic sign-in in flight while the user signs out.
  value_of(desktop.sign_in("ann@example.com", "secret-ann"));
  desktop.identity.hold(FakeIdentity::kToken);
  auto saved = desktop.start_call("auth_check_saved");
  ASSERT_TRUE(desktop.identity.wait_held(FakeIdentity::kToken, 2));
  EXPECT_TRUE(value_of(desktop.call("auth_sign_out")).is_null());
  desktop.identity.release(FakeIdentity::kToken);
  // An automatic sign-in that finishes after sign-out is dropped in the same way.
  EXPECT_TRUE(value_of(saved->wait()).is_null());
  EXPECT_FALSE(desktop.account().tokens());
  EXPECT_TRUE(value_of(desktop.call("auth_get_user")).is_null());
  EXPECT_EQ(keyring_secret(), "");
  EXPECT_TRUE(desktop.stored_entry().is_null());

  // A renewal of one account finishing after another one signed in.
  value_of(desktop.sign_in("ann@example.com", "secret-ann"));
  desktop.expire_tokens();
  desktop.identity.hold(FakeIdentity::kToken);
  token = desktop.start_call("auth_get_token");
  ASSERT_TRUE(desktop.identity.wait_held(FakeIdentity::kToken, 3));
  const Json bo = value_of(desktop.sign_in("bo@example.com", "secret-bo"));
  const auto bo_tokens = desktop.account().tokens();
  desktop.identity.release(FakeIdentity::kToken);
  // ann's late renewal yields null and is discarded; bo's user, tokens and record stay as bo's
  // sign-in left them.
  EXPECT_TRUE(value_of(token->wait()).is_null());
  EXPECT_EQ(value_of(desktop.call("auth_get_user")).dump(), bo.dump());
  EXPECT_EQ(desktop.account().tokens()->refresh_token, bo_tokens->refresh_token);
  EXPECT_EQ(keyring_secret(), bo_tokens->refresh_token);
  EXPECT_EQ(desktop.stored_entry()["uid"], "uid-bo");
}

TEST_F(Account, ASessionGoesOnWithoutATokenItCannotHaveInTime) {
  // With nobody signed in, session_token gives an empty result.
  EXPECT_FALSE(block_on(app::session_token(desktop.account(), desktop.records())));
  value_of(desktop.sign_in("ann@example.com", "secret-ann"));
  const std::string current = desktop.account().tokens()->id_token;
  EXPECT_EQ(block_on(app::session_token(desktop.account(), desktop.records())), current);

  // A renewal the service leaves unanswered: the session gives up at its
  // limit; the renewal itself finishes later and is kept.
  desktop.expire_tokens();
  desktop.identity.hold(FakeIdentity::kToken);
  // The session stops waiting after 200 ms; 20 s only bounds block_on.
  EXPECT_FALSE(
      block_on(app::session_token(desktop.account(), desktop.records(), 200ms), 20s).has_value());
  ASSERT_TRUE(desktop.identity.wait_held(FakeIdentity::kToken, 1));
  desktop.identity.release(FakeIdentity::kToken);
  // After the release a token different from the earlier one comes back, so the session's giving
  // up did not cancel the renewal.
  const Json renewed = value_of(desktop.call("auth_get_token"));
  ASSERT_TRUE(renewed.is_string());
  EXPECT_NE(renewed, current);
}

TEST_F(Account, UsageStatisticsAreReadWithAFreshToken) {
  // Without a sign-in the command fails and no request reaches the API.
  EXPECT_EQ(error_of(desktop.call("fetch_user_stats")), "Not signed in");
  EXPECT_TRUE(desktop.api.requests().empty());

  value_of(desktop.sign_in("ann@example.com", "secret-ann"));
  const std::string token = desktop.account().tokens()->id_token;
  // Each field is judged on its own. Row two keeps a streak of -2 and the largest int64,
  // 9223372036854775807, but 12.5 words becomes 0. Row three turns a string, 2^63 (one past the
  // int64 range) and an array into zeros, and a missing or null field gives 0. A top-level array,
  // an empty body and HTML give all zeros.
  const struct {
    const char* body;
    const char* figures;
  } table[] = {
      {R"({"streak":3,"total_time_saved_ms":600,"total_words":42,"other":"x"})",
       R"({"streak":3,"total_time_saved_ms":600,"total_words":42})"},
      {R"({"streak":-2,"total_time_saved_ms":9223372036854775807,"total_words":12.5})",
       R"({"streak":-2,"total_time_saved_ms":9223372036854775807,"total_words":0})"},
      {R"({"streak":"3","total_time_saved_ms":9223372036854775808,"total_words":[1]})",
       R"({"streak":0,"total_time_saved_ms":0,"total_words":0})"},
      {R"({"streak":1.0,"total_words":null})",
       R"({"streak":0,"total_time_saved_ms":0,"total_words":0})"},
      {R"([3,600,42])", R"({"streak":0,"total_time_saved_ms":0,"total_words":0})"},
      {"", R"({"streak":0,"total_time_saved_ms":0,"total_words":0})"},
      {"<html>", R"({"streak":0,"total_time_saved_ms":0,"total_words":0})"},
  };
  for (const auto& row : table) {
    // Scripts the reply to the next GET of the statistics path.
    desktop.api.reply("GET", std::string(auth::kUserStatsPath), ApiReply::json(200, row.body));
    EXPECT_EQ(value_of(desktop.call("fetch_user_stats")).dump(), row.figures) << row.body;
  }
  const auto requests = desktop.api.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().method, "GET");
  EXPECT_EQ(requests.back().target, "/api/user/stats");
  EXPECT_EQ(requests.back().header("authorization"), "Bearer " + token);
  // Successful fetches write no line under this prefix; only failures are logged.
  EXPECT_EQ(desktop.logged_prefix("fetch_user_stats"), 0u);

  // The base address with or without its final "/".
  {
    // A trailing slash on the base address still yields a single slash before the path.
    ScopedEnv slash("QUORL_GATEWAY_URL", desktop.api.url() + "/");
    value_of(desktop.call("fetch_user_stats"));
    EXPECT_EQ(desktop.api.requests().back().target, "/api/user/stats");
  }

  // Failures give zeros and a warn line.
  desktop.api.reply("GET", std::string(auth::kUserStatsPath),
                    ApiReply::json(401, R"({"streak":5})"));
  // A 401 gives zeros even though its body names a streak, and the status is logged as a gateway
  // failure.
  EXPECT_EQ(value_of(desktop.call("fetch_user_stats")).dump(),
            R"({"streak":0,"total_time_saved_ms":0,"total_words":0})");
  EXPECT_TRUE(desktop.logged("fetch_user_stats: gateway failed: 401 Unauthorized"));
  {
    ScopedEnv offline("QUORL_GATEWAY_URL", "http://127.0.0.1:1");
    EXPECT_EQ(value_of(desktop.call("fetch_user_stats")).dump(),
              R"({"streak":0,"total_time_saved_ms":0,"total_words":0})");
  }
  // A connection failure is logged as a gateway error, distinct from the "gateway failed" status
  // line, once for this one call.
  EXPECT_EQ(desktop.logged_prefix("fetch_user_stats: gateway error: "), 1u);

  // Signed in, but no token to be had: asked without credentials.
  desktop.api.reply("GET", std::string(auth::kUserStatsPath), ApiReply::json(200, "{}"));
  desktop.expire_tokens();
  {
    ScopedEnv offline("QUORL_TOKEN_URL", "http://127.0.0.1:1");
    value_of(desktop.call("fetch_user_stats"));
  }
  // When the token cannot be renewed, the request is still sent, with no authorization header at
  // all rather than an empty one.
  EXPECT_FALSE(desktop.api.requests().back().header("authorization"));
}

TEST_F(Account, TheStatisticsRequestHasItsLimit) {
  // The default request limit is 30 s; the call below passes 300 ms.
  EXPECT_EQ(auth::StatsLimits{}.request, 30s);
  value_of(desktop.sign_in("ann@example.com", "secret-ann"));
  ApiReply silent;
  silent.stall_before_headers = true;
  desktop.api.reply("GET", std::string(auth::kUserStatsPath), silent);
  const auto stats = block_on(
      auth::fetch_user_stats(desktop.account(), desktop.records(), auth::StatsLimits{300ms}), 60s);
  ASSERT_TRUE(stats) << stats.error();
  // A timeout is not an error: the result is a default UserStats, whose figures are the zeros seen
  // above.
  EXPECT_EQ(*stats, auth::UserStats{});
  EXPECT_EQ(desktop.logged_prefix("fetch_user_stats: gateway error: Timeout was reached"), 1u);
}

// Everything that reaches the log file and standard error, for one run of
// the whole account.
class Captured {
 public:
  // stderr is redirected to a file before logging is installed, so whatever the program writes
  // there from then on is captured too; the original descriptor is kept for restore().
  explicit Captured(const std::filesystem::path& home) {
    saved_stderr_ = ::dup(2);
    const int fd = ::open(stderr_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
    app::install_logging(app::open_log_file(home));
    // text() reads this fixed path under home, so it must match where open_log_file(home) writes.
    log_file_ = home / "Library/Logs/Quorl/quorl.log";
  }
  ~Captured() { restore(); }
  // Puts back the default log options first, so nothing more goes to the file, then flushes stderr
  // so buffered output lands in the captured file before descriptor 2 is restored. Setting
  // saved_stderr_ to -1 makes a second call, such as the destructor's, do nothing.
  void restore() {
    if (saved_stderr_ < 0) return;
    log::install(log::Options{});
    std::fflush(stderr);
    ::dup2(saved_stderr_, 2);
    ::close(saved_stderr_);
    saved_stderr_ = -1;
  }
  // Both captures in one string, so a single search covers the log file and stderr.
  std::string text() const { return read_file(log_file_) + read_file(stderr_file_); }

 private:
  TempDir dir_;
  // dir_ is declared first, so it is built before this path is derived from it.
  std::filesystem::path stderr_file_ = dir_.path() / "stderr";
  std::filesystem::path log_file_;
  // -1 means stderr is not redirected and there is nothing to restore.
  int saved_stderr_ = -1;
};

TEST(AccountSecrets, NoSecretReachesTheLogOrStandardError) {
  const std::string key = "AIzaDistinctiveKey0123456789abcdefghij";
  const std::string password = "Pa55-distinctive-word";
  ScopedEnv api_key("FIREBASE_API_KEY", key);
  ScopedEnv client_secret("GOOGLE_CLIENT_SECRET", "GOCSPX-distinctive-client-secret");
  TempDir home;
  // Trace is the most detailed level, so any secret that logging might print would show up.
  ScopedEnv quorl_log("QUORL_LOG", "trace");
  Captured captured(home.path());
  std::vector<std::string> secrets = {key, password, "GOCSPX-distinctive-client-secret"};
  {
    AccountDesktop desktop("");
    desktop.identity.require_key(key);
    desktop.identity.set_rotation(true);
    desktop.identity.add_account({"ann@example.com", password, "uid-ann", "Ann"});
    value_of(desktop.sign_in("ann@example.com", password));
    EXPECT_EQ(error_of(desktop.sign_in("ann@example.com", password + "x")),
              "Incorrect email or password");
    desktop.expire_tokens();
    EXPECT_TRUE(value_of(desktop.call("auth_get_token")).is_string());
    desktop.api.reply("GET", std::string(auth::kUserStatsPath), ApiReply::json(200, "{}"));
    value_of(desktop.call("fetch_user_stats"));
    desktop.restart();
    ASSERT_FALSE(value_of(desktop.call("auth_check_saved")).is_null());
    {
      ScopedEnv offline("QUORL_TOKEN_URL", "http://127.0.0.1:1");
      desktop.expire_tokens();
      EXPECT_TRUE(value_of(desktop.call("auth_get_token")).is_null());
    }
    EXPECT_TRUE(value_of(desktop.call("auth_sign_out")).is_null());
    for (const auto& t : desktop.identity.issued_tokens()) secrets.push_back(t);
  }
  // Restored before reading, so everything written to stderr has been flushed into the file.
  captured.restore();
  const std::string text = captured.text();
  // The run was logged at all.
  ASSERT_NE(text.find("Auto-login successful for ann@example.com"), std::string::npos) << text;
  for (const auto& secret : secrets) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  // Beyond the listed secrets, neither an authorization header nor a key query parameter may
  // appear in any form.
  EXPECT_EQ(text.find("Bearer"), std::string::npos);
  EXPECT_EQ(text.find("key="), std::string::npos);
}

}  // namespace
}  // namespace quorl::test
