// Typing and pasting into a text area of Debian's Chromium, on a real X
// server with the accessibility bus. Chromium's browser process answers the
// last key's round trip and the paste's request before its page has
// inserted the text: the injection ends only once the page holds it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "chromium_area/chromium_area.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "inject/injector.hpp"
#include "test_support.hpp"

namespace quorl::inject {
namespace {

// How many characters the log counts in a text.
std::size_t characters(const std::string& text) {
  return text::decode_utf8(text).value_or(std::u32string()).size();
}

using namespace std::chrono_literals;
using injector::linux_impl::LinuxMethod;

// A text of several scripts, more distinct characters outside the keymap
// than it has spare keycodes: pasted.
std::string long_text() {
  const char* const words[] = {"Grüße", "aus",  "Köln,",   "Привет",     "мир",  "Ελλάδα", "世界",
                               "€5",    "café", "(a+b)*c", "\"quoted\"", "déjà", "vu."};
  std::string text;
  for (std::size_t i = 0; text.size() < 3000; i = (i * 7 + 3) % std::size(words)) {
    if (!text.empty()) text += ' ';
    text += words[i];
  }
  return text;
}

// Typed, its accented letters and CJK on lent keycodes.
const std::string kShortText = "Grüße aus Köln, 世界!";

std::int64_t ms_of(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

bool logged(const test::LogCapture& log, std::string_view start) {
  const auto messages = log.messages();
  return std::any_of(messages.begin(), messages.end(),
                     [&](const std::string& m) { return m.starts_with(start); });
}

class Chromium : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { area_ = std::make_unique<test::ChromiumTextArea>(); }
  static void TearDownTestSuite() { area_.reset(); }
  static std::unique_ptr<test::ChromiumTextArea> area_;
};
std::unique_ptr<test::ChromiumTextArea> Chromium::area_;

struct Case {
  const char* name;
  std::string before;  // the area's text before, its caret this far from its end
  int caret_from_end;
  std::string text;
};

TEST_F(Chromium, TheInjectionEndsOnlyOnceThePageHoldsTheText) {
  // However long a loaded machine takes to find the area and read it, the
  // call ends once the page shows the text.
  injector::linux_impl::Timings timings;
  timings.arrival_limit = 30s;
  const Case cases[] = {
      {"short, typed", "", 0, kShortText},
      {"long, pasted", "", 0, long_text()},
      {"short, into text with the caret inside it", "Before after", 5, kShortText},
      {"long, into text with the caret inside it", "Before after", 5, long_text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    area_->empty();
    if (!c.before.empty()) {
      area_->expect(c.before);
      ASSERT_TRUE(injector::linux_impl::type_text_with(LinuxMethod::XdoType, c.before, false));
      ASSERT_TRUE(test::wait_until([&] { return area_->completed_at().has_value(); }));
      if (c.caret_from_end > 0) area_->move_caret_left(c.caret_from_end);
    }
    const std::size_t split = c.before.size() - static_cast<std::size_t>(c.caret_from_end);
    const std::string whole = c.before.substr(0, split) + c.text + c.before.substr(split);
    area_->expect(whole);
    test::LogCapture log("debug");
    auto done = injector::linux_impl::type_text_with(LinuxMethod::XdoType, c.text, false, timings);
    const auto returned = std::chrono::system_clock::now();
    ASSERT_TRUE(done) << done.error().render();
    ASSERT_TRUE(test::wait_until([&] { return area_->completed_at().has_value(); }))
        << "the page holds " << area_->value().size() << " bytes";
    // The page's own clock at the input event that made the text whole,
    // against ours when the call returned: the same system clock.
    EXPECT_LE(ms_of(*area_->completed_at()), ms_of(returned));
    EXPECT_TRUE(logged(log, "The focused element showed the text"))
        << fmt::format("{}", fmt::join(log.messages(), "\n"));
  }
}

TEST_F(Chromium, AnAreaThatKeepsNothingEndsTheInjectionAtTheLimit) {
  // Its text never shows what was put into it: the injection ends once the
  // limit is over, as it did before, typed and pasted alike.
  area_->empty();
  area_->focus_dropping(true);
  injector::linux_impl::Timings timings;
  timings.arrival_limit = 300ms;
  for (const std::string& text : {kShortText, long_text()}) {
    SCOPED_TRACE(std::to_string(text.size()) + " bytes");
    test::LogCapture log("debug");
    auto done = injector::linux_impl::type_text_with(LinuxMethod::XdoType, text, false, timings);
    ASSERT_TRUE(done) << done.error().render();
    // (Or the area was not even found in that time, on a loaded machine.)
    EXPECT_TRUE(log.contains("The focused element did not show the text within 300 ms") ||
                log.contains("The focused element was not found within 300 ms: the window's "
                             "answer stands"))
        << fmt::format("{}", fmt::join(log.messages(), "\n"));
    EXPECT_TRUE(logged(log, fmt::format("Injected {} characters via ", characters(text))));
  }
  area_->focus_dropping(false);
  EXPECT_EQ(area_->value(), "");
}

}  // namespace
}  // namespace quorl::inject
