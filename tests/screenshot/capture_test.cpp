// The choice of the monitor and the failures of the capture layer: a scripted
// back-end for the choice, and for Wayland no compositor, a compositor that
// never answers and one without wlr-screencopy.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <wayland-server.h>

#include "screenshot/capture.hpp"
#include "test_support.hpp"

namespace quorl::screenshot {
namespace {

using quorl::test::ScopedEnv;
using quorl::test::TempDir;

// Monitors with their primary answers: true, false, or absent for a failed
// query.
class ScriptedBackend final : public CaptureBackend {
 public:
  // Each entry pairs a monitor with the answer is_primary gives for it, and nullopt makes that
  // query fail; list_monitors returns the monitors in this order.
  std::vector<std::pair<Monitor, std::optional<bool>>> monitors;
  std::optional<std::string> list_error;
  // Checked only when lists is above 1, so the first enumeration succeeds and every later one
  // fails with this text.
  std::optional<std::string> second_list_error;
  std::optional<std::string> capture_error;
  // Counts every list_monitors call, failed ones included, because it is incremented before any
  // error check.
  int lists = 0;
  // The name of every monitor passed to capture is recorded before capture_error is checked, so a
  // failed capture still shows which monitor was chosen.
  std::vector<std::string> captured;

  Result<std::vector<Monitor>> list_monitors() override {
    ++lists;
    if (list_error) return fail(*list_error);
    if (lists > 1 && second_list_error) return fail(*second_list_error);
    std::vector<Monitor> out;
    for (const auto& entry : monitors) out.push_back(entry.first);
    return out;
  }
  // Monitors are matched by id, not by name; an id that is not in monitors fails with "unknown
  // monitor".
  Result<bool> is_primary(const Monitor& monitor) override {
    for (const auto& entry : monitors) {
      if (entry.first.id == monitor.id) {
        if (!entry.second) return fail("query failed");
        return *entry.second;
      }
    }
    return fail("unknown monitor");
  }
  Result<RgbaImage> capture(const Monitor& monitor) override {
    captured.push_back(monitor.name);
    if (capture_error) return fail(*capture_error);
    // The size is computed in std::size_t, so width times height times 4 cannot wrap in 32 bits;
    // the pixels are all zero.
    return RgbaImage{monitor.width, monitor.height,
                     std::vector<uint8_t>(std::size_t{monitor.width} * monitor.height * 4)};
  }
};

// The remaining fields are derived from id so that every monitor differs; for id 2 they are 200,
// 0, 6 and 2.
Monitor monitor(uint32_t id, std::string name) {
  return Monitor{id, std::move(name), static_cast<int32_t>(id) * 100, 0, 4 + id, 2};
}

// primary holds one is_primary answer per monitor in list order; monitors are named m0, m1 and so
// on, and expected names the single monitor that must be captured.
struct ChoiceCase {
  const char* what;
  std::vector<std::optional<bool>> primary;
  const char* expected;
};

// The first monitor that answers true wins, even when a later one also does; a failed query counts
// as not primary; with no true answer the first listed monitor is taken.
TEST(CapturePrimaryMonitor, TakesTheFirstPrimaryElseTheFirstListed) {
  const ChoiceCase cases[] = {
      {"second is primary", {false, true, true}, "m1"},
      {"first is primary", {true, false}, "m0"},
      {"neither is primary", {false, false}, "m0"},
      {"a failed query is skipped", {std::nullopt, true}, "m1"},
      {"every query fails", {std::nullopt, std::nullopt}, "m0"},
      {"only one monitor", {false}, "m0"},
  };
  for (const auto& c : cases) {
    ScriptedBackend backend;
    // The index serves as both the id and the name suffix, so the ids are distinct and the id
    // lookup in is_primary finds each monitor.
    for (uint32_t i = 0; i < c.primary.size(); ++i) {
      backend.monitors.emplace_back(monitor(i, "m" + std::to_string(i)), c.primary[i]);
    }
    auto image = capture_primary_monitor(backend);
    ASSERT_TRUE(image.has_value()) << c.what << ": " << image.error();
    // Exactly one capture call is expected, and it must be for the chosen monitor.
    EXPECT_EQ(backend.captured, std::vector<std::string>{c.expected}) << c.what;
  }
}

TEST(CapturePrimaryMonitor, ReportsEachFailureWithItsText) {
  {
    ScriptedBackend backend;
    backend.list_error = "no display";
    auto image = capture_primary_monitor(backend);
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error(), "Failed to enumerate monitors: no display");
  }
  {
    // With no monitors scripted, the list comes back empty rather than failed.
    ScriptedBackend backend;
    auto image = capture_primary_monitor(backend);
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error(), "No monitors found");
  }
  {
    // The first listing finds m0, so this error can only appear if capture_primary_monitor
    // enumerates a second time; the failure of that second listing is expected to read as no
    // monitors, with no capture attempted.
    ScriptedBackend backend;
    backend.monitors.emplace_back(monitor(0, "m0"), false);
    backend.second_list_error = "gone";
    auto image = capture_primary_monitor(backend);
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error(), "No monitors found");
    EXPECT_TRUE(backend.captured.empty());
  }
  {
    ScriptedBackend backend;
    backend.monitors.emplace_back(monitor(0, "m0"), true);
    backend.capture_error = "denied";
    auto image = capture_primary_monitor(backend);
    ASSERT_FALSE(image.has_value());
    // The capture error is reported behind a fixed prefix.
    EXPECT_EQ(image.error(), "Screen capture failed: denied");
  }
}

