#pragma once
// The real program on the test's desktop beside real applications
// (real_apps.hpp), and one dictation into one of them with everything the
// user would notice checked: the text exact and alone, no response window,
// the clipboard (a text and an image) given back, and "done" once the
// window has the text and within 0.3 s of it. Shared by the tests and the
// bench, which prints the times.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client.hpp"
#include "clipboard_form.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "program_on_desktop.hpp"
#include "real_apps.hpp"
#include "test_support.hpp"
#include "x11_windows.hpp"

namespace quorl::test {

inline const std::string kShort = "Meet me at the station at noon, Ada. Bye!";

// 300 characters of words in several scripts, with ASCII punctuation that
// needs Shift and characters outside the keymap.
inline std::string long_text() {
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

// A text with its control characters and non-ASCII bytes shown, for a
// failure's message.
inline std::string shown(const std::string& bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    out += u < 0x20 || u == 0x7F ? fmt::format("<{:02x}>", u) : std::string(1, c);
  }
  return out;
}

class RealAppsFixture : public ProgramOnDesktop {
 protected:
  void TearDown() override {
    apps_.clear();
    ProgramOnDesktop::TearDown();
  }

  void start_apps(const std::vector<std::string>& names) {
    // The typing's own account (the way, the chord, the read-back) in the
    // log, for a failure's message and the bench's table.
    ASSERT_NO_FATAL_FAILURE(start_program(
        gateway_.url(),
        {{"QUORL_LOG",
          "info,quorl::hotkey=debug,quorl::shell::events=debug,quorl::inject=debug"}}));
    ASSERT_NO_FATAL_FAILURE(start_app());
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

  // What one dictation took, for the bench.
  struct Dictated {
    std::chrono::milliseconds gateway_to_text{};  // the gateway's completion to the whole text
    std::chrono::milliseconds text_to_done{};     // the whole text to "done"
    std::string way;                              // typed, or pasted with which chord
  };

  // How the log since the dictation says the text went in.
  static std::string way_of(const std::string& log) {
    const auto pressed = log.find("Pressed ");
    if (log.find("via X11 clipboard paste") != std::string::npos && pressed != std::string::npos) {
      const auto end = log.find(',', pressed);
      return "pasted, " + log.substr(pressed + 8, end - pressed - 8);
    }
    if (log.find("via XTest") != std::string::npos) return "typed";
    return "?";
  }

  // One dictation into the application, answered with `text`.
  void dictate(RealApp& target, const std::string& text, Dictated* figures = nullptr) {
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
    const std::size_t call = gateway_.call_count();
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
                                << " ms before the window had the text\n"
                                << program_->log().substr(log_from);
    const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(*done_at - *whole);
    EXPECT_LE(late, 300ms) << "\"done\" came " << late.count()
                           << " ms after the window had the text\n"
                           << program_->log().substr(log_from);
    if (figures != nullptr) {
      // The fake gateway completes as soon as the stop has arrived.
      const auto requests = gateway_.call(call).requests;
      const auto stop = std::find_if(requests.begin(), requests.end(), [](const auto& r) {
        return r.message.request_case() == Kind::kStopRequest;
      });
      if (stop != requests.end()) {
        const auto completed = std::chrono::system_clock::now() -
                               std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                   std::chrono::steady_clock::now() - stop->arrived);
        figures->gateway_to_text =
            std::chrono::duration_cast<std::chrono::milliseconds>(*whole - completed);
      }
      figures->text_to_done = late;
      figures->way = way_of(program_->log().substr(log_from));
    }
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
    EXPECT_EQ(target.side_effects(), "") << "the application changed beside the text";
  }

  void dictate_both(RealApp& target) {
    ASSERT_NO_FATAL_FAILURE(dictate(target, kShort));
    ASSERT_NO_FATAL_FAILURE(dictate(target, long_text()));
  }

  static constexpr const char* kUsersText = "the user's own words \xE2\x82\xAC";
  std::string image_;
  std::vector<std::unique_ptr<RealApp>> apps_;
};

}  // namespace quorl::test
