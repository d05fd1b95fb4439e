// Capture under Wayland through wlr-screencopy into a wl_shm buffer. The
// compositor's answers are read with a poll on the display's socket so that
// no wait outlasts the time limit: a compositor that stops answering fails
// the capture instead of hanging the wand start.
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>

#include <wayland-client.h>

#include "core/env.hpp"
#include "core/log.hpp"
#include "screenshot/capture.hpp"
#include "wlr-screencopy-unstable-v1-client-protocol.h"

namespace quorl::screenshot {
namespace {

using Clock = std::chrono::steady_clock;

// Little-endian 32-bit formats; the byte offsets of R, G, B and A (-1: none).
struct ShmFormat {
  // The wl_shm format code that the frame's description is matched against.
  uint32_t format;
  // Byte offsets inside each 4-byte pixel as stored in memory. Example: ARGB8888 is a
  // little-endian word, so its bytes lie B, G, R, A and red sits at 2. An alpha offset of -1 (the
  // X formats) makes the copy write 255.
  int r, g, b, a;
};
// Only these four formats are read; any other format in a frame description fails the capture.
constexpr ShmFormat kFormats[] = {
    {WL_SHM_FORMAT_ARGB8888, 2, 1, 0, 3},
    {WL_SHM_FORMAT_XRGB8888, 2, 1, 0, -1},
    {WL_SHM_FORMAT_ABGR8888, 0, 1, 2, 3},
    {WL_SHM_FORMAT_XBGR8888, 0, 1, 2, -1},
};

// One per wl_output global, created in on_global and filled by kOutputListener events during the
// second round trip of connect.
struct Output {
  wl_output* proxy = nullptr;
  // The registry name, given out as Monitor::id and used by capture to find the output again.
  uint32_t global = 0;
  // The bound version, capped at 4; disconnect picks release or destroy by it.
  uint32_t version = 0;
  // Starts as "output-<global>" and is replaced when the output sends a name event.
  std::string name;
  int32_t x = 0, y = 0;
  // The current mode, in the output's own (untransformed) pixels.
  int32_t width = 0, height = 0;
  // Kept in 0..7 by the geometry handler, so the bit tests in sideways and upright hold.
  int32_t transform = WL_OUTPUT_TRANSFORM_NORMAL;

  // The odd transforms are the 90 and 270 degree turns, flipped or not, and these swap width and
  // height.
  bool sideways() const { return (transform & 1) != 0; }
};

// A captured buffer holds the output's pixels as the panel scans them out:
// the picture the user sees mirrored left to right for the flipped
// transforms, then turned counter-clockwise by 90 degrees per step. This
// turns it back.
RgbaImage upright(RgbaImage buffer, int32_t transform) {
  // The usual case hands the buffer back without a copy.
  if (transform == WL_OUTPUT_TRANSFORM_NORMAL) return buffer;
  // Bits 0-1 count the quarter turns and bit 2 marks the flip, as in the wl_output transform
  // values.
  int turns = transform & 3;
  bool flipped = (transform & 4) != 0;
  // An odd number of turns swaps the sides, so the upright image is the buffer's height wide.
  uint32_t width = (turns & 1) ? buffer.height : buffer.width;
  uint32_t height = (turns & 1) ? buffer.width : buffer.height;
  // Only pixels move, so the byte count stays the same.
  RgbaImage out{width, height, std::vector<uint8_t>(buffer.pixels.size())};
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // Follow the pixel the way the compositor moved it.
      uint32_t bx = flipped ? width - 1 - x : x, by = y, w = width;
      // Each turn maps (bx, by) in an image w wide to (by, w - 1 - bx). Example: an upright image
      // 3 by 2 with one turn reads out (0,0) from buffer (0,2), the bottom-left pixel of the 2 by
      // 3 buffer.
      for (int i = 0; i < turns; ++i) {
        uint32_t turned_y = w - 1 - bx;
        bx = by;
        by = turned_y;
        // Each quarter turn swaps the sides of the image the coordinate lives in, so w alternates
        // between the upright width and height.
        w = (w == width) ? height : width;
      }
      // All 4 bytes are copied, alpha included.
      std::memcpy(&out.pixels[(std::size_t{y} * width + x) * 4],
                  &buffer.pixels[(std::size_t{by} * buffer.width + bx) * 4], 4);
    }
  }
  return out;
}

