#pragma once
// The real program on the test's desktop beside the GTK test window, with
// the stand-in identity service and gateway: started, signed in through its
// welcome page, driven with its keys and read back from its log.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "accessible.hpp"
#include "client.hpp"
#include "core/json.hpp"
#include "core/proc.hpp"
#include "fake_gateway/fake_gateway.hpp"
#include "fake_identity/fake_identity.hpp"
#include "program.hpp"
#include "test_support.hpp"
#include "x11_support.hpp"
#include "x11_windows.hpp"

namespace quorl::test {

using namespace std::chrono_literals;
using hotkey::testing::XTestKeys;
using Kind = pb::AudioRequest::RequestCase;

// Keycodes of the default keys under X11.
constexpr std::uint8_t kRightControl = 105;  // dictation
constexpr std::uint8_t kRightAlt = 108;      // wand
constexpr std::uint8_t kCapsLock = 66;       // agent, held 500 ms

constexpr const char* kPopupTitle = "Quorl Response";
// The main window, whose title follows its page.
inline const WindowKey kDashboard = WindowKey::labelled("main");
inline const WindowKey kBubble = WindowKey::labelled("bubble");

// The loudest sample of the 16-bit little-endian PCM the gateway received.
inline int peak_of(const RecordedCall& call) {
  int peak = 0;
  for (const auto& r : call.requests) {
    if (r.message.request_case() != Kind::kAudioChunk) continue;
    const std::string& pcm = r.message.audio_chunk().pcm_data();
    for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
      const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(
          static_cast<std::uint8_t>(pcm[i]) | (static_cast<std::uint8_t>(pcm[i + 1]) << 8)));
      peak = std::max(peak, std::abs(static_cast<int>(value)));
    }
  }
  return peak;
}

inline std::size_t audio_bytes(const RecordedCall& call) {
  std::size_t n = 0;
  for (const auto& r : call.requests) {
    if (r.message.request_case() == Kind::kAudioChunk)
      n += r.message.audio_chunk().pcm_data().size();
  }
  return n;
}

inline json::Json history_of(const Program& program) {
  auto parsed = json::parse_strict(read_file(program.data_dir() / "history.json"));
  return parsed ? *parsed : json::Json();
}

inline FakeGateway::Options gateway_options(FakeGateway::Headers headers) {
  FakeGateway::Options options;
  options.headers = headers;
  return options;
}

class ProgramOnDesktop : public ::testing::Test {
 protected:
  explicit ProgramOnDesktop(FakeGateway::Headers headers = FakeGateway::Headers::AtOnce)
      : gateway_(gateway_options(headers)) {}

  static void SetUpTestSuite() { become_subreaper(); }

  void SetUp() override {
    if (std::getenv("PULSE_RUNTIME_PATH") == nullptr || std::getenv("DISPLAY") == nullptr) {
      GTEST_SKIP() << "needs the desktop harness with --pulse";
    }
    ASSERT_TRUE(keys_.ok());
  }

  void TearDown() override {
    app_.reset();
    if (program_) {
      EXPECT_EQ(program_->stop(), 0) << program_->stderr_text();
      program_.reset();
    }
    EXPECT_TRUE(Program::wait_for_orphans());
  }

  // The program up with its key listener recording and its dashboard shown
  // and active; then the GTK window with its entry focused, over the
  // dashboard.
  void start() {
    ASSERT_NO_FATAL_FAILURE(start_program(gateway_.url()));
    ASSERT_NO_FATAL_FAILURE(start_app());
  }

  // The program alone, its identity service the stand-in's unless `env`
  // says otherwise.
  void start_program(const std::string& gateway_url,
                     std::vector<std::pair<std::string, std::string>> env = {}) {
    for (const char* name : {"QUORL_IDENTITY_URL", "QUORL_TOKEN_URL"}) {
      if (std::none_of(env.begin(), env.end(), [&](const auto& e) { return e.first == name; })) {
        env.emplace_back(name, identity_.url());
      }
    }
    program_ = std::make_unique<Program>(
        Program::Options{gateway_url, dir_ / "data", std::move(env), {}, {}});
    ASSERT_TRUE(program_->wait_for_log("recording key events")) << diagnostics();
    ASSERT_TRUE(wait_until([] { return active_window_is(kDashboard); }))
        << active_window_title().value_or("(no active window)") << diagnostics();
    startup_bubble_ = true;
  }

