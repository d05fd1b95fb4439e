// Dictations into real applications from Debian, with the real program on
// the test's desktop (X11, openbox, the accessibility bus) against the fake
// gateway: a short ASCII answer, which is typed, and a long one in several
// scripts, which is pasted, each arrive exactly and alone (no control
// character, no chord's side effect, no response window), the user's
// clipboard (a text and an image) is back afterwards, and "done" comes once
// the window has the text and soon after it. Each application is read back
// by its own means (tests/integration/real_apps.hpp). Every application is
// tried alone, then all of them open at once, each getting its texts in
// turn.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "client.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "program_on_desktop.hpp"
#include "real_apps.hpp"
#include "test_support.hpp"
#include "x11_windows.hpp"

namespace quorl::test {
namespace {

// The applications whose rows hold, in the table's order: alone, and all
// open at once.
const std::vector<std::string> kRows = {"entry", "terminal", "chromium", "firefox"};
const std::vector<std::string> kTogether = {"entry", "terminal", "chromium"};

const std::string kShort = "Meet me at the station at noon, Ada. Bye!";

// 300 characters of words in several scripts, with ASCII punctuation that
// needs Shift and characters outside the keymap.
std::string long_text() {
  const std::string words =
      "Gr\xC3\xBC\xC3\x9F"
      "e aus K\xC3\xB6ln \xE2\x80\x94 \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, "
      "\xD0\xBC\xD0\xB8\xD1\x80! \xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1, "
      "\xE4\xB8\x96\xE7\x95\x8C \xE4\xBD\xA0\xE5\xA5\xBD. \xC3\x87ok g\xC3\xBCzel, "
      "\xC5\x82\xC3\xB3"
      "d\xC5\xBA \xC2\xAB"
      "tr\xC3\xA8s\xC2\xBB (a+b)*c 20\xC2\xB0"
      "C \xE2\x82\xAC"
      "5 @home ~/path {ok} ";
  const auto one = *text::decode_utf8(words);
  std::u32string out;
  while (out.size() < 300) out += one;
  out.resize(300);
  if (out.back() == U' ') out.back() = U'.';
  return text::encode_utf8(out);
}

// The bytes of one form of the clipboard, as another application reads
// them; none when it is not offered.
std::optional<std::string> clipboard_form(const std::string& target) {
  proc::Options options;
  options.capture_stdout = true;
  options.capture_stderr = true;
  options.timeout = 10s;
  auto read = proc::run({"xclip", "-selection", "clipboard", "-t", target, "-o"}, options);
  if (!read || !read->success()) return std::nullopt;
  return read->out;
}

// A text with its control characters and non-ASCII bytes shown, for a
// failure's message.
std::string shown(const std::string& bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    out += u < 0x20 || u == 0x7F ? fmt::format("<{:02x}>", u) : std::string(1, c);
  }
  return out;
}

class RealApps : public ProgramOnDesktop {
 protected:
  void TearDown() override {
    apps_.clear();
    ProgramOnDesktop::TearDown();
  }

  void start_apps(const std::vector<std::string>& names) {
    ASSERT_NO_FATAL_FAILURE(start());
    for (const auto& name : names) {
      try {
        apps_.push_back(start_real_app(name, dir_.path(), *app_));
      } catch (const std::exception& e) {
        FAIL() << e.what();
      }
    }
    std::string image;
    for (int i = 0; i < 64 * 1024; ++i) image += static_cast<char>((i * 131 + i / 977) & 0xFF);
    image_ = image;
    write_file(dir_ / "image.png", image);
  }

  // The user copied a text and an image (the GTK test window offers both).
  void offer_users_clipboard() {
    app_->offer_clipboard(kUsersText, (dir_ / "image.png").string());
    ASSERT_TRUE(wait_until([&] { return clipboard_form("image/png") == image_; }))
        << "the application's image never reached the clipboard";
  }

