// The identity service client against the stand-in identity service: the
// request each operation sends, how replies and error replies are read, and
// what a failed exchange says.
#include <gtest/gtest.h>

#include "auth/firebase_api.hpp"
#include "auth/state.hpp"
#include "block_on.hpp"
#include "fake_identity/fake_identity.hpp"
#include "test_support.hpp"

namespace quorl::auth {
namespace {

using namespace std::chrono_literals;
using test::ApiReply;
using test::FakeIdentity;

// Points the identity and token endpoints at the same FakeIdentity address, so every operation in
// a test reaches the one server whose requests() log is checked afterwards.
Endpoints at(const FakeIdentity& fake) {
  return Endpoints{fake.url(), fake.url()};
}

// Nothing listens on port 1 of the loopback address.
Endpoints offline() {
  // Both endpoints use the same unreachable address, so every operation fails before any HTTP
  // reply arrives.
  return Endpoints{"http://127.0.0.1:1", "http://127.0.0.1:1"};
}

// Runs all five operations once against one server, then checks its log in call order. Each
// request must be a POST with a JSON content type and no authorization header, and the key must
// appear only in the query string.
TEST(FirebaseApi, EveryOperationPostsItsBodyWithTheKeyInTheQuery) {
  FakeIdentity fake;
  fake.add_account({"ann@example.com", "secret-1", "uid-ann", "Ann"});
  fake.add_google_token("google-id-token", {"g@example.com", "", "uid-g", std::nullopt});
  const FirebaseApi api("AIza-test-key", at(fake));

  // ASSERT stops at the first failed call because the checks below index requests by position, and
  // a missing request would shift every later comparison.
  ASSERT_TRUE(test::block_on(api.sign_in_email("ann@example.com", "secret-1")));
  ASSERT_TRUE(test::block_on(api.sign_up_email("new@example.com", "secret-2")));
  ASSERT_TRUE(test::block_on(api.send_password_reset("ann@example.com")));
  ASSERT_TRUE(test::block_on(api.sign_in_with_idp("google-id-token")));
  // The refresh token is generated by the server, so it is issued here and spliced into the
  // expected token body below instead of being written out.
  const std::string refresh = fake.issue_refresh_token("uid-ann");
  ASSERT_TRUE(test::block_on(api.refresh_id_token(refresh)));

  const auto requests = fake.requests();
  // Exactly five requests: an extra one, such as a retry, fails here before the per-index
  // comparison can mislead.
  ASSERT_EQ(requests.size(), 5u);
  // Bodies are compared as exact strings, so member order and the absence of whitespace are part
  // of what is checked. For example, the Google sign-in wraps the ID token in a form-encoded
  // postBody that also carries providerId=google.com.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"/v1/accounts:signInWithPassword?key=AIza-test-key",
       R"({"email":"ann@example.com","password":"secret-1","returnSecureToken":true})"},
      {"/v1/accounts:signUp?key=AIza-test-key",
       R"({"email":"new@example.com","password":"secret-2","returnSecureToken":true})"},
      {"/v1/accounts:sendOobCode?key=AIza-test-key",
       R"({"requestType":"PASSWORD_RESET","email":"ann@example.com"})"},
      {"/v1/accounts:signInWithIdp?key=AIza-test-key",
       R"({"postBody":"id_token=google-id-token&providerId=google.com",)"
       R"("requestUri":"http://localhost","returnIdpCredential":true,"returnSecureToken":true})"},
      {"/v1/token?key=AIza-test-key",
       R"({"grantType":"refresh_token","refreshToken":")" + refresh + R"("})"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].target, expected[i].first);
    EXPECT_EQ(requests[i].body, expected[i].second);
    EXPECT_EQ(requests[i].header("content-type"), "application/json") << requests[i].target;
    // The key travels only in the query: no authorization header may carry it as well.
    EXPECT_FALSE(requests[i].header("authorization")) << requests[i].target;
  }
  // The server must have recorded exactly one reset for exactly this address, so the request was
  // acted on and not merely accepted.
  EXPECT_EQ(fake.password_resets(), std::vector<std::string>{"ann@example.com"});
}

