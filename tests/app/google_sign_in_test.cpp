// "Continue with Google" through the program's real dispatcher: the desktop
// opener (a fake xdg-open first on PATH) starts a browser that goes through
// the stand-in Google consent page back to the program's loopback address,
// the stand-in token endpoint checks the exchange, and the stand-in identity
// service signs the Google account in; the sign-in lands in the account
// state, auth.json and the desktop's keyring. One run uses the real
// headless Chromium as the browser.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>

#include "account_desktop.hpp"
#include "auth/google_oauth.hpp"
#include "fake_browser.hpp"
#include "fake_google.hpp"
#include "shell_pump.hpp"

namespace quorl::test {
namespace {

using Json = json::Ordered;
namespace google_oauth = auth::google_oauth;

constexpr const char* kClientId = "client-9.apps.googleusercontent.com";
constexpr const char* kClientSecret = "GOCSPX-secret-9";
constexpr const char* kGoogleIdToken = "eyJhbGciOi.google-id-token.sig";

const Json kGee = {{"uid", "uid-gee"},
                   {"email", "gee@example.com"},
                   {"display_name", "Gee"},
                   {"provider", "google.com"}};

// The program's settings, set before the program starts.
class GoogleSettings {
 public:
  GoogleSettings(const FakeGoogle& google, std::string client_id)
      : client_id_("GOOGLE_CLIENT_ID", std::move(client_id)),
        client_secret_("GOOGLE_CLIENT_SECRET", kClientSecret),
        auth_url_("QUORL_GOOGLE_AUTH_URL", google.auth_url()),
        token_url_("QUORL_GOOGLE_TOKEN_URL", google.token_url()) {}

 private:
  ScopedEnv client_id_, client_secret_, auth_url_, token_url_;
};

// What the fake browser kept of one run.
struct BrowserRun {
  TempDir dir;
  ScopedEnv env{"QUORL_FAKE_BROWSER_DIR", dir.path().string()};

  std::string wait_done() {
    EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(dir / "done"); }))
        << "the browser did not finish";
    return read_file(dir / "done");
  }
  std::string file(const std::string& name) const { return read_file(dir / name); }
};

class GoogleSignIn : public ::testing::Test {
 protected:
  explicit GoogleSignIn(std::string client_id = kClientId) : settings_(google, client_id) {}

  void SetUp() override {
    ASSERT_EQ(desktop.error, "");
    google.set_id_token(kGoogleIdToken);
    desktop.identity.add_google_token(kGoogleIdToken, {"gee@example.com", "", "uid-gee", "Gee"});
    desktop.identity.add_account({"ann@example.com", "secret-ann", "uid-ann", "Ann"});
    use_browser(QUORL_FAKE_BROWSER);
  }
  void TearDown() override { (void)desktop.call("auth_sign_out"); }

  // The desktop opener starts this browser with the address and returns.
  void use_browser(const std::string& program) {
    fakes.add("xdg-open", "echo \"$1\" >> \"" + (fakes.dir() / "xdg-open.urls").string() +
                              "\"\n\"" + program + "\" \"$1\" </dev/null >/dev/null 2>&1 &");
  }
  std::size_t opened() const {
    const std::string urls = read_file(fakes.dir() / "xdg-open.urls");
    return static_cast<std::size_t>(std::count(urls.begin(), urls.end(), '\n'));
  }

  FakeGoogle google{kClientId, kClientSecret};

 private:
  GoogleSettings settings_;

 protected:
  FakePrograms fakes;
  AccountDesktop desktop;
};

