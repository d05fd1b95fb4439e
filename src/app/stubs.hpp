#pragma once
// Commands whose flows belong to other desktops: permission checks, settings
// panels, location. On Linux each has a fixed answer, so the pages can run
// the same flows everywhere.
#include <chrono>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/result.hpp"
#include "session/screen_context.hpp"

namespace quorl::app {

struct LocationInfo {
  double latitude = 0;
  double longitude = 0;
  std::string status;
};

bool check_mic_access();
bool request_mic_access();
void open_mic_settings();
// open_accessibility_settings, open_screen_recording_settings and
// open_location_settings.
Status open_settings_unsupported();
Result<LocationInfo> get_location();
std::string get_location_status();
Status request_location_permission();
bool is_hotkey_active();
asio::awaitable<bool> check_imessage_local();

// Keeps the screen-context choice for the wand start to read.
void set_wand_screenshot_enabled(session::ScreenContext& screen, bool enabled);

// Hands an http, https or mailto address to the desktop opener (xdg-open)
// and waits for it, at most `wait`; anything else is refused. The opener may
// stay on as the browser it opened (xdg-open runs it itself on a desktop it
// does not know): one still running then has opened the address and is left
// running, never stopped. Blocking: run it off the GTK thread.
inline constexpr std::chrono::milliseconds kOpenerWait{30000};
Status open_url(const std::string& url, std::chrono::milliseconds wait = kOpenerWait);

// Starts a desktop program that may stay on (an opener, a settings panel)
// and waits for it, at most `wait`: one still running then is left running
// and reaped when it ends, never stopped; one that ended answers whether it
// succeeded, with its error output. Blocking.
Status launch_program(const std::vector<std::string>& argv, std::chrono::milliseconds wait);

// open_url's opener, whose error texts are the opener's own, without the
// command's "Failed to open URL: ".
Status launch_url(const std::string& url, std::chrono::milliseconds wait = kOpenerWait);

}  // namespace quorl::app