  // One dictation into the application, answered with `text`.
  void dictate(RealApp& target, const std::string& text) {
    SCOPED_TRACE(target.name() + ", " + std::to_string(code_points(text)) + " characters");
    wait_for_startup_bubble();
    ASSERT_NO_FATAL_FAILURE(offer_users_clipboard());
    try {
      target.focus_and_empty();
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    gateway_.push_script(Script()
                             .wait_for_stop()
                             .send(responses::final_transcript(text))
                             .send(responses::event(pb::EVENT_TYPE_LLM_COMPLETE)));
    target.expect(text);
    LineWatch done(Program::log_path(), "] Event injection-success");
    const std::size_t log_from = program_->log().size();
    const auto from = hold_key(kRightControl, "hotkey-pressed");
    // "done" comes before the session's "idle", or never.
    ASSERT_TRUE(wait_for_idle(from)) << diagnostics();
    const auto done_at = done.wait(5s);
    ASSERT_TRUE(done_at) << "never done; it holds: " << shown(target.text()) << "\n"
                         << program_->log().substr(log_from);
    EXPECT_TRUE(wait_until([&] { return target.text() == text; }, 10s))
        << "it holds: " << shown(target.text()) << "\n--- since the dictation\n"
        << program_->log().substr(log_from);
    const auto whole = target.whole_at();
    ASSERT_TRUE(whole) << "it holds: " << shown(target.text());
    const auto early = std::chrono::duration_cast<std::chrono::milliseconds>(*whole - *done_at);
    EXPECT_LE(*whole, *done_at) << "\"done\" came " << early.count()
                                << " ms before the window had the text";
    const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(*done_at - *whole);
    EXPECT_LE(late, 300ms) << "\"done\" came " << late.count()
                           << " ms after the window had the text\n"
                           << program_->log().substr(log_from);
    std::printf("%s, %zu characters: the text whole %lld ms before \"done\"\n",
                target.name().c_str(), code_points(text), static_cast<long long>(late.count()));
    EXPECT_EQ(
        state_words(program_->events(), from),
        (std::vector<std::string>{"connecting", "listening", "processing", "injecting", "idle"}))
        << program_->log().substr(log_from);
    EXPECT_FALSE(window_viewable(kPopupTitle)) << "the response window showed";
    EXPECT_TRUE(wait_until(
        [&] {
          return clipboard_form("UTF8_STRING") == kUsersText &&
                 clipboard_form("image/png") == image_;
        },
        10s))
        << "the clipboard holds " << clipboard_form("UTF8_STRING").value_or("(nothing)");
    EXPECT_EQ(shown(target.text()), shown(text)) << "more arrived after the text";
  }

  void dictate_both(RealApp& target) {
    ASSERT_NO_FATAL_FAILURE(dictate(target, kShort));
    ASSERT_NO_FATAL_FAILURE(dictate(target, long_text()));
  }

  static constexpr const char* kUsersText = "the user's own words \xE2\x82\xAC";
  std::string image_;
  std::vector<std::unique_ptr<RealApp>> apps_;
};

class RealAppAlone : public RealApps, public ::testing::WithParamInterface<std::string> {};

TEST_P(RealAppAlone, TakesAShortTypedAndALongPastedAnswerExactly) {
  ASSERT_NO_FATAL_FAILURE(start_apps({GetParam()}));
  dictate_both(*apps_.front());
}

TEST_F(RealApps, AllOpenAtOnceEachTakesItsAnswersInTurn) {
  ASSERT_NO_FATAL_FAILURE(start_apps(kTogether));
  for (const auto& target : apps_) ASSERT_NO_FATAL_FAILURE(dictate_both(*target));
}

INSTANTIATE_TEST_SUITE_P(Table, RealAppAlone, ::testing::ValuesIn(kRows),
                         [](const auto& row) { return row.param; });

}  // namespace
}  // namespace quorl::test
