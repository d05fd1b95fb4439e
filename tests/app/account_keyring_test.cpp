// The account on a desktop whose secret service the bus starts on demand, as
// where gnome-keyring is installed but not running: one that never answers,
// one that exits as it starts, one that answers only after the keyring's
// time limit (the harness's --activatable-keyring, its mode in
// $QUORL_ACTIVATABLE_KEYRING). Sign-in, automatic sign-in, renewal and
// sign-out each end at the limit, a sign-in then holds for this run with the
// warning, and the account never waits for the keyring's answer; in the
// program, the dashboard shows the warning and sign-out returns to the
// welcome page, which says what was left behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "account_desktop.hpp"
#include "app/account_wiring.hpp"
#include "auth/account.hpp"
#include "block_on.hpp"
#include "core/proc.hpp"
#include "program_shell.hpp"
#include "shell_pump.hpp"

namespace quorl::test {
namespace {

using namespace std::chrono_literals;
using Json = json::Ordered;

constexpr auto kLimit = 2s;
const Json kAnnEntry = {{"email", "ann@example.com"},
                        {"uid", "uid-ann"},
                        {"provider", "password"},
                        {"display_name", nullptr}};

std::string keyring_mode() {
  const char* mode = std::getenv("QUORL_ACTIVATABLE_KEYRING");
  return mode ? mode : "";
}

// The secret service has an owner on the bus (the late one has started).
bool keyring_running() {
  proc::Options options;
  options.capture_stdout = true;
  auto run = proc::run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                        "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                        "string:org.freedesktop.secrets"},
                       options);
  return run && run->out.find("boolean true") != std::string::npos;
}

// Lets the late keyring start: the harness holds it until this file exists.
void open_keyring_gate() {
  const char* gate = std::getenv("QUORL_KEYRING_GATE");
  ASSERT_NE(gate, nullptr) << "run with the harness's --activatable-keyring late";
  write_file(gate, "");
}

class KeyringDesktop : public ::testing::Test {
 protected:
  explicit KeyringDesktop(std::chrono::milliseconds limit = kLimit) : desktop("info", limit) {}
  void SetUp() override {
    ASSERT_NE(keyring_mode(), "") << "run with the harness's --activatable-keyring";
    ASSERT_EQ(desktop.error, "");
    desktop.identity.add_account({"ann@example.com", "secret-ann", "uid-ann", std::nullopt});
  }
  Json sign_in() { return desktop.sign_in("ann@example.com", "secret-ann"); }
  // A record from an earlier run, its token in the keyring.
  void write_entry() { write_file(desktop.auth_file(), Json{{"auth", kAnnEntry}}.dump()); }

  AccountDesktop desktop;
};

// The keyring never answers, or its program exits at once ("silent",
// "crash").
using KeyringNeverAnswers = KeyringDesktop;

TEST_F(KeyringNeverAnswers, ASignInHoldsForThisRunAndRenewalAndSignOutEnd) {
  // Nothing stored: the keyring is not asked at all.
  EXPECT_TRUE(value_of(desktop.call("auth_check_saved")).is_null());
  EXPECT_TRUE(desktop.logged("No saved auth found"));

  const Json user = value_of(sign_in());
  EXPECT_EQ(user.value("warning", ""), auth::kNotRememberedWarning) << user.dump();
  EXPECT_EQ(desktop.logged_prefix("The sign-in of ann@example.com holds for this run only"), 1u);
  EXPECT_EQ(value_of(desktop.call("auth_get_user"))["uid"], "uid-ann");
  EXPECT_TRUE(desktop.stored_entry().is_null());

  // A renewal ends; its record is not kept either.
  const std::string first = desktop.account().tokens()->id_token;
  desktop.expire_tokens();
  const Json renewed = value_of(desktop.call("auth_get_token"));
  ASSERT_TRUE(renewed.is_string());
  EXPECT_NE(renewed, first);
  EXPECT_TRUE(desktop.stored_entry().is_null());

  // Sign-out ends, signed out, and says what it could not do.
  const std::string error = error_of(desktop.call("auth_sign_out"));
  EXPECT_TRUE(error.starts_with("the desktop's keyring ")) << error;
  EXPECT_TRUE(desktop.logged("Signing out"));
  EXPECT_TRUE(value_of(desktop.call("auth_get_user")).is_null());
  EXPECT_TRUE(value_of(desktop.call("auth_get_token")).is_null());

  desktop.restart();
  EXPECT_TRUE(value_of(desktop.call("auth_check_saved")).is_null());
  EXPECT_EQ(desktop.logged_prefix("No saved auth found"), 2u);
}

TEST_F(KeyringNeverAnswers, AStoredSignInIsLookedForUntilTheLimitAndKept) {
  write_entry();
  EXPECT_TRUE(value_of(desktop.call("auth_check_saved")).is_null());
  EXPECT_EQ(desktop.logged_prefix("Failed to load saved auth: the desktop's keyring "), 1u);
  EXPECT_TRUE(desktop.identity.requests().empty());
  EXPECT_EQ(desktop.stored_entry().dump(), kAnnEntry.dump());
}

// The keyring never answers ("silent"); each of its calls waits the whole
// limit, long beside everything else the account does.
class KeyringSilent : public KeyringDesktop {
 protected:
  KeyringSilent() : KeyringDesktop(8s) {}
};

TEST_F(KeyringSilent, TheAccountNeverWaitsForTheKeyring) {
  ASSERT_EQ(keyring_mode(), "silent");
  value_of(sign_in());
  desktop.expire_tokens();

  // An automatic sign-in looks for the stored record in the keyring...
  auto store = desktop.records().open_store();
  ASSERT_TRUE(store);
  (*store)->set(auth::token_store::kEntry, kAnnEntry);
  auto saved = desktop.start_call("auth_check_saved");
  ASSERT_TRUE(wait_until([&] { return desktop.logged("Checking for saved auth..."); }));
  // ...while the account answers, and a voice session's renewal hands its
  // token over before its record is written.
  EXPECT_EQ(value_of(desktop.call("auth_get_user"))["uid"], "uid-ann");
  const auto token = block_on(app::session_token(desktop.account(), desktop.records()), 60s);
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, desktop.account().tokens()->id_token);
  EXPECT_EQ(desktop.identity.requests_to(FakeIdentity::kToken).size(), 1u);
  EXPECT_FALSE(saved->answered()) << ::testing::PrintToString(desktop.log().messages());

