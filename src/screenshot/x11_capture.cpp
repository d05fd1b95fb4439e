// Capture under X11: the monitors come from RandR (1.5 monitors), the
// pixels from GetImage on the root window, turned into RGBA through the root
// visual's channel masks.
#include <poll.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include "core/c_ptr.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "screenshot/capture.hpp"

namespace quorl::screenshot {
namespace {

constexpr const char* kTarget = "quorl::screenshot";

// xcb replies come from malloc; this alias holds them in MallocPtr.
template <class T>
using XcbReply = MallocPtr<T>;

using Clock = std::chrono::steady_clock;

// xcb's own wait has no time limit; this one polls the socket until the
// deadline.
template <class T>
Result<XcbReply<T>> await_reply(xcb_connection_t* conn, unsigned int sequence,
                                Clock::time_point deadline, const char* what) {
  // Requests sit in xcb's buffer until flushed, so without this the reply could never come.
  xcb_flush(conn);
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    // Nonzero once the reply or an error is in, or the connection has failed, which leaves both
    // null.
    if (xcb_poll_for_reply(conn, sequence, &reply, &error)) {
      if (error) {
        int code = error->error_code;
        std::free(error);
        std::free(reply);
        return fail("{} failed with X error {}", what, code);
      }
      if (!reply) return fail("{} failed: the X connection was lost", what);
      return XcbReply<T>(static_cast<T*>(reply));
    }
    // Zero with a broken connection would otherwise poll on until the deadline.
    if (xcb_connection_has_error(conn)) return fail("{} failed: the X connection was lost", what);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail("{} timed out: the X server did not answer", what);
    pollfd pfd{xcb_get_file_descriptor(conn), POLLIN, 0};
    // Slices of at most one second; a timeout or EINTR just loops back to the reply check and the
    // deadline.
    int rc = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (rc < 0 && errno != EINTR) return fail("{} failed: {}", what, std::strerror(errno));
  }
}

// One colour channel of a visual: its mask, the shift down to bit 0 and its width in bits.
struct Channel {
  uint32_t mask = 0;
  int shift = 0;
  int bits = 0;

  // countr_zero(0) would be 32, so an empty mask gets shift 0 instead.
  explicit Channel(uint32_t m)
      : mask(m), shift(m ? std::countr_zero(m) : 0), bits(std::popcount(m)) {}

  uint8_t extract(uint32_t pixel) const {
    if (bits == 0) return 0;
    uint32_t value = (pixel & mask) >> shift;
    // Wider channels keep their top 8 bits.
    if (bits >= 8) return static_cast<uint8_t>(value >> (bits - 8));
    uint32_t max = (1u << bits) - 1;
    // Narrower channels are scaled to 0..255 with rounding: a 5-bit value of 16 gives (4080 + 15)
    // / 31 = 132, and 31 gives 255.
    return static_cast<uint8_t>((value * 255 + max / 2) / max);
  }
};

struct PixelLayout {
  int bits_per_pixel = 0;
  // Bytes per row including the scanline pad.
  uint32_t stride = 0;
  // The server's image byte order from the connection setup.
  bool msb_first = false;
  Channel red{0}, green{0}, blue{0};
};

// Builds the pixel value from its bytes. LSB-first data holds the lowest byte first, so it is read
// from the end: bytes 11 22 33 44 give 0x44332211.
uint32_t read_pixel(const uint8_t* p, int bytes, bool msb_first) {
  uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    int b = msb_first ? i : bytes - 1 - i;
    value = (value << 8) | p[b];
  }
  return value;
}

class X11Backend final : public CaptureBackend {
 public:
  explicit X11Backend(BackendOptions options) : options_(options) {}
  ~X11Backend() override {
    if (conn_) xcb_disconnect(conn_);
  }
  X11Backend(const X11Backend&) = delete;
  X11Backend& operator=(const X11Backend&) = delete;

