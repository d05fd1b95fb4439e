#include "inject/x11_typing.hpp"
#include "core/c_ptr.hpp"

#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include "core/text.hpp"

// Spoken to over xcb, not Xlib: an Xlib error handler is process-wide (GDK's
// aborts), and the window we type into may go away at any moment; xcb hands
// every error back as a value.
namespace quorl::inject::x11_typing {
namespace {

using Clock = std::chrono::steady_clock;
using Keysym = std::uint32_t;
constexpr Keysym kNoSymbol = 0;

// How long a window that cannot be asked whether it has read its keys gets
// to read the last keys of a run before the keycodes lent to its characters
// change.
constexpr std::chrono::milliseconds kSettle{300};
// How long a window that can be asked gets to answer; one that does not is
// taken as hung, and the rest of the text goes at the fixed settle.
constexpr std::chrono::milliseconds kPingLimit{5000};

template <class T>
using Reply = MallocPtr<T>;

template <class T>
Reply<T> reply(T* raw) {
  return Reply<T>(raw);
}

// The keysym of a character: Latin-1 keysyms are the code points, all
// others the code point plus 0x01000000.
Keysym keysym_for(char32_t c) {
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  return 0x01000000 + c;
}

// The keysyms to type for the text, in order. A line break is Return (CR LF
// once); a tab is Tab; other control characters have no key and are left out.
std::vector<Keysym> keysyms_of(const std::u32string& points) {
  std::vector<Keysym> out;
  out.reserve(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    const char32_t c = points[i];
    if (c == U'\r') {
      if (i + 1 < points.size() && points[i + 1] == U'\n') continue;
      out.push_back(XK_Return);
    } else if (c == U'\n') {
      out.push_back(XK_Return);
    } else if (c == U'\t') {
      out.push_back(XK_Tab);
    } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
      continue;
    } else {
      out.push_back(keysym_for(c));
    }
  }
  return out;
}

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
};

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
  return map;
}

void bind(xcb_connection_t* c, xcb_keycode_t code, Keysym sym) {
  const xcb_keysym_t list[] = {sym};
  xcb_change_keyboard_mapping(c, 1, code, 1, list);
}

