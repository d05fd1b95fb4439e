/*
 * Pure geometry for the response popup: the page URL, size choice, physical-to-logical conversion
 * and placement. place keeps a saved position only while is_on_a_monitor finds enough of the
 * window on some monitor; otherwise it falls back to default_position on the current monitor, or
 * leaves the position to the window system.
 */
#include "session/popup.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace quorl::session::popup {

std::string page_url(SessionKind kind) {
  return fmt::format("response.html?mode={}", kind_name(kind));
}

Size popup_size(const std::optional<Rect>& saved, SessionKind kind) {
  if (saved) return {saved->width, saved->height};
  return {kDefaultWidth, kind == SessionKind::Agent ? kAgentHeight : kDefaultHeight};
}

Rect to_logical(const Rect& physical, std::optional<double> scale) {
  // A missing, zero, negative or non-finite scale counts as 1; with scale 2, physical (200, 100,
  // 840, 760) becomes (100, 50, 420, 380).
  const double s = scale && std::isfinite(*scale) && *scale > 0 ? *scale : 1.0;
  return {physical.x / s, physical.y / s, physical.width / s, physical.height / s};
}

Rect saved_geometry(const WindowGeometry& geometry) {
  return to_logical({static_cast<double>(geometry.x), static_cast<double>(geometry.y),
                     static_cast<double>(geometry.width), static_cast<double>(geometry.height)},
                    geometry.scale);
}

Point default_position(const Rect& monitor, double width) {
  // Monitor at x 1920, width 1920, window 420 wide: x = 1920 + 1920 - 420 - 16 = 3404, y =
  // monitor.y + 40.
  return {monitor.x + monitor.width - width - kRightMargin, monitor.y + kTopMargin};
}

bool is_on_a_monitor(const Rect& window, const std::vector<Rect>& monitors) {
  // A window narrower than kMinVisible must lie fully on the monitor horizontally, e.g. 30 wide
  // needs 30.
  const double need_w = std::min(kMinVisible, window.width);
  const double need_h = std::min(kMinVisible, window.height);
  return std::any_of(monitors.begin(), monitors.end(), [&](const Rect& m) {
    // Intersection width, negative when disjoint: window at x 3800, 420 wide, on a monitor
    // spanning 0 to 3840 gives 40, below 48, so it does not count.
    const double w = std::min(window.x + window.width, m.x + m.width) - std::max(window.x, m.x);
    const double h = std::min(window.y + window.height, m.y + m.height) - std::max(window.y, m.y);
    // The positivity checks keep a zero-sized window from passing when its needed extent is 0.
    return w >= need_w && h >= need_h && w > 0 && h > 0;
  });
}

Placement place(const std::optional<Rect>& saved, const Size& size,
                const std::optional<Rect>& current_monitor, const std::vector<Rect>& monitors) {
  Placement out;
  if (saved) {
    const Rect window{saved->x, saved->y, size.width, size.height};
    // An empty monitor list cannot disprove the saved place, so it is kept.
    if (monitors.empty() || is_on_a_monitor(window, monitors)) {
      out.position = Point{saved->x, saved->y};
      out.restored = true;
      return out;
    }
    out.saved_place_dropped = true;
  }
  // Without a current monitor the position stays absent and the window system places the window.
  if (current_monitor) out.position = default_position(*current_monitor, size.width);
  return out;
}

}  // namespace quorl::session::popup