  Result<std::vector<Monitor>> list_monitors() override {
    if (auto connected = connect(); !connected) return std::unexpected(connected.error());
    // Rebuilt on every listing: ids are positions in this reply, so is_primary answers only for
    // the latest list.
    primary_.clear();
    auto deadline = Clock::now() + options_.timeout;
    if (randr_monitors_available(deadline)) {
      // The 1 asks for the active monitors only.
      auto cookie = xcb_randr_get_monitors(conn_, screen_->root, 1);
      auto reply = await_reply<xcb_randr_get_monitors_reply_t>(conn_, cookie.sequence, deadline,
                                                               "RandR GetMonitors");
      if (!reply) return std::unexpected(reply.error());
      std::vector<Monitor> monitors;
      auto it = xcb_randr_get_monitors_monitors_iterator(reply->get());
      for (uint32_t index = 0; it.rem > 0; xcb_randr_monitor_info_next(&it), ++index) {
        const auto* info = it.data;
        // One GetAtomName request per monitor, all bounded by this listing's deadline.
        Monitor monitor{index,       atom_name(info->name, deadline), info->x, info->y, info->width,
                        info->height};
        primary_[index] = info->primary != 0;
        monitors.push_back(std::move(monitor));
      }
      return monitors;
    }
    // Without RandR monitors the whole screen is the one monitor.
    primary_[0] = true;
    return std::vector<Monitor>{
        Monitor{0, "screen", 0, 0, screen_->width_in_pixels, screen_->height_in_pixels}};
  }

  Result<bool> is_primary(const Monitor& monitor) override {
    auto it = primary_.find(monitor.id);
    // An id not in the latest listing is an error, not false.
    if (it == primary_.end()) return fail("monitor {} is not known", monitor.name);
    return it->second;
  }

  Result<RgbaImage> capture(const Monitor& monitor) override {
    if (auto connected = connect(); !connected) return std::unexpected(connected.error());
    // GetImage fails outright on a rectangle that leaves the root window.
    int64_t x0 = std::max<int64_t>(monitor.x, 0);
    int64_t y0 = std::max<int64_t>(monitor.y, 0);
    int64_t x1 = std::min<int64_t>(int64_t{monitor.x} + monitor.width, screen_->width_in_pixels);
    int64_t y1 = std::min<int64_t>(int64_t{monitor.y} + monitor.height, screen_->height_in_pixels);
    if (x1 <= x0 || y1 <= y0) {
      return fail("monitor {} lies outside the screen", monitor.name);
    }
    // Both fit 16 bits because the rectangle lies within the screen's 16-bit size.
    auto width = static_cast<uint16_t>(x1 - x0);
    auto height = static_cast<uint16_t>(y1 - y0);
    auto deadline = Clock::now() + options_.timeout;
    auto cookie =
        xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, static_cast<int16_t>(x0),
                      static_cast<int16_t>(y0), width, height, ~0u);
    auto reply = await_reply<xcb_get_image_reply_t>(conn_, cookie.sequence, deadline, "GetImage");
    if (!reply) return std::unexpected(reply.error());