  EXPECT_TRUE(value_of(saved->wait()).is_null());
  EXPECT_EQ(desktop.logged_prefix("Failed to load saved auth: the desktop's keyring did not "
                                  "answer within 8 s"),
            1u);
  EXPECT_EQ(value_of(desktop.call("auth_get_user"))["uid"], "uid-ann");
}

// The keyring starts only after the limit ("late", once the test opens its
// gate): the first call is given up on, its answer dropped; the calls after
// it work.
using KeyringAnswersLate = KeyringDesktop;

TEST_F(KeyringAnswersLate, ASignInTakesTheWarningAndTheCallsAfterItWork) {
  const Json user = value_of(sign_in());
  EXPECT_EQ(user.value("warning", ""), auth::kNotRememberedWarning) << user.dump();
  EXPECT_TRUE(desktop.stored_entry().is_null());

  ASSERT_NO_FATAL_FAILURE(open_keyring_gate());
  ASSERT_TRUE(wait_until(keyring_running, 60s));
  EXPECT_TRUE(value_of(desktop.call("auth_sign_out")).is_null());
  EXPECT_EQ(keyring_secret(), "");

  const Json again = value_of(sign_in());
  EXPECT_FALSE(again.contains("warning")) << again.dump();
  EXPECT_EQ(keyring_secret(), desktop.account().tokens()->refresh_token);
  EXPECT_EQ(desktop.stored_entry().dump(), kAnnEntry.dump());
  desktop.restart();
  EXPECT_EQ(value_of(desktop.call("auth_check_saved"))["uid"], "uid-ann");
  EXPECT_TRUE(value_of(desktop.call("auth_sign_out")).is_null());
}

// A sign-out while the keyring has not yet answered the sign-in's store:
// once the keyring runs, the store given up on must not land after the
// sign-out's delete and leave the token of a signed-out account behind.
TEST_F(KeyringAnswersLate, ASignOutBeforeTheKeyringStartsLeavesNoTokenBehind) {
  const Json user = value_of(sign_in());
  EXPECT_EQ(user.value("warning", ""), auth::kNotRememberedWarning) << user.dump();
  const std::string error = error_of(desktop.call("auth_sign_out"));
  EXPECT_TRUE(error.starts_with("the desktop's keyring did not answer")) << error;
  ASSERT_NO_FATAL_FAILURE(open_keyring_gate());
  ASSERT_TRUE(wait_until(keyring_running, 60s));
  // A call of the program's own comes after the two it gave up on.
  const auto found = desktop.account().secrets()->lookup();
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, std::nullopt);
  EXPECT_EQ(keyring_secret(), "");
}

