#include "inject/x11_keys.hpp"

#include <X11/keysym.h>
#include <xcb/xtest.h>
// xkb.h names a member "explicit", a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <algorithm>
#include <set>

#include "core/text.hpp"

namespace quorl::inject::x11 {
namespace {

template <class T>
Reply<T> reply(T* raw) {
  return Reply<T>(raw);
}

}  // namespace

Keysym keysym_for(char32_t c) {
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  return 0x01000000 + c;
}

std::optional<std::u32string> typeable_points(std::string_view text) {
  auto points = text::decode_utf8(text);
  if (!points) return std::nullopt;
  std::u32string out;
  out.reserve(points->size());
  for (std::size_t i = 0; i < points->size(); ++i) {
    const char32_t c = (*points)[i];
    if (c == U'\r') {
      if (i + 1 < points->size() && (*points)[i + 1] == U'\n') continue;
      out.push_back(U'\n');
    } else if (c == U'\n' || c == U'\t') {
      out.push_back(c);
    } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
      continue;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<Keysym> keysyms_of(const std::u32string& points) {
  std::vector<Keysym> out;
  out.reserve(points.size());
  for (const char32_t c : points) {
    if (c == U'\n') {
      out.push_back(XK_Return);
    } else if (c == U'\t') {
      out.push_back(XK_Tab);
    } else {
      out.push_back(keysym_for(c));
    }
  }
  return out;
}

std::optional<Keymap> read_keymap(xcb_connection_t* c) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  const int min = setup->min_keycode;
  const int count = setup->max_keycode - min + 1;
  auto got = reply(xcb_get_keyboard_mapping_reply(
      c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<std::uint8_t>(count)),
      nullptr));
  if (!got) return std::nullopt;
  const int per = got->keysyms_per_keycode;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(got.get());
  Keymap map;
  std::vector<std::pair<Keysym, Stroke>> shifted;
  for (int i = 0; i < count; ++i) {
    const xcb_keysym_t* row = syms + static_cast<std::ptrdiff_t>(i) * per;
    const auto code = static_cast<xcb_keycode_t>(min + i);
    if (std::all_of(row, row + per, [](xcb_keysym_t s) { return s == kNoSymbol; })) {
      map.spare.push_back(code);
      continue;
    }
    if (per > 0 && row[0] != kNoSymbol) map.reachable.emplace(row[0], Stroke{code, false});
    if (per > 1 && row[1] != kNoSymbol) shifted.emplace_back(row[1], Stroke{code, true});
  }
  // The Shift levels count only where there is a Shift key to press.
  if (auto shift = map.reachable.find(XK_Shift_L); shift != map.reachable.end()) {
    map.shift = shift->second.code;
    for (const auto& [sym, stroke] : shifted) map.reachable.emplace(sym, stroke);
  }
  if (auto control = map.reachable.find(XK_Control_L); control != map.reachable.end()) {
    map.control = control->second.code;
  }
  return map;
}

std::size_t missing_count(const Keymap& keymap, const std::vector<Keysym>& syms) {
  std::set<Keysym> missing;
  for (const Keysym sym : syms) {
    if (keymap.reachable.count(sym) == 0) missing.insert(sym);
  }
  return missing.size();
}

void bind(xcb_connection_t* c, xcb_keycode_t code, Keysym sym) {
  const xcb_keysym_t list[] = {sym};
  xcb_change_keyboard_mapping(c, 1, code, 1, list);
}

void sync(xcb_connection_t* c) {
  reply(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

xcb_atom_t atom(xcb_connection_t* c, std::string_view name) {
  auto got = reply(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  return got ? got->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

PlainState::PlainState(xcb_connection_t* c) : c_(c) {
  const auto* extension = xcb_get_extension_data(c, &xcb_xkb_id);
  if (extension == nullptr || extension->present == 0) return;
  auto used = reply(xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, 1, 0), nullptr));
  if (!used || used->supported == 0) return;
  auto state =
      reply(xcb_xkb_get_state_reply(c, xcb_xkb_get_state(c, XCB_XKB_ID_USE_CORE_KBD), nullptr));
  if (!state) return;
  cleared_mods_ = state->lockedMods & XCB_MOD_MASK_LOCK;
  if (state->lockedGroup != 0) group_ = state->lockedGroup;
  if (cleared_mods_ == 0 && !group_) return;
  xcb_xkb_latch_lock_state(c, XCB_XKB_ID_USE_CORE_KBD, cleared_mods_, 0, group_ ? 1 : 0, 0, 0, 0,
                           0);
}

PlainState::~PlainState() {
  if (cleared_mods_ == 0 && !group_) return;
  xcb_xkb_latch_lock_state(c_, XCB_XKB_ID_USE_CORE_KBD, cleared_mods_, cleared_mods_,
                           group_ ? 1 : 0, group_.value_or(0), 0, 0, 0);
  xcb_flush(c_);
}

void Keys::type(const Stroke& stroke, xcb_keycode_t shift) {
  if (stroke.shift != shift_down_) {
    if (stroke.shift) {
      press(shift);
    } else {
      release(shift);
    }
    shift_down_ = stroke.shift;
  }
  press(stroke.code);
  release(stroke.code);
}

void Keys::release_shift(xcb_keycode_t shift) {
  if (shift_down_) release(shift);
  shift_down_ = false;
}

void Keys::press(xcb_keycode_t code) {
  xcb_test_fake_input(c_, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
}

void Keys::release(xcb_keycode_t code) {
  xcb_test_fake_input(c_, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
}

}  // namespace quorl::inject::x11
