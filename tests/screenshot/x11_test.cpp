// The X11 capture on a real Xvfb screen: known pixels are drawn on the root
// window with PutImage, captured, and read back from the JPEG with libjpeg.
// The same executable runs once per screen size (see CMakeLists.txt).
#include <sys/uio.h>

#include <cstdlib>
#include <map>
#include <random>

#include <gtest/gtest.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include "jpeg_check.hpp"
#include "screenshot/capture.hpp"
#include "screenshot/screenshot.hpp"
#include "test_support.hpp"

namespace quorl::screenshot {
namespace {

using quorl::test::ScopedEnv;

// Screen size -> the size of the JPEG sent for it.
const std::map<std::pair<uint32_t, uint32_t>, Size> kExpected = {
    {{3840, 2160}, {1920, 1080}},
    {{1920, 1200}, {1920, 1200}},
    {{2560, 2560}, {1920, 1920}},
    {{1920, 1080}, {1920, 1080}},
};

class X11Screen : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = xcb_connect(nullptr, nullptr);
    // A null display name makes xcb_connect use the DISPLAY environment variable; a fatal failure
    // here ends SetUp, and the test body is then not run.
    ASSERT_EQ(xcb_connection_has_error(conn_), 0) << "no X display";
    // Only the first root screen is used; all drawing and every expectation below refer to it.
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    ASSERT_EQ(screen_->root_depth, 24) << "the drawing below writes 24-bit BGRX pixels";
    // The lookup needs the exact pixel size, so a 3840x2160 screen finds a 1920x1080 JPEG, while
    // any size missing from kExpected stops the test here.
    auto found = kExpected.find({screen_->width_in_pixels, screen_->height_in_pixels});
    ASSERT_NE(found, kExpected.end()) << "no expectation for a " << screen_->width_in_pixels << "x"
                                      << screen_->height_in_pixels << " screen";
    expected_ = found->second;
  }
  void TearDown() override {
    // Nothing to undo or close when no connection was made.
    if (!conn_) return;
    // The monitors are deleted on the same X server that the next test will use, so each test
    // starts from the screen's own monitor list.
    for (xcb_atom_t name : added_monitors_) {
      xcb_randr_delete_monitor(conn_, screen_->root, name);
    }
    // A reply can only come after the server has handled every earlier request on this connection,
    // so the deletions are done before the disconnect.
    free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
    xcb_disconnect(conn_);
  }

  // A RandR monitor over part of the screen, removed again after the test.
  void add_monitor(const std::string& name, int16_t x, uint16_t w, bool primary) {
    // The server ignores monitor requests of a client that has not said
    // which RandR version it speaks.
    free(xcb_randr_query_version_reply(conn_, xcb_randr_query_version(conn_, 1, 5), nullptr));
    // The monitor's name is an atom; with only_if_exists set to 0, the atom is created when the
    // name is new.
    auto* atom = xcb_intern_atom_reply(
        conn_, xcb_intern_atom(conn_, 0, static_cast<uint16_t>(name.size()), name.c_str()),
        nullptr);
    ASSERT_NE(atom, nullptr);
    // Zero-initialised, so the fields not set below leave the monitor at y = 0 with no outputs.
    xcb_randr_monitor_info_t info{};
    info.name = atom->atom;
    free(atom);
    info.primary = primary ? 1 : 0;
    info.x = x;
    info.width = w;
    info.height = static_cast<uint16_t>(height());
    // Any nonzero physical size will do; here it is a quarter of the pixel count, e.g. 960 pixels
    // give 240 mm.
    info.width_in_millimeters = w / 4;
    info.height_in_millimeters = height() / 4;
    // Sent by hand: libxcb-randr 1.15 leaves the length of the request's
    // final padding uninitialised and may abort on the assertion in
    // xcb_send_request.
    xcb_randr_set_monitor_request_t request{};
    // xcb_send_request fills in the major opcode and the length from the extension given in
    // protocol.
    request.minor_opcode = XCB_RANDR_SET_MONITOR;
    request.window = screen_->root;
    // xcb_send_request needs two writable iovecs in front of the vector it is given, so parts + 2
    // is passed: the fixed request first, then the monitor info.
    iovec parts[4] = {{}, {}, {&request, sizeof(request)}, {&info, sizeof(info)}};
    // Two iovecs, the RandR extension, the SetMonitor opcode, and isvoid = 1 because the request
    // has no reply.
    const xcb_protocol_request_t protocol{2, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
    // Checked, so any error from the server comes back through xcb_request_check rather than the
    // event queue.
    xcb_void_cookie_t cookie{xcb_send_request(conn_, XCB_REQUEST_CHECKED, parts + 2, &protocol)};
    auto* error = xcb_request_check(conn_, cookie);
    ASSERT_EQ(error, nullptr) << "RandR SetMonitor failed";
    // Recorded so that TearDown deletes the monitor again.
    added_monitors_.push_back(info.name);
  }

  uint32_t width() const { return screen_->width_in_pixels; }
  uint32_t height() const { return screen_->height_in_pixels; }

  // Draws the whole screen from an RGB function, in strips that stay well
  // inside the request size limit.
  template <class PixelFn>
  void draw(PixelFn pixel) {
    xcb_gcontext_t gc = xcb_generate_id(conn_);
    xcb_create_gc(conn_, gc, screen_->root, 0, nullptr);
    // Rows per strip keep each strip near 256 KiB: 3840 wide gives 17 rows of 261120 bytes, and
    // 1920 gives 34 rows, also 261120 bytes.
    const uint32_t rows = std::max<uint32_t>(1, 65536 / width());
    std::vector<uint8_t> strip;
    for (uint32_t y = 0; y < height(); y += rows) {
      // The last strip can be shorter: 2160 rows in strips of 17 leave one row for the 128th
      // strip.
      uint32_t n = std::min(rows, height() - y);
      // assign zero-fills the buffer, so the fourth byte of each pixel stays 0.
      strip.assign(std::size_t{width()} * n * 4, 0);
      for (uint32_t row = 0; row < n; ++row) {
        for (uint32_t x = 0; x < width(); ++x) {
          // pixel is called in row-major order, so a stateful function such as the random one
          // gives the same image every run.
          auto [r, g, b] = pixel(x, y + row);
          uint8_t* p = strip.data() + (std::size_t{row} * width() + x) * 4;
          p[0] = b;
          p[1] = g;
          p[2] = r;
        }
      }
      // Z-pixmap strip of depth 24 with no left pad, placed at (0, y) on the root window.
      xcb_put_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, gc,
                    static_cast<uint16_t>(width()), static_cast<uint16_t>(n), 0,
                    static_cast<int16_t>(y), 0, 24, static_cast<uint32_t>(strip.size()),
                    strip.data());
    }
    xcb_free_gc(conn_, gc);
    // A round trip makes sure the server has drawn everything.
    free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
  }

