// Google sign-in's browser part against the stand-in Google endpoints, with
// the test playing the browser on the loopback address: PKCE, the request
// parsing, the authorization address, the listener that only the real
// redirect ends, the code exchange and what the browser is shown.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "auth/google_oauth.hpp"
#include "block_on.hpp"
#include "fake_browser.hpp"
#include "fake_google.hpp"
#include "test_support.hpp"

namespace quorl::auth::google_oauth {
namespace {

using namespace std::chrono_literals;
namespace browser = test::browser;
using test::ApiReply;
using test::FakeGoogle;

// The FakeGoogle is built with these values, so the flow must send them back in the code exchange
// for problems() to stay empty.
constexpr const char* kClientId = "client-7.apps.googleusercontent.com";
// The secret is also searched for in every captured log line, to show that it is never logged.
constexpr const char* kClientSecret = "GOCSPX-secret-7";

// Computes the expected S256 challenge independently: SHA-256 of the text, standard base64 from
// EVP_EncodeBlock, then '+' becomes '-', '/' becomes '_' and trailing '=' is stripped. For the
// 32-byte digest the buffer is 4*((32+2)/3)+1 = 45 bytes. EncodeBlock writes 44 characters, one of
// them '=', leaving 43.
std::string s256(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  // The extra byte holds the terminating NUL that EVP_EncodeBlock writes; resizing to its returned
  // length drops it.
  std::string b64(4 * ((size + 2) / 3) + 1, '\0');
  b64.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, size));
  for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (b64.ends_with('=')) b64.pop_back();
  return b64;
}

// True when every character is in the base64url alphabet; an empty string also passes.
bool base64url_text(const std::string& text) {
  return text.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string::npos;
}

// Both verifier and challenge are 43 unpadded base64url characters, and the challenge must equal
// s256 of the verifier. Two pairs must differ, so each call draws fresh randomness.
TEST(Pkce, VerifierAndChallengeAreUnpaddedBase64UrlOfS256) {
  const PkcePair a = generate_pkce_pair();
  const PkcePair b = generate_pkce_pair();
  for (const auto& pair : {a, b}) {
    EXPECT_EQ(pair.verifier.size(), 43u);
    EXPECT_EQ(pair.challenge.size(), 43u);
    EXPECT_TRUE(base64url_text(pair.verifier)) << pair.verifier;
    EXPECT_TRUE(base64url_text(pair.challenge)) << pair.challenge;
    EXPECT_EQ(pair.challenge, s256(pair.verifier));
  }
  EXPECT_NE(a.verifier, b.verifier);
}

