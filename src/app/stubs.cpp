/*
 * Fixed Linux answers for the platform commands: microphone access is granted without asking;
 * settings, location and permission requests fail with a fixed message; the hotkey and local
 * iMessage checks answer false; and the wand screenshot choice is logged and stored.
 */
#include "app/stubs.hpp"

#include "core/log.hpp"

namespace quorl::app {
namespace {
constexpr const char* kTarget = "quorl";
}

bool check_mic_access() {
  QLOG_INFO(kTarget,
            "check_mic_access: nothing to ask on Linux; a session reports a missing microphone");
  // Nothing is asked here; a missing microphone is left for the session to report.
  return true;
}

bool request_mic_access() {
  return true;
}

void open_mic_settings() {}

Status open_settings_unsupported() {
  return fail("Not supported on this platform");
}

Result<LocationInfo> get_location() {
  return fail("Location services not available on this platform");
}

std::string get_location_status() {
  return "unavailable";
}

Status request_location_permission() {
  return fail("Location services not available on this platform");
}

bool is_hotkey_active() {
  return false;
}

asio::awaitable<bool> check_imessage_local() {
  co_return false;
}

void set_wand_screenshot_enabled(session::ScreenContext& screen, bool enabled) {
  QLOG_INFO(kTarget, "Wand screenshot enabled: {}", enabled ? "true" : "false");
  screen.set(enabled);
}

}  // namespace quorl::app