TEST_F(KeyringAnswersLate, AnAutomaticSignInEndsAndALaterStartSignsIn) {
  write_entry();
  EXPECT_TRUE(value_of(desktop.call("auth_check_saved")).is_null());
  EXPECT_EQ(desktop.logged_prefix("Failed to load saved auth: the desktop's keyring did not "
                                  "answer within 2 s"),
            1u);
  EXPECT_EQ(desktop.stored_entry().dump(), kAnnEntry.dump());

  // Once it runs, the stored token is found.
  ASSERT_NO_FATAL_FAILURE(open_keyring_gate());
  ASSERT_TRUE(wait_until(keyring_running, 60s));
  const std::string refresh = desktop.identity.issue_refresh_token("uid-ann");
  ASSERT_TRUE(desktop.account().secrets()->store(refresh));
  desktop.restart();
  EXPECT_EQ(value_of(desktop.call("auth_check_saved"))["uid"], "uid-ann");
  EXPECT_TRUE(value_of(desktop.call("auth_sign_out")).is_null());
}

// The program as main() builds it, on a keyring that never answers, with
// the product's own limit: an answer that long after its call once crashed
// the program as it went back to the page.
class KeyringNeverAnswersInTheProgram : public ::testing::Test {
 protected:
  void TearDown() override {
    program_.reset();
    EXPECT_TRUE(wait_for_child_processes());
  }
  void start() {
    program_.reset();
    ProgramOptions options{data_.path() / "data", {}, false};
    options.keyring_limit = auth::kSecretTimeLimit;
    program_.emplace(std::move(options));
    ASSERT_EQ(program_->error(), "");
    ASSERT_TRUE(wait_for_page(program_->shell(), "main"));
  }
  std::string js(const std::string& body) { return program_->js(body); }
  ::testing::AssertionResult shows(const std::string& check, const std::string& expected) {
    std::string now;
    if (pump_until([&] { return (now = js(check)) == expected; }, 60s)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "got " << now << ", errors " << program_->errors();
  }
  void click(const std::string& selector) {
    ASSERT_EQ(js("const e = document.querySelector(" + json::Json(selector).dump() +
                 "); if (!e) return 'missing'; e.click(); return 'clicked'"),
              "clicked")
        << selector;
  }
  void type_into(const std::string& id, const std::string& text) {
    js("const f = document.getElementById(" + json::Json(id).dump() +
       "); f.value = " + json::Json(text).dump() +
       "; f.dispatchEvent(new Event('input', {bubbles: true})); return 0");
  }

  LogCapture log_{"info"};
  FakeIdentity identity_;
  TempDir data_;
  ScopedEnv identity_url_{"QUORL_IDENTITY_URL", identity_.url()};
  ScopedEnv token_url_{"QUORL_TOKEN_URL", identity_.url()};
  ScopedEnv config_home_{"XDG_CONFIG_HOME", (data_.path() / "config").string()};
  std::optional<ProgramShell> program_;
};

constexpr const char* kLanding =
    "return location.pathname + ':' + (!document.getElementById('landing-view').hidden &&"
    " document.getElementById('loading-state').hidden)";
constexpr const char* kNotice =
    "const e = document.getElementById('landing-error');"
    "return (e.hidden ? 'hidden' : e.className) + ':' + e.textContent";

TEST_F(KeyringNeverAnswersInTheProgram, TheDashboardWarnsAndSignOutReturnsToTheWelcomePage) {
  ASSERT_EQ(keyring_mode(), "silent");
  identity_.add_account({"ada@example.com", "correct horse", "u-ada", std::string("Ada")});
  start();
  ASSERT_TRUE(shows(kLanding, "/welcome.html:true"));
  js("localStorage.setItem('quorl_onboarding_complete', 'true'); return 0");
  click("#email-btn-toggle");
  type_into("email", "ada@example.com");
  type_into("password", "correct horse");
  click("#sign-in-btn");
  ASSERT_TRUE(
      shows("return location.pathname + location.hash + ':' +"
            " !document.getElementById('signin-warning').hidden + ':' +"
            " document.getElementById('signin-warning-text').textContent",
            std::string("/app.html#home:true:") + auth::kNotRememberedWarning));
  ASSERT_TRUE(shows("return document.getElementById('user-email').textContent", "ada@example.com"));

  click("#sign-out-btn");
  ASSERT_TRUE(shows(kLanding, "/welcome.html:true"));
  ASSERT_TRUE(shows(kNotice,
                    "error-message notice:You are signed out, but Quorl could not remove your "
                    "saved sign-in: the desktop's keyring did not answer within 20 s"));
  EXPECT_FALSE(program_->parts().account.user());

  // The next start finds nothing to sign in with, and says nothing.
  const auto none_found = [&] {
    std::size_t n = 0;
    for (const auto& m : log_.messages()) n += m == "No saved auth found" ? 1 : 0;
    return n;
  };
  const std::size_t before = none_found();
  start();
  ASSERT_TRUE(pump_until([&] { return none_found() > before; }, 60s));
  ASSERT_TRUE(shows(kLanding, "/welcome.html:true"));
  EXPECT_TRUE(shows(kNotice, "hidden:"));
  EXPECT_EQ(program_->errors(), "[]");
}

}  // namespace
}  // namespace quorl::test
