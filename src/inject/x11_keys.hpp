#pragma once
// The keyboard of an X display as XTest sees it: which keysyms a keycode
// reaches (plainly or with Shift), which keycodes are spare to lend to a
// character the keymap lacks, and key strokes sent with XTest. Spoken over
// xcb: every error comes back as a value.
#include <xcb/xcb.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/c_ptr.hpp"

namespace quorl::inject::x11 {

using Keysym = std::uint32_t;
inline constexpr Keysym kNoSymbol = 0;

template <class T>
using Reply = MallocPtr<T>;

// The keysym of a character: Latin-1 keysyms are the code points, all
// others the code point plus 0x01000000.
Keysym keysym_for(char32_t c);

// The text as it is put into a window, typed or pasted: a line break is one
// line feed (CR LF and a lone CR too), a tab stays, every other control
// character is left out. None when the text is not UTF-8.
std::optional<std::u32string> typeable_points(std::string_view text);

// The keysyms to type for typeable points, in order: a line feed is Return,
// a tab Tab.
std::vector<Keysym> keysyms_of(const std::u32string& points);

// One keystroke: the key, and whether Shift is held for it.
struct Stroke {
  xcb_keycode_t code = 0;
  bool shift = false;
};

struct Keymap {
  // Every keysym of the first group reachable without a modifier or with
  // Shift alone, the plain one preferred.
  std::map<Keysym, Stroke> reachable;
  std::vector<xcb_keycode_t> spare;  // keycodes with no keysym at all
  xcb_keycode_t shift = 0;           // Shift_L's, 0 without one
  xcb_keycode_t control = 0;         // Control_L's, 0 without one
};

std::optional<Keymap> read_keymap(xcb_connection_t* c);

// How many distinct keysyms of the list the keymap cannot reach.
std::size_t missing_count(const Keymap& keymap, const std::vector<Keysym>& syms);

// Gives the keycode the one keysym (kNoSymbol: none).
void bind(xcb_connection_t* c, xcb_keycode_t code, Keysym sym);

// A round trip: the server has handled every request sent before it.
void sync(xcb_connection_t* c);

xcb_atom_t atom(xcb_connection_t* c, std::string_view name);

// While it lives, Caps Lock is off and the keyboard's first group (its
// first layout) is the locked one: a window reads XTest's keys with the
// server's state, and the keys are chosen by the plain and Shift levels of
// the first group, so a Caps Lock left on would invert the case of every
// letter, and another layout would give other characters. Num Lock stays:
// no keypad key is ever typed. What it changed goes back at its end, after
// the keys sent before it. Nothing changes without XKB.
class PlainState {
 public:
  explicit PlainState(xcb_connection_t* c);
  ~PlainState();
  PlainState(const PlainState&) = delete;
  PlainState& operator=(const PlainState&) = delete;

 private:
  xcb_connection_t* c_;
  std::uint8_t cleared_mods_ = 0;
  std::optional<std::uint8_t> group_;
};

// XTest key events, with Shift pressed and released only where the level
// changes.
class Keys {
 public:
  explicit Keys(xcb_connection_t* c) : c_(c) {}
  void type(const Stroke& stroke, xcb_keycode_t shift);
  void release_shift(xcb_keycode_t shift);
  void press(xcb_keycode_t code);
  void release(xcb_keycode_t code);

 private:
  xcb_connection_t* c_;
  bool shift_down_ = false;
};

}  // namespace quorl::inject::x11
