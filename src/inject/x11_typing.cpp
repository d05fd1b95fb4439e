// The focused window and its pings, the paste chord and the typing.
#include <X11/keysym.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/log.hpp"
#include "focus/active_window.hpp"
#include "inject/x11_desk_impl.hpp"

namespace quorl::inject::x11 {

xcb_window_t Desk::Impl::focused_window() {
  auto focus = reply(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  if (!focus || focus->focus == XCB_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT) {
    return XCB_NONE;
  }
  return focus->focus;
}

bool Desk::Impl::takes_pings(xcb_window_t window) {
  auto got = reply(xcb_get_property_reply(
      c_, xcb_get_property(c_, 0, window, a_.protocols, XCB_ATOM_ATOM, 0, 64), nullptr));
  if (!got || got->format != 32) return false;
  const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(got.get()));
  const int n = xcb_get_property_value_length(got.get()) / 4;
  return std::find(atoms, atoms + n, a_.ping) != atoms + n;
}

// The focused window, or the nearest window above it, whose client takes
// part in _NET_WM_PING; none without one.
xcb_window_t Desk::Impl::pingable_client() {
  xcb_window_t window = focused_window();
  while (window != XCB_NONE && window != root_) {
    if (takes_pings(window)) return window;
    auto tree = reply(xcb_query_tree_reply(c_, xcb_query_tree(c_, window), nullptr));
    if (!tree) return XCB_NONE;
    window = tree->parent;
  }
  return XCB_NONE;
}

// The client a ping goes to: the focused window's, unless it takes no
// pings or left one unanswered before.
xcb_window_t Desk::Impl::ping_target() {
  const xcb_window_t client = pingable_client();
  return client == XCB_NONE || unanswering_.count(client) != 0 ? XCB_NONE : client;
}

// A client reads its events, key events and selection answers among them,
// in the order the server sent them. So once it has answered a
// _NET_WM_PING sent after them, it has read them all: the keycodes lent to
// its characters may take others, and the text is in it. A window that
// cannot be asked gets a fixed time; one that stays silent is taken as
// hung. `shown`: the text is to be in the window, not only read, which a
// window that inserts the keys only after it has answered is asked
// otherwise (insertion_barrier).
void Desk::Impl::read_barrier(bool shown) {
  sync(c_);
  if (shown) {
    const xcb_window_t client = ping_target();
    if (client != XCB_NONE && undraggable_.count(client) == 0 &&
        terminals::inserts_after_answering(identity()) && insertion_barrier(client)) {
      return;
    }
  }
  const std::optional<std::uint32_t> stamp = send_ping();
  if (!stamp) {
    wait_until(Clock::now() + timings_.settle);
    return;
  }
  if (!pump([&] { return answered_pings_.count(*stamp) != 0; },
            Clock::now() + timings_.ping_limit)) {
    // Hung, or answering where no one but the window manager hears it:
    // from now on it gets the settle time, as a window that takes no
    // pings does, rather than the whole limit after every text.
    QLOG_WARN(kLog, "The focused window did not answer within {} ms: it gets {} ms from now on",
              timings_.ping_limit.count(), timings_.settle.count());
    if (unanswering_.size() >= 64) unanswering_.clear();
    unanswering_.insert(pinged_);
  }
  forget_ping(*stamp);
}

// A _NET_WM_PING to the focused window's client; its number, none when
// the client does not take part in it. Toolkits send the answer to the
// root window with event masks of their own choice, always the
// SubstructureRedirect of the window manager, which only it may select,
// beside SubstructureNotify (GTK, Chromium and Electron, Java, Tk, Emacs,
// SDL) or StructureNotify (Qt): both are listened for while the answer is
// awaited.
std::optional<std::uint32_t> Desk::Impl::send_ping() {
  const xcb_window_t client = ping_target();
  if (client == XCB_NONE) return std::nullopt;
  pinged_ = client;
  const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &mask);
  const std::uint32_t stamp = ++pings_;
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = client;
  event.type = a_.protocols;
  event.data.data32[0] = a_.ping;
  event.data.data32[1] = stamp;
  event.data.data32[2] = client;
  xcb_send_event(c_, 0, client, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  xcb_flush(c_);
  return stamp;
}

// Emacs reads its X events as they come, also in the middle of a command,
// and answers a ping at once; its command loop inserts the keys later, and
// it may redraw in between. But the drag-and-drop messages of XDND go the
// keys' way, through its input queue, and its Lisp answers an XdndPosition
// with an XdndStatus only when the command loop comes to it: after every
// key before it is in. A position that no XdndEnter offered any type for
// is refused and followed by XdndLeave: no drop, nothing in the buffer,
// no message. Whether the answer came; one that never comes makes the
// window an ordinary pinged one from then on.
bool Desk::Impl::insertion_barrier(xcb_window_t client) {
  auto geometry = reply(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, client), nullptr));
  if (!geometry) return false;
  auto middle = reply(xcb_translate_coordinates_reply(
      c_,
      xcb_translate_coordinates(c_, client, root_, static_cast<std::int16_t>(geometry->width / 2),
                                static_cast<std::int16_t>(geometry->height / 2)),
      nullptr));
  if (!middle) return false;
  drag_answers_.clear();
  const auto send = [&](xcb_atom_t type, std::uint32_t position, std::uint32_t action) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = client;
    event.type = type;
    event.data.data32[0] = window_;
    event.data.data32[2] = position;
    event.data.data32[3] = XCB_CURRENT_TIME;
    event.data.data32[4] = action;
    xcb_send_event(c_, 0, client, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  };
  const auto x = static_cast<std::uint16_t>(middle->dst_x);
  const auto y = static_cast<std::uint16_t>(middle->dst_y);
  send(a_.xdnd_position, (std::uint32_t{x} << 16) | y, a_.xdnd_copy);
  xcb_flush(c_);
  const bool answered =
      pump([&] { return drag_answers_.count(client) != 0; }, Clock::now() + timings_.ping_limit);
  send(a_.xdnd_leave, 0, 0);
  xcb_flush(c_);
  if (!answered) {
    QLOG_WARN(kLog,
              "The focused window did not answer the drag within {} ms: it is pinged from "
              "now on",
              timings_.ping_limit.count());
    if (undraggable_.size() >= 64) undraggable_.clear();
    undraggable_.insert(client);
  }
  return answered;
}