// A round trip: the server has handled every request sent before it.
void sync(xcb_connection_t* c) {
  reply(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto got = reply(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
  return got ? got->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// A client reads its key events, and looks their keycodes up in the keymap,
// in the order the server sent them, together with the other events for
// it. So once it has answered a _NET_WM_PING sent after the keys, it has
// read every one of them, and their keycodes may take other characters.
class ReadBarrier {
 public:
  explicit ReadBarrier(xcb_connection_t* c) : c_(c) {
    protocols_ = atom(c, "WM_PROTOCOLS");
    ping_ = atom(c, "_NET_WM_PING");
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    client_ = pingable_client();
    if (client_ != XCB_NONE) {
      // The answer goes to the root window, as the window manager's would.
      const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
      xcb_change_window_attributes(c, root_, XCB_CW_EVENT_MASK, &mask);
    }
  }
  ReadBarrier(const ReadBarrier&) = delete;
  ReadBarrier& operator=(const ReadBarrier&) = delete;

  // Returns once the focused client has read everything sent so far.
  void wait() {
    if (client_ == XCB_NONE || !ask()) std::this_thread::sleep_for(kSettle);
  }

 private:
  bool pings(xcb_window_t window) const {
    auto got = reply(xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, window, protocols_, XCB_ATOM_ATOM, 0, 64), nullptr));
    if (!got || got->format != 32) return false;
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(got.get()));
    const int n = xcb_get_property_value_length(got.get()) / 4;
    return std::find(atoms, atoms + n, ping_) != atoms + n;
  }

  // The window that has the input focus, or the nearest window above it,
  // whose client takes part in _NET_WM_PING; none without one.
  xcb_window_t pingable_client() const {
    if (protocols_ == XCB_ATOM_NONE || ping_ == XCB_ATOM_NONE) return XCB_NONE;
    auto focus = reply(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    if (!focus) return XCB_NONE;
    xcb_window_t window = focus->focus;
    while (window != XCB_NONE && window != XCB_INPUT_FOCUS_POINTER_ROOT && window != root_) {
      if (pings(window)) return window;
      auto tree = reply(xcb_query_tree_reply(c_, xcb_query_tree(c_, window), nullptr));
      if (!tree) return XCB_NONE;
      window = tree->parent;
    }
    return XCB_NONE;
  }

  bool ask() {
    const std::uint32_t stamp = ++sent_;
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = client_;
    event.type = protocols_;
    event.data.data32[0] = ping_;
    event.data.data32[1] = stamp;
    event.data.data32[2] = client_;
    xcb_send_event(c_, 0, client_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(c_);
    const auto deadline = Clock::now() + kPingLimit;
    while (xcb_connection_has_error(c_) == 0) {
      while (auto* raw = xcb_poll_for_event(c_)) {
        auto got = reply(raw);
        if ((got->response_type & 0x7F) != XCB_CLIENT_MESSAGE) continue;
        const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(got.get());
        if (message->type == protocols_ && message->data.data32[0] == ping_ &&
            message->data.data32[1] == stamp) {
          return true;
        }
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(left));
    }
    client_ = XCB_NONE;  // hung or gone: no more asking
    return false;
  }

  xcb_connection_t* c_;
  xcb_atom_t protocols_ = XCB_ATOM_NONE;
  xcb_atom_t ping_ = XCB_ATOM_NONE;
  xcb_window_t root_ = XCB_NONE;
  xcb_window_t client_ = XCB_NONE;
  std::uint32_t sent_ = 0;
};

// XTest key events, with Shift pressed and released only where the level
// changes.
class Keys {
 public:
  Keys(xcb_connection_t* c, std::chrono::microseconds delay) : c_(c), delay_(delay) {}

  void type(const Stroke& stroke, xcb_keycode_t shift) {
    if (stroke.shift != shift_down_) {
      fake(stroke.shift ? XCB_KEY_PRESS : XCB_KEY_RELEASE, shift);
      shift_down_ = stroke.shift;
    }
    fake(XCB_KEY_PRESS, stroke.code);
    fake(XCB_KEY_RELEASE, stroke.code);
    if (delay_.count() > 0) {
      xcb_flush(c_);
      std::this_thread::sleep_for(delay_);
    }
  }
  void release_shift(xcb_keycode_t shift) {
    if (shift_down_) fake(XCB_KEY_RELEASE, shift);
    shift_down_ = false;
  }

 private:
  void fake(std::uint8_t type, xcb_keycode_t code) {
    xcb_test_fake_input(c_, type, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  }
  xcb_connection_t* c_;
  std::chrono::microseconds delay_;
  bool shift_down_ = false;
};

struct Disconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

}  // namespace

// A character missing from the keymap needs a keycode of its own: spare
// keycodes (those without any keysym) are lent to the missing characters of
// a run of the text, as many as fit, and keep them until the window has
// read every key typed with them; it is asked (see ReadBarrier), or, when it
// cannot be, given a fixed time. Then the next run's characters get them.
std::optional<std::string> type_into_focused_window(const std::string& text,
                                                    std::chrono::microseconds key_delay) {
  const auto points = text::decode_utf8(text);
  if (!points) return std::string("The text to type is not valid UTF-8");
  std::unique_ptr<xcb_connection_t, Disconnect> connection(xcb_connect(nullptr, nullptr));
  xcb_connection_t* c = connection.get();
  if (xcb_connection_has_error(c) != 0) {
    return std::string("Cannot open the X display to type the text");
  }
  const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(c, &xcb_test_id);
  if (xtest == nullptr || xtest->present == 0) {
    return std::string("The X server has no XTEST extension to type with");
  }
  auto keymap = read_keymap(c);
  if (!keymap) return std::string("Cannot read the keyboard mapping of the X display");

  const std::vector<Keysym> syms = keysyms_of(*points);
  std::set<Keysym> typeable;
  for (const auto& [sym, stroke] : keymap->reachable) typeable.insert(sym);
  const std::vector<xcb_keycode_t> spare = keymap->spare;
  const xcb_keycode_t shift = keymap->shift;

  ReadBarrier barrier(c);
  Keys keys(c, key_delay);
  std::map<xcb_keycode_t, Keysym> lent;  // what the spare keycodes carry now
  std::optional<std::string> problem;
  std::size_t start = 0;
  while (start < syms.size() && !problem) {
    // The longest run whose missing characters fit the spare keycodes.
    std::set<Keysym> needed;
    std::size_t end = start;
    for (; end < syms.size(); ++end) {
      const Keysym sym = syms[end];
      if (typeable.count(sym) != 0 || needed.count(sym) != 0) continue;
      if (needed.size() == spare.size()) break;
      needed.insert(sym);
    }
    if (end == start) {
      problem = fmt::format("No free keycode to type the character U+{:04X} with",
                            syms[start] & 0xFFFFFF);
      break;
    }

    // A character that has its keycode from the last run keeps it: every
    // mapping change makes each client on the display read the keymap again.
    std::map<xcb_keycode_t, Keysym> next;
    std::vector<xcb_keycode_t> free_codes;
    for (const xcb_keycode_t code : spare) {
      auto it = lent.find(code);
      if (it != lent.end() && needed.count(it->second) != 0) {
        next[code] = it->second;
        needed.erase(it->second);
      } else {
        free_codes.push_back(code);
      }
    }
    for (const Keysym sym : needed) {
      next[free_codes.back()] = sym;
      free_codes.pop_back();
    }
    bool changed = false;
    for (const xcb_keycode_t code : spare) {
      const auto was = lent.find(code);
      const auto will = next.find(code);
      const Keysym before = was != lent.end() ? was->second : kNoSymbol;
      const Keysym after = will != next.end() ? will->second : kNoSymbol;
      if (before == after) continue;
      bind(c, code, after);
      changed = true;
    }
    lent = std::move(next);
    // The server may give a lent letter its other case as well, and then
    // puts the capital on the Shift level: where each character landed is
    // read back rather than assumed.
    if (changed) {
      keymap = read_keymap(c);
      if (!keymap) {
        problem = "Cannot read the keyboard mapping of the X display";
        break;
      }
    }

    for (std::size_t i = start; i < end; ++i) {
      const auto stroke = keymap->reachable.find(syms[i]);
      if (stroke == keymap->reachable.end()) {
        problem = fmt::format("Cannot type the character U+{:04X}", syms[i] & 0xFFFFFF);
        break;
      }
      keys.type(stroke->second, shift);
    }
    keys.release_shift(shift);
    sync(c);
    if (!lent.empty()) barrier.wait();
    start = end;
  }
  for (const auto& [code, sym] : lent) bind(c, code, kNoSymbol);
  sync(c);
  if (!problem && xcb_connection_has_error(c) != 0) {
    problem = "The X display went away while typing";
  }
  return problem;
}

}  // namespace quorl::inject::x11_typing
