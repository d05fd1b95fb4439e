// The real program under the desktop harness: a second launch hands over to
// the running instance without touching its log, and the tray menu, reached
// over D-Bus through a stand-in StatusNotifierWatcher, ends the program.
// Both ends, SIGTERM and "Quit Quorl", are clean exits: code 0 after the
// program has torn down what it started, which the sanitizer build checks
// for leaks and use after free.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_api/fake_api.hpp"
#include "fake_watcher.hpp"
#include "shell_pump.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using quorl::test::pump_until;
using quorl::test::read_file;
using quorl::test::TempDir;

// One run of the program with its own home directory.
class Program {
 public:
  explicit Program(const std::filesystem::path& home) : home_(home) {}
  ~Program() {
    if (process_ != nullptr) {
      // Still running: its identifier goes once it has ended and been reaped.
      if (running()) g_subprocess_force_exit(process_);
      g_object_unref(process_);
    }
  }

  void start(const std::vector<std::string>& args = {}) {
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_SILENCE);
    g_subprocess_launcher_setenv(launcher, "HOME", home_.c_str(), TRUE);
    g_subprocess_launcher_unsetenv(launcher, "XDG_DATA_HOME");
    g_subprocess_launcher_unsetenv(launcher, "XDG_CACHE_HOME");
    // Root needs this for WebKit's sandbox; the product never sets it.
    g_subprocess_launcher_setenv(launcher, "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", TRUE);
    g_subprocess_launcher_setenv(launcher, "MESA_SHADER_CACHE_DISABLE", "true", TRUE);
    for (const auto& [name, value] : env_) {
      g_subprocess_launcher_setenv(launcher, name.c_str(), value.c_str(), TRUE);
    }
    g_subprocess_launcher_set_cwd(launcher, home_.c_str());
    const std::string err = (home_ / ("stderr-" + std::to_string(++runs_))).string();
    g_subprocess_launcher_set_stderr_file_path(launcher, err.c_str());
    const std::string binary = (quorl::test::binary_dir() / "src/app/quorl").string();
    GError* error = nullptr;
    std::vector<const char*> argv{binary.c_str()};
    for (const auto& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    process_ = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
    g_object_unref(launcher);
    ASSERT_NE(process_, nullptr) << error->message;
  }

  void setenv(std::string name, std::string value) {
    env_.emplace_back(std::move(name), std::move(value));
  }

  bool running() { return process_ != nullptr && g_subprocess_get_identifier(process_) != nullptr; }

  // The exit code once the program ended within the limit.
  std::optional<int> wait(std::chrono::milliseconds limit = 30s) {
    bool done = false;
    g_subprocess_wait_async(
        process_, nullptr,
        [](GObject*, GAsyncResult*, gpointer flag) { *static_cast<bool*>(flag) = true; }, &done);
    if (!pump_until([&] { return done; }, limit)) return std::nullopt;
    if (!g_subprocess_get_if_exited(process_)) return -g_subprocess_get_term_sig(process_);
    return g_subprocess_get_exit_status(process_);
  }

  void terminate() { g_subprocess_send_signal(process_, SIGTERM); }

  std::string log() const { return read_file(home_ / "Library/Logs/Quorl/quorl.log"); }
  std::string stderr_text() const { return read_file(home_ / ("stderr-" + std::to_string(runs_))); }

 private:
  std::filesystem::path home_;
  GSubprocess* process_ = nullptr;
  int runs_ = 0;
  std::vector<std::pair<std::string, std::string>> env_;
};

// Exit code 0 with no sanitizer report: an AddressSanitizer or
// LeakSanitizer report ends the program with another code, and its text on
// stderr says which.
void expect_clean_exit(Program& program) {
  EXPECT_EQ(program.wait(), 0) << program.stderr_text();
  EXPECT_EQ(program.stderr_text().find("Sanitizer"), std::string::npos) << program.stderr_text();
}