void Desk::Impl::forget_ping(std::uint32_t stamp) {
  answered_pings_.erase(stamp);
  const std::uint32_t mask = 0;
  xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &mask);
}

// The focused window's identity, as far as the server and /proc tell it.
terminals::WindowIdentity Desk::Impl::identity() {
  terminals::WindowIdentity id;
  auto window = focus::active_window_on(c_, Clock::now() + timings_.settle);
  if (!window) return id;
  id.instance = window->instance;
  id.class_name = window->wm_class;
  id.program = window->program;
  return id;
}

Desk::Impl::PasteOutcome Desk::Impl::paste(const std::u32string& points, const Keymap& keymap,
                                           const ChordChoice& chord, Clock::time_point start_at) {
  const xcb_window_t focus = focused_window();
  const auto v = keymap.reachable.find(XK_v);
  const auto insert = keymap.reachable.find(XK_Insert);
  if (focus == XCB_NONE || keymap.control == 0 || keymap.shift == 0) return {};
  const terminals::WindowIdentity window = identity();
  terminals::Paste way = terminals::paste_for(window);
  const bool known = way != terminals::Paste::Unknown;
  if (way == terminals::Paste::Type) {
    QLOG_INFO(kLog, "{} takes no paste chord: typing the text", window.class_name);
    return {};
  }
  auto saved = save(a_.clipboard);
  if (!saved) return {};  // its owner's clipboard would be lost
  std::optional<SavedClip> saved_primary;
  if (way == terminals::Paste::ShiftInsert) {
    saved_primary = save(XCB_ATOM_PRIMARY);
    if (!saved_primary) return {};
  }

  wait_until(start_at);
  if (way == terminals::Paste::Unknown) way = chord();
  if (way == terminals::Paste::ShiftInsert && !saved_primary) {
    saved_primary = save(XCB_ATOM_PRIMARY);
    if (!saved_primary) return {};
  }
  const bool plain_v = v != keymap.reachable.end() && !v->second.shift;
  const bool plain_insert = insert != keymap.reachable.end() && !insert->second.shift;
  const bool pressable =
      way == terminals::Paste::ShiftInsert
          ? plain_insert
          : (way == terminals::Paste::CtrlV || way == terminals::Paste::CtrlShiftV) && plain_v;
  if (!pressable) {
    QLOG_INFO(kLog, "No paste chord known for the focused window ({}, {}): typing the text",
              window.class_name.empty() ? "no class" : window.class_name,
              window.program.empty() ? "no program" : window.program);
    return {};
  }

  if (owner_) {
    // Holding the clipboard already: let it go first, so that every
    // client sees it change hands (Chromium keeps what it read until then).
    xcb_set_selection_owner(c_, XCB_NONE, a_.clipboard, since_);
    owner_ = false;
  }
  const auto text = std::make_shared<ClipContent>(text_forms(a_, points));
  if (!own(a_.clipboard, text)) return {};
  const bool primary = saved_primary.has_value();
  if (primary) {
    if (primary_.owner) {
      xcb_set_selection_owner(c_, XCB_NONE, XCB_ATOM_PRIMARY, primary_.since);
      primary_ = {};
    }
    if (!own(XCB_ATOM_PRIMARY, text)) {
      put_back(*saved);
      return {};
    }
  }
  paste_client_ = client_of(focus);
  refused_.reset();
  served_ = 0;
  fetching_.clear();
  fetched_ = 0;

  Keys keys(c_);
  if (way == terminals::Paste::ShiftInsert) {
    keys.press(keymap.shift);
    keys.press(insert->second.code);
    keys.release(insert->second.code);
    keys.release(keymap.shift);
  } else {
    const bool shift = way == terminals::Paste::CtrlShiftV;
    keys.press(keymap.control);
    if (shift) keys.press(keymap.shift);
    keys.press(v->second.code);
    keys.release(v->second.code);
    if (shift) keys.release(keymap.shift);
    keys.release(keymap.control);
  }
  xcb_flush(c_);
  QLOG_DEBUG(kLog, "Pressed {}, waiting for the window to take the text",
             terminals::paste_name(way));

  const bool asked = wait_for_request(primary, known);
  if (asked) {
    wait_for_fetch();
    if (primary) put_back_primary(*saved_primary);
    // A window may read the clipboard more than once for one paste
    // (Chromium's browser, then its page): it goes on getting the text
    // while it keeps asking, everyone else gets the old clipboard back.
    linger_ =
        Linger{*paste_client_, content_, Clock::now() + timings_.paste_quiet, !(*saved)->owned};
    paste_client_.reset();
    if ((*saved)->owned) {
      content_ = *saved;
    } else {
      content_ = std::make_shared<ClipContent>();
    }
    return {true, std::nullopt, std::nullopt};
  }
  paste_client_.reset();
  if (!owner_ || (primary && !primary_.owner)) {
    // Someone else took the clipboard before the window asked: theirs
    // stays, and the text is typed.
    QLOG_INFO(kLog, "The clipboard changed hands before the paste: typing the text instead");
    if (primary) put_back_primary(*saved_primary);
    put_back(*saved);
    return {};
  }
  QLOG_INFO(kLog, "The window did not take the paste: typing the text instead");
  refusing_ = true;
  return {false, *saved, saved_primary, client_of(focus)};
}

