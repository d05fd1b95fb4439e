/*
 * Exercises the start-up helpers. open_log_file puts quorl.log under Library/Logs/Quorl, inside
 * the given home or, with none, inside the working directory. It empties the file, sets mode 0600,
 * replaces a symbolic link rather than writing through it, and returns -1 when the folder cannot
 * be made. log_start_lines logs at info only. read_identity_settings reads the environment unless
 * a variable is unset. build_on_large_stack runs a builder on a stack of at least
 * kContextStackBytes and exits with 101 when the builder throws.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/startup.hpp"
#include "core/log.hpp"
#include "quorl/build_config.hpp"
#include "test_support.hpp"

namespace quorl::app {
namespace {

TEST(Startup, LogFileIsEmptiedAndPrivate) {
  test::TempDir home;
  std::filesystem::create_directories(home / "Library/Logs/Quorl");
  test::write_file(home / "Library/Logs/Quorl/quorl.log", "old run\n");
  ::chmod((home / "Library/Logs/Quorl/quorl.log").c_str(), 0644);
  const int fd = open_log_file(home.path());
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(test::read_file(home / "Library/Logs/Quorl/quorl.log"), "");
  struct stat st {};
  ::stat((home / "Library/Logs/Quorl/quorl.log").c_str(), &st);
  // Masking with 0777 drops the file-type bits and keeps only the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Startup, ALinkAtTheLogFileIsReplacedNotFollowed) {
  test::TempDir home;
  const auto dir = home / "Library/Logs/Quorl";
  std::filesystem::create_directories(dir);
  test::write_file(home / "precious", "keep me");
  ::chmod((home / "precious").c_str(), 0644);
  std::filesystem::create_symlink(home / "precious", dir / "quorl.log");
  const int fd = open_log_file(home.path());
  ASSERT_GE(fd, 0);
  // Writing through the returned descriptor shows where it points: had the link been followed,
  // this line would have landed in precious.
  ASSERT_EQ(::write(fd, "line\n", 5), 5);
  ::close(fd);
  EXPECT_EQ(test::read_file(home / "precious"), "keep me");
  struct stat st {};
  ::stat((home / "precious").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "quorl.log"));
  EXPECT_EQ(test::read_file(dir / "quorl.log"), "line\n");
}

TEST(Startup, LogFolderThatCannotBeCreated) {
  test::TempDir home;
  // A plain file named Library makes creating Library/Logs/Quorl fail.
  test::write_file(home / "Library", "a plain file where the folder should be");
  EXPECT_EQ(open_log_file(home.path()), -1);
}

TEST(Startup, NoHomeMeansTheWorkingDirectory) {
  test::TempDir cwd;
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path());
  const int fd = open_log_file(std::nullopt);
  // Restored before any ASSERT can return early, so a failure does not leave the whole process
  // inside the temporary folder.
  std::filesystem::current_path(old);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(std::filesystem::exists(cwd / "Library/Logs/Quorl/quorl.log"));
}

TEST(Startup, StartLinesAndFilter) {
  test::ScopedEnv gateway("QUORL_GATEWAY_URL", "");
  test::ScopedEnv session("XDG_SESSION_TYPE", "wayland");
  {
    test::LogCapture logs("info");
    log_start_lines();
    // The first line is the bare start line that tools look for; the
    // version follows the three start lines on its own.
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{
                                   "Quorl Desktop starting", "Platform: Wayland",
                                   "Gateway URL: ", std::string("Version: ") + build::kVersion}));
  }
  {
    test::LogCapture logs("warn");
    log_start_lines();
    // At warn level none of the four lines appears, so all of them are logged at info.
    EXPECT_TRUE(logs.lines().empty());
  }
}

TEST(Startup, IdentitySettingsFromEnvironmentOrBuiltIn) {
  test::ScopedEnv a("FIREBASE_API_KEY", "key-from-env");
  test::ScopedEnv b("GOOGLE_CLIENT_ID", "");
  // nullopt unsets the variable; only this unset case falls back to the built-in value.
  test::ScopedEnv c("GOOGLE_CLIENT_SECRET", std::nullopt);
  const auto s = read_identity_settings();
  EXPECT_EQ(s.api_key, "key-from-env");
  EXPECT_EQ(s.client_id, "");  // set but empty is used unchanged
  EXPECT_EQ(s.client_secret, build::kGoogleClientSecret);
}

TEST(Startup, ContextBuiltOnALargeStack) {
  const auto size = build_on_large_stack([] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    std::size_t stack = 0;
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return stack;
  });
  EXPECT_GE(size, kContextStackBytes);
}

TEST(StartupDeathTest, ContextBuilderThatThrowsExits101) {
  // The threadsafe style re-executes the test binary for the child instead of only forking the
  // current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(build_on_large_stack([]() -> int { throw std::runtime_error("no windows"); }),
              testing::ExitedWithCode(101),
              "creating the application context panicked: no windows");
}

}  // namespace
}  // namespace quorl::app