    // The depth and visual come from the reply, as they describe the returned bytes.
    auto layout = pixel_layout((*reply)->depth, (*reply)->visual, width);
    if (!layout) return std::unexpected(layout.error());
    const uint8_t* data = xcb_get_image_data(reply->get());
    auto length = static_cast<std::size_t>(xcb_get_image_data_length(reply->get()));
    // The loop reads stride × height bytes, so a shorter reply fails here.
    if (length < std::size_t{layout->stride} * height) {
      return fail("GetImage returned {} bytes for {}x{} pixels", length, width, height);
    }
    RgbaImage image{width, height, {}};
    image.pixels.resize(std::size_t{width} * height * 4);
    // The layout allows only 16, 24 or 32 bits, so this is 2, 3 or 4 bytes.
    int bytes = layout->bits_per_pixel / 8;
    uint8_t* out = image.pixels.data();
    for (uint32_t row = 0; row < height; ++row) {
      const uint8_t* in = data + std::size_t{row} * layout->stride;
      for (uint32_t col = 0; col < width; ++col, in += bytes, out += 4) {
        uint32_t pixel = read_pixel(in, bytes, layout->msb_first);
        out[0] = layout->red.extract(pixel);
        out[1] = layout->green.extract(pixel);
        out[2] = layout->blue.extract(pixel);
        // Only red, green and blue masks are read, so every pixel is opaque.
        out[3] = 255;
      }
    }
    return image;
  }

 private:
  Status connect() {
    if (conn_) return {};
    int screen_number = 0;
    // nullptr makes xcb take the display from DISPLAY and report its screen number.
    conn_ = xcb_connect(nullptr, &screen_number);
    // xcb_connect returns a connection object even on failure, and that object must be
    // disconnected.
    if (int error = xcb_connection_has_error(conn_); error != 0) {
      xcb_disconnect(conn_);
      conn_ = nullptr;
      auto display = env::get("DISPLAY");
      return fail("cannot open the X display {} (xcb error {})",
                  display ? fmt::format("\"{}\"", *display) : std::string("(DISPLAY unset)"),
                  error);
    }
    const xcb_setup_t* setup = xcb_get_setup(conn_);
    auto it = xcb_setup_roots_iterator(setup);
    // Walks the setup's screen list to the screen the display name chose.
    for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) return fail("the X display has no screen {}", screen_number);
    screen_ = it.data;
    return {};
  }

  bool randr_monitors_available(Clock::time_point deadline) {
    const auto* ext = xcb_get_extension_data(conn_, &xcb_randr_id);
    if (!ext || !ext->present) return false;
    // RandR GetMonitors needs version 1.5, so that version is requested.
    auto cookie = xcb_randr_query_version(conn_, 1, 5);
    auto reply = await_reply<xcb_randr_query_version_reply_t>(conn_, cookie.sequence, deadline,
                                                              "RandR QueryVersion");
    // A failed or late query is logged and the whole screen is used instead.
    if (!reply) {
      QLOG_DEBUG(kTarget, "{}", reply.error());
      return false;
    }
    return (*reply)->major_version > 1 ||
           ((*reply)->major_version == 1 && (*reply)->minor_version >= 5);
  }

  std::string atom_name(xcb_atom_t atom, Clock::time_point deadline) {
    auto cookie = xcb_get_atom_name(conn_, atom);
    auto reply =
        await_reply<xcb_get_atom_name_reply_t>(conn_, cookie.sequence, deadline, "GetAtomName");
    // A failed lookup names the monitor by its atom number instead.
    if (!reply) return fmt::format("monitor-{}", atom);
    return std::string(xcb_get_atom_name_name(reply->get()),
                       static_cast<std::size_t>(xcb_get_atom_name_name_length(reply->get())));
  }

  // Finds the pixmap format for the depth to get the bits per pixel and the row pad, then the
  // visual's channel masks. Stride example: 1001 pixels at 24 bits with a pad of 32 is 24024 bits,
  // rounded up to 24032, or 3004 bytes.
  Result<PixelLayout> pixel_layout(uint8_t depth, xcb_visualid_t visual, uint32_t width) {
    const xcb_setup_t* setup = xcb_get_setup(conn_);
    PixelLayout layout;
    layout.msb_first = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
    auto formats = xcb_setup_pixmap_formats_iterator(setup);
    for (; formats.rem > 0; xcb_format_next(&formats)) {
      if (formats.data->depth != depth) continue;
      layout.bits_per_pixel = formats.data->bits_per_pixel;
      uint32_t pad = formats.data->scanline_pad;
      uint64_t row_bits = uint64_t{width} * layout.bits_per_pixel;
      layout.stride = static_cast<uint32_t>((row_bits + pad - 1) / pad * pad / 8);
      break;
    }
    // A depth with no pixmap format leaves 0 bits and fails here too.
    if (layout.bits_per_pixel != 16 && layout.bits_per_pixel != 24 && layout.bits_per_pixel != 32) {
      return fail("unsupported pixel format: depth {}, {} bits a pixel", depth,
                  layout.bits_per_pixel);
    }
    // A reply with no visual is read through the root window's own visual.
    if (visual == XCB_NONE) visual = screen_->root_visual;
    auto depths = xcb_screen_allowed_depths_iterator(screen_);
    for (; depths.rem > 0; xcb_depth_next(&depths)) {
      auto visuals = xcb_depth_visuals_iterator(depths.data);
      for (; visuals.rem > 0; xcb_visualtype_next(&visuals)) {
        const auto* v = visuals.data;
        if (v->visual_id != visual) continue;
        // Only TrueColor and DirectColor visuals carry the channel masks read below.
        if (v->_class != XCB_VISUAL_CLASS_TRUE_COLOR &&
            v->_class != XCB_VISUAL_CLASS_DIRECT_COLOR) {
          return fail("unsupported visual class {} (only true colour can be read)", v->_class);
        }
        layout.red = Channel(v->red_mask);
        layout.green = Channel(v->green_mask);
        layout.blue = Channel(v->blue_mask);
        return layout;
      }
    }
    // The visual appears under none of the screen's allowed depths.
    return fail("the root visual 0x{:x} was not found", visual);
  }

  BackendOptions options_;
  xcb_connection_t* conn_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  // Keyed by the monitor's index in the latest listing.
  std::map<uint32_t, bool> primary_;
};

}  // namespace

// No connection is made until the first call.
std::unique_ptr<CaptureBackend> make_x11_backend(BackendOptions options) {
  return std::make_unique<X11Backend>(options);
}

}  // namespace quorl::screenshot
