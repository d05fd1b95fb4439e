#include "app/stubs.hpp"

#include "core/log.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "http/origin.hpp"

namespace quorl::app {
namespace {
constexpr const char* kTarget = "quorl";
}

bool check_mic_access() {
  QLOG_INFO(kTarget, "check_mic_access: bypassing pre-check (non-macOS)");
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

namespace {

// What keeps an address from the opener, without the command's prefix.
Status openable(const std::string& url) {
  auto allowed = http::check_scheme(url, {"http", "https", "mailto"}, http::SchemeCase::Any);
  if (!allowed) return allowed;
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7F) return fail("the address holds control characters");
  }
  return {};
}

Status with_prefix(Status status) {
  if (!status) return fail("Failed to open URL: {}", status.error());
  return status;
}

}  // namespace

Status launch_program(const std::vector<std::string>& argv, std::chrono::milliseconds wait) {
  const std::string& name = argv.front();
  proc::Options options;
  options.capture_stderr = true;
  options.timeout = wait;
  options.leave_running = true;
  auto outcome = proc::run(argv, options);
  if (!outcome) return fail("{} could not be started: {}", name, outcome.error());
  if (outcome->still_running) return {};
  if (!outcome->success()) {
    const auto err = text::trim_unicode_space(outcome->err);
    if (outcome->exit_code < 0) {
      return fail("{} was ended by signal {}", name, outcome->term_signal);
    }
    if (err.empty() || !text::is_valid_utf8(err)) {
      return fail("{} exited with status {}", name, outcome->exit_code);
    }
    return fail("{} exited with status {}: {}", name, outcome->exit_code, err);
  }
  return {};
}

Status launch_url(const std::string& url, std::chrono::milliseconds wait) {
  if (auto ok = openable(url); !ok) return ok;
  return launch_program({"xdg-open", url}, wait);
}

Status open_url(const std::string& url, std::chrono::milliseconds wait) {
  return with_prefix(launch_url(url, wait));
}

}  // namespace quorl::app