// The runtime directory is empty, so no socket named by WAYLAND_DISPLAY exists there; DISPLAY is
// cleared so that no X server in the test's environment can affect the result.
TEST(CaptureFullScreen, WaylandWithoutACompositorFailsToEnumerateMonitors) {
  TempDir runtime;
  ScopedEnv session("XDG_SESSION_TYPE", "wayland");
  ScopedEnv display("WAYLAND_DISPLAY", "quorl-no-compositor");
  ScopedEnv dir("XDG_RUNTIME_DIR", runtime.path().string());
  ScopedEnv x11("DISPLAY", std::nullopt);
  auto jpeg = capture_full_screen();
  ASSERT_FALSE(jpeg.has_value());
  // The message quotes the display name and ends with the system error text for the missing socket
  // file.
  EXPECT_EQ(jpeg.error(),
            "Failed to enumerate monitors: cannot connect to the Wayland display "
            "\"quorl-no-compositor\": No such file or directory");
}

TEST(CaptureFullScreen, X11WithoutADisplayFailsToEnumerateMonitors) {
  ScopedEnv session("XDG_SESSION_TYPE", "x11");
  ScopedEnv display("DISPLAY", std::nullopt);
  auto jpeg = capture_full_screen();
  ASSERT_FALSE(jpeg.has_value());
  // Only the prefix is compared, so the message may go on after the parenthesised reason.
  EXPECT_TRUE(
      jpeg.error().starts_with("Failed to enumerate monitors: cannot open the X display "
                               "(DISPLAY unset)"))
      << jpeg.error();
}

TEST(WaylandBackend, ACompositorThatNeverAnswersTimesOut) {
  // A socket that takes the connection and then says nothing.
  TempDir runtime;
  // The socket is bound and listened on but never accepted; the listen backlog queues the client's
  // connection, so connecting succeeds but nothing is ever answered.
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = (runtime / "silent-0").string();
  // sun_path needs room for the path plus a terminating NUL; address was zero-initialised, so
  // copying only the characters leaves it terminated.
  ASSERT_LT(path.size(), sizeof(address.sun_path));
  std::copy(path.begin(), path.end(), address.sun_path);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  ScopedEnv dir("XDG_RUNTIME_DIR", runtime.path().string());
  ScopedEnv display("WAYLAND_DISPLAY", "silent-0");
  // The 300 ms timeout is what appears in the expected error text.
  auto backend = make_wayland_backend(BackendOptions{std::chrono::milliseconds(300)});
  auto image = capture_primary_monitor(*backend);
  ::close(listener);
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error(),
            "Failed to enumerate monitors: the compositor did not send the list of globals "
            "within 300 ms");
}

