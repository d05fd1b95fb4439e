// The Wayland capture against a real compositor: a headless sway (it offers
// wlr-screencopy) started by this test as an unprivileged user, showing a
// four-colour background, captured upright and fitted at several output
// sizes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <list>
#include <thread>

#include <gtest/gtest.h>
#include <stb_image_write.h>

#include "core/json.hpp"
#include "core/proc.hpp"
#include "jpeg_check.hpp"
#include "screenshot/capture.hpp"
#include "screenshot/screenshot.hpp"
#include "test_support.hpp"

extern char** environ;

namespace quorl::screenshot {
namespace {

namespace fs = std::filesystem;
using quorl::test::ScopedEnv;
using Clock = std::chrono::steady_clock;

// The fields are int so that differences can go negative before std::abs is applied.
struct Rgb {
  int r, g, b;
};
// Top left, top right, bottom left, bottom right.
constexpr std::array<Rgb, 4> kQuadrants = {
    {{220, 30, 30}, {30, 200, 60}, {40, 60, 210}, {230, 220, 40}}};

// A headless sway as user nobody (sway refuses to run as root) in a runtime
// directory that both sides can reach.
class Sway {
 public:
  Sway() {
    std::string pattern = "/tmp/quorl-sway-XXXXXX";
    // mkdtemp fills in the XXXXXX in place; if it fails, dir_ stays empty and sway is not started.
    if (!::mkdtemp(pattern.data())) return;
    dir_ = pattern;
    ::chmod(dir_.c_str(), 0777);
    write_background(dir_ / "background.png");
    // The config turns off Xwayland, gives the headless output its 3840x2160 mode and stretches
    // the background over every output.
    quorl::test::write_file(dir_ / "config",
                            "xwayland disable\n"
                            "output HEADLESS-1 mode 3840x2160\n"
                            "output * bg " +
                                (dir_ / "background.png").string() + " stretch\n");
    ::chmod((dir_ / "config").c_str(), 0644);
    start();
  }
  // kill with -pid_ signals the whole process group that was created at spawn, so any helpers sway
  // started get the signal too; it polls every 20 ms for up to 10 s, then sends SIGKILL and waits.
  ~Sway() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      auto deadline = Clock::now() + std::chrono::seconds(10);
      int status = 0;
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
          ::kill(-pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    std::error_code ec;
    // The directory is removed even when sway never started.
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  Sway(const Sway&) = delete;
  Sway& operator=(const Sway&) = delete;

  const std::string& error() const { return error_; }
  const fs::path& dir() const { return dir_; }
  const std::string& socket() const { return socket_; }
  std::string log() const { return quorl::test::read_file(dir_ / "sway.log"); }

  // Talks to this sway through its own IPC socket path, ipc_, with a 20 s timeout, keeping both
  // output streams.
  Result<proc::Outcome> swaymsg(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"swaymsg", "-s", ipc_};
    argv.insert(argv.end(), args.begin(), args.end());
    proc::Options options;
    options.capture_stdout = true;
    options.capture_stderr = true;
    options.timeout = std::chrono::seconds(20);
    return proc::run(argv, options);
  }

  // The current mode of the first output.
  std::optional<Size> output_size() const {
    // -r asks for the raw JSON reply; any failure below gives nullopt instead of an error.
    auto outcome = swaymsg({"-t", "get_outputs", "-r"});
    if (!outcome || !outcome->success()) return std::nullopt;
    auto outputs = json::Json::parse(outcome->out, nullptr, false);
    if (!outputs.is_array() || outputs.empty()) return std::nullopt;
    const auto& mode = outputs[0]["current_mode"];
    if (!mode.is_object()) return std::nullopt;
    // A missing width or height reads as 0.
    return Size{mode.value("width", 0u), mode.value("height", 0u)};
  }

 private:
  static void write_background(const fs::path& file) {
    constexpr int kSide = 64;
    std::vector<uint8_t> pixels(kSide * kSide * 3);
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x) {
        // The top half picks index 0 or 1 and the bottom half 2 or 3: (x 40, y 10) gives 0 + 1,
        // the top right colour.
        const Rgb& c = kQuadrants[(y >= kSide / 2 ? 2 : 0) + (x >= kSide / 2 ? 1 : 0)];
        uint8_t* p = pixels.data() + (y * kSide + x) * 3;
        p[0] = static_cast<uint8_t>(c.r);
        p[1] = static_cast<uint8_t>(c.g);
        p[2] = static_cast<uint8_t>(c.b);
      }
    }
    stbi_write_png(file.c_str(), kSide, kSide, 3, pixels.data(), kSide * 3);
    ::chmod(file.c_str(), 0644);
  }