// Each reply member lands in the field named for it. Sign-in replies fill local_id, email,
// display_name, expires_in and both tokens, and the renewal reply fills user_id.
TEST(FirebaseApi, RepliesAreReadByTheirOwnNames) {
  FakeIdentity fake;
  fake.add_account({"ann@example.com", "secret-1", "uid-ann", "Ann"});
  // An account without a display name, to show that the absence reads as nullopt rather than an
  // empty string.
  fake.add_account({"bo@example.com", "secret-1", "uid-bo", std::nullopt});
  // Registered with an empty email; the sign-in result below is expected to carry no email at all.
  fake.add_google_token("g-token", {"", "", "uid-g", "Gee"});
  // expires_in stays the text the server sent, "1800", in both the sign-in and renewal results; it
  // is not converted to a number here.
  fake.set_expires_in("1800");
  const FirebaseApi api("k", at(fake));

  const auto ann = test::block_on(api.sign_in_email("ann@example.com", "secret-1"));
  ASSERT_TRUE(ann) << ann.error().message;
  EXPECT_EQ(ann->local_id, "uid-ann");
  EXPECT_EQ(ann->email, "ann@example.com");
  EXPECT_EQ(ann->display_name, "Ann");
  EXPECT_EQ(ann->expires_in, "1800");
  // FakeIdentity builds tokens from a prefix naming the uid plus generated text, so only the
  // prefix is checked.
  EXPECT_TRUE(ann->id_token.starts_with("fake-id-token.uid-ann."));
  EXPECT_TRUE(ann->refresh_token.starts_with("fake-refresh-token.uid-ann."));

  const auto bo = test::block_on(api.sign_in_email("bo@example.com", "secret-1"));
  ASSERT_TRUE(bo);
  EXPECT_EQ(bo->display_name, std::nullopt);

  const auto google = test::block_on(api.sign_in_with_idp("g-token"));
  ASSERT_TRUE(google) << google.error().message;
  EXPECT_EQ(google->email, std::nullopt);
  EXPECT_EQ(google->display_name, "Gee");
  EXPECT_EQ(google->local_id, "uid-g");

  // Renewing with Ann's refresh token must give back that same refresh token, with her uid under
  // user_id.
  const auto renewed = test::block_on(api.refresh_id_token(ann->refresh_token));
  ASSERT_TRUE(renewed) << renewed.error().message;
  EXPECT_EQ(renewed->user_id, "uid-ann");
  EXPECT_EQ(renewed->refresh_token, ann->refresh_token);
  EXPECT_EQ(renewed->expires_in, "1800");
}

