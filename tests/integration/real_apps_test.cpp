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
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "focus/atspi_walk.hpp"
#include "real_apps_fixture.hpp"

namespace quorl::test {
namespace {

// The applications whose rows hold, in the table's order, alone and all
// open at once. A Tk entry answers no ping, names no program and has a
// class of the script's choosing, so it gets the settle time after the
// last key: the bench tries it.
const std::vector<std::string> kRows = {"entry", "terminal", "chromium", "firefox",
                                        "qt",    "xterm",    "urxvt",    "emacs"};

class RealApps : public RealAppsFixture {};

class RealAppAlone : public RealApps, public ::testing::WithParamInterface<std::string> {};

TEST_P(RealAppAlone, TakesAShortTypedAndALongPastedAnswerExactly) {
  ASSERT_NO_FATAL_FAILURE(start_apps({GetParam()}));
  dictate_both(*apps_.front());
}

TEST_F(RealApps, AllOpenAtOnceEachTakesItsAnswersInTurn) {
  ASSERT_NO_FATAL_FAILURE(start_apps(kRows));
  for (const auto& target : apps_) ASSERT_NO_FATAL_FAILURE(dictate_both(*target));
}

// Reading the focused element's text back, as the typing does to know when
// the text is in, crashed Qt 5 applications: their accessibility bridge
// cannot take a Properties.GetAll.
TEST_F(RealApps, ReadingAQtEditsTextBackLeavesItRunning) {
  ASSERT_NO_FATAL_FAILURE(start_apps({"qt"}));
  RealApp& qt = *apps_.front();
  ASSERT_NO_THROW(qt.focus_and_empty());
  const auto type = [](const std::string& text) {
    proc::Options options;
    options.timeout = 30s;
    const auto typed = proc::run({"xdotool", "type", "--", text}, options);
    return typed && typed->success();
  };
  ASSERT_TRUE(type("hello"));
  ASSERT_TRUE(wait_until([&] { return qt.text() == "hello"; })) << qt.text();
  focus::linux::WalkLimits limits;
  auto element = focus::linux::FocusedText::find(limits);
  ASSERT_TRUE(element) << "no focused element";
  const auto read = element->read(200, std::chrono::steady_clock::now() + 5s);
  // A widget that offers its text gives it; either way the application
  // still takes keys.
  if (read) {
    EXPECT_EQ(read->text, "hello") << element->role();
  }
  ASSERT_TRUE(type(" world"));
  EXPECT_TRUE(wait_until([&] { return qt.text() == "hello world"; }))
      << "the Qt window took no more keys after the read (role '" << element->role()
      << "', read: " << (read ? read->text : read.error()) << ")";
}

INSTANTIATE_TEST_SUITE_P(Table, RealAppAlone, ::testing::ValuesIn(kRows),
                         [](const auto& row) { return row.param; });

}  // namespace
}  // namespace quorl::test