// parse_code_from_request splits the request line into method and target; tabs and the ideographic
// space also end a token, and CRLF is ignored. The query begins at the first '?', and a later '?'
// ends a value. Only an exact, case-sensitive "code" name counts, and its first occurrence wins.
// Any "error=" in the target means denial, with reason "unknown" if no error parameter is found.
// Reasons over 300 bytes are cut and report their full length. Fewer than two tokens is an invalid
// request.
TEST(RequestParsing, CodesDenialsAndMalformedRequests) {
  struct Case {
    std::string line;
    std::string expected;  // the code, or "!" and the error
  };
  // Expected values starting with "!" are errors, so one table holds both outcomes.
  const std::vector<Case> cases = {
      {"GET /?code=4%2F0Ab+c&scope=email HTTP/1.1\r\n", "4/0Ab c"},
      {"GET /?state=x&code=abc HTTP/1.1", "abc"},
      {"GET /?codex=1&code=2 HTTP/1.1", "2"},
      {"GET /?code=a=b HTTP/1.1", "a=b"},
      {"GET /?code=a?b HTTP/1.1", "a"},
      {"GET /?code=%2f HTTP/1.1", "%2f"},
      {"GET /?code= HTTP/1.1", ""},
      {"GET /?code=a&code=b HTTP/1.1", "a"},
      {"GET /?code=%3A%3D%26%2F%2B HTTP/1.1", ":=&/%2B"},
      {"GET\t/?code=tab\u3000HTTP/1.1", "tab"},
      {"  GET   /?code=spaced  ", "spaced"},
      {"GET /?code HTTP/1.1", "!No authorization code in callback"},
      {"GET / HTTP/1.1", "!No authorization code in callback"},
      {"GET /?Code=abc HTTP/1.1", "!No authorization code in callback"},
      {"GET /?error=access_denied HTTP/1.1", "!Google sign-in was denied: access_denied"},
      {"GET /?code=abc&error=x HTTP/1.1", "!Google sign-in was denied: x"},
      {"GET /?code=abc&note=error=1 HTTP/1.1", "!Google sign-in was denied: unknown"},
      {"GET /?error=a+b%3A HTTP/1.1", "!Google sign-in was denied: a b:"},
      // Any page of the browser can reach the callback: what it says is cut.
      {"GET /?error=" + std::string(5000, 'e') + " HTTP/1.1",
       "!Google sign-in was denied: " + std::string(300, 'e') + "... (5000 bytes)"},
      {"", "!Invalid HTTP request"},
      {"GET", "!Invalid HTTP request"},
      {"GET\r\n", "!Invalid HTTP request"},
  };
  for (const auto& c : cases) {
    const auto got = parse_code_from_request(c.line);
    // Folds success and error into one string, so a single comparison covers both.
    const std::string shown = got ? *got : "!" + got.error();
    EXPECT_EQ(shown, c.expected) << c.line;
  }
}

// extract_param needs an exact name match, and its first occurrence decides: in "/?a&a=2" the bare
// "a" ends the search with no value. An empty name matches "=v". Names are not decoded, so "a%3D"
// never matches "a=". Values decode '+' to a space and only the uppercase escapes %3A, %3D, %26
// and %2F; "%41" and lowercase escapes stay as written.
TEST(RequestParsing, ExtractParamDecodesOnlyItsFourEscapesAndPlus) {
  struct Case {
    std::string target;
    std::string name;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"/?a=1&b=2", "b", "2"},    {"/path?a=%41%2F%3a", "a", "%41/%3a"},
      {"/?a=x+y+", "a", "x y "},  {"/no-query", "a", std::nullopt},
      {"/?a", "a", std::nullopt}, {"/?a&a=2", "a", std::nullopt},
      {"/?a=1?a=2", "a", "1"},    {"/?b=1?a=2", "a", std::nullopt},
      {"/?=v&a=", "", "v"},       {"/?a%3D=1", "a=", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_param(c.target, c.name), c.expected) << c.target << " " << c.name;
  }
}

// decode_token_response needs an object with a single id_token member of text type. Other members
// such as access_token and a numeric expires_in are ignored. Trailing text, a duplicate, a null, a
// number, camel case and non-objects all fail with the same message.
TEST(TokenReply, OnlyASingleTextIdTokenDecodes) {
  EXPECT_EQ(decode_token_response(R"({"id_token":"eyJ.x.y"})")->id_token, "eyJ.x.y");
  EXPECT_EQ(
      decode_token_response(R"({"access_token":"a","id_token":"t","expires_in":3599})")->id_token,
      "t");
  for (const char* body : {"", "{}", "[]", "null", R"({"id_token":5})", R"({"id_token":null})",
                           R"({"id_token":"a","id_token":"b"})", R"({"idToken":"t"})", "<html>",
                           R"({"id_token":"t"} x)"}) {
    const auto r = decode_token_response(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error(), "error decoding response body");
  }
}

