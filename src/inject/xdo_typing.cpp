#include "inject/xdo_typing.hpp"

// Our headers first: Xlib's macros must not reach them.
#include "core/text.hpp"

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/keysym.h>

extern "C" {
#include <xdo.h>
}

namespace quorl::inject::xdo_typing {
namespace {

constexpr useconds_t kKeyDelay = 12000;  // libxdo's usual pace between keys
// How long the focused window gets to read the last keys of a run before
// the keycodes lent to its characters are taken back.
constexpr std::chrono::milliseconds kSettle{300};

// The keysym libxdo looks for when it types this character.
KeySym keysym_for(char32_t c) {
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  return 0x01000000 + c;
}

// Characters that need no keycode of their own: control characters, which
// libxdo types as named keys (Return, Tab, ...).
bool is_control(char32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0);
}

struct Keymap {
  std::set<KeySym> present;
  std::vector<KeyCode> spare;  // keycodes with no keysym at all
};

Keymap read_keymap(Display* display) {
  Keymap map;
  int min = 0;
  int max = 0;
  XDisplayKeycodes(display, &min, &max);
  int per = 0;
  KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(min), max - min + 1, &per);
  if (syms == nullptr) return map;
  for (int code = min; code <= max; ++code) {
    bool empty = true;
    for (int i = 0; i < per; ++i) {
      const KeySym sym = syms[(code - min) * per + i];
      if (sym == NoSymbol) continue;
      empty = false;
      map.present.insert(sym);
    }
    if (empty) map.spare.push_back(static_cast<KeyCode>(code));
  }
  XFree(syms);
  return map;
}

void bind(Display* display, KeyCode code, KeySym sym) {
  KeySym list[] = {sym};
  XChangeKeyboardMapping(display, code, 1, list, 1);
}

std::optional<std::string> type_run(const std::string& text) {
  xdo_t* xdo = xdo_new(nullptr);
  if (xdo == nullptr) return std::string("Cannot open the X display to type the text");
  const int result = xdo_enter_text_window(xdo, CURRENTWINDOW, text.c_str(), kKeyDelay);
  xdo_free(xdo);
  if (result != XDO_SUCCESS) return std::string("Typing the text into the focused window failed");
  return std::nullopt;
}

}  // namespace

// libxdo types a character missing from the keymap by binding it to a
// scratch keycode, pressing it and unbinding it at once; a window that reads
// the key only after the unbinding (a busy one) loses the character. So the
// missing characters get keycodes of their own before libxdo starts, and
// keep them until the window has had time to read every key.
std::optional<std::string> type_into_focused_window(const std::string& text) {
  const auto points = text::decode_utf8(text);
  Display* display = points ? XOpenDisplay(nullptr) : nullptr;
  if (display == nullptr) return type_run(text);

  const Keymap keymap = read_keymap(display);
  // One spare keycode stays free for libxdo's own scratch use.
  if (keymap.spare.size() < 2) {
    XCloseDisplay(display);
    return type_run(text);
  }
  const std::size_t capacity = keymap.spare.size() - 1;
  auto missing = [&](char32_t c) {
    return !is_control(c) && keymap.present.count(keysym_for(c)) == 0;
  };

  std::optional<std::string> problem;
  std::size_t start = 0;
  while (start < points->size() && !problem) {
    // The longest run whose missing characters fit the spare keycodes.
    std::set<KeySym> lent;
    std::size_t end = start;
    for (; end < points->size(); ++end) {
      const char32_t c = (*points)[end];
      if (!missing(c)) continue;
      const KeySym sym = keysym_for(c);
      if (lent.count(sym) != 0) continue;
      if (lent.size() == capacity) break;
      lent.insert(sym);
    }

    std::size_t index = 0;
    for (KeySym sym : lent) bind(display, keymap.spare[1 + index++], sym);
    XSync(display, False);

    problem = type_run(text::encode_utf8(std::u32string_view(points->data() + start, end - start)));

    if (!lent.empty()) {
      std::this_thread::sleep_for(kSettle);
      for (std::size_t i = 0; i < lent.size(); ++i) bind(display, keymap.spare[1 + i], NoSymbol);
      XSync(display, False);
    }
    start = end;
  }
  XCloseDisplay(display);
  return problem;
}

}  // namespace quorl::inject::xdo_typing
