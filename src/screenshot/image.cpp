/*
 * Turns a captured RGBA image into JPEG bytes. The alpha channel is dropped first, the image is
 * fitted under a side limit with stb_image_resize's triangle filter, then compressed with
 * TurboJPEG. One more encode at a lower quality follows when the first is over the byte limit.
 * Before a buffer is handed to a library, its size is checked against width × height × channels.
 */
#include <algorithm>
#include <climits>
#include <memory>

#include <stb_image_resize.h>
#include <turbojpeg.h>

#include "core/c_ptr.hpp"
#include "core/log.hpp"
#include "screenshot/screenshot.hpp"

namespace quorl::screenshot {
namespace {

constexpr const char* kTarget = "quorl::screenshot";

// The side scaled by num/den, rounded half up, at least 1.
uint32_t scale_side(uint32_t side, uint64_t num, uint64_t den) {
  // Rounds half up in integers by doubling both sides of the division. Example: side 1001, num
  // 1920, den 3000 gives (3843840 + 3000) / 6000 = 641, where the exact value is 640.64.
  uint64_t scaled = (2 * uint64_t{side} * num + den) / (2 * den);
  // Keeps a thin image from collapsing: a side of 1 scaled by 1920/4000 gives (3840 + 4000) / 8000
  // = 0, raised here to 1.
  return static_cast<uint32_t>(std::max<uint64_t>(scaled, 1));
}

}  // namespace

Size fit_within(Size size, uint32_t max_side) {
  // There is no upscaling; a smaller image keeps its size.
  if (size.width <= max_side && size.height <= max_side) return size;
  // The ratio is max_side over the longer side; that side lands on max_side
  // exactly, the other is rounded.
  if (size.width >= size.height) {
    // A square goes this way too. Example: 2560x1440 into 1920 gives a height of scale_side(1440,
    // 1920, 2560) = 1080, so the result is {1920, 1080}; the min holds the short side at max_side
    // at most.
    return {max_side, std::min(max_side, scale_side(size.height, max_side, size.width))};
  }
  return {std::min(max_side, scale_side(size.width, max_side, size.height)), max_side};
}

RgbImage to_rgb(const RgbaImage& image) {
  RgbImage out{image.width, image.height, {}};
  // The pixel count comes from the buffer, not from width and height; encode_screenshot checks
  // that they agree before calling this.
  std::size_t pixels = image.pixels.size() / 4;
  out.pixels.resize(pixels * 3);
  const uint8_t* src = image.pixels.data();
  uint8_t* dst = out.pixels.data();
  for (std::size_t i = 0; i < pixels; ++i, src += 4, dst += 3) {
    dst[0] = src[0];
    dst[1] = src[1];
    dst[2] = src[2];
  }
  return out;
}

Result<RgbImage> downscale_to_fit(RgbImage image, uint32_t max_side) {
  Size target = fit_within({image.width, image.height}, max_side);
  // An image that already fits skips the buffer check below; encode_jpeg makes the same check
  // later.
  if (target == Size{image.width, image.height}) return image;
  // The resizer reads width × height × 3 bytes from the input (row stride 0 means tightly packed),
  // so the buffer must hold exactly that.
  if (image.pixels.size() != std::size_t{image.width} * image.height * 3) {
    return fail("image data does not match its size");
  }
  RgbImage out{target.width, target.height, {}};
  out.pixels.resize(std::size_t{target.width} * target.height * 3);
  // The channels are filtered as stored, without a gamma step, and edges
  // repeat their last pixel.
  int ok = stbir_resize_uint8_generic(
      image.pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height), 0,
      out.pixels.data(), static_cast<int>(target.width), static_cast<int>(target.height), 0, 3,
      STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR,
      nullptr);
  // stbir returns 0 on failure; the output vector is then dropped.
  if (!ok)
    return fail("resize from {}x{} to {}x{} failed", image.width, image.height, target.width,
                target.height);
  return out;
}

Result<std::vector<uint8_t>> encode_jpeg(const RgbImage& image, int quality) {
  // TurboJPEG takes int dimensions, so larger sides are refused before the casts below.
  if (image.width > INT_MAX || image.height > INT_MAX ||
      image.pixels.size() != std::size_t{image.width} * image.height * 3) {
    return fail("image data does not match its size");
  }
  // CPtr calls tjDestroy on the handle on every return path.
  CPtr<void, tjDestroy> handle(tjInitCompress());
  // With no handle, the error string is the library's global one.
  if (!handle) return fail("{}", tjGetErrorStr2(nullptr));
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // Pitch 0 means rows packed at width × 3. With jpeg null and size 0, TurboJPEG allocates the
  // output buffer itself and reports its length in size.
  int rc =
      tjCompress2(handle.get(), image.pixels.data(), static_cast<int>(image.width), 0,
                  static_cast<int>(image.height), TJPF_RGB, &jpeg, &size, TJSAMP_420, quality, 0);
  if (rc != 0) {
    // The message belongs to the handle, so it is copied before anything is released.
    std::string error = tjGetErrorStr2(handle.get());
    tjFree(jpeg);
    return fail("{}", error);
  }
  // Copied into a vector so the caller holds ordinary memory; the TurboJPEG buffer is freed right
  // after.
  std::vector<uint8_t> out(jpeg, jpeg + size);
  tjFree(jpeg);
  return out;
}

Result<std::vector<uint8_t>> encode_screenshot(const RgbaImage& image, const EncodeLimits& limits) {
  // Checked here with 4 channels, because to_rgb trusts the buffer length.
  if (image.pixels.size() != std::size_t{image.width} * image.height * 4) {
    return fail("JPEG encode failed: image data does not match its size");
  }
  // Alpha goes first: the filter treats every channel alike, so the order
  // does not change a pixel, and the resize has a quarter less to do.
  auto fitted = downscale_to_fit(to_rgb(image), limits.max_side);
  if (!fitted) return fail("JPEG encode failed: {}", fitted.error());
  auto jpeg = encode_jpeg(*fitted, limits.quality);
  if (!jpeg) return fail("JPEG encode failed: {}", jpeg.error());
  // A first encode at or under the limit is kept.
  if (jpeg->size() <= limits.max_bytes) return jpeg;
  QLOG_DEBUG(kTarget, "Screenshot is {} bytes at quality {}, encoding again at quality {}",
             jpeg->size(), limits.quality, limits.retry_quality);
  // The already fitted RGB image is reused, so the retry costs only a second compression.
  auto retry = encode_jpeg(*fitted, limits.retry_quality);
  if (!retry) return fail("JPEG re-encode failed: {}", retry.error());
  return retry;
}

}  // namespace quorl::screenshot