// Written by kFrameListener while dispatch_until runs, and read by its stop predicates.
struct Frame {
  // Set by the wl_shm buffer event, which also fills the description fields.
  bool have_buffer = false;
  // Sent by version 3 frames after all buffer types have been described.
  bool buffer_done = false;
  bool ready = false;
  bool failed = false;
  uint32_t format = 0, width = 0, height = 0, stride = 0;
  // Only the Y_INVERT bit is read.
  uint32_t flags = 0;
};

// Connects lazily on the first list_monitors or capture, then keeps the display, registry, wl_shm,
// screencopy manager and outputs until destruction. Copying is deleted because the object owns raw
// proxies.
class WaylandBackend final : public CaptureBackend {
 public:
  explicit WaylandBackend(BackendOptions options) : options_(options) {}
  // disconnect releases every proxy and closes the display.
  ~WaylandBackend() override { disconnect(); }
  WaylandBackend(const WaylandBackend&) = delete;
  WaylandBackend& operator=(const WaylandBackend&) = delete;

  Result<std::vector<Monitor>> list_monitors() override {
    if (auto connected = connect(); !connected) return std::unexpected(connected.error());
    std::vector<Monitor> monitors;
    for (const auto& output : outputs_) {
      // A mode that never arrived leaves 0, and a negative size is clamped to 0 before the
      // unsigned cast.
      auto width = static_cast<uint32_t>(std::max(output->width, 0));
      auto height = static_cast<uint32_t>(std::max(output->height, 0));
      // Reports the size as the user sees it, which matches the image that upright returns.
      if (output->sideways()) std::swap(width, height);
      monitors.push_back(
          Monitor{output->global, output->name, output->x, output->y, width, height});
    }
    return monitors;
  }

  // Always an error, so capture_primary_monitor skips every output and takes the first listed.
  Result<bool> is_primary(const Monitor&) override {
    return fail("Wayland outputs carry no primary flag");
  }

