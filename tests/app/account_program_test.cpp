// The account's road in the program as it starts: the shell built as main()
// builds it on a desktop with a keyring, against the stand-in identity and
// API services. A first start shows the welcome page; an account made with
// the page's own e-mail form goes through the onboarding to the dashboard;
// Your Quorl's language and dictation style outlive a restart and reach the
// session engine at once; a restart signs in again without a prompt; sign-out
// returns to the welcome page and the next start stays there. A start while
// the identity service cannot be reached keeps the sign-in for the next one.
// Your Quorl offers only the keys the key listeners watch, and shows the
// keys the program stored.
// A screenshot of each step is kept in the build tree.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "account_desktop.hpp"
#include "app/program_state.hpp"
#include "auth/account.hpp"
#include "fake_api/fake_api.hpp"
#include "fake_identity/fake_identity.hpp"
#include "hotkey/config.hpp"
#include "page_screenshot.hpp"
#include "program_shell.hpp"
#include "session/engine.hpp"
#include "shell_pump.hpp"
#include "test_support.hpp"

namespace {

using namespace quorl;
using quorl::test::pump_until;
using quorl::test::wait_for_page;

// The page's place and load state, as the checks below name it.
constexpr const char* kWhere =
    "return location.pathname + location.hash + ':' + document.readyState";
constexpr const char* kLanding =
    "return location.pathname + ':' + (!document.getElementById('landing-view').hidden &&"
    " document.getElementById('loading-state').hidden)";

class AccountInTheProgram : public ::testing::Test {
 protected:
  void TearDown() override {
    program_.reset();
    EXPECT_TRUE(test::wait_for_child_processes());
  }

  // The program started (again) on the same data folder.
  void start() {
    program_.reset();
    program_.emplace(test::ProgramOptions{data_.path() / "data", {}, true});
    ASSERT_EQ(program_->error(), "");
    ASSERT_TRUE(wait_for_page(shell(), "main"));
  }
  shell::Shell& shell() { return program_->shell(); }
  std::string js(const std::string& body) { return program_->js(body); }
  std::string errors() { return program_->errors(); }

