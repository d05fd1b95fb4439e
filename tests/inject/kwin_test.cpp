// The Wayland paste on KDE Plasma's compositor (headless KWin 5.27) with the
// real wl-clipboard and real windows: Konsole and a native Wayland GTK
// window. KWin lists its windows through plasma-window-management, and only
// to a program whose desktop entry asks for it: the test desktop gives this
// test such an entry, as Quorl's installed entry does. ydotool is a fake
// that reads the clipboard when it "presses" the paste chord, or presses it
// through KWin's fake input into the focused window.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "core/text.hpp"
#include "fake_tools.hpp"
#include "gtk_test_app/client.hpp"
#include "inject/injector.hpp"
#include "inject/wayland_window.hpp"
#include "test_support.hpp"
#include "wayland_desk.hpp"

namespace quorl::inject {
namespace {

using injector::linux_impl::LinuxMethod;
using injector::linux_impl::type_text_with;
using namespace testing;

// Konsole as a Wayland client, with no menu or tab bar to take the focus.
std::vector<std::string> konsole() {
  return {"/usr/bin/env",
          "QT_QPA_PLATFORM=wayland",
          "/usr/bin/konsole",
          "--separate",
          "--hide-menubar",
          "--hide-tabbar",
          "-e"};
}

TEST(KwinWindow, KwinListsItsWindowsToAProgramItsEntryGrants) {
  auto desktop = wayland::look();
  ASSERT_TRUE(desktop) << desktop.error();
  EXPECT_TRUE(desktop->lists_toplevels);
  EXPECT_EQ(desktop->lister, "org_kde_plasma_window_management");
  // KWin has no virtual keyboard for wtype; it has layer-shell for the
  // bubble and data-control for wl-clipboard.
  EXPECT_FALSE(wayland::offers_virtual_keyboard(*desktop));
  EXPECT_TRUE(desktop->globals.contains("zwlr_layer_shell_v1"));
  EXPECT_TRUE(desktop->globals.contains("zwlr_data_control_manager_v1"));
}

class KwinPaste : public ::testing::Test {
 protected:
  KwinPaste() { add_fake_ydotool(path_); }
  ToolPath path_{{"wl-copy", "wl-paste"}};
  std::vector<std::string> chords() const {
    return lines_of(test::read_file(path_.dir() / "ydotool.calls"));
  }
};

// Konsole says nothing on the accessibility bus without a screen reader:
// KWin's answer alone makes it a terminal, which gets its own chord; a
// window the table does not know keeps the focus check's answer.
TEST_F(KwinPaste, TheFocusedWindowChoosesTheChord) {
  {
    SCOPED_TRACE("konsole");
    test::TempDir dir;
    Started window(reading_into(konsole(), dir / "read"));
    ASSERT_TRUE(focused_window_is("org.kde.konsole"));
    set_clipboard("old");
    test::LogCapture log;
    // The focus check found nothing: no answer, as with no accessibility.
    ASSERT_TRUE(type_text_with(LinuxMethod::WaylandClipboard, "ls", std::nullopt,
                               waiting_for_the_compositor()));
    EXPECT_EQ(chords(), std::vector<std::string>{"[key][ctrl+shift+v]"});
    EXPECT_TRUE(log.contains("The focused window is \"org.kde.konsole\": ctrl+shift+v"));
    EXPECT_EQ(clipboard_bytes(), "old");
  }
  {
    SCOPED_TRACE("a GTK window");
    std::filesystem::remove(path_.dir() / "ydotool.calls");
    auto app = test::GtkTestApp::start({{"GDK_BACKEND", "wayland"}});
    ASSERT_TRUE(focused_window_is("quorl_gtk_test_app"));
    set_clipboard("old");
    test::LogCapture log;
    ASSERT_TRUE(
        type_text_with(LinuxMethod::WaylandClipboard, "ls", false, waiting_for_the_compositor()));
    EXPECT_EQ(chords(), std::vector<std::string>{"[key][ctrl+v]"});
    EXPECT_TRUE(log.contains("The focused window is \"quorl_gtk_test_app\": unknown"));
    EXPECT_EQ(clipboard_bytes(), "old");
  }
}

// The whole paste into real native Wayland windows on KWin, pressed on its
// keyboard: a GtkEntry and Konsole, each with a short and a long answer,
// exact, and the user's clipboard back after. (foot 1.13 cannot run here:
// it divides by the output's physical size, which KWin's virtual output
// gives as zero.)
TEST(KwinRealWindows, ShortAndLongAnswersArriveExactlyWithTheClipboardBack) {
  const PressingTools tools;
  const auto texts = answers_of({2000});
  const std::string old = "the user's own \xE2\x82\xAC";
  {
    auto app = test::GtkTestApp::start({{"GDK_BACKEND", "wayland"}});
    ASSERT_TRUE(focused_window_is("quorl_gtk_test_app"));
    expect_each_in_entry(*app, texts, old);
  }
  test::TempDir dir;
  const auto typed = dir / "konsole";
  Started window(reading_into(konsole(), typed));
  ASSERT_TRUE(focused_window_is("org.kde.konsole"));
  // No accessibility: the focus check found nothing, which is no answer.
  expect_each_read("konsole", typed, texts, old, std::nullopt);
}

}  // namespace
}  // namespace quorl::inject