// After the chord: until the pasting window has asked for the text, the
// selection changed hands, or the window has answered a ping sent after
// the chord and then asked for nothing for a while (it read the chord and
// will not paste); at most the request limit. A window the table knows to
// paste with its chord (`known`) is given the whole limit: a browser's
// page asks through its browser process, which has answered the ping
// before. Whether it asked.
bool Desk::Impl::wait_for_request(bool primary, bool known) {
  const std::function<bool()> lost = [&] { return !owner_ || (primary && !primary_.owner); };
  const auto deadline = Clock::now() + timings_.request_limit;
  // Not cut short by a quit: the chord is pressed, and the window that asks
  // for the text must get it rather than nothing (the wait stays bounded).
  const std::optional<std::uint32_t> stamp = send_ping();
  const auto heard = [&] { return stamp && answered_pings_.count(*stamp) != 0; };
  pump([&] { return served_ > 0 || lost() || heard(); }, deadline);
  if (served_ == 0 && !lost() && heard()) {
    pump([&] { return served_ > 0 || lost(); },
         known ? deadline : std::min(deadline, Clock::now() + timings_.request_grace));
    if (served_ == 0 && !lost() && !known) {
      QLOG_INFO(kLog, "The window read the chord and asked for nothing within {} ms",
                timings_.request_grace.count());
    }
  }
  if (stamp) forget_ping(*stamp);
  return served_ > 0;
}

