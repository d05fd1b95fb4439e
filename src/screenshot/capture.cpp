/*
 * Picks the monitor to capture and drives one capture through a CaptureBackend.
 * capture_primary_monitor asks each listed monitor whether it is primary and takes the first that
 * says yes, else the first of a fresh listing. capture_full_screen picks the Wayland or X11
 * back-end through display::is_wayland and hands the RGBA image to encode_screenshot.
 */
#include "screenshot/capture.hpp"

#include "core/display.hpp"
#include "core/log.hpp"

namespace quorl::screenshot {
namespace {

constexpr const char* kTarget = "quorl::screenshot";

}  // namespace

Result<RgbaImage> capture_primary_monitor(CaptureBackend& backend) {
  auto monitors = backend.list_monitors();
  if (!monitors) return fail("Failed to enumerate monitors: {}", monitors.error());

  std::optional<Monitor> chosen;
  for (const auto& monitor : *monitors) {
    auto primary = backend.is_primary(monitor);
    // The Wayland back-end fails every query, so under Wayland each monitor is skipped here and
    // the fallback below decides.
    if (!primary) {
      QLOG_DEBUG(kTarget, "Primary query for monitor {} failed: {}", monitor.name, primary.error());
      continue;
    }
    if (*primary) {
      chosen = monitor;
      break;
    }
  }
  if (!chosen) {
    // Listing again also covers an empty first list: a failure or an empty second list ends in "No
    // monitors found".
    auto again = backend.list_monitors();
    if (!again || again->empty()) return fail("No monitors found");
    chosen = again->front();
  }

  QLOG_DEBUG(kTarget, "Capturing monitor {} ({}x{} at {},{})", chosen->name, chosen->width,
             chosen->height, chosen->x, chosen->y);
  auto image = backend.capture(*chosen);
  if (!image) return fail("Screen capture failed: {}", image.error());
  return image;
}

Result<std::vector<uint8_t>> capture_full_screen() {
  auto backend = display::is_wayland() ? make_wayland_backend() : make_x11_backend();
  auto image = capture_primary_monitor(*backend);
  if (!image) return std::unexpected(std::move(image.error()));
  return encode_screenshot(*image);
}

}  // namespace quorl::screenshot
