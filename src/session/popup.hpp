#pragma once
// The response popup's page, title, sizes and placement as pure functions
// over rectangles, so that every monitor layout can be checked without a
// window system. All values are logical pixels unless a name says physical;
// the maths keeps them fractional, and only a window's own geometry, as the
// shell reads it, is in whole physical pixels.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/window_geometry.hpp"
#include "session/kind.hpp"

namespace quorl::session::popup {

inline constexpr std::string_view kLabel = "response-popup";
inline constexpr std::string_view kTitle = "Quorl Response";
inline constexpr double kDefaultWidth = 420;
inline constexpr double kDefaultHeight = 380;
inline constexpr double kAgentHeight = 360;
inline constexpr double kMinWidth = 320;
inline constexpr double kMinHeight = 200;
inline constexpr double kRightMargin = 16;
inline constexpr double kTopMargin = 40;
// A saved place is kept only while at least this much of the window (or the
// whole window, when it is smaller) lies on one monitor: enough to see it and
// grab it. A place left on an unplugged monitor is dropped.
inline constexpr double kMinVisible = 48;

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;
};

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

using core::WindowGeometry;

// "response.html?mode={}" with the kind's name.
std::string page_url(SessionKind kind);

// The saved size, or 420 x 380 (420 x 360 for an agent).
Size popup_size(const std::optional<Rect>& saved, SessionKind kind);

// Physical values divided by the scale (an unknown or unusable scale is 1).
Rect to_logical(const Rect& physical, std::optional<double> scale);
Rect saved_geometry(const WindowGeometry& geometry);

// Top right of the given monitor, its own origin included.
Point default_position(const Rect& monitor, double width);

bool is_on_a_monitor(const Rect& window, const std::vector<Rect>& monitors);

struct Placement {
  std::optional<Point> position;  // absent: the window system decides
  bool restored = false;          // the saved place is used
  bool saved_place_dropped = false;
};

// The saved place while it is still on a monitor (an unknown monitor list
// cannot disprove it), otherwise the default place on the monitor the window
// opens on, otherwise none.
Placement place(const std::optional<Rect>& saved, const Size& size,
                const std::optional<Rect>& current_monitor, const std::vector<Rect>& monitors);

}  // namespace quorl::session::popup
