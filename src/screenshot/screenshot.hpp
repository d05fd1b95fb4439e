#pragma once
// The wand's picture of the screen: the primary monitor (else the first one)
// captured, fitted into 1920 x 1920 and sent as a JPEG of at most about
// 512000 bytes. The image steps are separate so that they can be checked on
// known pixels without a display.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/result.hpp"

namespace quorl::screenshot {

struct Size {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// Tightly packed rows, 4 bytes a pixel in the order R, G, B, A.
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
};

// Tightly packed rows, 3 bytes a pixel in the order R, G, B.
struct RgbImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
};

struct EncodeLimits {
  uint32_t max_side = 1920;
  int quality = 80;
  std::size_t max_bytes = 512000;
  int retry_quality = 60;
};

// The largest size that fits into max_side x max_side with the aspect ratio
// kept: both sides scaled by the smaller of max_side/width and
// max_side/height, rounded to the nearest pixel, never below 1. A size that
// already fits is returned unchanged.
Size fit_within(Size size, uint32_t max_side);

// Drops the alpha channel.
RgbImage to_rgb(const RgbaImage& image);

// Resizes with a triangle (bilinear) filter to fit_within(max_side); an
// image that already fits is returned as it is.
Result<RgbImage> downscale_to_fit(RgbImage image, uint32_t max_side);

// Baseline JPEG of the given quality (1 to 100), 4:2:0 chroma.
Result<std::vector<uint8_t>> encode_jpeg(const RgbImage& image, int quality);

// Fit, drop alpha, encode at limits.quality; when that is over
// limits.max_bytes, encode again at limits.retry_quality whatever the size.
// Errors: "JPEG encode failed: {}", "JPEG re-encode failed: {}".
Result<std::vector<uint8_t>> encode_screenshot(const RgbaImage& image,
                                               const EncodeLimits& limits = {});

// Blocking (run it on the blocking pool): captures the primary monitor
// under X11 (xcb, RandR monitors) or under Wayland (wlr-screencopy) and
// returns the JPEG bytes. Errors: "Failed to enumerate monitors: {}",
// "No monitors found", "Screen capture failed: {}" and those of
// encode_screenshot. Every wait on the display server is bounded.
Result<std::vector<uint8_t>> capture_full_screen();

}  // namespace quorl::screenshot