TEST_F(GoogleSignIn, SignsTheGoogleAccountInThroughTheBrowser) {
  BrowserRun browser;
  const Json user = value_of(desktop.call("auth_sign_in_google"));
  EXPECT_EQ(user.dump(), kGee.dump());
  EXPECT_EQ(browser.wait_done(), "ok");
  EXPECT_EQ(value_of(desktop.call("auth_get_user")).dump(), kGee.dump());

  // The browser was shown the success page, and its icon request a 404.
  EXPECT_EQ(browser.file("page"), google_oauth::success_reply());
  EXPECT_TRUE(browser.file("favicon").starts_with("HTTP/1.1 404 ")) << browser.file("favicon");
  EXPECT_EQ(browser.file("url").rfind(google.auth_url() + "?client_id=" + kClientId + "&", 0), 0u);
  ASSERT_EQ(google.authorizations().size(), 1u);
  const std::string asked = google.authorizations()[0];
  EXPECT_EQ(browser::query_names(asked),
            (std::vector<std::string>{"client_id", "redirect_uri", "response_type", "scope",
                                      "access_type", "prompt", "code_challenge",
                                      "code_challenge_method", "state"}));
  EXPECT_EQ(browser::query_value(asked, "code_challenge_method"), "S256");

  // The exchange passed Google's checks; the identity service got its ID token.
  EXPECT_EQ(google.problems(), std::vector<std::string>{});
  ASSERT_EQ(google.token_requests().size(), 1u);
  const auto idp = desktop.identity.requests_to(FakeIdentity::kIdp);
  ASSERT_EQ(idp.size(), 1u);
  EXPECT_NE(idp[0].body.find(std::string(R"("postBody":"id_token=)") + kGoogleIdToken +
                             "&providerId=google.com\""),
            std::string::npos)
      << idp[0].body;

  // The record: a Google user in auth.json, the refresh token in the keyring.
  const auto tokens = desktop.account().tokens();
  ASSERT_TRUE(tokens);
  EXPECT_EQ(
      desktop.stored_entry().dump(),
      R"({"email":"gee@example.com","uid":"uid-gee","provider":"google.com","display_name":"Gee"})");
  EXPECT_EQ(keyring_secret(), tokens->refresh_token);

  std::vector<std::string> lines;
  for (const auto& m : desktop.log().messages()) {
    if (m.find("OAuth") != std::string::npos || m.find("Google") != std::string::npos) {
      lines.push_back(m.starts_with("OAuth callback listening on http://127.0.0.1:")
                          ? "OAuth callback listening on"
                          : m);
    }
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Starting Google sign-in flow", "OAuth callback listening on",
                       "Received OAuth authorization code", "Google token exchange successful",
                       "Google sign-in successful for gee@example.com"}));
  const std::string form = "/?" + google.token_requests()[0].body;
  const std::string code = browser::query_value(form, "code").value_or("?");
  const std::string verifier = browser::query_value(form, "code_verifier").value_or("?");
  for (const auto& line : desktop.log().lines()) {
    for (const std::string& secret :
         {code, verifier, std::string(kGoogleIdToken), std::string(kClientSecret)}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }

  // The next start signs the Google account in without the browser.
  desktop.restart();
  EXPECT_EQ(value_of(desktop.call("auth_check_saved")).dump(), kGee.dump());
  EXPECT_EQ(opened(), 1u);
}

TEST_F(GoogleSignIn, AGoogleAccountWithoutAnEmailSignsInWithAnEmptyOne) {
  desktop.identity.add_google_token("eyJ.no-email", {"", "", "uid-ne", std::nullopt});
  google.set_id_token("eyJ.no-email");
  BrowserRun browser;
  EXPECT_EQ(value_of(desktop.call("auth_sign_in_google")).dump(),
            R"({"uid":"uid-ne","email":"","display_name":null,"provider":"google.com"})");
  EXPECT_EQ(browser.wait_done(), "ok");
  EXPECT_EQ(desktop.stored_entry().dump(),
            R"({"email":"","uid":"uid-ne","provider":"google.com","display_name":null})");
  EXPECT_TRUE(desktop.logged("Google sign-in successful for "));
}

TEST_F(GoogleSignIn, AFailedSignInIsShownInTheBrowserAndChangesNothing) {
  const Json ann = value_of(desktop.sign_in("ann@example.com", "secret-ann"));
  const Json ann_record = desktop.stored_entry();
  const std::string ann_secret = keyring_secret();

  // Each case with the browser's page it ends with.
  auto expect_failure = [&](const std::string& what, const std::string& error) {
    BrowserRun browser;
    EXPECT_EQ(error_of(desktop.call("auth_sign_in_google")), error) << what;
    EXPECT_EQ(browser.wait_done(), "ok") << what;
    EXPECT_EQ(browser.file("page"), google_oauth::failure_reply(error)) << what;
    EXPECT_EQ(value_of(desktop.call("auth_get_user")).dump(), ann.dump()) << what;
    EXPECT_EQ(desktop.stored_entry().dump(), ann_record.dump()) << what;
    EXPECT_EQ(keyring_secret(), ann_secret) << what;
  };
  {
    FakeGoogle denying(kClientId, kClientSecret);
    denying.deny("access_denied");
    ScopedEnv at("QUORL_GOOGLE_AUTH_URL", denying.auth_url());
    expect_failure("denied", "Google sign-in was denied: access_denied");
  }
  google.reply_token(ApiReply::json(400, R"({"error":"invalid_grant","error_description":"Bad"})"));
  expect_failure(
      "token refused",
      R"(Google token exchange failed: {"error":"invalid_grant","error_description":"Bad"})");
  {
    FakeGoogle unknown(kClientId, kClientSecret);
    unknown.set_id_token("eyJ.not-known-to-the-identity-service");
    ScopedEnv at("QUORL_GOOGLE_AUTH_URL", unknown.auth_url());
    ScopedEnv token("QUORL_GOOGLE_TOKEN_URL", unknown.token_url());
    expect_failure("identity refused",
                   "Authentication error: INVALID_IDP_RESPONSE : Unable to parse Google id_token");
  }
  EXPECT_FALSE(desktop.logged("Google sign-in successful for gee@example.com"));
}

