// The real quorl binary: start-up lines, the emptied log, the environment
// file and a log folder that cannot be created.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "test_support.hpp"

extern char** environ;

namespace quorl {
namespace {

using namespace std::chrono_literals;

class Running {
 public:
  Running(const std::filesystem::path& cwd, const std::filesystem::path& home,
          const std::filesystem::path& stderr_file, std::vector<std::string> extra_env) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      if (entry.rfind("HOME=", 0) == 0 || entry.rfind("QUORL_", 0) == 0) continue;
      env.push_back(entry);
    }
    env.push_back("HOME=" + home.string());
    for (auto& e : extra_env) env.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char* argv[] = {const_cast<char*>(QUORL_BINARY), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, QUORL_BINARY, &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Running() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  bool alive() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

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
  ASSERT_TRUE(wait_for(log, "Gateway URL: "));
  const auto lines = messages(test::read_file(log));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Quorl Desktop starting");
  EXPECT_EQ(lines[1], "Platform: X11");
  EXPECT_EQ(lines[2], "Gateway URL: http://127.0.0.1:9/");
  EXPECT_EQ(test::read_file(log).find("last run"), std::string::npos);
  // Standard error carries the same records.
  EXPECT_EQ(messages(test::read_file(dir / "stderr"))[0], "Quorl Desktop starting");
}

TEST(Binary, EnvironmentFileInTheWorkingDirectory) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "work/sub");
  test::write_file(dir / "work/.env", "QUORL_GATEWAY_URL=https://from-dotenv.test/\n");
  const auto log = dir / "home/Library/Logs/Quorl/quorl.log";
  Running quorl(dir / "work/sub", dir / "home", dir / "stderr", {"XDG_SESSION_TYPE=x11"});
  ASSERT_TRUE(wait_for(log, "Gateway URL: "));
  EXPECT_NE(test::read_file(log).find("Gateway URL: https://from-dotenv.test/"), std::string::npos);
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

}  // namespace
}  // namespace quorl