// Each page must have a full header block, Content-Length equal to the body's byte count (the é
// counts two bytes), status 200, Connection: close and an HTML doctype. The body must stay under
// 1200 bytes even for a reason of 2001 characters, so reasons are shortened.
TEST(BrowserPages, LengthsMatchAndReasonsAreEscapedAndShort) {
  for (const std::string& raw : {success_reply(), failure_reply("<script>alert(1)</script> & more"),
                                 failure_reply(std::string(2000, 'r') + "é")}) {
    // The body starts 4 bytes after the blank line, past the CRLFCRLF.
    const auto head_end = raw.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    const std::string body = raw.substr(head_end + 4);
    EXPECT_NE(raw.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"),
              std::string::npos);
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n")) << raw;
    EXPECT_NE(raw.find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_TRUE(body.starts_with("<!DOCTYPE html><html><body style=")) << body;
    EXPECT_LT(body.size(), 1200u);
  }
  EXPECT_NE(success_reply().find("<h2>Sign-in successful</h2><p>You can close this tab and "
                                 "return to Quorl.</p>"),
            std::string::npos);
  EXPECT_NE(success_reply().find("\r\nContent-Type: text/html\r\n"), std::string::npos);
  const std::string failed = failure_reply("<script>alert(1)</script> & more");
  // The reason is HTML-escaped: no raw <script> may appear, and '&', '<' and '>' become entities.
  EXPECT_EQ(failed.find("<script>"), std::string::npos);
  EXPECT_NE(failed.find("<h2>Sign-in failed</h2><p>&lt;script&gt;alert(1)&lt;/script&gt; &amp; "
                        "more</p><p>Return to Quorl to try again.</p>"),
            std::string::npos);
}

// One flow of google_sign_in on the runtime, with the test as the browser:
// the opener hands the authorization address over and returns.
class Flow {
 public:
  // Runs google_sign_in on its own thread, with the test acting as the browser. The open_browser
  // hook records the authorization URL, wakes url() and returns opener, which by default is a
  // default-constructed Status. Because result_ comes from std::async, destroying a Flow whose
  // result was never taken blocks until the sign-in ends.
  explicit Flow(FakeGoogle& google, Limits limits = {}, Status opener = {},
                std::string client_id = kClientId) {
    Settings s;
    s.client_id = std::move(client_id);
    s.client_secret = kClientSecret;
    s.auth_url = google.auth_url();
    s.token_url = google.token_url();
    s.limits = limits;
    // The hook keeps its own copy of the shared_ptr so that the shared state stays alive on the
    // sign-in thread; notify_all under the lock wakes url().
    s.open_browser = [shared = shared_, opener](const std::string& url) {
      std::lock_guard lock(shared->mutex);
      shared->url = url;
      shared->cv.notify_all();
      return opener;
    };
    // The settings move into the task, and block_on drives the sign-in to completion on that
    // thread.
    result_ = std::async(std::launch::async, [s = std::move(s)]() mutable {
      return test::block_on(google_sign_in(std::move(s)));
    });
  }

  // The authorization address the browser was given.
  std::string url() {
    // Waits up to 30s for the hook; if it never runs, url() returns "" and the parsing below fails
    // instead of hanging.
    std::unique_lock lock(shared_->mutex);
    shared_->cv.wait_for(lock, 30s, [&] { return shared_->url.has_value(); });
    return shared_->url.value_or("");
  }
  std::string target() { return browser::parse_url(url())->target; }
  // The listener's port is read from redirect_uri in the authorization address; 0 if it is
  // missing.
  int port() {
    const auto redirect = browser::query_value(target(), "redirect_uri");
    return redirect ? browser::parse_url(*redirect)->port : 0;
  }
  std::string state() { return browser::query_value(target(), "state").value_or(""); }

  // Polls without waiting.
  bool finished() { return result_.wait_for(0s) == std::future_status::ready; }
  // Waits up to 60s; get() can be called only once, so result() is good for one call per Flow.
  Result<SignIn> result() {
    EXPECT_EQ(result_.wait_for(60s), std::future_status::ready);
    return result_.get();
  }

 private:
  // State shared between the test thread and the sign-in thread; url is set when the hook runs.
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<std::string> url;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::future<Result<SignIn>> result_;
};

// Asks the consent page, as the browser would, and gives back the target
// it is sent to on the loopback address.
std::string consent(FakeGoogle& google, Flow& flow) {
  // Sends the flow's own target to FakeGoogle's authorization port; a 302 is expected, and its
  // Location gives the loopback target, or "" if that address does not parse.
  const auto url = browser::parse_url(google.auth_url());
  const auto reply = browser::get(url->port, flow.target());
  EXPECT_TRUE(reply && reply->status == 302);
  const auto back = browser::parse_url(reply->header("Location").value_or(""));
  return back ? back->target : "";
}

TEST(GoogleFlow, AuthorizationAddressExchangeAndTheBrowsersPage) {
  // Captures at trace level, so even the most verbose log lines are checked for secrets below.
  test::LogCapture log("trace");
  FakeGoogle google(kClientId, kClientSecret);
  google.set_id_token("eyJ.google-id.token");
  Flow flow(google);

  // The Part's parameters in their order, then the state.
  const std::string target = flow.target();
  // query_names keeps order: the parameters must come in exactly this sequence, with state last.
  EXPECT_EQ(browser::query_names(target),
            (std::vector<std::string>{"client_id", "redirect_uri", "response_type", "scope",
                                      "access_type", "prompt", "code_challenge",
                                      "code_challenge_method", "state"}));
  const int port = flow.port();
  ASSERT_GT(port, 0);
  // The address is compared literally up to the random code_challenge: redirect_uri is
  // percent-encoded and the scopes are joined with %20.
  EXPECT_TRUE(flow.url().starts_with(google.auth_url() + "?client_id=" + kClientId +
                                     "&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                                     std::to_string(port) +
                                     "&response_type=code&scope=email%20profile%20openid"
                                     "&access_type=offline&prompt=consent&code_challenge="))
      << flow.url();
  EXPECT_EQ(browser::query_value(target, "code_challenge_method"), "S256");
  // 32 random bytes: 43 characters carry 258 bits, the last character's two
  // low bits left empty.
  const std::string state = flow.state();
  ASSERT_EQ(state.size(), 43u);
  EXPECT_TRUE(base64url_text(state));
  // The allowed last characters are those whose alphabet index is a multiple of four, the only
  // ones whose two low bits are zero.
  EXPECT_NE(std::string_view("AEIMQUYcgkosw048").find(state.back()), std::string_view::npos)
      << state;
  // The logged address names the port chosen at run time, the same one redirect_uri carries.
  EXPECT_TRUE(log.contains("OAuth callback listening on http://127.0.0.1:" + std::to_string(port)));

  // A browser's speculative connection and its icon request end nothing.
  browser::SilentConnection speculative(port);
  // Connects but never sends; it must neither end the flow nor stop the listener from serving
  // other requests.
  ASSERT_TRUE(speculative.connected());
  const auto icon = browser::get(port, "/favicon.ico");
  ASSERT_TRUE(icon);
  // Another path gets a complete 404 and leaves the flow waiting.
  EXPECT_EQ(icon->status, 404);
  EXPECT_TRUE(icon->whole());

  // The redirect gets its page only once the sign-in is over.
  const std::string back = consent(google, flow);
  // Sent from another thread because the listener holds the redirect's page until succeed() or
  // fail() is called on the result.
  auto page = std::async(std::launch::async, [&] { return browser::get(port, back); });
  auto signed_in = flow.result();
  ASSERT_TRUE(signed_in) << signed_in.error();
  EXPECT_EQ(signed_in->id_token(), "eyJ.google-id.token");
  // The result is ready but the page is still pending, so the browser's reply waits for the
  // caller's verdict.
  EXPECT_EQ(page.wait_for(0s), std::future_status::timeout);
  // Only now is the page sent, and it must be exactly success_reply().
  signed_in->succeed();
  const auto shown = page.get();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->raw, success_reply());

  // The port is closed, and so is the connection that never spoke.
  EXPECT_FALSE(browser::listening(port));
  EXPECT_TRUE(speculative.closed_by_server());

  // The exchange was what Google checks, and nothing secret was logged.
  EXPECT_EQ(google.problems(), std::vector<std::string>{});
  const auto exchanges = google.token_requests();
  ASSERT_EQ(exchanges.size(), 1u);
  // The "/?" prefix lets query_value read the form body as if it were a query.
  const std::string form = "/?" + exchanges[0].body;
  // The exchange's redirect_uri must equal the authorization one once decoded, and must be
  // percent-encoded in the body itself.
  EXPECT_EQ(browser::query_value(form, "redirect_uri"), "http://127.0.0.1:" + std::to_string(port));
  EXPECT_NE(exchanges[0].body.find("&redirect_uri=http%3A%2F%2F127.0.0.1%3A"), std::string::npos);
  const std::string code = browser::query_value(form, "code").value_or("?");
  const std::string verifier = browser::query_value(form, "code_verifier").value_or("?");
  // Exactly these three messages in this order; nothing else is logged.
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "OAuth callback listening on http://127.0.0.1:" + std::to_string(port),
                "Received OAuth authorization code", "Google token exchange successful"}));
  // Every whole log line, not only the messages, is scanned for the code, verifier, ID token,
  // client secret and state.
  for (const auto& line : log.lines()) {
    for (const std::string& secret :
         {code, verifier, std::string("eyJ.google-id.token"), std::string(kClientSecret), state}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

// Only a request on "/" that carries a code and the exact state ends the wait. Each stray request
// gets a complete reply and leaves the flow waiting: 400 for a forged or missing state, for an
// error without the right state, for a state without a code and for malformed lines; 404 for
// another path; 431 for an oversized head.
TEST(GoogleFlow, OnlyTheRedirectWithItsStateEndsTheWait) {
  FakeGoogle google(kClientId, kClientSecret);
  Flow flow(google);
  const int port = flow.port();
  const std::string back = consent(google, flow);
  std::string forged = back;
  // Overwrites the state value in place with 43 'A's of the same length, so that only the value
  // differs.
  forged.replace(forged.find("state=") + 6, flow.state().size(), std::string(43, 'A'));

  struct Stray {
    std::string request;
    int status;
  };
  // A complete request head, ended by its blank line.
  const std::string head = " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // "/other" plus the real query, correct state included, still gets 404: the path must be "/".
  const std::vector<Stray> strays = {
      {"GET " + forged + head, 400},
      {"GET /?code=x" + head, 400},
      {"GET /?error=access_denied" + head, 400},
      {"GET /?error=access_denied&state=" + flow.state() + "x" + head, 400},
      {"GET /?state=" + flow.state() + head, 400},
      {"GET /other" + back.substr(1) + head, 404},
      {"GET\r\n\r\n", 400},
      {"\xff\xfe /?x\r\n\r\n", 400},
      {"GET /?" + std::string(9000, 'a') + head, 431},
  };
  // finished() is checked after each stray, so any request that ended the flow is named.
  for (const auto& stray : strays) {
    const auto reply = browser::send_raw(port, stray.request);
    ASSERT_TRUE(reply) << stray.request.substr(0, 60);
    EXPECT_EQ(reply->status, stray.status) << stray.request.substr(0, 60);
    EXPECT_TRUE(reply->whole()) << reply->raw;
    EXPECT_FALSE(flow.finished()) << stray.request.substr(0, 60);
  }
  // A connection that closes without a word ends nothing either.
  { browser::SilentConnection gone(port); }

  // Then the real redirect, sent from another thread because its page waits for the verdict.
  auto page = std::async(std::launch::async, [&] { return browser::get(port, back); });
  auto signed_in = flow.result();
  ASSERT_TRUE(signed_in) << signed_in.error();
  // The reason passes through failure_reply, which escapes the angle brackets.
  signed_in->fail("The identity service said <no>");
  const auto shown = page.get();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->raw, failure_reply("The identity service said <no>"));
}

// Failures after the redirect are a denial, a token endpoint refusal whose body is quoted in the
// message, and a 200 without id_token. Each fails the result and gives the browser failure_reply
// with the same text without any verdict from the test, and the listener closes.
TEST(GoogleFlow, FailuresAfterTheRedirectAreShownToTheBrowser) {
  struct Case {
    std::string name;
    std::function<void(FakeGoogle&)> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"denied", [](FakeGoogle& g) { g.deny("access_denied"); },
       "Google sign-in was denied: access_denied"},
      {"refused",
       [](FakeGoogle& g) { g.reply_token(ApiReply::json(400, R"({"error":"invalid_grant"})")); },
       R"(Google token exchange failed: {"error":"invalid_grant"})"},
      {"undecodable",
       [](FakeGoogle& g) { g.reply_token(ApiReply::json(200, R"({"access_token":"a"})")); },
       "error decoding response body"},
  };
  for (const auto& c : cases) {
    FakeGoogle google(kClientId, kClientSecret);
    c.arrange(google);
    Flow flow(google);
    const int port = flow.port();
    // A plain blocking get suffices: when the flow fails, the page is sent without waiting for a
    // verdict.
    const auto page = browser::get(port, consent(google, flow));
    const auto result = flow.result();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    ASSERT_TRUE(page) << c.name;
    EXPECT_EQ(page->raw, failure_reply(c.error)) << c.name;
    EXPECT_FALSE(browser::listening(port)) << c.name;
  }
}

