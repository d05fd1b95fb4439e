#pragma once
// The screen-capture layer under capture_full_screen: one back-end per
// display server, and the choice of the monitor to capture.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "screenshot/screenshot.hpp"

namespace quorl::screenshot {

struct Monitor {
  // The back-end's own handle for the monitor.
  uint32_t id = 0;
  std::string name;
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  virtual Result<std::vector<Monitor>> list_monitors() = 0;
  virtual Result<bool> is_primary(const Monitor& monitor) = 0;
  virtual Result<RgbaImage> capture(const Monitor& monitor) = 0;
};

struct BackendOptions {
  // The longest wait for any one answer of the display server.
  std::chrono::milliseconds timeout{5000};
};

// Both connect on the first list_monitors: a display that cannot be reached
// fails the listing.
std::unique_ptr<CaptureBackend> make_x11_backend(BackendOptions options = {});
std::unique_ptr<CaptureBackend> make_wayland_backend(BackendOptions options = {});

// The first monitor that reports itself primary (a failed query skips the
// monitor), else the first one listed, captured as RGBA.
Result<RgbaImage> capture_primary_monitor(CaptureBackend& backend);

}  // namespace quorl::screenshot