bool log_has(const Program& p, const std::string& text) {
  return p.log().find(text) != std::string::npos;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

TEST(Program, ASecondLaunchHandsOverAndLeavesTheLogAlone) {
  TempDir home;
  Program first(home.path());
  first.start();
  ASSERT_TRUE(pump_until([&] { return log_has(first, "Tray icon made"); }, 60s))
      << first.log() << first.stderr_text();
  const std::string before = first.log();
  ASSERT_EQ(before.find("Quorl Desktop starting"), before.find(']') + 2);

  Program second(home.path());
  second.start();
  EXPECT_EQ(second.wait(), 0) << second.stderr_text();
  ASSERT_TRUE(pump_until(
      [&] { return log_has(first, "Second instance detected — focusing existing window"); }, 30s))
      << first.log();
  const std::string after = first.log();
  EXPECT_EQ(after.substr(0, before.size()), before) << "the running instance's log is whole";
  EXPECT_EQ(count(after, "Quorl Desktop starting"), 1u);

  first.terminate();
  expect_clean_exit(first);
}

// Starts the program beside a panel's watcher, as on a desktop, and waits
// until its tray icon is registered.
void start_with_tray(Program& program, const quorl::test::FakeWatcher& watcher) {
  program.start();
  ASSERT_TRUE(pump_until([&] { return watcher.item().has_value(); }, 60s))
      << program.log() << program.stderr_text();
}

// The desktop entry's Quit action: another launch with --quit ends the
// running program as its tray's "Quit Quorl" does, and without a running
// program it says so and starts none.
TEST(Program, ALaunchWithQuitEndsTheRunningProgramWithCodeZero) {
  TempDir home, other, third;
  Program nothing(other.path());
  nothing.start({"--quit"});
  EXPECT_EQ(nothing.wait(), 0);
  EXPECT_EQ(nothing.stderr_text(), "quorl: Quorl is not running\n");
  EXPECT_EQ(nothing.log(), "") << "no program was started";

  // Beside a panel's watcher, as the other clean ends run.
  quorl::test::FakeWatcher watcher;
  Program running(home.path());
  ASSERT_NO_FATAL_FAILURE(start_with_tray(running, watcher));
  const std::string log_before = running.log();
  Program quit(third.path());
  quit.start({"--quit"});
  EXPECT_EQ(quit.wait(), 0) << quit.stderr_text();
  EXPECT_EQ(quit.stderr_text(), "");
  expect_clean_exit(running);
  EXPECT_TRUE(log_has(running, "Quit requested by another launch")) << running.log();
  EXPECT_EQ(running.log().substr(0, log_before.size()), log_before) << "the log is whole";
}

TEST(Program, SigtermEndsWithCodeZero) {
  quorl::test::FakeWatcher watcher;
  TempDir home;
  Program program(home.path());
  ASSERT_NO_FATAL_FAILURE(start_with_tray(program, watcher));
  program.terminate();
  expect_clean_exit(program);
}

TEST(Program, TheTrayMenuQuitsWithCodeZero) {
  quorl::test::FakeWatcher watcher;
  TempDir home;
  Program program(home.path());
  ASSERT_NO_FATAL_FAILURE(start_with_tray(program, watcher));
  ASSERT_TRUE(log_has(program, "System tray icon created - click to show dashboard"));
  EXPECT_EQ(watcher.item_property("Title"), "Quorl");
  EXPECT_EQ(watcher.item_property("Status"), "Active");
  EXPECT_EQ(watcher.item_property("Menu").rfind("/", 0), 0u) << watcher.item_property("Menu");

  std::vector<std::pair<int, std::string>> items;
  ASSERT_TRUE(pump_until(
      [&] {
        items = watcher.menu_items();
        return items.size() == 3;
      },
      30s));
  std::vector<std::string> labels;
  for (const auto& [id, label] : items) labels.push_back(label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Show Dashboard", "Stop Recording", "Quit Quorl"}));

  EXPECT_EQ(watcher.click_menu_item("Quit Quorl"), "");
  expect_clean_exit(program);
}

// A request in flight when the program is asked to end (the automatic
// sign-in's renewal, against a token service that never answers) is cut
// off: the program ends at once with code 0, long before the request's own
// 30 s limit, and the saved sign-in stays for the next start.
TEST(Program, SigtermDuringASilentRequestEndsAtOnce) {
  quorl::test::FakeApi tokens;
  quorl::test::ApiReply silent;
  silent.stall_before_headers = true;
  tokens.reply("POST", "/v1/token", silent);
  TempDir home;
  const auto data = home.path() / ".local/share/com.quorl.mac";
  std::filesystem::create_directories(data);
  const std::string saved =
      R"({"auth":{"refresh_token":"refresh-1","email":"ada@example.com","uid":"u1",)"
      R"("provider":"password","display_name":null}})";
  quorl::test::write_file(data / "auth.json", saved);
  Program program(home.path());
  program.setenv("QUORL_TOKEN_URL", tokens.url());
  program.setenv("FIREBASE_API_KEY", "key");
  program.start();
  ASSERT_TRUE(pump_until([&] { return !tokens.requests().empty(); }, 60s))
      << program.log() << program.stderr_text();
  const auto asked = std::chrono::steady_clock::now();
  program.terminate();
  // Well below the renewal's own 30 s; the figure itself is kept below.
  const auto code = program.wait(20s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - asked);
  RecordProperty("exit_ms_after_sigterm_during_a_silent_request", static_cast<int>(took.count()));
  EXPECT_EQ(code, 0) << program.stderr_text();
  EXPECT_EQ(read_file(data / "auth.json"), saved);
}

// The orders in which the program and a desktop's tray watcher may meet.
enum class TrayOrder {
  WatcherFirst,
  WatcherLater,
  WatcherRestarts,
  // The watcher is running, and the tray library's own bus lookup returns
  // only after the library has seen it.
  BusAfterWatcher,
};

class ProgramTray : public ::testing::TestWithParam<TrayOrder> {};

// In every order the icon ends up registered with the watcher there is, at
// a place where it answers.
TEST_P(ProgramTray, RegistersTheIconWithTheWatcher) {
  const TrayOrder order = GetParam();
  TempDir home;
  Program program(home.path());
  if (order == TrayOrder::BusAfterWatcher) program.setenv("LD_PRELOAD", QUORL_TRAY_BUS_LATE);
  std::optional<quorl::test::FakeWatcher> watcher;
  if (order != TrayOrder::WatcherLater) watcher.emplace();
  program.start();
  if (order == TrayOrder::WatcherLater) {
    // No tray yet: the icon waits for one, and the log does not pretend.
    ASSERT_TRUE(pump_until([&] { return log_has(program, "Tray icon made"); }, 60s))
        << program.log() << program.stderr_text();
    watcher.emplace();
  }
  const auto registered = [&] { return watcher->item().has_value(); };
  ASSERT_TRUE(pump_until(registered, 60s)) << program.log() << program.stderr_text();
  if (order == TrayOrder::WatcherRestarts) {
    watcher.reset();
    watcher.emplace();
    ASSERT_TRUE(pump_until(registered, 60s)) << program.log() << program.stderr_text();
  }
  EXPECT_EQ(watcher->item_property("Title"), "Quorl");

  program.terminate();
  expect_clean_exit(program);
}

INSTANTIATE_TEST_SUITE_P(Orders, ProgramTray,
                         ::testing::Values(TrayOrder::WatcherFirst, TrayOrder::WatcherLater,
                                           TrayOrder::WatcherRestarts, TrayOrder::BusAfterWatcher),
                         [](const ::testing::TestParamInfo<TrayOrder>& order) {
                           switch (order.param) {
                             case TrayOrder::WatcherFirst:
                               return "WatcherFirst";
                             case TrayOrder::WatcherLater:
                               return "WatcherLater";
                             case TrayOrder::WatcherRestarts:
                               return "WatcherRestarts";
                             case TrayOrder::BusAfterWatcher:
                               return "BusAfterWatcher";
                           }
                           return "Unknown";
                         });

}  // namespace