  xcb_connection_t* conn_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  // The JPEG size kExpected gives for this screen, set in SetUp.
  Size expected_;
  std::vector<xcb_atom_t> added_monitors_;
  // Sets XDG_SESSION_TYPE to x11 for the lifetime of each test, so the capture code sees an X11
  // session.
  ScopedEnv session_{"XDG_SESSION_TYPE", "x11"};
};

struct Rgb {
  uint8_t r, g, b;
};

TEST_F(X11Screen, QuadrantsSurviveTheCaptureAndTheJpeg) {
  const Rgb colours[4] = {{230, 20, 20}, {20, 200, 40}, {30, 40, 220}, {240, 240, 240}};
  draw([&](uint32_t x, uint32_t y) {
    // Index 0 is top-left, 1 top-right, 2 bottom-left, 3 bottom-right, matching q in the check
    // below.
    const Rgb& c = colours[(y >= height() / 2 ? 2 : 0) + (x >= width() / 2 ? 1 : 0)];
    return std::tuple{c.r, c.g, c.b};
  });

  auto jpeg = capture_full_screen();
  ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
  auto decoded = test::decode(*jpeg);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->width, expected_.width);
  EXPECT_EQ(decoded->height, expected_.height);
  EXPECT_EQ(decoded->components, 3);
  // The first encoding at quality 80 fits within the 512000-byte limit checked on the next line.
  EXPECT_EQ(test::quality_of(*decoded), 80);
  EXPECT_LE(jpeg->size(), 512000u);

  // q % 2 picks the column and q / 2 the row; for q = 3 on 1920x1080, (1440, 810) is the centre of
  // the bottom-right quadrant. A 16-pixel window that far from any edge stays clear of the JPEG's
  // blur at the colour borders.
  for (int q = 0; q < 4; ++q) {
    uint32_t cx = decoded->width / 4 + (q % 2) * decoded->width / 2;
    uint32_t cy = decoded->height / 4 + (q / 2) * decoded->height / 2;
    auto mean = decoded->mean_around(cx, cy, 16);
    EXPECT_NEAR(mean[0], colours[q].r, 6) << "quadrant " << q;
    EXPECT_NEAR(mean[1], colours[q].g, 6) << "quadrant " << q;
    EXPECT_NEAR(mean[2], colours[q].b, 6) << "quadrant " << q;
  }
}

