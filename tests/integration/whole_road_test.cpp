// From the first start to daily use, in the real program on the harness's
// desktop with every stand-in at once: the gateway and the API service
// behind one address, the identity service, Google's OAuth endpoints, a
// keyring, a browser that follows Google's consent page back to the
// program, and the tray's menu to quit. The user's road is driven through
// the windows as a user drives it (accessibility actions, keys of the X
// server, speech into the microphone) and read back from what the windows
// show; a screenshot of each step is kept in the build tree. Every restart
// is a "Quit Quorl" from the tray and a new start of the program file, so
// what outlives it is on disk.
#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <future>
#include <string>

#include "atspi/fake_watcher.hpp"
#include "fake_api/fake_api.hpp"
#include "fake_google/fake_google.hpp"
#include "one_address.hpp"
#include "program_on_desktop.hpp"
#include "screenshot/capture.hpp"

namespace quorl::test {
namespace {

const std::string kUnreachable = "http://127.0.0.1:1";
constexpr const char* kClientId = "123456789012-quorltestclient.apps.example";
constexpr const char* kClientSecret = "quorl-test-secret";

proc::Options captured() {
  proc::Options options;
  options.capture_stdout = true;
  options.capture_stderr = true;
  return options;
}

std::string keyring_secret() {
  const auto run = proc::run({"secret-tool", "lookup", "item", "refresh-token"}, captured());
  return run && run->exit_code == 0 ? run->out : std::string();
}

// Keys pressed on the X server's keyboard, by their names.
bool press_keys(const std::vector<std::string>& keys) {
  std::vector<std::string> argv = {"xdotool", "key", "--delay", "100"};
  argv.insert(argv.end(), keys.begin(), keys.end());
  const auto run = proc::run(argv, captured());
  return run && run->exit_code == 0;
}

std::filesystem::path log_file() {
  return std::filesystem::path(std::getenv("HOME")) / "Library/Logs/Quorl/quorl.log";
}

// The middle 400 by 300 pixels are all of one colour.
bool uniform_middle(const screenshot::RgbaImage& image) {
  const std::size_t x0 = image.width / 2 - 200, y0 = image.height / 2 - 150;
  const auto at = [&](std::size_t x, std::size_t y) {
    const std::uint8_t* p = &image.pixels[(y * image.width + x) * 4];
    return std::array{p[0], p[1], p[2]};
  };
  for (std::size_t y = y0; y < y0 + 300; ++y) {
    for (std::size_t x = x0; x < x0 + 400; ++x) {
      if (at(x, y) != at(x0, y0)) return false;
    }
  }
  return true;
}

class WholeRoad : public ProgramOnDesktop {
 protected:
  void SetUp() override {
    ProgramOnDesktop::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (std::getenv("QUORL_KEYRING_PASSWORD") == nullptr) GTEST_SKIP() << "needs --keyring";
    api_.reply("GET", "/api/user/stats",
               ApiReply::json(200, R"({"streak": 3, "total_time_saved_ms": 90000,)"
                                   R"( "total_words": 15400})"));
    // The browser follows the consent page's redirect back to the program,
    // and leaves the program's opener at once as a desktop's does.
    browser_.add("xdg-open", "(curl -s -L --max-time 60 \"$1\" >/dev/null 2>&1 &)\n");
  }

  void start(std::vector<std::pair<std::string, std::string>> env = {}) {
    env.insert(env.end(), {{"GOOGLE_CLIENT_ID", kClientId},
                           {"GOOGLE_CLIENT_SECRET", kClientSecret},
                           {"QUORL_GOOGLE_AUTH_URL", google_.auth_url()},
                           {"QUORL_GOOGLE_TOKEN_URL", google_.token_url()}});
    ASSERT_NO_FATAL_FAILURE(start_program(front_.url(), std::move(env)));
  }

  // "Quit Quorl" from the tray's menu, and the program's own end.
  void quit() {
    std::string clicked;
    ASSERT_TRUE(wait_until([&] {
      return (clicked = watcher_.click_menu_item("Quit Quorl")) == "";
    })) << clicked
        << diagnostics();
    EXPECT_EQ(program_->wait(), 0) << diagnostics();
    program_.reset();
    EXPECT_TRUE(Program::wait_for_orphans());
    // The next start writes its own log; none of this one's lines may
    // answer for it.
    std::filesystem::remove(log_file());
  }

