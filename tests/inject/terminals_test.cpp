// The paste chord of a window from its identity, as real windows give it.
#include <gtest/gtest.h>

#include "inject/terminals.hpp"

namespace quorl::inject::terminals {
namespace {

struct Case {
  WindowIdentity window;
  Paste paste;
  bool terminal;
  bool inserts_after_answering = false;
};

std::string describe(const WindowIdentity& w) {
  return "instance '" + w.instance + "', class '" + w.class_name + "', program '" + w.program +
         "', app_id '" + w.app_id + "'";
}

TEST(Terminals, EachWindowPastesWithTheChordItUnderstands) {
  const std::vector<Case> cases = {
      // WM_CLASS and program as xterm, uxterm and urxvt set them (read with
      // xprop from the Debian packages): no clipboard chord, PRIMARY on
      // Shift+Insert.
      {{"xterm", "XTerm", "xterm", ""}, Paste::ShiftInsert, true},
      {{"xterm", "UXTerm", "xterm", ""}, Paste::ShiftInsert, true},
      {{"urxvt", "URxvt", "urxvt", ""}, Paste::ShiftInsert, true},
      {{"", "", "urxvtd", ""}, Paste::ShiftInsert, true},
      // Terminals with a clipboard chord, by any one part of their identity.
      {{"gnome-terminal-server", "Gnome-terminal", "gnome-terminal-server", ""},
       Paste::CtrlShiftV,
       true},
      {{"", "", "", "org.gnome.Terminal"}, Paste::CtrlShiftV, true},
      {{"", "", "", "foot"}, Paste::CtrlShiftV, true},
      {{"", "", "", "footclient"}, Paste::CtrlShiftV, true},
      {{"Alacritty", "Alacritty", "alacritty", ""}, Paste::CtrlShiftV, true},
      {{"kitty", "kitty", "kitty", ""}, Paste::CtrlShiftV, true},
      {{"org.wezfurlong.wezterm", "org.wezfurlong.wezterm", "wezterm-gui", ""},
       Paste::CtrlShiftV,
       true},
      {{"konsole", "konsole", "konsole", ""}, Paste::CtrlShiftV, true},
      {{"", "", "", "org.kde.konsole"}, Paste::CtrlShiftV, true},
      {{"st-256color", "St", "st", ""}, Paste::CtrlShiftV, true},
      {{"tilix", "Tilix", "tilix", ""}, Paste::CtrlShiftV, true},
      {{"terminator", "Terminator", "python3", ""}, Paste::CtrlShiftV, true},
      {{"xfce4-terminal", "Xfce4-terminal", "xfce4-terminal", ""}, Paste::CtrlShiftV, true},
      {{"mate-terminal", "Mate-terminal", "mate-terminal", ""}, Paste::CtrlShiftV, true},
      {{"lxterminal", "Lxterminal", "lxterminal", ""}, Paste::CtrlShiftV, true},
      {{"qterminal", "qterminal", "qterminal", ""}, Paste::CtrlShiftV, true},
      // Emacs scrolls on Ctrl+V and yanks on Shift+Insert (the kill ring,
      // the mark), and inserts typed keys after it has answered a ping sent
      // after them; Vim's Ctrl+V starts a block selection.
      {{"emacs", "Emacs", "emacs-gtk", ""}, Paste::Type, false, true},
      {{"", "Emacs", "", ""}, Paste::Type, false, true},
      {{"", "", "emacs-lucid", ""}, Paste::Type, false, true},
      {{"gvim", "Gvim", "vim.gtk3", ""}, Paste::Type, false},
      // Browsers and editors that paste with Ctrl+V.
      {{"Navigator", "firefox-esr", "firefox-esr", ""}, Paste::CtrlV, false},
      {{"chromium", "Chromium", "chromium", ""}, Paste::CtrlV, false},
      {{"", "", "", "org.gnome.TextEditor"}, Paste::CtrlV, false},
      {{"libreoffice", "libreoffice-writer", "soffice.bin", ""}, Paste::CtrlV, false},
      // Unknown: the caller decides. A Python program is no terminal for
      // being Python, and nothing at all is known of a nameless window.
      {{"quorl-gtk-test-app", "Quorl-gtk-test-app", "quorl-gtk-test-app", ""},
       Paste::Unknown,
       false},
      {{"", "", "python3", ""}, Paste::Unknown, false},
      {{}, Paste::Unknown, false},
      // A part of a name is not the name.
      {{"xterminal-ish", "Sterm", "stx", "footer"}, Paste::Unknown, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.window));
    EXPECT_EQ(paste_name(paste_for(c.window)), paste_name(c.paste));
    EXPECT_EQ(is_terminal(c.window), c.terminal);
    EXPECT_EQ(inserts_after_answering(c.window), c.inserts_after_answering);
  }
}

TEST(Terminals, TheMostSpecificPartDecides) {
  // A Wayland app_id says more than the program that runs it, and the
  // class more than the instance, which a user can set (xterm -name).
  EXPECT_EQ(paste_for({"firefox", "XTerm", "", ""}), Paste::ShiftInsert);
  EXPECT_EQ(paste_for({"", "", "python3", "org.gnome.Terminal"}), Paste::CtrlShiftV);
  EXPECT_EQ(paste_for({"kitty", "", "emacs", ""}), Paste::CtrlShiftV);
}

}  // namespace
}  // namespace quorl::inject::terminals