// A 200 reply that does not decode completely into the expected record yields "error decoding
// response body" with status 200, and refuses_token must be false for it. Each case breaks the
// record one way: a missing required member, a duplicate member, a wrong type, text that is not
// JSON, an empty body, camel-case names on the renewal path, or an IdP reply lacking localId.
TEST(FirebaseApi, SuccessRepliesThatDoNotDecodeAreRefused) {
  struct Case {
    const char* path;
    const char* body;
  };
  const char* sign_in = FakeIdentity::kSignIn;
  const char* token = FakeIdentity::kToken;
  const char* idp = FakeIdentity::kIdp;
  const Case cases[] = {
      // no "email"
      {sign_in, R"({"idToken":"i","refreshToken":"r","expiresIn":"1","localId":"u"})"},
      // a member twice
      {sign_in,
       R"({"idToken":"i","idToken":"j","refreshToken":"r","expiresIn":"1","localId":"u","email":"e"})"},
      // a number where a text belongs
      {sign_in, R"({"idToken":"i","refreshToken":"r","expiresIn":3600,"localId":"u","email":"e"})"},
      {sign_in, "not json"},
      {sign_in, ""},
      // the renewal reply in camel case
      {token, R"({"idToken":"i","refreshToken":"r","expiresIn":"1","userId":"u"})"},
      {idp, R"({"idToken":"i","refreshToken":"r","expiresIn":"1"})"},
  };
  for (const auto& c : cases) {
    // A fresh server for each case, so one case's reply override cannot leak into the next.
    FakeIdentity fake;
    fake.reply(c.path, ApiReply::json(200, c.body));
    const FirebaseApi api("k", at(fake));
    IdentityError error;
    // The path picks the operation that reaches that endpoint, so each body is read by the decoder
    // it was written for.
    if (std::string(c.path) == sign_in) {
      error = test::block_on(api.sign_in_email("e", "p")).error();
    } else if (std::string(c.path) == token) {
      error = test::block_on(api.refresh_id_token("r")).error();
    } else {
      error = test::block_on(api.sign_in_with_idp("t")).error();
    }
    EXPECT_EQ(error.message, "error decoding response body") << c.body;
    EXPECT_EQ(error.status, 200);
    // A malformed success reply says nothing about the token, so it must not be treated as a
    // refusal even though the exchange failed.
    EXPECT_FALSE(refuses_token(error));
  }

  // Members the record does not name are skipped; null reads as none.
  FakeIdentity fake;
  // Unknown members such as "x" are skipped even when they hold arrays, and a JSON null
  // displayName reads as nullopt instead of failing the text type check.
  fake.reply(sign_in,
             ApiReply::json(200, R"({"idToken":"i","refreshToken":"r","expiresIn":"1",)"
                                 R"("localId":"u","email":"e","displayName":null,"x":[1]})"));
  const auto read = test::block_on(FirebaseApi("k", at(fake)).sign_in_email("e", "p"));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->display_name, std::nullopt);
}

// map_firebase_error matches whole codes exactly and case-sensitively. WEAK_PASSWORD is the
// exception: it also matches with a suffix, as in "WEAK_PASSWORD : ..." or
// "WEAK_PASSWORD_TOO_SHORT". Any other code, including a lowercase or suffixed EMAIL_EXISTS and
// the empty string, falls back to "Authentication error: " followed by the code unchanged.
TEST(FirebaseApi, ErrorCodesBecomeUserMessages) {
  const std::pair<const char*, const char*> table[] = {
      {"EMAIL_EXISTS", "An account already exists with this email"},
      {"USER_DISABLED", "This account has been disabled"},
      {"INVALID_EMAIL", "Invalid email address"},
      {"TOKEN_EXPIRED", "Session expired. Please sign in again"},
      {"EMAIL_NOT_FOUND", "No account found with this email"},
      {"INVALID_PASSWORD", "Incorrect password"},
      {"INVALID_LOGIN_CREDENTIALS", "Incorrect email or password"},
      {"TOO_MANY_ATTEMPTS_TRY_LATER", "Too many attempts. Please try again later"},
      {"WEAK_PASSWORD : Password should be at least 6 characters",
       "Password must be at least 6 characters"},
      {"WEAK_PASSWORD", "Password must be at least 6 characters"},
      {"WEAK_PASSWORD_TOO_SHORT", "Password must be at least 6 characters"},
      {"EMAIL_EXISTS : already there", "Authentication error: EMAIL_EXISTS : already there"},
      {"email_exists", "Authentication error: email_exists"},
      {"", "Authentication error: "},
      {"QUOTA_EXCEEDED", "Authentication error: QUOTA_EXCEEDED"},
  };
  // The code is streamed into the failure output so a mismatch names the row.
  for (const auto& [code, message] : table) EXPECT_EQ(map_firebase_error(code), message) << code;

  // Through a real exchange: the code of the error object is mapped.
  FakeIdentity fake;
  // Through the server, each failure comes back already mapped: the messages match the table rows
  // for INVALID_LOGIN_CREDENTIALS, EMAIL_EXISTS, WEAK_PASSWORD (a three-character password) and
  // EMAIL_NOT_FOUND.
  fake.add_account({"ann@example.com", "secret-1", "uid-ann", std::nullopt});
  const FirebaseApi api("k", at(fake));
  EXPECT_EQ(test::block_on(api.sign_in_email("ann@example.com", "wrong")).error().message,
            "Incorrect email or password");
  EXPECT_EQ(test::block_on(api.sign_up_email("ann@example.com", "secret-1")).error().message,
            "An account already exists with this email");
  EXPECT_EQ(test::block_on(api.sign_up_email("new@example.com", "123")).error().message,
            "Password must be at least 6 characters");
  EXPECT_EQ(test::block_on(api.send_password_reset("nobody@example.com")).error().message,
            "No account found with this email");
}