// A compositor with one output and wl_shm but no wlr-screencopy, as GNOME
// and KDE are.
class PlainCompositor {
 public:
  // XDG_RUNTIME_DIR is set only for the constructor's scope, because wl_display_add_socket_auto
  // creates its socket in that directory; if it returns null, socket_ stays empty, which the test
  // checks.
  explicit PlainCompositor(const std::filesystem::path& runtime) {
    ScopedEnv dir("XDG_RUNTIME_DIR", runtime.string());
    display_ = wl_display_create();
    const char* name = wl_display_add_socket_auto(display_);
    if (name) socket_ = name;
    wl_display_init_shm(display_);
    // A single wl_output global at version 3 with no user data; no screencopy global is created.
    wl_global_create(display_, &wl_output_interface, 3, nullptr, bind_output);
    // The event loop runs on its own thread so that the test thread's client requests are
    // answered; display_ is set up before the thread starts.
    thread_ = std::thread([this] { wl_display_run(display_); });
  }
  // wl_display_terminate makes wl_display_run return, and the join must come before
  // wl_display_destroy so the loop never touches a freed display.
  ~PlainCompositor() {
    wl_display_terminate(display_);
    thread_.join();
    wl_display_destroy(display_);
  }
  // Copying is deleted because the thread holds this.
  PlainCompositor(const PlainCompositor&) = delete;
  PlainCompositor& operator=(const PlainCompositor&) = delete;
  const std::string& socket() const { return socket_; }

 private:
  // Each client bind gets a resource at the version it asked for, then the geometry (300 by 200
  // mm) and the current mode of 1280x720 at 60000 mHz.
  static void bind_output(wl_client* client, void*, uint32_t version, uint32_t id) {
    wl_resource* resource =
        wl_resource_create(client, &wl_output_interface, static_cast<int>(version), id);
    // Static, so one implementation table is shared by every bound resource; only release is
    // handled.
    static const struct wl_output_interface implementation = {
        .release = [](wl_client*, wl_resource* r) { wl_resource_destroy(r); },
    };
    wl_resource_set_implementation(resource, &implementation, nullptr, nullptr);
    wl_output_send_geometry(resource, 0, 0, 300, 200, WL_OUTPUT_SUBPIXEL_UNKNOWN, "Quorl", "Test",
                            WL_OUTPUT_TRANSFORM_NORMAL);
    wl_output_send_mode(resource, WL_OUTPUT_MODE_CURRENT, 1280, 720, 60000);
    // wl_output.done exists only from version 2 of the interface, so older binds must not receive
    // it.
    if (version >= 2) wl_output_send_done(resource);
  }

  wl_display* display_ = nullptr;
  std::string socket_;
  std::thread thread_;
};

// Listing the monitors works from the mode event alone, so only the capture step can fail here.
TEST(WaylandBackend, ACompositorWithoutScreencopyFailsTheCaptureWithItsReason) {
  TempDir runtime;
  PlainCompositor compositor(runtime.path());
  ASSERT_FALSE(compositor.socket().empty());
  ScopedEnv dir("XDG_RUNTIME_DIR", runtime.path().string());
  ScopedEnv display("WAYLAND_DISPLAY", compositor.socket());

  auto backend = make_wayland_backend();
  auto monitors = backend->list_monitors();
  ASSERT_TRUE(monitors.has_value()) << monitors.error();
  ASSERT_EQ(monitors->size(), 1u);
  EXPECT_EQ((*monitors)[0].width, 1280u);
  EXPECT_EQ((*monitors)[0].height, 720u);

  // The session type is set only for capture_full_screen; make_wayland_backend above worked
  // without it.
  ScopedEnv session("XDG_SESSION_TYPE", "wayland");
  auto jpeg = capture_full_screen();
  ASSERT_FALSE(jpeg.has_value());
  EXPECT_EQ(jpeg.error(),
            "Screen capture failed: the compositor does not offer wlr-screencopy "
            "(zwlr_screencopy_manager_v1), so the screen cannot be captured under this Wayland "
            "desktop");
}

}  // namespace
}  // namespace quorl::screenshot