// Until the window has taken the pasted text. One that answers pings has
// once it answers one sent after its request. One that cannot be pinged
// (xterm, st) has it once it has deleted the property the text was put on,
// or the closing part of an INCR transfer, as ICCCM asks every requestor
// to: Xt (xterm's toolkit) deletes it as it reads it and hands the text to
// xterm, which writes it to its pty, in the same call. One that deletes
// nothing gets the settle time.
void Desk::Impl::wait_for_fetch() {
  if (ping_target() != XCB_NONE) {
    read_barrier(/*shown=*/true);
    return;
  }
  if (!pump([&] { return fetched_ > 0; }, Clock::now() + timings_.settle)) {
    QLOG_DEBUG(kLog, "The window did not say within {} ms that it read the text",
               timings_.settle.count());
  }
  fetching_.clear();
}

void Desk::Impl::finish_paste(const PasteOutcome& pasted) {
  refusing_ = false;
  // A window that asks after all, late, gets nothing while it goes on
  // asking: the user's clipboard would be pasted beside the typed text.
  refused_ = Refused{pasted.client, Clock::now() + timings_.paste_quiet};
  if (pasted.restore_primary) put_back_primary(*pasted.restore_primary);
  put_back(*pasted.restore);
}

// A character missing from the keymap needs a keycode of its own: spare
// keycodes (those without any keysym) are lent to the missing characters
// of a run of the text, as many as fit, and keep them until the window has
// read every key typed with them (read_barrier). Then the next run's
// characters get them.
std::optional<std::string> Desk::Impl::type(const std::vector<Keysym>& syms, Keymap keymap) {
  std::set<Keysym> typeable;
  for (const auto& [sym, stroke] : keymap.reachable) typeable.insert(sym);
  const std::vector<xcb_keycode_t> spare = keymap.spare;
  const xcb_keycode_t shift = keymap.shift;

  Keys keys(c_);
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
      problem =
          fmt::format("No free keycode to type the character U+{:04X}", syms[start] & 0xFFFFFF);
      break;
    }

    // A character that has its keycode from the last run keeps it: every
    // mapping change makes each client on the display read the keymap
    // again.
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
      bind(c_, code, after);
      changed = true;
    }
    lent = std::move(next);
    // The server may give a lent letter its other case as well, and then
    // puts the capital on the Shift level: where each character landed is
    // read back rather than assumed.
    if (changed) {
      auto read = read_keymap(c_);
      if (!read) {
        problem = "Cannot read the keyboard mapping of the X display";
        break;
      }
      keymap = std::move(*read);
    }

    for (std::size_t i = start; i < end; ++i) {
      const auto stroke = keymap.reachable.find(syms[i]);
      if (stroke == keymap.reachable.end()) {
        problem = fmt::format("Cannot type the character U+{:04X}", syms[i] & 0xFFFFFF);
        break;
      }
      keys.type(stroke->second, shift);
    }
    keys.release_shift(shift);
    if (end < syms.size() && !lent.empty()) read_barrier();
    start = end;
  }
  if (!lent.empty()) {
    // The last run's keys are read before their keycodes go.
    read_barrier();
    for (const auto& [code, sym] : lent) bind(c_, code, kNoSymbol);
  }
  sync(c_);
  return problem;
}

}  // namespace quorl::inject::x11
