#pragma once
// A window's placement as the window system reports it: outer position and
// inner size in physical pixels, and the scale factor when it could be read.
// The shell reads it; the response window's controller keeps it.
#include <cstdint>
#include <optional>

namespace quorl::core {

struct WindowGeometry {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<double> scale;

  bool operator==(const WindowGeometry&) const = default;
};

}  // namespace quorl::core