  void start() {
    // sway ends with this test even when the test is killed.
    std::vector<std::string> argv{"setpriv", "--pdeathsig", "TERM"};
    // Dropping to nobody is done only when the test runs as root; otherwise sway runs as the
    // current user.
    if (::geteuid() == 0) {
      argv.insert(argv.end(), {"--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    }
    argv.insert(argv.end(), {"sway", "-c", (dir_ / "config").string()});
    // A minimal environment: wlroots uses the headless back-end, the pixman software renderer and
    // no input devices.
    std::vector<std::string> env = {
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "HOME=" + dir_.string(),
        "XDG_RUNTIME_DIR=" + dir_.string(),
        "WLR_BACKENDS=headless",
        "WLR_RENDERER=pixman",
        "WLR_LIBINPUT_NO_DEVICES=1",
    };
    // The char pointers point into argv and env, so those vectors must outlive the spawn call.
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string log = (dir_ / "sway.log").string();
    // stdin comes from /dev/null, stdout goes to the log, and stderr is duplicated from stdout, so
    // the log gets both streams.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A process group of 0 makes the child the leader of its own group, with group id equal to its
    // pid, which the destructor's kill(-pid_) relies on.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    int rc = posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns its error number instead of setting errno, hence strerror(rc).
    if (rc != 0) {
      pid_ = -1;
      error_ = std::string("cannot start sway: ") + std::strerror(rc);
      return;
    }

    // Polls every 50 ms: an early exit ends with the log as the error; otherwise sway counts as
    // ready once both sockets exist and the output reports the configured 3840x2160.
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        error_ = "sway ended at start:\n" + log_text();
        return;
      }
      for (const auto& entry : fs::directory_iterator(dir_)) {
        std::string name = entry.path().filename().string();
        // Only the file name is kept for the Wayland socket, since clients resolve WAYLAND_DISPLAY
        // inside XDG_RUNTIME_DIR; the IPC socket needs its full path; the .lock file is skipped.
        if (name.starts_with("wayland-") && !name.ends_with(".lock")) socket_ = name;
        if (name.starts_with("sway-ipc.")) ipc_ = entry.path().string();
      }
      if (!socket_.empty() && !ipc_.empty() && output_size() == Size{3840, 2160}) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // On timeout pid_ is kept, so the destructor still stops sway.
    error_ = "sway did not come up within 30 s:\n" + log_text();
  }

  std::string log_text() const { return quorl::test::read_file(dir_ / "sway.log"); }

  fs::path dir_;
  pid_t pid_ = -1;
  std::string socket_;
  std::string ipc_;
  std::string error_;
};

class SwayCapture : public ::testing::Test {
 protected:
  // One sway is shared by every test in the suite; the first test expects the configured 3840x2160
  // mode, so it must run before the tests that change the mode, as in gtest's default declaration
  // order.
  static void SetUpTestSuite() { sway_ = new Sway(); }
  static void TearDownTestSuite() {
    delete sway_;
    sway_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(sway_->error().empty()) << sway_->error();
    // std::list builds each ScopedEnv in place and never moves it; DISPLAY is cleared.
    env_.emplace_back("XDG_SESSION_TYPE", "wayland");
    env_.emplace_back("XDG_RUNTIME_DIR", sway_->dir().string());
    env_.emplace_back("WAYLAND_DISPLAY", sway_->socket());
    env_.emplace_back("DISPLAY", std::nullopt);
  }

  // The quadrant centres of an RGB or RGBA picture.
  static std::array<Rgb, 4> quadrants(const uint8_t* pixels, uint32_t width, uint32_t height,
                                      int channels) {
    std::array<Rgb, 4> out{};
    for (int q = 0; q < 4; ++q) {
      // The centre of each quadrant: for 400x200 and q = 3, x = 100 + 200 = 300 and y = 50 + 100 =
      // 150.
      uint32_t x = width / 4 + (q % 2) * width / 2;
      uint32_t y = height / 4 + (q / 2) * height / 2;
      // channels lets the same code read the RGBA capture (4) and the decoded JPEG (3).
      const uint8_t* p = pixels + (std::size_t{y} * width + x) * channels;
      out[q] = {p[0], p[1], p[2]};
    }
    return out;
  }
  static bool matches(const std::array<Rgb, 4>& seen) {
    for (int q = 0; q < 4; ++q) {
      // Each channel may differ from the drawn colour by at most 8.
      if (std::abs(seen[q].r - kQuadrants[q].r) > 8 || std::abs(seen[q].g - kQuadrants[q].g) > 8 ||
          std::abs(seen[q].b - kQuadrants[q].b) > 8) {
        return false;
      }
    }
    return true;
  }
  static std::string describe(const std::array<Rgb, 4>& seen) {
    std::string out;
    for (const auto& c : seen) out += fmt::format("({},{},{}) ", c.r, c.g, c.b);
    return out;
  }

  static Sway* sway_;
  std::list<ScopedEnv> env_;
};

Sway* SwayCapture::sway_ = nullptr;

// The background is drawn by swaybg a moment after each change of the
// output; the captures are retried until it shows, for at most 30 s.
constexpr auto kSettle = std::chrono::seconds(30);

TEST_F(SwayCapture, CapturesTheOutputUprightWithItsColours) {
  auto backend = make_wayland_backend();
  auto monitors = backend->list_monitors();
  ASSERT_TRUE(monitors.has_value()) << monitors.error();
  ASSERT_EQ(monitors->size(), 1u);
  EXPECT_EQ((*monitors)[0].width, 3840u);
  EXPECT_EQ((*monitors)[0].height, 2160u);

  // The Result starts as a failure, but the loop always runs at least once, because the deadline
  // lies ahead when it is first checked.
  Result<RgbaImage> image = fail("not captured");
  std::array<Rgb, 4> seen{};
  // Retried until the colours match or 30 s pass; a failed capture ends the test at once.
  for (auto deadline = Clock::now() + kSettle; Clock::now() < deadline;) {
    image = capture_primary_monitor(*backend);
    ASSERT_TRUE(image.has_value()) << image.error() << "\n" << sway_->log();
    seen = quadrants(image->pixels.data(), image->width, image->height, 4);
    if (matches(seen)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(image->width, 3840u);
  EXPECT_EQ(image->height, 2160u);
  EXPECT_TRUE(matches(seen)) << describe(seen);
  // The first pixel's alpha must be 255, that is, the capture is opaque.
  EXPECT_EQ(image->pixels[3], 255);
}

struct OutputCase {
  Size output;
  Size jpeg;
};

TEST_F(SwayCapture, FitsEachOutputSizeIntoTheJpeg) {
  const OutputCase cases[] = {
      {{3840, 2160}, {1920, 1080}},
      {{1920, 1200}, {1920, 1200}},
      {{2560, 2560}, {1920, 1920}},
  };
  for (const auto& c : cases) {
    std::string mode = fmt::format("{}x{}", c.output.width, c.output.height);
    // Every case also sets the transform to normal, undoing any transform an earlier test left
    // behind.
    auto set = sway_->swaymsg({"output", "HEADLESS-1", "mode", mode, "transform", "normal"});
    ASSERT_TRUE(set.has_value() && set->success())
        << mode << ": " << (set ? set->out + set->err : set.error());
    // The mode is confirmed through IPC before capturing.
    ASSERT_EQ(sway_->output_size(), c.output) << mode;

    test::Decoded decoded;
    std::array<Rgb, 4> seen{};
    for (auto deadline = Clock::now() + kSettle; Clock::now() < deadline;) {
      auto jpeg = capture_full_screen();
      ASSERT_TRUE(jpeg.has_value()) << mode << ": " << jpeg.error();
      auto read = test::decode(*jpeg);
      ASSERT_TRUE(read.has_value()) << read.error();
      decoded = std::move(*read);
      seen = quadrants(decoded.rgb.data(), decoded.width, decoded.height, 3);
      // The size is waited for as well, since a capture taken during the change may still have the
      // old dimensions.
      if (decoded.width == c.jpeg.width && decoded.height == c.jpeg.height && matches(seen)) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(decoded.width, c.jpeg.width) << mode;
    EXPECT_EQ(decoded.height, c.jpeg.height) << mode;
    EXPECT_TRUE(matches(seen)) << mode << ": " << describe(seen);
    // The four flat quadrants stay under the limit, so quality 80 is expected.
    EXPECT_EQ(test::quality_of(decoded), 80) << mode;
  }
}

// The list ends with normal, leaving the output upright afterwards.
TEST_F(SwayCapture, ATurnedOrMirroredOutputIsCapturedAsTheUserSeesIt) {
  // A 400 x 200 mode; the turned transforms make a 200 x 400 picture.
  const char* transforms[] = {"90",         "180",         "270",         "flipped",
                              "flipped-90", "flipped-180", "flipped-270", "normal"};
  for (const char* transform : transforms) {
    auto set = sway_->swaymsg({"output", "HEADLESS-1", "mode", "400x200", "transform", transform});
    ASSERT_TRUE(set.has_value() && set->success())
        << transform << ": " << (set ? set->out + set->err : set.error());
    // "90", "270", "flipped-90" and "flipped-270" end in 90 or 270; "180" ends in "80" and does
    // not match.
    bool sideways =
        std::string_view(transform).ends_with("90") || std::string_view(transform).ends_with("270");
    Size expected = sideways ? Size{200, 400} : Size{400, 200};

    Result<RgbaImage> image = fail("not captured");
    std::array<Rgb, 4> seen{};
    for (auto deadline = Clock::now() + kSettle; Clock::now() < deadline;) {
      // A backend is made anew on every attempt instead of once per test.
      auto backend = make_wayland_backend();
      image = capture_primary_monitor(*backend);
      ASSERT_TRUE(image.has_value()) << transform << ": " << image.error();
      seen = quadrants(image->pixels.data(), image->width, image->height, 4);
      if (matches(seen)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Matching quadrant colours at the swapped size means the capture has undone the transform.
    EXPECT_EQ(Size(image->width, image->height), expected) << transform;
    EXPECT_TRUE(matches(seen)) << transform << ": " << describe(seen);
  }
}

}  // namespace
}  // namespace quorl::screenshot