// When an error reply lacks an error object holding a text message, the client uses a fixed
// message per operation: "Firebase request failed" for sign-in and "Password reset failed" for
// reset. The bodies cover HTML, an empty body, a top-level message, an object without message, a
// string error and a numeric message.
TEST(FirebaseApi, ErrorRepliesWithoutTheErrorObjectFallBack) {
  const char* bodies[] = {"<html>oops</html>",
                          "",
                          R"({"message":"EMAIL_EXISTS"})",
                          R"({"error":{"code":400}})",
                          R"({"error":"EMAIL_EXISTS"})",
                          R"({"error":{"message":7}})"};
  for (const char* body : bodies) {
    FakeIdentity fake;
    // Both endpoints get the same body, so any difference in the message comes from the operation
    // alone.
    fake.reply(FakeIdentity::kSignIn, ApiReply::text(400, body));
    fake.reply(FakeIdentity::kReset, ApiReply::text(400, body));
    const FirebaseApi api("k", at(fake));
    EXPECT_EQ(test::block_on(api.sign_in_email("e", "p")).error().message,
              "Firebase request failed")
        << body;
    EXPECT_EQ(test::block_on(api.send_password_reset("e")).error().message, "Password reset failed")
        << body;
  }
}

// A reset's success depends only on the status. A 204 with an empty body, a 200 with non-JSON text
// and a 200 with unrelated JSON all count as success, so the body is never decoded.
TEST(FirebaseApi, APasswordResetSucceedsOnAnySuccessStatusWhateverTheBody) {
  for (const auto& reply : {ApiReply::text(204, ""), ApiReply::text(200, "not json at all"),
                            ApiReply::json(200, R"({"email":"x"})")}) {
    FakeIdentity fake;
    fake.reply(FakeIdentity::kReset, reply);
    EXPECT_TRUE(test::block_on(FirebaseApi("k", at(fake)).send_password_reset("x")))
        << reply.status;
  }
}

