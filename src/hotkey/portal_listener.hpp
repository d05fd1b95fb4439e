#pragma once
// Toggle-mode hotkeys from the XDG desktop portal's GlobalShortcuts: two
// shortcuts are registered, the desktop lets the user bind keys to them, and
// each activation starts or stops a session. Runs on a thread of its own
// with its own GLib main context.
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

#include <asio/awaitable.hpp>

#include "core/result.hpp"
#include "hotkey/state.hpp"

namespace quorl::hotkey::wayland {

inline constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";

struct Options {
  std::optional<std::string> bus_address;  // none: the session bus
  // How long the portal may take to answer the session request.
  std::chrono::milliseconds response_timeout{60000};
  std::stop_token stop;  // ends the listener early (tests)
};

// "voice-toggle": a stop when a session is recording, else a dictation
// start; true when it asked for a start.
bool toggle_recording(const Context& context);
// "wand-toggle": the same for the wand.
bool toggle_wand(const Context& context);

// Blocks until the activation stream ends (success) or a step fails (the
// portal client's text).
Status run_portal_listener(const Context& context, const Options& options);

// The same on its own thread, awaited.
asio::awaitable<Status> start_wayland_listener(Context context, Options options = {});

}  // namespace quorl::hotkey::wayland