  ::testing::AssertionResult reaches(const std::string& where) {
    std::string now;
    if (pump_until([&] { return (now = js(kWhere)) == where + ":complete"; }) &&
        wait_for_page(shell(), "main")) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "at " << now << ", errors " << errors();
  }
  ::testing::AssertionResult shows_landing() {
    std::string now;
    if (pump_until([&] { return (now = js(kLanding)) == "/welcome.html:true"; })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "at " << now << ", errors " << errors();
  }
  void keep(const std::string& name) {
    EXPECT_EQ(test::keep_screenshot(shell(), "main", QUORL_TEST_ARTEFACTS, name), "") << name;
  }

  // What the session engine would put in its next start message.
  session::LanguageSettings engine_language() {
    auto engine = program_->parts().state.engine.get();
    if (engine) return engine->language_settings();
    session::LanguageSettings none;
    none.mode = "(no engine)";
    return none;
  }

  // Types into a field as a keyboard does: the value, then its input event.
  void type_into(const std::string& id, const std::string& text) {
    js("const f = document.getElementById(" + json::Json(id).dump() +
       "); f.focus(); f.value = " + json::Json(text).dump() +
       "; f.dispatchEvent(new Event('input', {bubbles: true})); return 0");
  }
  void click(const std::string& selector) {
    ASSERT_EQ(js("const e = document.querySelector(" + json::Json(selector).dump() +
                 "); if (!e) return 'missing'; e.click(); return 'clicked'"),
              "clicked")
        << selector;
  }

  // How many log messages so far start with this.
  std::size_t logged(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& m : log_.messages()) n += m.starts_with(prefix) ? 1 : 0;
    return n;
  }
  // The welcome page's own first look for the stored sign-in has ended with
  // this (its landing view shows before that look, too).
  ::testing::AssertionResult looked_for_saved(const std::string& outcome, std::size_t before) {
    if (pump_until([&] { return logged(outcome) > before; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "never logged " << outcome;
  }

  std::size_t renewals() const { return identity_.requests_to(test::FakeIdentity::kToken).size(); }

  test::LogCapture log_{"info"};
  test::FakeIdentity identity_;
  test::FakeApi api_;
  test::TempDir data_;
  test::ScopedEnv identity_url_{"QUORL_IDENTITY_URL", identity_.url()};
  std::optional<test::ScopedEnv> token_url_{std::in_place, "QUORL_TOKEN_URL", identity_.url()};
  test::ScopedEnv gateway_url_{"QUORL_GATEWAY_URL", api_.url()};
  test::ScopedEnv update_url_{"QUORL_UPDATE_URL", api_.url()};
  // Start on login writes its autostart entry here, never in the harness's home.
  test::ScopedEnv config_home_{"XDG_CONFIG_HOME", (data_.path() / "config").string()};
  std::optional<test::ProgramShell> program_;
};

TEST_F(AccountInTheProgram,
       AFirstStartLeadsThroughOnboardingToTheDashboardWhoseSettingsOutliveARestart) {
  start();
  ASSERT_TRUE(shows_landing());
  keep("road-1-welcome");

  // A new account through the page's e-mail form.
  click("#email-btn-toggle");
  type_into("email", "grace@example.com");
  type_into("password", "hopper-1906");
  click("#create-account-btn");
  ASSERT_TRUE(reaches("/onboarding.html"));
  ASSERT_EQ(identity_.requests_to(test::FakeIdentity::kSignUp).size(), 1u);
  EXPECT_NE(test::keyring_secret(), "");

  // The onboarding: the hotkeys, then the first dictation, skipped.
  ASSERT_TRUE(pump_until([&] {
    return js("return !document.getElementById('panel-2').hidden") == "true";
  })) << errors();
  keep("road-2-onboarding-hotkeys");
  click("#continue-btn");
  ASSERT_TRUE(pump_until([&] {
    return js("return !document.getElementById('panel-3').hidden") == "true";
  })) << errors();
  keep("road-3-onboarding-dictation");
  click("#skip-link");
  ASSERT_TRUE(reaches("/app.html#home"));
  EXPECT_EQ(js("return document.getElementById('sign-out-btn') !== null"), "true");
  keep("road-4-dashboard");

  // Your Quorl: German in, e-mail style; each choice reaches the engine.
  click(".nav-item[data-route=\"settings\"]");
  ASSERT_TRUE(pump_until([&] {
    return js("return document.querySelectorAll('#input-language option').length > 20") == "true";
  })) << errors();
  js("const l = document.getElementById('input-language'); l.value = 'de-DE';"
     "l.dispatchEvent(new Event('change', {bubbles: true})); return 0");
  click("#dictation-email");
  ASSERT_TRUE(pump_until([&] {
    const auto l = engine_language();
    return l.input_lang == "de-DE" && l.dictation_mode == "EMAIL";
  })) << engine_language().input_lang
      << " " << engine_language().dictation_mode;
  keep("road-5-settings");

  // A restart: signed in again by the stored record, straight to the
  // dashboard, whose start hands the kept choices to the new engine before
  // Your Quorl is opened.
  const std::size_t renewals_before = renewals();
  start();
  ASSERT_TRUE(reaches("/app.html#home"));
  EXPECT_GT(renewals(), renewals_before);
  EXPECT_EQ(identity_.requests_to(test::FakeIdentity::kSignIn).size(), 0u);
  EXPECT_EQ(identity_.requests_to(test::FakeIdentity::kSignUp).size(), 1u);
  ASSERT_TRUE(pump_until([&] { return engine_language().input_lang == "de-DE"; }))
      << engine_language().input_lang;
  EXPECT_EQ(engine_language().dictation_mode, "EMAIL");
  EXPECT_EQ(engine_language().mode, "typing");
  click(".nav-item[data-route=\"settings\"]");
  ASSERT_TRUE(pump_until([&] {
    return js("return document.getElementById('input-language').value + ':' +"
              " document.getElementById('dictation-email').classList.contains('active')") ==
           "de-DE:true";
  })) << errors();
  EXPECT_EQ(js("return ['dictation-email', 'dictation-notes', 'dictation-chat']"
               ".filter(id => document.getElementById(id).classList.contains('active')).join()"),
            "dictation-email");
  keep("road-6-restarted-settings");

  // Sign-out from the sidebar: the welcome page, and the record is gone.
  click("#sign-out-btn");
  ASSERT_TRUE(shows_landing());
  EXPECT_EQ(test::keyring_secret(), "");
  keep("road-7-signed-out");

  // The next start stays on the welcome page.
  const std::size_t renewals_signed_out = renewals();
  const std::size_t none_found = logged("No saved auth found");
  start();
  ASSERT_TRUE(looked_for_saved("No saved auth found", none_found));
  ASSERT_TRUE(shows_landing());
  EXPECT_EQ(renewals(), renewals_signed_out);
  EXPECT_EQ(errors(), "[]");
}

TEST_F(AccountInTheProgram, AStartWithoutTheIdentityServiceKeepsTheSignInForTheNextStart) {
  identity_.add_account({"ada@example.com", "correct horse", "u-ada", std::string("Ada")});
  start();
  ASSERT_TRUE(shows_landing());
  js("localStorage.setItem('quorl_onboarding_complete', 'true'); return 0");
  click("#email-btn-toggle");
  type_into("email", "ada@example.com");
  type_into("password", "correct horse");
  click("#sign-in-btn");
  ASSERT_TRUE(reaches("/app.html#home"));
  const std::string record = test::keyring_secret();
  ASSERT_NE(record, "");

  // Nothing listens where the identity service was: the welcome page asks
  // again, and the record stays for a later start.
  token_url_.reset();
  token_url_.emplace("QUORL_TOKEN_URL", "http://127.0.0.1:1");
  start();
  ASSERT_TRUE(looked_for_saved("Auto-login failed: the identity service could not be reached", 0));
  ASSERT_TRUE(shows_landing());
  // It says so, and that the sign-in will be tried again.
  ASSERT_TRUE(pump_until([&] {
    return js("const e = document.getElementById('landing-error');"
              "return !e.hidden && e.textContent") == auth::kServiceUnreachableNotice;
  })) << errors();
  EXPECT_EQ(test::keyring_secret(), record);
  keep("road-unreachable-welcome");

  // With the service back, the next start signs in without a prompt.
  token_url_.reset();
  token_url_.emplace("QUORL_TOKEN_URL", identity_.url());
  start();
  ASSERT_TRUE(reaches("/app.html#home"));
  EXPECT_EQ(identity_.requests_to(test::FakeIdentity::kSignIn).size(), 1u);
  EXPECT_EQ(errors(), "[]");
}

TEST_F(AccountInTheProgram, YourQuorlTakesOnlyTheKeysTheListenersWatchAndShowsTheStoredOnes) {
  start();
  shell().load_uri_for_tests("main", "quorl://localhost/app.html#settings");
  // The section is set up once its lists are filled.
  ASSERT_TRUE(pump_until([&] {
    return js("return document.getElementById('output-language').options.length") == "26";
  })) << errors();

  // The page's keys are the program's own key table.
  std::string table;
  for (const auto& row : hotkey::config::key_table()) {
    table += (table.empty() ? "" : ",") + std::string(row.name);
  }
  EXPECT_EQ(js("return (await import('/shared/hotkeys.js')).ACCEPTED_KEYS.join()"), table);

  const auto file = data_.path() / "data" / hotkey::config::kFileName;
  const auto press = [&](const std::string& code) {
    js("document.dispatchEvent(new KeyboardEvent('keydown', {code: " + json::Json(code).dump() +
       ", bubbles: true})); return 0");
  };
  click(".hotkey-capture-btn[data-mode=\"wand\"]");
  // F5 is refused on the page and never reaches the program; Escape ends
  // the capture unchanged.
  press("F5");
  EXPECT_EQ(js("return document.querySelector('.hotkey-note').textContent"),
            "F5 can't be a hotkey. Press Ctrl, Alt, Shift or Super (left or right) or Caps Lock. "
            "Esc cancels.");
  press("Escape");
  EXPECT_EQ(js("return document.getElementById('wand-hotkey').textContent"), "RightAlt");
  EXPECT_FALSE(std::filesystem::exists(file));

  // Right Super is taken, stored in the program's file and shown.
  click(".hotkey-capture-btn[data-mode=\"wand\"]");
  press("MetaRight");
  ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(file); }));
  const auto stored = hotkey::config::load_config(data_.path() / "data");
  EXPECT_EQ(stored.wand_key, "MetaRight");
  EXPECT_EQ(stored.dictation_key, "ControlRight");
  EXPECT_TRUE(pump_until([&] {
    return js("return document.getElementById('wand-screenshot-label').textContent") ==
           "Screen Awareness (RightSuper) sees your screen";
  }));
  EXPECT_EQ(errors(), "[]");
  keep("settings-stored-keys");
}

}  // namespace