// Three ends without a redirect. An empty client id gives kNoGoogleClient. A failing browser
// opener gives its text after "Failed to open browser: ". The overall limit gives "Google sign-in
// timed out" and closes the listener and its waiting connection. None of them reaches the token
// endpoint.
TEST(GoogleFlow, EndsBeforeAnyRedirect) {
  FakeGoogle google(kClientId, kClientSecret);
  {
    // The empty fourth argument is the client id.
    Flow flow(google, Limits{}, {}, "");
    const auto result = flow.result();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::string(google_oauth::kNoGoogleClient));
  }
  {
    // The opener returns this failure, whose text ends up in the result.
    Flow flow(google, Limits{}, fail("xdg-open exited with status 3: no browser"));
    const int port = flow.port();
    const auto result = flow.result();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Failed to open browser: xdg-open exited with status 3: no browser");
    // Polled because the listener may close a little after the result is ready.
    EXPECT_TRUE(test::wait_until([&] { return !browser::listening(port); }));
  }
  {
    Limits limits;
    limits.overall = 300ms;
    Flow flow(google, limits);
    const int port = flow.port();
    browser::SilentConnection waiting(port);
    const auto result = flow.result();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Google sign-in timed out");
    EXPECT_FALSE(browser::listening(port));
    EXPECT_TRUE(waiting.closed_by_server());
  }
  // Checked after all three flows: no code exchange was attempted.
  EXPECT_TRUE(google.token_requests().empty());
}

