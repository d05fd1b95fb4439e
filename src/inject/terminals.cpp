#include "inject/terminals.hpp"

#include <array>

#include "core/text.hpp"

namespace quorl::inject::terminals {
namespace {

struct Known {
  std::string_view name;  // an app_id, WM_CLASS string or program name
  Paste paste;
  bool terminal;
  bool inserts_later = false;  // inserts_after_answering
};

// Names as the windows give them (WM_CLASS's instance and class, the
// program, the app_id), compared without ASCII case. A name is here only
// where its default chord is known; guessing wrong costs a stray control
// character in the user's window, not knowing costs only typing speed.
constexpr auto kTable = std::to_array<Known>({
    // The xterm family and rxvt-unicode bind no clipboard chord: Shift+Insert
    // inserts PRIMARY (xterm's SELECT, urxvt's selection).
    {"xterm", Paste::ShiftInsert, true},
    {"uxterm", Paste::ShiftInsert, true},
    {"lxterm", Paste::ShiftInsert, true},
    {"koi8rxterm", Paste::ShiftInsert, true},
    {"urxvt", Paste::ShiftInsert, true},
    {"urxvtc", Paste::ShiftInsert, true},
    {"urxvtd", Paste::ShiftInsert, true},
    {"rxvt", Paste::ShiftInsert, true},
    {"rxvt-unicode", Paste::ShiftInsert, true},
    {"aterm", Paste::ShiftInsert, true},
    {"eterm", Paste::ShiftInsert, true},
    {"mrxvt", Paste::ShiftInsert, true},
    {"kterm", Paste::ShiftInsert, true},
    {"mlterm", Paste::ShiftInsert, true},
    // Terminals with a clipboard chord of their own.
    {"st", Paste::CtrlShiftV, true},
    {"st-256color", Paste::CtrlShiftV, true},
    {"stterm", Paste::CtrlShiftV, true},
    {"alacritty", Paste::CtrlShiftV, true},
    {"kitty", Paste::CtrlShiftV, true},
    {"org.wezfurlong.wezterm", Paste::CtrlShiftV, true},
    {"wezterm", Paste::CtrlShiftV, true},
    {"wezterm-gui", Paste::CtrlShiftV, true},
    {"foot", Paste::CtrlShiftV, true},
    {"footclient", Paste::CtrlShiftV, true},
    {"konsole", Paste::CtrlShiftV, true},
    {"org.kde.konsole", Paste::CtrlShiftV, true},
    {"yakuake", Paste::CtrlShiftV, true},
    {"org.kde.yakuake", Paste::CtrlShiftV, true},
    {"gnome-terminal", Paste::CtrlShiftV, true},
    {"gnome-terminal-server", Paste::CtrlShiftV, true},
    {"org.gnome.terminal", Paste::CtrlShiftV, true},
    {"kgx", Paste::CtrlShiftV, true},
    {"org.gnome.console", Paste::CtrlShiftV, true},
    {"ptyxis", Paste::CtrlShiftV, true},
    {"org.gnome.ptyxis", Paste::CtrlShiftV, true},
    {"com.raggesilver.blackbox", Paste::CtrlShiftV, true},
    {"io.elementary.terminal", Paste::CtrlShiftV, true},
    {"tilix", Paste::CtrlShiftV, true},
    {"com.gexperts.tilix", Paste::CtrlShiftV, true},
    {"terminix", Paste::CtrlShiftV, true},
    {"terminator", Paste::CtrlShiftV, true},
    {"xfce4-terminal", Paste::CtrlShiftV, true},
    {"mate-terminal", Paste::CtrlShiftV, true},
    {"lxterminal", Paste::CtrlShiftV, true},
    {"qterminal", Paste::CtrlShiftV, true},
    {"sakura", Paste::CtrlShiftV, true},
    {"terminology", Paste::CtrlShiftV, true},
    {"guake", Paste::CtrlShiftV, true},
    {"tilda", Paste::CtrlShiftV, true},
    {"roxterm", Paste::CtrlShiftV, true},
    {"termite", Paste::CtrlShiftV, true},
    {"cool-retro-term", Paste::CtrlShiftV, true},
    {"deepin-terminal", Paste::CtrlShiftV, true},
    {"ghostty", Paste::CtrlShiftV, true},
    {"com.mitchellh.ghostty", Paste::CtrlShiftV, true},
    {"contour", Paste::CtrlShiftV, true},
    {"rio", Paste::CtrlShiftV, true},
    {"hyper", Paste::CtrlShiftV, true},
    {"tabby", Paste::CtrlShiftV, true},
    // Editors where Ctrl+V means something else: typed. Emacs scrolls on
    // it, and its Shift+Insert is a yank, which leaves the text on the kill
    // ring and moves the mark; Vim's Ctrl+V starts a visual block, and its
    // Shift+Insert pastes only in insert mode. Emacs reads its X events,
    // a ping's among them, as they come, also in the middle of a command,
    // and its command loop inserts the keys later.
    {"emacs", Paste::Type, false, true},
    {"emacs-gtk", Paste::Type, false, true},
    {"emacs-lucid", Paste::Type, false, true},
    {"emacs-nox", Paste::Type, false},
    {"gvim", Paste::Type, false},
    {"vim", Paste::Type, false},
    {"nvim-qt", Paste::Type, false},
    {"neovide", Paste::Type, false},
    // Browsers, mail, office and plain editors: Ctrl+V.
    {"firefox", Paste::CtrlV, false},
    {"firefox-esr", Paste::CtrlV, false},
    {"org.mozilla.firefox", Paste::CtrlV, false},
    {"librewolf", Paste::CtrlV, false},
    {"thunderbird", Paste::CtrlV, false},
    {"org.mozilla.thunderbird", Paste::CtrlV, false},
    {"chromium", Paste::CtrlV, false},
    {"chromium-browser", Paste::CtrlV, false},
    {"google-chrome", Paste::CtrlV, false},
    {"brave-browser", Paste::CtrlV, false},
    {"microsoft-edge", Paste::CtrlV, false},
    {"vivaldi-stable", Paste::CtrlV, false},
    {"epiphany", Paste::CtrlV, false},
    {"org.gnome.epiphany", Paste::CtrlV, false},
    {"soffice", Paste::CtrlV, false},
    {"libreoffice", Paste::CtrlV, false},
    {"libreoffice-writer", Paste::CtrlV, false},
    {"libreoffice-calc", Paste::CtrlV, false},
    {"libreoffice-impress", Paste::CtrlV, false},
    {"abiword", Paste::CtrlV, false},
    {"gedit", Paste::CtrlV, false},
    {"org.gnome.gedit", Paste::CtrlV, false},
    {"gnome-text-editor", Paste::CtrlV, false},
    {"org.gnome.texteditor", Paste::CtrlV, false},
    {"mousepad", Paste::CtrlV, false},
    {"org.xfce.mousepad", Paste::CtrlV, false},
    {"pluma", Paste::CtrlV, false},
    {"xed", Paste::CtrlV, false},
    {"leafpad", Paste::CtrlV, false},
    {"featherpad", Paste::CtrlV, false},
    {"kate", Paste::CtrlV, false},
    {"org.kde.kate", Paste::CtrlV, false},
    {"kwrite", Paste::CtrlV, false},
    {"org.kde.kwrite", Paste::CtrlV, false},
    {"code", Paste::CtrlV, false},
    {"code-oss", Paste::CtrlV, false},
    {"codium", Paste::CtrlV, false},
    {"slack", Paste::CtrlV, false},
    {"discord", Paste::CtrlV, false},
    {"telegramdesktop", Paste::CtrlV, false},
    {"telegram-desktop", Paste::CtrlV, false},
    {"org.telegram.desktop", Paste::CtrlV, false},
    {"signal", Paste::CtrlV, false},
    {"element", Paste::CtrlV, false},
});

const Known* find(std::string_view name) {
  if (name.empty()) return nullptr;
  for (const Known& known : kTable) {
    if (text::ascii_iequals(known.name, name)) return &known;
  }
  return nullptr;
}

const Known* lookup(const WindowIdentity& window) {
  for (const std::string* name :
       {&window.app_id, &window.class_name, &window.instance, &window.program}) {
    if (const Known* known = find(*name)) return known;
  }
  return nullptr;
}

}  // namespace

Paste paste_for(const WindowIdentity& window) {
  const Known* known = lookup(window);
  return known != nullptr ? known->paste : Paste::Unknown;
}

bool inserts_after_answering(const WindowIdentity& window) {
  const Known* known = lookup(window);
  return known != nullptr && known->inserts_later;
}

bool has_chord(Paste paste) {
  return paste == Paste::CtrlV || paste == Paste::CtrlShiftV || paste == Paste::ShiftInsert;
}

bool is_terminal(const WindowIdentity& window) {
  const Known* known = lookup(window);
  return known != nullptr && known->terminal;
}

std::string_view paste_name(Paste paste) {
  switch (paste) {
    case Paste::Type:
      return "type";
    case Paste::CtrlV:
      return "ctrl+v";
    case Paste::CtrlShiftV:
      return "ctrl+shift+v";
    case Paste::ShiftInsert:
      return "shift+Insert";
    case Paste::Unknown:
      break;
  }
  return "unknown";
}

}  // namespace quorl::inject::terminals
