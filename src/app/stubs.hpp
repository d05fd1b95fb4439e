#pragma once
// Commands whose flows belong to other desktops: permission checks, settings
// panels, location. On Linux each has a fixed answer, so the pages can run
// the same flows everywhere.
#include <string>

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

}  // namespace quorl::app