  Result<RgbaImage> capture(const Monitor& monitor) override {
    if (auto connected = connect(); !connected) return std::unexpected(connected.error());
    // Null when the compositor announced no screencopy global during connect.
    if (!manager_) {
      return fail(
          "the compositor does not offer wlr-screencopy (zwlr_screencopy_manager_v1), "
          "so the screen cannot be captured under this Wayland desktop");
    }
    if (!shm_) return fail("the compositor does not offer wl_shm");
    Output* output = nullptr;
    for (auto& candidate : outputs_) {
      if (candidate->global == monitor.id) output = candidate.get();
    }
    // A Monitor whose id matches none of these outputs fails here.
    if (!output) return fail("output {} is gone", monitor.name);

    Frame frame;
    // The 0 asks for the frame without the cursor overlaid. FrameHandle destroys the frame proxy
    // on every return path. It is declared after frame, so the proxy goes before the struct its
    // listener writes to.
    FrameHandle handle{zwlr_screencopy_manager_v1_capture_output(manager_, 0, output->proxy)};
    zwlr_screencopy_frame_v1_add_listener(handle.frame, &kFrameListener, &frame);
    // One deadline covers both the description and the copy, so the whole capture waits at most
    // one timeout.
    auto deadline = Clock::now() + options_.timeout;
    // Version 3 frames end their description with buffer_done after listing every buffer type;
    // older frames describe just the one wl_shm buffer.
    bool v3 = zwlr_screencopy_frame_v1_get_version(handle.frame) >= 3;
    auto described =
        dispatch_until([&] { return frame.failed || (v3 ? frame.buffer_done : frame.have_buffer); },
                       deadline, "the frame description");
    if (!described) return std::unexpected(described.error());
    if (frame.failed) return fail("the compositor could not capture output {}", monitor.name);
    // A description with only a linux_dmabuf offer (ignored by the listener) ends here.
    if (!frame.have_buffer) return fail("the compositor offers no wl_shm buffer for the frame");

    const ShmFormat* format = nullptr;
    for (const auto& candidate : kFormats) {
      if (candidate.format == frame.format) format = &candidate;
    }
    if (!format) return fail("unsupported wl_shm pixel format 0x{:08x}", frame.format);
    // Each side must be within 1..32768 and the stride must hold at least 4 bytes a pixel. The
    // total must fit the int32 sizes that wl_shm takes: 3840x2160 at stride 15360 is 33177600
    // bytes, well inside.
    if (frame.width == 0 || frame.height == 0 || frame.width > 32768 || frame.height > 32768 ||
        frame.stride < frame.width * 4 || frame.stride > 4 * 32768 ||
        uint64_t{frame.stride} * frame.height > INT32_MAX) {
      return fail("the compositor described an unusable buffer ({}x{}, stride {})", frame.width,
                  frame.height, frame.stride);
    }

    std::size_t size = std::size_t{frame.stride} * frame.height;
    // The buffer lives until this function returns, after its pixels have been copied out.
    auto buffer = ShmBuffer::make(shm_, size, frame);
    if (!buffer) return std::unexpected(buffer.error());
    // The compositor answers the copy with ready or failed, which the wait below looks for.
    zwlr_screencopy_frame_v1_copy(handle.frame, (*buffer)->buffer);
    auto copied =
        dispatch_until([&] { return frame.ready || frame.failed; }, deadline, "the frame copy");
    if (!copied) return std::unexpected(copied.error());
    if (frame.failed) return fail("the compositor could not copy output {}", monitor.name);

    RgbaImage image{frame.width, frame.height, {}};
    image.pixels.resize(std::size_t{frame.width} * frame.height * 4);
    // With Y_INVERT the rows lie bottom-up, so output row 0 reads the last stored row.
    bool y_invert = (frame.flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
    const auto* base = static_cast<const uint8_t*>((*buffer)->data);
    uint8_t* out = image.pixels.data();
    for (uint32_t row = 0; row < frame.height; ++row) {
      uint32_t source_row = y_invert ? frame.height - 1 - row : row;
      // Each row starts from its own stride offset, which skips any padding after width × 4 bytes.
      const uint8_t* in = base + std::size_t{source_row} * frame.stride;
      for (uint32_t col = 0; col < frame.width; ++col, in += 4, out += 4) {
        out[0] = in[format->r];
        out[1] = in[format->g];
        out[2] = in[format->b];
        out[3] = format->a < 0 ? 255 : in[format->a];
      }
    }
    // The copy is in the output's scan-out orientation; upright turns it into what the user sees.
    return upright(std::move(image), output->transform);
  }

 private:
  // Owns the frame proxy; a null pointer is skipped.
  struct FrameHandle {
    zwlr_screencopy_frame_v1* frame;
    ~FrameHandle() {
      if (frame) zwlr_screencopy_frame_v1_destroy(frame);
    }
  };

  // A memfd, its mapping and the wl_buffer over it. Fields start at sentinels, so the destructor
  // can tear down a buffer left half made by a failing make.
  struct ShmBuffer {
    int fd = -1;
    void* data = MAP_FAILED;
    std::size_t size = 0;
    wl_buffer* buffer = nullptr;

    static Result<std::unique_ptr<ShmBuffer>> make(wl_shm* shm, std::size_t size,
                                                   const Frame& frame) {
      auto out = std::make_unique<ShmBuffer>();
      out->size = size;
      // An anonymous file whose descriptor is passed to the compositor, which writes the pixels
      // into it.
      out->fd = memfd_create("quorl-screenshot", MFD_CLOEXEC);
      if (out->fd < 0) return fail("memfd_create failed: {}", std::strerror(errno));
      // The file starts empty; it must be grown before the mapping and the pool can cover size
      // bytes.
      if (ftruncate(out->fd, static_cast<off_t>(size)) != 0) {
        return fail("cannot size the shared buffer: {}", std::strerror(errno));
      }
      out->data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, out->fd, 0);
      if (out->data == MAP_FAILED) return fail("mmap failed: {}", std::strerror(errno));
      wl_shm_pool* pool = wl_shm_create_pool(shm, out->fd, static_cast<int32_t>(size));
      out->buffer = wl_shm_pool_create_buffer(pool, 0, static_cast<int32_t>(frame.width),
                                              static_cast<int32_t>(frame.height),
                                              static_cast<int32_t>(frame.stride), frame.format);
      // In wl_shm, destroying the pool does not end the buffers already made from it.
      wl_shm_pool_destroy(pool);
      return out;
    }
    ShmBuffer() = default;
    ShmBuffer(const ShmBuffer&) = delete;
    ShmBuffer& operator=(const ShmBuffer&) = delete;
    // Released in reverse order of creation: the buffer proxy, then the mapping, then the file.
    ~ShmBuffer() {
      if (buffer) wl_buffer_destroy(buffer);
      if (data != MAP_FAILED) munmap(data, size);
      if (fd >= 0) ::close(fd);
    }
  };