  void restart(std::vector<std::pair<std::string, std::string>> env = {}) {
    ASSERT_NO_FATAL_FAILURE(quit());
    ASSERT_NO_FATAL_FAILURE(start(std::move(env)));
  }

  // The screen as the user sees it, as <artefacts>/<step>.png, once the
  // page has painted and settled: a window's accessible tree is there before
  // its first paint (which leaves the middle of the screen one colour), and
  // after a page change the old page shows until the new one has painted.
  void keep(const std::string& step) {
    const auto backend = screenshot::make_x11_backend();
    Result<screenshot::RgbaImage> image = std::unexpected(std::string("not captured"));
    std::vector<std::uint8_t> last;
    int unchanged = 0;
    const auto settled = [&] {
      image = screenshot::capture_primary_monitor(*backend);
      if (!image || image->width < 400 || image->height < 300) return false;
      unchanged = image->pixels == last ? unchanged + 1 : 0;
      last = image->pixels;
      return unchanged >= 5 && !uniform_middle(*image);
    };
    ASSERT_TRUE(wait_until([&] { return settled() || (image && !uniform_middle(*image)); }))
        << step << " never painted";
    // A page that keeps moving is kept as it is then.
    wait_until(settled, 3s);
    ASSERT_TRUE(image) << image.error();
    cairo_surface_t* surface = cairo_image_surface_create(
        CAIRO_FORMAT_RGB24, static_cast<int>(image->width), static_cast<int>(image->height));
    cairo_surface_flush(surface);
    unsigned char* rows = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (std::uint32_t y = 0; y < image->height; ++y) {
      auto* row = reinterpret_cast<std::uint32_t*>(rows + static_cast<std::ptrdiff_t>(y) * stride);
      for (std::uint32_t x = 0; x < image->width; ++x) {
        const std::uint8_t* p = &image->pixels[(std::size_t{y} * image->width + x) * 4];
        row[x] = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
      }
    }
    cairo_surface_mark_dirty(surface);
    std::filesystem::create_directories(QUORL_TEST_ARTEFACTS);
    const auto file = std::filesystem::path(QUORL_TEST_ARTEFACTS) / (step + ".png");
    EXPECT_EQ(cairo_surface_write_to_png(surface, file.c_str()), CAIRO_STATUS_SUCCESS) << file;
    cairo_surface_destroy(surface);
  }

  // The other application closed: the dashboard has the keyboard again.
  void back_to_dashboard() {
    app_.reset();
    ASSERT_TRUE(wait_until([] { return active_window_is(kDashboard); }))
        << active_window_title().value_or("(no active window)");
  }

  // The title the window list and a screen reader give the main window.
  void titled(const std::string& title) {
    EXPECT_TRUE(wait_until([&] { return window_title(kDashboard) == title; }))
        << window_title(kDashboard).value_or("(no main window)") << " instead of " << title;
  }

  bool shows_welcome() { return !in_dashboard("push button", "Continue with Email").path.empty(); }
  bool shows_home() {
    return !in_dashboard("push button", "Sign Out").path.empty() &&
           !in_dashboard("grouping", "3 Day Streak").path.empty();
  }

  // A dictation spoken into the microphone while the key is held, with the
  // gateway answering `text`: the new call's index.
  std::size_t dictate(const std::string& words, const std::string& text) {
    const std::size_t call = gateway_.call_count();
    gateway_.push_script(Script()
                             .wait_for_stop()
                             .send(responses::final_transcript(text))
                             .send(responses::event(pb::EVENT_TYPE_LLM_COMPLETE)));
    const auto speech = make_speech(dir_.path(), words);
    const auto from = hold_key(kRightControl, "hotkey-pressed", [&] {
      wait_for_audio(call);
      play_into_microphone(speech);
    });
    EXPECT_TRUE(wait_for_idle(from)) << diagnostics();
    return call;
  }

  std::size_t requests_to(const char* path) const { return identity_.requests_to(path).size(); }