  // The start-up bubble has shown "ready" for its four seconds and gone
  // again, saying "idle": a session that ended before then would see it go
  // and its "idle" once more. Only a session waits for it.
  void wait_for_startup_bubble() {
    if (!std::exchange(startup_bubble_, false)) return;
    EXPECT_TRUE(program_->wait_for_event("state-changed", "idle")) << diagnostics();
  }

  void start_app() {
    app_ = GtkTestApp::start();
    ASSERT_TRUE(wait_until([] { return active_window_title() == "Quorl test app"; }));
  }

  // A node of the dashboard window, waited for.
  AccessibleNode in_dashboard(const std::string& role, const std::string& contains) {
    auto node = wait_for_node(kDashboard, role, contains);
    if (!node) {
      ADD_FAILURE() << "no " << role << " \"" << contains << "\" in\n"
                    << describe_tree(window_tree(kDashboard)) << diagnostics();
      return {};
    }
    return *node;
  }

  void press_in_dashboard(const std::string& role, const std::string& contains) {
    const auto node = in_dashboard(role, contains);
    ASSERT_FALSE(node.path.empty());
    ASSERT_TRUE(press(node)) << contains;
  }

  // The characters of a UTF-8 text.
  static std::size_t code_points(const std::string& utf8) {
    return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
      return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
  }

  // Types into a field of the dashboard, given the focus over the
  // accessibility bus, with the keyboard of the X server.
  void fill_in_dashboard(const std::string& role, const std::string& label,
                         const std::string& text) {
    const auto field = in_dashboard(role, label);
    ASSERT_FALSE(field.path.empty());
    ASSERT_TRUE(grab_focus(field)) << label;
    // The page moves its focus after the request has been answered: keys
    // typed before then go to the field that had it.
    ASSERT_TRUE(wait_until([&] { return focused(field); })) << label << " never took the focus";
    proc::Options options;
    options.capture_stdout = true;
    options.capture_stderr = true;
    // On a loaded machine xdotool may hold a key past the X server's
    // autorepeat delay, which types its character twice: no repeat while
    // the text is typed.
    const auto no_repeat = proc::run({"xset", "r", "off"}, options);
    ASSERT_TRUE(no_repeat && no_repeat->exit_code == 0);
    const auto typed = proc::run({"xdotool", "type", "--delay", "40", "--", text}, options);
    proc::run({"xset", "r", "on"}, options);
    ASSERT_TRUE(typed && typed->exit_code == 0) << label;
    // A password field shows a bullet for each character; the others show
    // what was typed.
    if (role == "password text") {
      EXPECT_TRUE(wait_until([&] {
        const auto now = wait_for_node(kDashboard, role, label, 1s);
        return now && code_points(now->text) == code_points(text);
      })) << label
          << " does not hold as many characters as were typed";
      return;
    }
    EXPECT_TRUE(wait_until([&] {
      const auto now = wait_for_node(kDashboard, role, label, 1s);
      return now && now->text == text;
    })) << label
        << "\n"
        << describe_tree(window_tree(kDashboard));
  }

