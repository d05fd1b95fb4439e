#pragma once
// Push-to-talk under X11: a listener on the X Record extension (over xcb,
// whose errors are values; Xlib's IO-error handler would end the process)
// sees every key press and release the server handles, whichever window
// has the focus. It runs on its own thread and is restarted when it ends.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "core/result.hpp"
#include "hotkey/state.hpp"

namespace quorl::hotkey::detector::other_impl {

struct Options {
  std::optional<std::string> display;  // none: $DISPLAY
  std::chrono::milliseconds first_wait{1000};
  std::chrono::milliseconds max_wait{30000};
  // How long a requested wait really lasts; tests shorten and record them.
  std::function<std::chrono::milliseconds(std::chrono::milliseconds)> real_wait;
};

// `time`: the X server's time of the event, in milliseconds.
using KeyCallback = std::function<void(bool press, std::uint8_t keycode, std::uint32_t time)>;

// Whether a keycode is one of the hotkeys.
using HotkeyTest = std::function<bool(std::uint8_t keycode)>;

// One run of the X Record listener. Blocks while it delivers key events;
// returns success when the X connection is lost (or stop is requested) and
// an error when it cannot start (no display, no RECORD extension). A lock
// that a hotkey's hold toggled (CapsLock's Caps Lock) is set back as it was
// once the key is up, for the keys `keeps_locks` names.
Status listen(const std::optional<std::string>& display, const KeyCallback& callback,
              std::stop_token stop = {}, const HotkeyTest& keeps_locks = {});

// What one key event does to the roles' pressed flags, actions and events.
void handle_key(const Context& context, bool press, std::uint8_t keycode, std::uint32_t time);

// Body of the listener thread: runs the listener, restarting it after 1 s,
// then 2 s, doubling up to 30 s. Returns only when stop is requested.
void start_listener(Context context, Options options = {}, std::stop_token stop = {});

// Clears the X11 listener's held keys, each sending its Stop action.
void reset_pressed_state(Hotkeys& hotkeys);

}  // namespace quorl::hotkey::detector::other_impl