  // Connects once: a non-null display_ means connected, and later calls return at once.
  Status connect() {
    if (display_) return {};
    // Read only for the error message; wl_display_connect(nullptr) takes the socket from
    // WAYLAND_DISPLAY itself and falls back to wayland-0.
    auto name = env::get("WAYLAND_DISPLAY");
    display_ = wl_display_connect(nullptr);
    if (!display_) {
      // Saved at once, before the formatting below can change errno.
      int error = errno;
      return fail("cannot connect to the Wayland display {}: {}",
                  name ? fmt::format("\"{}\"", *name) : std::string("\"wayland-0\""),
                  std::strerror(error));
    }
    registry_ = wl_display_get_registry(display_);
    // this goes to the listener as data, so on_global fills this backend.
    wl_registry_add_listener(registry_, &kRegistryListener, this);
    // The first round trip brings the globals, the second the outputs'
    // descriptions that binding them asked for.
    for (const char* step : {"the list of globals", "the output descriptions"}) {
      if (auto done = roundtrip(step); !done) {
        // Tears down the partial connection, so the next call starts over instead of finding
        // display_ set.
        disconnect();
        return std::unexpected(done.error());
      }
    }
    return {};
  }

  // Nulls every pointer, so a later connect reconnects and the destructor can run after an earlier
  // disconnect.
  void disconnect() {
    for (auto& output : outputs_) {
      // From version 3 release also tells the compositor; older outputs can only have their client
      // proxy destroyed.
      if (output->version >= WL_OUTPUT_RELEASE_SINCE_VERSION) {
        wl_output_release(output->proxy);
      } else {
        wl_output_destroy(output->proxy);
      }
    }
    outputs_.clear();
    if (manager_) zwlr_screencopy_manager_v1_destroy(manager_);
    manager_ = nullptr;
    if (shm_) wl_shm_destroy(shm_);
    shm_ = nullptr;
    if (registry_) wl_registry_destroy(registry_);
    registry_ = nullptr;
    if (display_) wl_display_disconnect(display_);
    display_ = nullptr;
  }

  std::string display_error() {
    int error = wl_display_get_error(display_);
    // EPROTO means the compositor sent a protocol error, and the code and interface name say more
    // than strerror would.
    if (error == EPROTO) {
      const wl_interface* interface = nullptr;
      uint32_t id = 0;
      uint32_t code = wl_display_get_protocol_error(display_, &interface, &id);
      return fmt::format("protocol error {} on {}", code,
                         interface ? interface->name : "an unknown object");
    }
    return error ? std::strerror(error) : "the connection failed";
  }