  // A word in Dictionary and a snippet in Snippets, as the user adds them.
  void add_word(const std::string& word) {
    ASSERT_NO_FATAL_FAILURE(press_in_dashboard("link", "Dictionary"));
    ASSERT_NO_FATAL_FAILURE(press_in_dashboard("push button", "Add Word"));
    ASSERT_NO_FATAL_FAILURE(fill_in_dashboard("entry", "Word", word));
    ASSERT_NO_FATAL_FAILURE(press_in_dashboard("push button", "Save"));
    ASSERT_FALSE(in_dashboard("", "in your dictionary").path.empty());
  }
  void add_snippet(const std::string& trigger, const std::string& expansion) {
    ASSERT_NO_FATAL_FAILURE(press_in_dashboard("link", "Snippets"));
    ASSERT_NO_FATAL_FAILURE(press_in_dashboard("push button", "Add Snippet"));
    ASSERT_NO_FATAL_FAILURE(fill_in_dashboard("entry", "Trigger Phrase", trigger));
    ASSERT_NO_FATAL_FAILURE(fill_in_dashboard("entry", "Expands To", expansion));
    ASSERT_NO_FATAL_FAILURE(press_in_dashboard("push button", "Save"));
    ASSERT_FALSE(in_dashboard("", "snippet").path.empty());
  }

  // The welcome page's e-mail form, filled in. The page first draws its
  // landing view, hides it while it looks for a saved sign-in, and shows
  // it again with its buttons working once the program has answered that
  // there is none: a button found before then is gone when pressed.
  void fill_email_form(const std::string& email, const std::string& password) {
    ASSERT_TRUE(program_->wait_for_log("No saved auth found")) << diagnostics();
    ASSERT_NO_FATAL_FAILURE(press_in_dashboard("push button", "Continue with Email"));
    ASSERT_NO_FATAL_FAILURE(fill_in_dashboard("entry", "Email", email));
    ASSERT_NO_FATAL_FAILURE(fill_in_dashboard("password text", "Password", password));
  }

  // Signs in with e-mail and password on the welcome page and leaves the
  // onboarding by "Skip for now": the dashboard's Home.
  void sign_in() {
    identity_.add_account({"ada@example.com", "secret-1", "u-ada", std::nullopt});
    ASSERT_NO_FATAL_FAILURE(fill_email_form("ada@example.com", "secret-1"));
    ASSERT_NO_FATAL_FAILURE(press_in_dashboard("push button", "Sign In"));
    // The onboarding's hotkey step, then its dictation step.
    ASSERT_FALSE(in_dashboard("", "Set Your Hotkeys").path.empty());
    ASSERT_NO_FATAL_FAILURE(press_in_dashboard("push button", "Continue"));
    ASSERT_NO_FATAL_FAILURE(press_in_dashboard("link", "Skip for now"));
    ASSERT_FALSE(in_dashboard("", "Try It Now").path.empty());
  }

  std::string diagnostics() const {
    if (!program_) return {};
    return "\n--- log\n" + program_->log() + "\n--- stderr\n" + program_->stderr_text();
  }

  // Holds the key while `while_held` runs (by default: until the session
  // streams audio to the gateway); the index of the first event after the
  // press.
  std::size_t hold_key(std::uint8_t keycode, const std::string& pressed_event,
                       const std::function<void()>& while_held = {}) {
    wait_for_startup_bubble();
    const std::size_t from = program_->events().size();
    const std::size_t calls = gateway_.call_count();
    keys_.press(keycode);
    EXPECT_TRUE(program_->wait_for_event(pressed_event, nullptr, from, 20s)) << diagnostics();
    if (while_held) {
      while_held();
    } else {
      wait_for_audio(calls);
    }
    keys_.release(keycode);
    return from;
  }

  // The gateway's call `index` has received audio.
  void wait_for_audio(std::size_t index) {
    EXPECT_TRUE(gateway_.wait_until(
        [&] {
          return gateway_.call_count() > index && gateway_.call(index).count(Kind::kAudioChunk) > 0;
        },
        30s))
        << diagnostics();
  }

  // The session that began at `from` has ended: its "idle".
  std::optional<std::size_t> wait_for_idle(std::size_t from) {
    return program_->wait_for_event("state-changed", "idle", from, 60s);
  }

  bool startup_bubble_ = false;
  TempDir dir_;
  FakeIdentity identity_;
  FakeGateway gateway_;
  XTestKeys keys_;
  std::unique_ptr<Program> program_;
  std::unique_ptr<GtkTestApp> app_;
};

}  // namespace quorl::test