// The browser's redirect ends the flow, and its page says the sign-in
// succeeded.
void redirect_succeeds(FakeGoogle& google, Flow& flow) {
  // Consent and the callback run on another thread because the page waits until succeed() is
  // called.
  const int port = flow.port();
  auto page =
      std::async(std::launch::async, [&] { return browser::get(port, consent(google, flow)); });
  auto signed_in = flow.result();
  ASSERT_TRUE(signed_in) << signed_in.error();
  signed_in->succeed();
  EXPECT_EQ(page.get()->raw, success_reply());
}

// limits.read bounds how long a connection may take over its request. A silent connection is
// closed after 200ms without ending the flow, and the real redirect still succeeds afterwards.
TEST(GoogleFlow, ASilentConnectionIsClosedAfterItsReadLimit) {
  FakeGoogle google(kClientId, kClientSecret);
  Limits limits;
  limits.read = 200ms;
  Flow flow(google, limits);
  const int port = flow.port();
  browser::SilentConnection silent(port);
  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_FALSE(flow.finished());
  redirect_succeeds(google, flow);
}

// A flow whose connections have this long to send their first byte, and
// long for the rest of their request.
Limits first_byte_within(std::chrono::milliseconds limit) {
  Limits limits;
  limits.first_byte = limit;
  limits.read = 120s;
  return limits;
}