  FakeGoogle google_{kClientId, kClientSecret};
  FakeApi api_;
  OneAddress front_{gateway_.port(), api_.port()};
  FakeWatcher watcher_;
  FakePrograms browser_;
};

TEST_F(WholeRoad, FromTheFirstStartToDailyUse) {
  // The first start: the welcome page.
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(shows_welcome());
  titled("Quorl - Get Started");
  keep("01-welcome");

  // A new account with the e-mail form.
  ASSERT_NO_FATAL_FAILURE(fill_email_form("grace@example.com", "hopper-1906"));
  keep("02-sign-up");
  ASSERT_NO_FATAL_FAILURE(press_in_dashboard("push button", "Create Account"));
  ASSERT_FALSE(in_dashboard("", "Set Your Hotkeys").path.empty());
  titled("Quorl - Setup");
  EXPECT_EQ(requests_to(FakeIdentity::kSignUp), 1u);
  EXPECT_NE(keyring_secret(), "");
  keep("03-onboarding-hotkeys");

  // The onboarding's first dictation, into its own box.
  ASSERT_NO_FATAL_FAILURE(press_in_dashboard("push button", "Continue"));
  const auto box = in_dashboard("entry", "Your first dictation");
  ASSERT_FALSE(box.path.empty());
  ASSERT_TRUE(grab_focus(box));
  {
    // The page moves on to the dashboard two seconds after its success,
    // which a loaded machine can spend before the end of the dictation is
    // seen: the page is read while the dictation runs.
    const std::string words = "Hello Quorl, this is my first dictation.";
    std::atomic<bool> watching{true};
    auto shown = std::async(std::launch::async, [&] {
      while (watching) {
        const auto tree = window_tree(kDashboard);
        const auto has = [&](auto&& pred) { return std::any_of(tree.begin(), tree.end(), pred); };
        if (has([](const AccessibleNode& n) {
              return (n.name + n.text).find("You're all set!") != std::string::npos;
            }) &&
            has([&](const AccessibleNode& n) {
              return n.role == "entry" &&
                     n.name.find("Your first dictation") != std::string::npos && n.text == words;
            })) {
          return true;
        }
      }
      return false;
    });
    dictate(words, words);
    if (shown.wait_for(30s) != std::future_status::ready) watching = false;
    EXPECT_TRUE(shown.get()) << "the words and the success were never seen together";
  }
  keep("04-first-dictation");

  // The dashboard's Home with the account's figures.
  for (const char* tile : {"3 Day Streak", "2 Mins Saved", "15.4k Words"}) {
    EXPECT_FALSE(in_dashboard("grouping", tile).path.empty()) << tile;
  }
  titled("Quorl Dashboard");
  keep("05-home");

  // A dictation into another application's entry, which History shows.
  ASSERT_NO_FATAL_FAILURE(start_app());
  dictate("Meet me at noon.", "Meet me at noon.");
  EXPECT_TRUE(wait_until([&] { return app_->entry_text() == "Meet me at noon."; }))
      << app_->entry_text() << diagnostics();
  keep("06-typed-into-an-entry");
  ASSERT_NO_FATAL_FAILURE(back_to_dashboard());
  ASSERT_NO_FATAL_FAILURE(press_in_dashboard("link", "History"));
  EXPECT_FALSE(in_dashboard("", "Meet me at noon.").path.empty());
  EXPECT_FALSE(in_dashboard("", "Hello Quorl, this is my first dictation.").path.empty());
  keep("07-history");

  // A word and a snippet of the user's own.
  ASSERT_NO_FATAL_FAILURE(add_word("Kubernetes"));
  keep("08-dictionary");
  ASSERT_NO_FATAL_FAILURE(add_snippet("sig", "Ada Lovelace"));
  ASSERT_FALSE(in_dashboard("", "1 snippet").path.empty());
  keep("09-snippets");

  // Your Quorl: German in, the professional style.
  ASSERT_NO_FATAL_FAILURE(press_in_dashboard("link", "Your Quorl"));
  const auto language = in_dashboard("combo box", "Speak in");
  ASSERT_FALSE(language.path.empty());
  ASSERT_TRUE(grab_focus(language));
  // From English (US) down past French to German, as a user picks it with
  // the keyboard; the next start message shows what was picked.
  ASSERT_TRUE(press_keys({"Down", "Down", "Down"}));
  // The styles are toggle buttons, the chosen one pressed, as a screen
  // reader tells them.
  ASSERT_NO_FATAL_FAILURE(press_in_dashboard("toggle button", "Professional"));
  keep("10-your-quorl");

  // Quit and start again: signed in without a prompt; the next session's
  // start message carries the choices and the word, and its text has the
  // snippet expanded.
  const std::size_t renewals = requests_to(FakeIdentity::kToken);
  ASSERT_NO_FATAL_FAILURE(restart());
  ASSERT_TRUE(shows_home());
  EXPECT_GT(requests_to(FakeIdentity::kToken), renewals);
  EXPECT_EQ(requests_to(FakeIdentity::kSignIn), 0u);
  keep("11-restarted-home");
  ASSERT_NO_FATAL_FAILURE(start_app());
  const auto call = dictate("Deploy it to Kubernetes, sig.", "Deploy it to Kubernetes, sig");
  EXPECT_TRUE(wait_until([&] {
    return app_->entry_text() == "Deploy it to Kubernetes, Ada Lovelace";
  })) << app_->entry_text()
      << diagnostics();
  const auto sent = gateway_.call(call);
  ASSERT_FALSE(sent.requests.empty());
  const auto& message = sent.requests.front().message.start_request();
  EXPECT_EQ(message.language_code(), "de-DE");
  EXPECT_EQ(message.mode_word(), "EMAIL");
  ASSERT_EQ(message.dictionary_words_size(), 1);
  EXPECT_EQ(message.dictionary_words(0), "Kubernetes");
  keep("12-next-session");
  ASSERT_NO_FATAL_FAILURE(back_to_dashboard());

  // Sign out: the welcome page, now and at the next start.
  ASSERT_NO_FATAL_FAILURE(press_in_dashboard("push button", "Sign Out"));
  ASSERT_TRUE(shows_welcome());
  titled("Quorl - Get Started");
  EXPECT_EQ(keyring_secret(), "");
  ASSERT_NO_FATAL_FAILURE(restart());
  ASSERT_TRUE(shows_welcome());
  keep("13-signed-out-restart");

  // Signed in again, with Google through the browser; the next start needs
  // no prompt.
  identity_.add_google_token("grace-google-id-token",
                             {"grace@gmail.example", "", "u-grace-google", std::string("Grace")});
  google_.set_id_token("grace-google-id-token");
  ASSERT_NO_FATAL_FAILURE(press_in_dashboard("push button", "Continue with Google"));
  ASSERT_TRUE(shows_home());
  EXPECT_FALSE(in_dashboard("", "grace@gmail.example").path.empty());
  EXPECT_EQ(google_.authorizations().size(), 1u);
  EXPECT_EQ(google_.problems(), std::vector<std::string>{});
  EXPECT_EQ(requests_to(FakeIdentity::kIdp), 1u);
  keep("14-signed-in-with-google");
  const std::string record = keyring_secret();
  EXPECT_NE(record, "");
  ASSERT_NO_FATAL_FAILURE(restart());
  ASSERT_TRUE(shows_home());
  keep("15-signed-in-again");

  // A start while the identity service is down asks again but keeps the
  // sign-in; with the service back the next start needs no prompt.
  ASSERT_NO_FATAL_FAILURE(restart({{"QUORL_TOKEN_URL", kUnreachable}}));
  ASSERT_TRUE(
      program_->wait_for_log("Auto-login failed: the identity service could not be reached"))
      << diagnostics();
  ASSERT_TRUE(shows_welcome());
  EXPECT_EQ(keyring_secret(), record);
  keep("16-identity-service-down");
  ASSERT_NO_FATAL_FAILURE(restart());
  ASSERT_TRUE(shows_home());
  EXPECT_EQ(requests_to(FakeIdentity::kIdp), 1u);
  EXPECT_EQ(requests_to(FakeIdentity::kSignIn), 0u);
  keep("17-identity-service-back");
}

}  // namespace
}  // namespace quorl::test
