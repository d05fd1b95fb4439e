// The real quorl binary: start-up lines, the emptied log, the environment
// file and a log folder that cannot be created; its command line; the ends
// of a start without a desktop; the lock file that keeps a second instance
// from running beside the first where no session bus tells them apart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <thread>

#include "core/c_ptr.hpp"
#include "core/paths.hpp"
#include "quorl/build_config.hpp"
#include "test_support.hpp"

extern char** environ;

namespace quorl {
namespace {

using namespace std::chrono_literals;

class Running {
 public:
  // The environment less HOME, the QUORL_ settings and `unset`, plus `extra_env`.
  Running(const std::filesystem::path& cwd, const std::filesystem::path& home,
          const std::filesystem::path& stderr_file, std::vector<std::string> extra_env,
          std::vector<std::string> args = {}, std::vector<std::string> unset = {},
          const std::filesystem::path& stdout_file = "/dev/null") {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      if (entry.rfind("HOME=", 0) == 0 || entry.rfind("QUORL_", 0) == 0) continue;
      bool drop = false;
      for (const auto& name : unset) drop |= entry.rfind(name + "=", 0) == 0;
      if (!drop) env.push_back(entry);
    }
    env.push_back("HOME=" + home.string());
    for (auto& e : extra_env) env.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv{const_cast<char*>(QUORL_BINARY)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, QUORL_BINARY, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Running() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  bool alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  int pid() const { return pid_; }

  // The exit code once the program has ended (a signal as its negative
  // number); nullopt when it is still running after the limit.
  std::optional<int> wait(std::chrono::milliseconds limit = 60s) {
    int status = 0;
    if (!test::wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) {
      return std::nullopt;
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
};

// Waits until the file holds the text (or gives up after a generous bound).
bool wait_for(const std::filesystem::path& file, const std::string& text) {
  for (int i = 0; i < 300; ++i) {
    if (test::read_file(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::vector<std::string> messages(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    const auto end = line.find("] ");
    if (line.rfind("[", 0) == 0 && end != std::string::npos) out.push_back(line.substr(end + 2));
  }
  return out;
}

TEST(Binary, WritesTheStartLinesIntoAnEmptiedLog) {
  test::TempDir dir;
  const auto log = dir / "home/Library/Logs/Quorl/quorl.log";
  std::filesystem::create_directories(log.parent_path());
  test::write_file(log, "[2026-01-01T00:00:00Z INFO  quorl] a line of the last run\n");
  Running quorl(dir.path(), dir / "home", dir / "stderr",
                {"QUORL_GATEWAY_URL=http://127.0.0.1:9/", "XDG_SESSION_TYPE=x11"});
  ASSERT_TRUE(wait_for(log, "Version: "));
  const auto lines = messages(test::read_file(log));
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Quorl Desktop starting");
  EXPECT_EQ(lines[1], "Platform: X11");
  EXPECT_EQ(lines[2], "Gateway URL: http://127.0.0.1:9/");
  EXPECT_EQ(lines[3], std::string("Version: ") + build::kVersion);
  EXPECT_EQ(test::read_file(log).find("last run"), std::string::npos);
  // Standard error carries the same records.
  EXPECT_EQ(messages(test::read_file(dir / "stderr"))[0], lines[0]);
}

TEST(Binary, EnvironmentFileInTheWorkingDirectory) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "work/sub");
  // Only the program's own settings come from the file: a GTK module named
  // there is never loaded.
  test::write_file(dir / "work/.env",
                   "QUORL_GATEWAY_URL=https://from-dotenv.test/\n"
                   "GTK_MODULES=quorl-no-such-module\n"
                   "QUORL_NOT_A_SETTING=secret-value\n");
  const auto log = dir / "home/Library/Logs/Quorl/quorl.log";
  Running quorl(dir / "work/sub", dir / "home", dir / "stderr", {"XDG_SESSION_TYPE=x11"}, {},
                {"GTK_MODULES"});
  ASSERT_TRUE(wait_for(log, "Tray icon made")) << test::read_file(dir / "stderr");
  const std::string text = test::read_file(log);
  EXPECT_NE(text.find("Gateway URL: https://from-dotenv.test/"), std::string::npos);
  EXPECT_NE(
      text.find("Settings file " + (dir / "work/.env").string() + " read: QUORL_GATEWAY_URL taken"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("Not Quorl settings, so ignored: GTK_MODULES, QUORL_NOT_A_SETTING"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("secret-value"), std::string::npos);
  EXPECT_EQ(test::read_file(dir / "stderr").find("quorl-no-such-module"), std::string::npos)
      << test::read_file(dir / "stderr");
}

// The lock file is the guard where there is no bus: a link planted at its
// name is a refusal with its reason, never a start beside another instance.
TEST(Binary, ALinkAtTheLockFileIsARefusalWithItsReason) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "run");
  ASSERT_EQ(::chmod((dir / "run").c_str(), 0700), 0);
  std::filesystem::create_symlink(dir / "elsewhere", dir / "run/com.quorl.mac.lock");
  const std::vector<std::string> env{
      "XDG_SESSION_TYPE=x11", "XDG_RUNTIME_DIR=" + (dir / "run").string(),
      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string()};
  Running quorl(dir.path(), dir / "home", dir / "stderr", env, {},
                {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME"});
  EXPECT_EQ(quorl.wait(), 1) << test::read_file(dir / "stderr");
  EXPECT_EQ(test::read_file(dir / "stderr"), "quorl: Quorl cannot take its lock file " +
                                                 (dir / "run/com.quorl.mac.lock").string() +
                                                 ": it is a symbolic link\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

// A runtime folder that others may write is not trusted: another user's
// lock there does not keep Quorl from starting, and Quorl's lock goes to a
// private folder of its own.
TEST(Binary, AnotherUsersLockInASharedRuntimeFolderDoesNotKeepQuorlFromStarting) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "shared");
  ASSERT_EQ(::chmod((dir / "shared").c_str(), 01777), 0);
  const auto planted = dir / "shared/com.quorl.mac.lock";
  test::write_file(planted, "1\n");
  const UniqueFd held(::open(planted.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  const std::vector<std::string> env{
      "XDG_SESSION_TYPE=x11", "XDG_RUNTIME_DIR=" + (dir / "shared").string(),
      "XDG_CACHE_HOME=" + (dir / "home/.cache").string(),
      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string()};
  const auto log = dir / "home/Library/Logs/Quorl/quorl.log";
  Running quorl(dir.path(), dir / "home", dir / "stderr", env, {},
                {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME"});
  ASSERT_TRUE(wait_for(log, "Tray icon made")) << test::read_file(dir / "stderr");
  EXPECT_TRUE(quorl.alive());
  EXPECT_EQ(test::read_file(planted), "1\n");
  const auto own = dir / "home/.cache/quorl-runtime";
  EXPECT_EQ(test::read_file(own / "com.quorl.mac.lock"), std::to_string(quorl.pid()) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Saves and update downloads killed half-way leave files behind; the next
// start clears the ones no write holds.
TEST(Binary, TheStartRemovesLeftoversOfWritesThatNeverEnded) {
  test::TempDir dir;
  const auto data = dir / "data/com.quorl.mac";
  std::filesystem::create_directories(data);
  const auto aged = [](const std::filesystem::path& file) {
    test::write_file(file, "partial");
    const auto hour_ago = std::filesystem::last_write_time(file) - std::chrono::hours(1);
    std::filesystem::last_write_time(file, hour_ago);
  };
  aged(data / "history.json.tmp-Zz9Zz9");
  aged(data / "notes.tmp");
  const std::filesystem::path program = QUORL_BINARY;
  const auto download =
      program.parent_path() / ("." + program.filename().string() + ".update-Qq1Qq1");
  aged(download);
  // A release's gateway client, killed on its way, beside the program's
  // own (as in a build folder), and the program's own library untouched.
  const auto library_download = program.parent_path() / ".quorl-gateway-9.9.9.so.update-Ww2Ww2";
  aged(library_download);
  const auto log = dir / "home/Library/Logs/Quorl/quorl.log";
  Running quorl(dir.path(), dir / "home", dir / "stderr",
                {"XDG_SESSION_TYPE=x11", "XDG_DATA_HOME=" + (dir / "data").string()}, {},
                {"XDG_DATA_HOME"});
  ASSERT_TRUE(wait_for(log, "Tray icon made")) << test::read_file(dir / "stderr");
  EXPECT_NE(test::read_file(log).find("Removed 1 temporary files of saves that never ended from " +
                                      data.string()),
            std::string::npos)
      << test::read_file(log);
  EXPECT_FALSE(std::filesystem::exists(data / "history.json.tmp-Zz9Zz9"));
  EXPECT_TRUE(std::filesystem::exists(data / "notes.tmp"));
  EXPECT_FALSE(std::filesystem::exists(download));
  EXPECT_FALSE(std::filesystem::exists(library_download));
  EXPECT_TRUE(std::filesystem::exists(paths::gateway_library(program, build::kVersion)));
}

TEST(Binary, LogFolderThatCannotBeCreatedLeavesStandardErrorOnly) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "home");
  test::write_file(dir / "home/Library", "not a folder");
  Running quorl(dir.path(), dir / "home", dir / "stderr", {"XDG_SESSION_TYPE=x11"});
  ASSERT_TRUE(wait_for(dir / "stderr", "Gateway URL: "));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(quorl.alive());
  const auto err = test::read_file(dir / "stderr");
  EXPECT_EQ(err.find("quorl.log"), std::string::npos);
  EXPECT_EQ(test::read_file(dir / "home/Library"), "not a folder");
}

TEST(Binary, AnswersVersionAndHelpWithoutStarting) {
  test::TempDir dir;
  {
    Running quorl(dir.path(), dir / "home", dir / "stderr", {}, {"--version"}, {}, dir / "stdout");
    EXPECT_EQ(quorl.wait(), 0);
    EXPECT_EQ(test::read_file(dir / "stdout"), std::string("quorl ") + build::kVersion + "\n");
  }
  {
    Running quorl(dir.path(), dir / "home", dir / "stderr", {}, {"--help"}, {}, dir / "stdout");
    EXPECT_EQ(quorl.wait(), 0);
    const std::string help = test::read_file(dir / "stdout");
    EXPECT_TRUE(help.starts_with("Usage: quorl [--quit | --version | --help]\n")) << help;
    for (const char* name : {"--quit", "QUORL_GATEWAY_URL", "QUORL_LOG", "SSL_CERT_FILE"}) {
      EXPECT_NE(help.find(name), std::string::npos) << name;
    }
  }
  // Neither started the program: no log, no second instance hand-over.
  EXPECT_EQ(test::read_file(dir / "stderr"), "");
  EXPECT_FALSE(std::filesystem::exists(dir / "home/Library/Logs/Quorl/quorl.log"));

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--frobnicate"}, {"file.txt"}, {"--help", "--version"}}) {
    Running quorl(dir.path(), dir / "home", dir / "stderr", {}, args);
    EXPECT_EQ(quorl.wait(), 2) << args.front();
    const std::string err = test::read_file(dir / "stderr");
    EXPECT_TRUE(err.starts_with("quorl: ")) << err;
    EXPECT_NE(err.find("Try 'quorl --help'."), std::string::npos) << err;
  }
}

// Without the desktop it needs, the program says what is missing and ends
// with status 1: no abort, no core dump.
TEST(Binary, WithoutADisplayEndsWithStatusOneNamingWhatFailed) {
  test::TempDir dir;
  const auto runtime = dir / "runtime";
  std::filesystem::create_directories(runtime);
  struct Case {
    std::vector<std::string> env;
    std::string message;
  };
  const std::vector<Case> cases{
      {{"XDG_SESSION_TYPE=x11"}, "Cannot start: cannot open the X display: DISPLAY is unset"},
      {{"XDG_SESSION_TYPE=x11", "DISPLAY=:1023"}, "Cannot start: cannot open the X display :1023"},
      {{"XDG_SESSION_TYPE=wayland", "WAYLAND_DISPLAY=wayland-quorl-none",
        "XDG_RUNTIME_DIR=" + runtime.string()},
       "Cannot start: cannot reach the Wayland compositor: no socket at " +
           (runtime / "wayland-quorl-none").string()},
  };
  for (const auto& c : cases) {
    Running quorl(dir.path(), dir / "home", dir / "stderr", c.env, {},
                  {"DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "XDG_RUNTIME_DIR"});
    EXPECT_EQ(quorl.wait(), 1) << c.message << "\n" << test::read_file(dir / "stderr");
    const auto lines = messages(test::read_file(dir / "stderr"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.message);
    EXPECT_NE(test::read_file(dir / "home/Library/Logs/Quorl/quorl.log").find(c.message),
              std::string::npos);
  }
}

// Without a session bus the lock file is the guard: a second launch does not
// start beside the first, and says why.
TEST(Binary, WithoutASessionBusASecondInstanceDoesNotStartBesideTheFirst) {
  test::TempDir dir;
  const std::vector<std::string> no_bus{
      "XDG_SESSION_TYPE=x11", "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string()};
  const std::vector<std::string> bus{"DBUS_SESSION_BUS_ADDRESS"};
  Running first(dir.path(), dir / "home", dir / "stderr", no_bus, {}, bus);
  const auto log = dir / "home/Library/Logs/Quorl/quorl.log";
  ASSERT_TRUE(wait_for(log, "No session bus, so a second launch cannot hand over"))
      << test::read_file(dir / "stderr");
  // Running its loop, where a SIGTERM is a clean end. This desktop has no
  // tray: the log says that alone, and never asks for a click on an icon
  // no one sees.
  ASSERT_TRUE(wait_for(log, "Tray icon made: it shows once the desktop offers a tray"))
      << test::read_file(dir / "stderr");
  EXPECT_NE(test::read_file(log).find("No system tray on this desktop"), std::string::npos);
  EXPECT_EQ(test::read_file(log).find("System tray icon created"), std::string::npos);

  Running second(dir.path(), dir / "home2", dir / "stderr2", no_bus, {}, bus);
  EXPECT_EQ(second.wait(), 1);
  EXPECT_EQ(test::read_file(dir / "stderr2"),
            "quorl: Quorl is already running (process " + std::to_string(first.pid()) +
                "), and without a session bus this launch cannot hand over to it\n");
  EXPECT_TRUE(first.alive());

  // Nor can it be asked to quit from there; once it has ended, the next
  // start is the running instance.
  Running quit(dir.path(), dir / "home2", dir / "stderr2", no_bus, {"--quit"}, bus);
  EXPECT_EQ(quit.wait(), 1);
  EXPECT_NE(test::read_file(dir / "stderr2").find("cannot be asked to quit"), std::string::npos);
  EXPECT_TRUE(first.alive());
  ::kill(first.pid(), SIGTERM);
  EXPECT_EQ(first.wait(), 0);
  Running third(dir.path(), dir / "home3", dir / "stderr3", no_bus, {}, bus);
  EXPECT_TRUE(wait_for(dir / "home3/Library/Logs/Quorl/quorl.log", "No session bus"))
      << test::read_file(dir / "stderr3");
}

}  // namespace
}  // namespace quorl
