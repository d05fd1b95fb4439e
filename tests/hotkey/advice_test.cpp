// The hotkey advice: each reason the input devices give no keyboard has its
// own words, and where the portal is missing too, what this desktop offers.
#include "hotkey/advice.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace quorl::hotkey::advice {
namespace {

struct Case {
  const char* name;
  DeviceAccess access;
  const char* reason;
  const char* says;  // words only this case's advice has
};

const Case kCases[] = {
    {"NotInTheGroup", {3, 0, false, false}, "not-in-input-group", "is not in the input group"},
    {"JoinedButNotLoggedInAgain",
     {3, 0, false, true},
     "input-group-not-active",
     "this login began before that"},
    {"InTheGroupNothingReadable", {3, 0, true, true}, "no-readable-device", "none of the 3"},
    {"InTheGroupNoKeyboard", {4, 2, true, true}, "no-keyboard", "2 of the 4 input devices"},
    {"NoDevicesAtAll", {0, 0, false, false}, "no-input-devices", "no input devices"},
    // Readable without the group (an access list): still none a keyboard.
    {"ReadableOutsideTheGroup", {2, 2, false, false}, "no-keyboard", "2 of the 2"},
};

TEST(HotkeyAdvice, EachReasonHasItsOwnWords) {
  for (const auto& c : kCases) {
    const Advice advice = devices(c.access);
    EXPECT_EQ(advice.reason, c.reason) << c.name;
    EXPECT_NE(advice.text.find(c.says), std::string::npos) << c.name << ": " << advice.text;
    // No case borrows another's words.
    for (const auto& other : kCases) {
      if (std::string_view(other.reason) == c.reason) continue;
      EXPECT_EQ(advice.text.find(other.says), std::string::npos)
          << c.name << " says what " << other.name << " says: " << advice.text;
    }
    // Only the group cases tell the user to join it.
    const bool join = std::string_view(c.reason) == "not-in-input-group";
    EXPECT_EQ(advice.text.find("usermod") != std::string::npos, join) << c.name;
  }
}

TEST(HotkeyAdvice, WithoutThePortalTheDesktopsOwnWayIsSaid) {
  struct Desktop {
    const char* current_desktop;
    const char* says;
  };
  const Desktop desktops[] = {
      {"sway", "wlroots desktops offer no global shortcuts portal"},
      {"KDE", "xdg-desktop-portal-kde"},
      {"Hyprland", "xdg-desktop-portal-hyprland"},
      {"ubuntu:GNOME", "from version 48"},
      {"", "KDE Plasma, Hyprland, GNOME 48 or later"},
  };
  // With devices to read, the input group is offered beside the desktop's
  // way; without any, it is not.
  const DeviceAccess outside{3, 0, false, false};
  for (const auto& d : desktops) {
    const Advice advice = without_portal(outside, d.current_desktop);
    EXPECT_EQ(advice.reason, "not-in-input-group, portal-missing") << d.current_desktop;
    EXPECT_TRUE(advice.text.starts_with(devices(outside).text)) << advice.text;
    EXPECT_NE(advice.text.find(d.says), std::string::npos)
        << d.current_desktop << ": " << advice.text;
    for (const auto& other : desktops) {
      if (&other == &d) continue;
      EXPECT_EQ(advice.text.find(other.says), std::string::npos)
          << d.current_desktop << " says what " << other.current_desktop << " says";
    }
    EXPECT_NE(advice.text.find("input group"), std::string::npos) << advice.text;
    const Advice none = without_portal({0, 0, false, false}, d.current_desktop);
    EXPECT_EQ(none.text.find("input group"), std::string::npos) << none.text;
  }
}

TEST(HotkeyAdvice, LooksAtTheEventDevicesOfTheFolder) {
  test::TempDir dir;
  test::write_file(dir / "event0", "");
  test::write_file(dir / "event1", "");
  test::write_file(dir / "mouse0", "");
  test::write_file(dir / "by-id", "");
  const DeviceAccess access = look(dir.path());
  EXPECT_EQ(access.devices, 2);
  // The suite runs as root, who may read them all; a user may not.
  if (::geteuid() == 0) {
    EXPECT_EQ(access.readable, 2);
  } else {
    ::chmod((dir / "event1").c_str(), 0);
    EXPECT_EQ(look(dir.path()).readable, 1);
  }
  EXPECT_EQ(look(dir / "absent").devices, 0);
}

}  // namespace
}  // namespace quorl::hotkey::advice
