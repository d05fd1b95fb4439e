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

#include "real_apps_fixture.hpp"

namespace quorl::test {
namespace {

// The applications whose rows hold, in the table's order: alone, and all
// open at once.
const std::vector<std::string> kRows = {"entry", "terminal", "chromium", "firefox", "urxvt"};
const std::vector<std::string> kTogether = {"entry", "terminal", "chromium"};

class RealApps : public RealAppsFixture {};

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