// Forty silent connections stay within their 120s first-byte limit, so time cannot close any of
// them in this test. Closing the first one must therefore come from the listener making room, and
// the redirect must still be served.
TEST(GoogleFlow, IdleConnectionsNeverShutTheRedirectOut) {
  // Any program here may open connections and keep them silent; they are
  // given a long time to speak, so that only the room they take counts.
  FakeGoogle google(kClientId, kClientSecret);
  Flow flow(google, first_byte_within(120s));
  const int port = flow.port();
  std::vector<std::unique_ptr<browser::SilentConnection>> idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(std::make_unique<browser::SilentConnection>(port));
    ASSERT_TRUE(idle.back()->connected());
  }
  // The oldest ones made room for the newer, and now for the redirect.
  redirect_succeeds(google, flow);
  EXPECT_TRUE(idle.front()->closed_by_server());
}

TEST(GoogleFlow, AConnectionThatSaysNothingIsClosedSoonAndOneThatSpeaksIsNot) {
  FakeGoogle google(kClientId, kClientSecret);
  Flow flow(google, first_byte_within(1s));
  const int port = flow.port();
  const std::string back = consent(google, flow);

  // The browser's redirect, its request head in two pieces.
  browser::SilentConnection slow(port);
  // Sends "GET " and only the first 8 characters of the target, with no line end.
  ASSERT_TRUE(slow.send("GET " + back.substr(0, 8)));
  browser::SilentConnection silent(port);
  // The silent connection is closed after the 1s first-byte limit, while the slow one, which sent
  // bytes earlier, must still be open.
  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_TRUE(slow.open_now());
  EXPECT_FALSE(flow.finished());
  // The rest of the target, the protocol, a Host header and the blank line complete the head.
  ASSERT_TRUE(slow.send(back.substr(8) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto signed_in = flow.result();
  ASSERT_TRUE(signed_in) << signed_in.error();
  signed_in->succeed();
  // The page comes back on the same connection that sent the head in two pieces.
  EXPECT_EQ(slow.reply()->raw, success_reply());
}

TEST(GoogleFlow, TheTokenRequestHasItsLimit) {
  // The default bound on the code exchange is 30s.
  EXPECT_EQ(Limits{}.token_request, 30s);
  FakeGoogle google(kClientId, kClientSecret);
  ApiReply silent;
  silent.stall_before_headers = true;
  google.reply_token(silent);
  Limits limits;
  limits.token_request = 300ms;
  Flow flow(google, limits);
  const auto page = browser::get(flow.port(), consent(google, flow));
  const auto result = flow.result();
  ASSERT_FALSE(result);
  // A stalled token endpoint with a 300ms limit fails with the HTTP client's timeout text, and the
  // browser's page shows that same error.
  EXPECT_NE(result.error().find("Timeout was reached"), std::string::npos) << result.error();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->raw, failure_reply(result.error()));
}

// Starting a second flow cancels the first: its result becomes "Google sign-in was cancelled" and
// its listener closes, while the second listens on a different port.
TEST(GoogleFlow, ANewFlowCancelsTheOneStillWaiting) {
  FakeGoogle google(kClientId, kClientSecret);
  Flow first(google);
  const int first_port = first.port();
  const std::string first_back = consent(google, first);
  Flow second(google);
  const auto cancelled = first.result();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "Google sign-in was cancelled");
  EXPECT_FALSE(browser::listening(first_port));

  const int port = second.port();
  ASSERT_NE(port, first_port);
  // The first flow's redirect, sent to the second one, carries the wrong state.
  const auto stale = browser::get(port, first_back);
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 400);
  auto page =
      std::async(std::launch::async, [&] { return browser::get(port, consent(google, second)); });
  auto signed_in = second.result();
  ASSERT_TRUE(signed_in) << signed_in.error();
  // Dropped without a word: the browser hears that it did not finish.
  signed_in = fail("dropped");
  EXPECT_EQ(page.get()->raw, failure_reply("The sign-in did not finish."));
}

}  // namespace
}  // namespace quorl::auth::google_oauth