  // Follows libwayland's prepare_read, poll, read_events protocol, so that reading never blocks
  // past the deadline. Every path that leaves after a successful prepare_read cancels or completes
  // the read.
  Status dispatch_until(const std::function<bool()>& done, Clock::time_point deadline,
                        const char* what) {
    while (!done()) {
      // prepare_read fails while events are already queued; they are dispatched first, and done is
      // checked again since they may settle it.
      while (wl_display_prepare_read(display_) != 0) {
        if (wl_display_dispatch_pending(display_) < 0) {
          return fail("lost the Wayland connection: {}", display_error());
        }
        if (done()) return {};
      }
      // Sends the requests waiting in the buffer, such as the copy or the sync; EAGAIN only means
      // the socket was full.
      if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(display_);
        return fail("lost the Wayland connection: {}", display_error());
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        wl_display_cancel_read(display_);
        return fail("the compositor did not send {} within {} ms", what, options_.timeout.count());
      }
      pollfd pfd{wl_display_get_fd(display_), POLLIN, 0};
      // Waits in slices of at most one second and recomputes the time left each round.
      int rc = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
      // A timed-out slice or EINTR cancels this read and loops, so the deadline is checked again.
      if (rc <= 0) {
        wl_display_cancel_read(display_);
        if (rc < 0 && errno != EINTR) return fail("poll failed: {}", std::strerror(errno));
        continue;
      }
      // read_events takes the bytes for the prepared read; dispatch_pending runs the listeners
      // that set the flags done reads.
      if (wl_display_read_events(display_) < 0 || wl_display_dispatch_pending(display_) < 0) {
        return fail("lost the Wayland connection: {}", display_error());
      }
    }
    return {};
  }

  // wl_display_sync is answered only after the requests sent before it, so the events those
  // requests cause arrive first. Each round trip gets a full timeout of its own.
  Status roundtrip(const char* what) {
    bool done = false;
    wl_callback* callback = wl_display_sync(display_);
    wl_callback_add_listener(callback, &kCallbackListener, &done);
    auto status = dispatch_until([&] { return done; }, Clock::now() + options_.timeout, what);
    // Destroyed on timeout and failure too, so its listener never writes to the local flag
    // afterwards.
    wl_callback_destroy(callback);
    return status;
  }

  void on_global(wl_registry* registry, uint32_t global, const char* interface, uint32_t version) {
    std::string_view name(interface);
    if (name == wl_output_interface.name) {
      auto output = std::make_unique<Output>();
      output->global = global;
      // Capped at 4, the highest version the listener table covers; that version adds the name
      // event.
      output->version = std::min<uint32_t>(version, 4);
      output->name = fmt::format("output-{}", global);
      output->proxy = static_cast<wl_output*>(
          wl_registry_bind(registry, global, &wl_output_interface, output->version));
      // The listener gets the heap Output, whose address stays put while outputs_ grows.
      wl_output_add_listener(output->proxy, &kOutputListener, output.get());
      outputs_.push_back(std::move(output));
    } else if (name == zwlr_screencopy_manager_v1_interface.name && !manager_) {
      manager_ = static_cast<zwlr_screencopy_manager_v1*>(wl_registry_bind(
          registry, global, &zwlr_screencopy_manager_v1_interface, std::min<uint32_t>(version, 3)));
    } else if (name == wl_shm_interface.name && !shm_) {
      shm_ = static_cast<wl_shm*>(wl_registry_bind(registry, global, &wl_shm_interface, 1));
      // Format events are ignored; the frame's format is checked against kFormats instead.
      wl_shm_add_listener(shm_, &kShmListener, nullptr);
    }
  }

  static constexpr wl_registry_listener kRegistryListener = {
      .global =
          [](void* data, wl_registry* registry, uint32_t global, const char* interface,
             uint32_t version) {
            static_cast<WaylandBackend*>(data)->on_global(registry, global, interface, version);
          },
      .global_remove = [](void*, wl_registry*, uint32_t) {},
  };

  static constexpr wl_callback_listener kCallbackListener = {
      .done = [](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; },
  };

  static constexpr wl_shm_listener kShmListener = {
      .format = [](void*, wl_shm*, uint32_t) {},
  };

  static constexpr wl_output_listener kOutputListener = {
      .geometry =
          [](void* data, wl_output*, int32_t x, int32_t y, int32_t, int32_t, int32_t, const char*,
             const char*, int32_t transform) {
            auto* output = static_cast<Output*>(data);
            output->x = x;
            output->y = y;
            // Masked to the eight defined transforms.
            output->transform = transform & 7;
          },
      .mode =
          [](void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t) {
            // Only the current mode counts; the other advertised modes are skipped.
            if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
            auto* output = static_cast<Output*>(data);
            // The mode is in hardware pixels; the scale event is ignored.
            output->width = width;
            output->height = height;
          },
      .done = [](void*, wl_output*) {},
      .scale = [](void*, wl_output*, int32_t) {},
      .name = [](void* data, wl_output*,
                 const char* name) { static_cast<Output*>(data)->name = name; },
      .description = [](void*, wl_output*, const char*) {},
  };

  static constexpr zwlr_screencopy_frame_v1_listener kFrameListener = {
      .buffer =
          [](void* data, zwlr_screencopy_frame_v1*, uint32_t format, uint32_t width,
             uint32_t height, uint32_t stride) {
            auto* frame = static_cast<Frame*>(data);
            frame->have_buffer = true;
            frame->format = format;
            frame->width = width;
            frame->height = height;
            frame->stride = stride;
          },
      .flags = [](void* data, zwlr_screencopy_frame_v1*,
                  uint32_t flags) { static_cast<Frame*>(data)->flags = flags; },
      .ready = [](void* data, zwlr_screencopy_frame_v1*, uint32_t, uint32_t,
                  uint32_t) { static_cast<Frame*>(data)->ready = true; },
      .failed = [](void* data,
                   zwlr_screencopy_frame_v1*) { static_cast<Frame*>(data)->failed = true; },
      .damage = [](void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t, uint32_t) {},
      .linux_dmabuf = [](void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {},
      .buffer_done =
          [](void* data, zwlr_screencopy_frame_v1*) {
            static_cast<Frame*>(data)->buffer_done = true;
          },
  };

  BackendOptions options_;
  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_shm* shm_ = nullptr;
  zwlr_screencopy_manager_v1* manager_ = nullptr;
  std::vector<std::unique_ptr<Output>> outputs_;
};

}  // namespace

// Nothing connects here; the first list_monitors does.
std::unique_ptr<CaptureBackend> make_wayland_backend(BackendOptions options) {
  return std::make_unique<WaylandBackend>(options);
}

}  // namespace quorl::screenshot