// An empty key is not dropped: the query still ends in "key=". The server's refusal text is not a
// known code, so it passes through the "Authentication error: " fallback.
TEST(FirebaseApi, AnEmptyKeyIsStillSentAndTheServiceRefusalIsMapped) {
  FakeIdentity fake;
  fake.require_key("the-right-key");
  const auto refused = test::block_on(FirebaseApi("", at(fake)).sign_in_email("a@b.c", "p"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Authentication error: API key not valid. Please pass a valid API key.");
  EXPECT_EQ(fake.requests().at(0).target, "/v1/accounts:signInWithPassword?key=");
}

TEST(FirebaseApi, RefusedTokensAreToldApartFromAServiceOutOfReach) {
  FakeIdentity fake;
  // Two tokens for the same uid: revoking one must leave the other usable, which the renewal after
  // the loop confirms.
  const std::string live = fake.issue_refresh_token("uid-1");
  const std::string revoked = fake.issue_refresh_token("uid-1");
  fake.revoke(revoked);
  const std::string disabled = fake.issue_refresh_token("uid-2");
  fake.disable("uid-2");
  const FirebaseApi api("k", at(fake));

  for (const auto& [token, code] :
       std::vector<std::pair<std::string, std::string>>{{revoked, "TOKEN_EXPIRED"},
                                                        {"never-issued", "INVALID_REFRESH_TOKEN"},
                                                        {disabled, "USER_DISABLED"}}) {
    const auto error = test::block_on(api.refresh_id_token(token)).error();
    // error.code keeps the raw code from the reply, separate from the mapped message.
    EXPECT_EQ(error.code, code);
    EXPECT_EQ(error.status, 400);
    // Status 400 with TOKEN_EXPIRED, INVALID_REFRESH_TOKEN or USER_DISABLED means the token itself
    // is refused.
    EXPECT_TRUE(refuses_token(error)) << code;
  }
  EXPECT_TRUE(test::block_on(api.refresh_id_token(live)));

  // A service fault or an error code about something else refuses nothing.
  FakeIdentity faulty;
  faulty.reply(FakeIdentity::kToken,
               ApiReply::json(503, R"({"error":{"code":503,"message":"UNAVAILABLE"}})"));
  // A 503 is a service fault: the token may still be good, so it is not refused, and the message
  // goes through the fallback text.
  const auto unavailable =
      test::block_on(FirebaseApi("k", at(faulty)).refresh_id_token(live)).error();
  EXPECT_EQ(unavailable.message, "Authentication error: UNAVAILABLE");
  EXPECT_FALSE(refuses_token(unavailable));
  // reply() replaces the override for that path, so each new FirebaseApi below meets the latest
  // one.
  faulty.reply(FakeIdentity::kToken,
               ApiReply::json(400, R"({"error":{"message":"API key not valid."}})"));
  // A 400 whose message concerns the key refuses nothing, even at the same status as a refused
  // token.
  EXPECT_FALSE(
      refuses_token(test::block_on(FirebaseApi("k", at(faulty)).refresh_id_token(live)).error()));
  faulty.reply(FakeIdentity::kToken,
               ApiReply::json(400, R"({"error":{"message":"USER_NOT_FOUND : gone"}})"));
  // Unlike in map_firebase_error, a suffix after the code does not matter here: "USER_NOT_FOUND :
  // gone" still counts as a refused token.
  EXPECT_TRUE(
      refuses_token(test::block_on(FirebaseApi("k", at(faulty)).refresh_id_token(live)).error()));
}

// A connection failure's message starts with "error sending request" and must name neither the key
// nor the endpoint path, since the request address carries the key in its query. Status 0 marks
// that no HTTP reply came at all.
TEST(FirebaseApi, AFailedExchangeNamesNeitherTheAddressNorTheKey) {
  const auto refused =
      test::block_on(FirebaseApi("AIza-distinctive-key", offline()).sign_in_email("a@b.c", "p"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("error sending request"))
      << refused.error().message;
  EXPECT_EQ(refused.error().message.find("AIza-distinctive-key"), std::string::npos);
  EXPECT_EQ(refused.error().message.find("signInWithPassword"), std::string::npos);
  EXPECT_EQ(refused.error().status, 0);
  EXPECT_FALSE(refuses_token(refused.error()));

  // A service that never answers is cut off at the time limit.
  FakeIdentity fake;
  // stall_before_headers leaves the request unanswered; the 300ms third constructor argument
  // bounds the exchange, and the timeout reads as a send error with status 0.
  ApiReply silent;
  silent.stall_before_headers = true;
  fake.reply(FakeIdentity::kToken, silent);
  const auto timed_out =
      test::block_on(FirebaseApi("k", at(fake), 300ms).refresh_id_token("r")).error();
  EXPECT_TRUE(timed_out.message.starts_with("error sending request")) << timed_out.message;
  EXPECT_EQ(timed_out.status, 0);

  // So is one that hangs up without a word.
  ApiReply dropped;
  // drop closes the connection without any reply, and the error reads the same as for an
  // unreachable service.
  dropped.drop = true;
  fake.reply(FakeIdentity::kSignUp, dropped);
  EXPECT_TRUE(test::block_on(FirebaseApi("k", at(fake)).sign_up_email("a", "b"))
                  .error()
                  .message.starts_with("error sending request"));
}

// Endpoints::from_environment reads QUORL_IDENTITY_URL and QUORL_TOKEN_URL and falls back to the
// public Google hosts when they are unset; the one-argument constructor takes its endpoints from
// those settings.
TEST(FirebaseApi, TheEndpointsAreSettings) {
  {
    // nullopt unsets the variable within this block, so the defaults are what is read.
    test::ScopedEnv identity("QUORL_IDENTITY_URL", std::nullopt);
    test::ScopedEnv token("QUORL_TOKEN_URL", std::nullopt);
    const auto e = Endpoints::from_environment();
    EXPECT_EQ(e.identity_url, "https://identitytoolkit.googleapis.com");
    EXPECT_EQ(e.token_url, "https://securetoken.googleapis.com");
  }
  FakeIdentity fake;
  // The trailing slash must not produce a double slash: the first request's path is expected to be
  // exactly "/v1/accounts:signInWithPassword".
  test::ScopedEnv identity("QUORL_IDENTITY_URL", fake.url() + "/");
  test::ScopedEnv token("QUORL_TOKEN_URL", fake.url());
  fake.add_account({"a@b.c", "secret-1", "u", std::nullopt});
  const FirebaseApi api("k");
  EXPECT_TRUE(test::block_on(api.sign_in_email("a@b.c", "secret-1")));
  // INVALID_REFRESH_TOKEN comes from this server, which shows that the token URL setting was used
  // instead of the default host.
  EXPECT_EQ(test::block_on(api.refresh_id_token("unknown")).error().code, "INVALID_REFRESH_TOKEN");
  EXPECT_EQ(fake.requests().at(0).path, "/v1/accounts:signInWithPassword");
}

// parse_expires_in accepts only one optional sign followed by ASCII digits that fit in int64.
// Anything else yields 3600: whitespace, a fraction, an exponent, a bare or doubled sign, a value
// one past the maximum, or a non-ASCII digit. Overflow falls back to 3600 instead of being
// clamped.
TEST(ExpiresIn, ReadsASignedDecimalOrFallsBackToAnHour) {
  const std::pair<const char*, std::int64_t> table[] = {
      {"3600", 3600},
      {"+60", 60},
      {"-5", -5},
      {"0", 0},
      {"", 3600},
      {"+", 3600},
      {"-", 3600},
      {" 1", 3600},
      {"1 ", 3600},
      {"12abc", 3600},
      {"1.5", 3600},
      {"1e3", 3600},
      {"+-5", 3600},
      {"--5", 3600},
      {"9223372036854775807", 9223372036854775807},
      {"9223372036854775808", 3600},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"٣", 3600},
  };
  for (const auto& [text, seconds] : table) EXPECT_EQ(parse_expires_in(text), seconds) << text;

  // before is read first, so the expiry in milliseconds must lie between before plus an hour and
  // the current time plus an hour, allowing for time passing.
  const std::int64_t before = now_ms();
  const std::int64_t hour = expiry_from_now("3600");
  EXPECT_GE(hour, before + 3600 * 1000);
  EXPECT_LE(hour, now_ms() + 3600 * 1000);
  // A lifetime past what the clock holds is kept at its end.
  EXPECT_EQ(expiry_from_now("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
  // A negative lifetime gives an expiry in the past; it is not clamped to the present.
  EXPECT_LT(expiry_from_now("-5"), before);
}

// to_json emits uid, email, display_name and provider in that order. A nullopt display name
// becomes null, while an empty email stays "".
TEST(UserInfo, SerialisesItsMembersInOrderWithNullForNoDisplayName) {
  EXPECT_EQ(json::dump(to_json(UserInfo{"u", "e@x", std::nullopt, "password"})),
            R"({"uid":"u","email":"e@x","display_name":null,"provider":"password"})");
  EXPECT_EQ(json::dump(to_json(UserInfo{"u", "", "Ann", "google.com"})),
            R"({"uid":"u","email":"","display_name":"Ann","provider":"google.com"})");
}

}  // namespace
}  // namespace quorl::auth