TEST_F(X11Screen, ANoisyScreenIsReencodedAtSixty) {
  // A fixed seed makes the noise, and so the JPEG sizes, the same on every run.
  std::mt19937 random(42);
  draw([&](uint32_t, uint32_t) {
    // One 32-bit draw per pixel, whose three low bytes are used as r, g and b.
    uint32_t v = random();
    return std::tuple{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                      static_cast<uint8_t>(v >> 16)};
  });

  // What quality 80 would have given for the same pixels.
  auto backend = make_x11_backend();
  // The same pixels are captured raw and then encoded without a byte limit, which gives the
  // quality-80 size to compare against.
  auto raw = capture_primary_monitor(*backend);
  ASSERT_TRUE(raw.has_value()) << raw.error();
  EncodeLimits no_retry;
  no_retry.max_bytes = SIZE_MAX;
  auto at80 = encode_screenshot(*raw, no_retry);
  ASSERT_TRUE(at80.has_value()) << at80.error();
  // The noise does push quality 80 past the 512000-byte limit, so the capture below has to
  // re-encode.
  EXPECT_GT(at80->size(), 512000u);

  auto jpeg = capture_full_screen();
  ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
  auto decoded = test::decode(*jpeg);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(test::quality_of(*decoded), 60);
  EXPECT_EQ(decoded->width, expected_.width);
  EXPECT_EQ(decoded->height, expected_.height);
  EXPECT_LT(jpeg->size(), at80->size());
}

// With no monitors added, the first listed monitor is the whole screen, and its capture has 4
// bytes per pixel.
TEST_F(X11Screen, TheMonitorListCoversTheScreen) {
  auto backend = make_x11_backend();
  auto monitors = backend->list_monitors();
  ASSERT_TRUE(monitors.has_value()) << monitors.error();
  ASSERT_FALSE(monitors->empty());
  EXPECT_EQ((*monitors)[0].width, width());
  EXPECT_EQ((*monitors)[0].height, height());
  auto image = backend->capture((*monitors)[0]);
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_EQ(image->width, width());
  EXPECT_EQ(image->height, height());
  EXPECT_EQ(image->pixels.size(), std::size_t{width()} * height() * 4);
}

// The left half one colour, the right half another; the capture is checked
// exactly, before any JPEG.
class X11Monitors : public X11Screen {
 protected:
  void SetUp() override {
    X11Screen::SetUp();
    // If the base SetUp failed, screen_ or the size may be unusable, so nothing is drawn.
    if (HasFatalFailure()) return;
    draw([&](uint32_t x, uint32_t) {
      return x < width() / 2 ? std::tuple<uint8_t, uint8_t, uint8_t>{200, 10, 10}
                             : std::tuple<uint8_t, uint8_t, uint8_t>{10, 10, 200};
    });
  }

  // Reads the RGBA pixel at (width / 2, height / 2), 4 bytes per pixel in row-major order; in a
  // half-screen capture this is the middle of that half, far from the colour border.
  static std::array<uint8_t, 4> centre(const RgbaImage& image) {
    const uint8_t* p =
        image.pixels.data() + (std::size_t{image.height / 2} * image.width + image.width / 2) * 4;
    return {p[0], p[1], p[2], p[3]};
  }
};

TEST_F(X11Monitors, ThePrimaryMonitorIsCapturedAlone) {
  // On a 1920-wide screen, half is 960, and the monitor covers x 960 to 1919: the blue half.
  uint16_t half = static_cast<uint16_t>(width() / 2);
  ASSERT_NO_FATAL_FAILURE(add_monitor("quorl-right", static_cast<int16_t>(half), half, true));
  auto backend = make_x11_backend();
  auto image = capture_primary_monitor(*backend);
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_EQ(image->width, half);
  EXPECT_EQ(image->height, height());
  // Blue from the right half, with alpha 255 in the RGBA capture.
  EXPECT_EQ(centre(*image), (std::array<uint8_t, 4>{10, 10, 200, 255}));
}

// The added left monitor is not primary, and the list then has two entries with it first; the
// capture falls back to that first entry and shows the red left half.
TEST_F(X11Monitors, WithoutAPrimaryTheFirstListedIsCaptured) {
  uint16_t half = static_cast<uint16_t>(width() / 2);
  ASSERT_NO_FATAL_FAILURE(add_monitor("quorl-left", 0, half, false));
  auto backend = make_x11_backend();
  auto monitors = backend->list_monitors();
  ASSERT_TRUE(monitors.has_value()) << monitors.error();
  ASSERT_EQ(monitors->size(), 2u);
  EXPECT_EQ((*monitors)[0].name, "quorl-left");
  for (const auto& monitor : *monitors) EXPECT_EQ(backend->is_primary(monitor), false);

  auto image = capture_primary_monitor(*backend);
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_EQ(image->width, half);
  EXPECT_EQ(image->height, height());
  EXPECT_EQ(centre(*image), (std::array<uint8_t, 4>{200, 10, 10, 255}));
}

}  // namespace
}  // namespace quorl::screenshot