// With no browser to open, the page is given the sign-in address to copy,
// and the sign-in goes on in whichever browser the user opens it.
TEST_F(GoogleSignIn, AnOpenerThatFailsOffersTheAddressToCopy) {
  fakes.add("xdg-open", "echo 'no method available for opening' >&2; exit 3");
  std::vector<std::string> offered;
  const auto listening = desktop.shell().listen(
      "sign-in-address", [&](const Json& url) { offered.push_back(url.get<std::string>()); });
  BrowserRun browser;
  auto signing_in = desktop.start_call("auth_sign_in_google");
  ASSERT_TRUE(pump_until([&] { return !offered.empty(); }));
  EXPECT_EQ(offered[0].rfind(google.auth_url() + "?client_id=" + kClientId + "&", 0), 0u)
      << offered[0];
  EXPECT_TRUE(google.authorizations().empty()) << "nothing opened it yet";
  EXPECT_TRUE(desktop.logged_prefix("No browser opened for the Google sign-in") > 0);
  // The user opens the address in a browser.
  proc::Options quiet;
  quiet.capture_stdout = true;
  quiet.capture_stderr = true;
  auto user = std::async(std::launch::async, [&] {
    return proc::run({QUORL_FAKE_BROWSER, offered[0]}, quiet);
  });
  EXPECT_EQ(value_of(signing_in->wait()).dump(), kGee.dump());
  EXPECT_EQ(browser.wait_done(), "ok");
  user.wait();
  desktop.shell().unlisten(listening);
}

TEST_F(GoogleSignIn, ASecondSignInCancelsTheOneWaiting) {
  // An opener that starts no browser: the first flow waits.
  fakes.add("xdg-open", "echo \"$1\" >> \"" + (fakes.dir() / "xdg-open.urls").string() + "\"");
  auto first = desktop.start_call("auth_sign_in_google");
  ASSERT_TRUE(wait_until([&] { return opened() == 1; }));
  const std::string first_url = read_file(fakes.dir() / "xdg-open.urls");
  const auto first_redirect =
      browser::parse_url(browser::query_value(first_url, "redirect_uri").value_or(""));
  ASSERT_TRUE(first_redirect);

  use_browser(QUORL_FAKE_BROWSER);
  BrowserRun browser;
  auto second = desktop.start_call("auth_sign_in_google");
  EXPECT_EQ(error_of(first->wait()), "Google sign-in was cancelled");
  // Once the second opener runs, no child process it was forked as holds a
  // copy of the first listener any more.
  ASSERT_TRUE(wait_until([&] { return opened() == 2; }));
  EXPECT_FALSE(browser::listening(first_redirect->port));
  EXPECT_EQ(value_of(second->wait()).dump(), kGee.dump());
  EXPECT_EQ(browser.wait_done(), "ok");
}

TEST_F(GoogleSignIn, TheRealBrowserSeesTheSuccessPage) {
  // Headless Chromium prints the page it ends on.
  TempDir profile;
  const auto dom = profile / "dom.html";
  fakes.add("xdg-open",
            "chromium --headless=new --no-sandbox --disable-gpu --no-first-run "
            "--user-data-dir=\"" +
                (profile / "user").string() + "\" --dump-dom \"$1\" > \"" + dom.string() +
                ".tmp\" 2>/dev/null "
                "</dev/null && mv \"" +
                dom.string() + ".tmp\" \"" + dom.string() + "\" &");
  // A browser's first start on a loaded machine takes a while.
  EXPECT_EQ(
      value_of(desktop.start_call("auth_sign_in_google")->wait(std::chrono::seconds(120))).dump(),
      kGee.dump());
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dom); }, std::chrono::seconds(60)));
  const std::string shown = read_file(dom);
  EXPECT_NE(shown.find("<h2>Sign-in successful</h2>"), std::string::npos) << shown;
  EXPECT_EQ(google.problems(), std::vector<std::string>{});
  ASSERT_EQ(google.authorizations().size(), 1u);
}

class GoogleSignInUnconfigured : public GoogleSignIn {
 protected:
  GoogleSignInUnconfigured() : GoogleSignIn("") {}
};

TEST_F(GoogleSignInUnconfigured, AnEmptyClientIdStartsNothing) {
  EXPECT_EQ(error_of(desktop.call("auth_sign_in_google")),
            std::string(google_oauth::kNoGoogleClient));
  EXPECT_EQ(opened(), 0u);
  EXPECT_TRUE(google.authorizations().empty());
  EXPECT_EQ(desktop.logged_prefix("OAuth callback listening on"), 0u);
}

}  // namespace
}  // namespace quorl::test
