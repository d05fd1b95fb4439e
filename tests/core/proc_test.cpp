/*
 * Tests run() by starting real programs and checking what comes back. Each test sets Options
 * fields, passes an argument vector, and checks the result. The result converts to false on a
 * start error and otherwise carries captured output, the exit code or signal, and the timed_out
 * and still_running flags. Timing checks use steady_clock bounds well below the children's sleeps,
 * so a hang fails the test rather than stalling it. Tests that leave a program running learn its
 * pid from a file that is written under a temporary name and then moved into place, so the reader
 * never sees a partial number.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "core/proc.hpp"
#include "test_support.hpp"

namespace quorl::proc {
namespace {

using namespace std::chrono_literals;

TEST(Proc, CapturesOutputsAndExitCode) {
  Options o;
  o.capture_stdout = true;
  o.capture_stderr = true;
  // The shell writes to both streams and then exits 3, so each capture must hold only its own
  // stream, and any nonzero code makes success() false.
  auto r = run({"sh", "-c", "printf out; printf err >&2; exit 3"}, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->success());
}

TEST(Proc, ArgumentsAreNeverInterpretedByAShell) {
  Options o;
  o.capture_stdout = true;
  // printf repeats its "%s|" format once for each remaining argument, so every argument comes back
  // verbatim with a '|' after it; a shell would have substituted $(id) and split the command at
  // ';'.
  auto r = run({"printf", "%s|", "$(id)", "a b", ";rm -rf x"}, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "$(id)|a b|;rm -rf x|");
}

TEST(Proc, FeedsStandardInputAndDefaultsToDevNull) {
  Options o;
  o.capture_stdout = true;
  std::string big(300000, 'x');  // larger than a pipe buffer
  o.stdin_data = big;
  // wc -c prints the number of bytes it read, so 300000 comes back only if all of stdin_data
  // reached the child; stoul ignores wc's padding and newline.
  auto r = run({"wc", "-c"}, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::stoul(r->out), big.size());

  // With no stdin_data the child must see end of input at once, so wc reports 0 instead of waiting
  // on an inherited terminal.
  Options empty;
  empty.capture_stdout = true;
  auto e = run({"wc", "-c"}, empty);
  ASSERT_TRUE(e);
  EXPECT_EQ(std::stoul(e->out), 0u);
}

TEST(Proc, TimeLimitKillsTheProgramAndItsChildren) {
  Options o;
  o.timeout = 300ms;
  o.capture_stdout = true;
  const auto start = std::chrono::steady_clock::now();
  // The background sleep is a grandchild that also holds stdout, so a result within 5 s shows the
  // timeout ended it too and not only the shell; "never" is never printed.
  auto r = run({"sh", "-c", "sleep 30 & sleep 30; echo never"}, o);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->success());
  EXPECT_LT(took, 5s);
}

TEST(Proc, ForkedHelperHoldingThePipeDoesNotHang) {
  // Like xclip: the program exits while a child it forked keeps stdout open.
  Options o;
  o.capture_stdout = true;
  const auto start = std::chrono::steady_clock::now();
  // The subshell inherits stdout and keeps it open for 5 s after sh exits, so the 3 s bound shows
  // run() returns when the program exits rather than at end of file on the pipe.
  auto r = run({"sh", "-c", "printf ready; (sleep 5) & exit 0"}, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "ready");
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(Proc, AProgramLeftRunningIsNeitherStoppedNorLeftAZombie) {
  test::TempDir dir;
  const auto pid_file = dir / "pid";
  Options o;
  o.timeout = 200ms;
  o.capture_stderr = true;
  o.leave_running = true;
  const auto start = std::chrono::steady_clock::now();
  const std::string pid = pid_file.string();
  auto r = run(
      {"sh", "-c", "echo $$ > " + pid + ".tmp; mv " + pid + ".tmp " + pid + "; exec sleep 30"}, o);
  ASSERT_TRUE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Left running, the program was neither killed nor marked timed out, and success() is false
  // because there is no exit code.
  EXPECT_TRUE(r->still_running);
  EXPECT_FALSE(r->timed_out);
  EXPECT_FALSE(r->success());
  ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(pid_file); }));
  const pid_t child = std::stoi(test::read_file(pid_file));
  // Signal 0 delivers nothing and only checks that the process exists.
  EXPECT_EQ(::kill(child, 0), 0);
  EXPECT_EQ(::getsid(child), child);  // a session of its own
  ::kill(child, SIGTERM);
  // A zombie would still take the signal.
  EXPECT_TRUE(test::wait_until([&] { return ::kill(child, 0) != 0; })) << "never reaped";
}

TEST(Proc, WhatAProgramLeftRunningStartedCanStillWriteItsOutput) {
  // Like xdg-open starting a browser that writes to the stderr it inherited
  // long after the opener itself has ended.
  test::TempDir dir;
  const auto done = dir / "done";
  Options o;
  o.capture_stderr = true;
  o.leave_running = true;
  // The background subshell waits for the "go" file, then writes to the stderr it inherited and
  // records the status of that echo in "done", again through a .tmp file and mv.
  auto r =
      run({"sh", "-c",
           "(while [ ! -e " + (dir / "go").string() +
               " ]; do sleep 0.01; done; echo late >&2; echo $? > " + done.string() + ".tmp; mv " +
               done.string() + ".tmp " + done.string() + ") & echo opened >&2; exit 3"},
          o);
  ASSERT_TRUE(r);
  // err holds only "opened\n" because the late line is written after run() has already returned.
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->err, "opened\n");
  // Creating "go" releases the waiting subshell.
  test::write_file(dir / "go", "");
  EXPECT_TRUE(test::wait_until([&] { return std::filesystem::exists(done); }));
  EXPECT_EQ(test::read_file(done), "0\n") << "its write met a closed pipe";
}

TEST(Proc, AProgramLeftRunningIsReapedWhileWhatItStartedHoldsItsOutput) {
  // Like an opener that outlasts the wait and ends later, leaving behind a
  // browser that still has its stderr.
  test::TempDir dir;
  const std::string at = dir.path().string() + "/";
  Options o;
  o.timeout = 200ms;
  o.capture_stderr = true;
  o.leave_running = true;
  // $! is the background sleep, which keeps stderr open; $$ is the shell, which loops until "go"
  // exists and then exits after run() has returned.
  auto r = run({"sh", "-c",
                "sleep 600 & echo $! > " + at + "kept.tmp; mv " + at + "kept.tmp " + at +
                    "kept; echo $$ > " + at + "pid.tmp; mv " + at + "pid.tmp " + at +
                    "pid; while [ ! -e " + at + "go ]; do sleep 0.01; done"},
               o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->still_running);
  ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(dir / "pid"); }));
  const pid_t opener = std::stoi(test::read_file(dir / "pid"));
  const pid_t kept = std::stoi(test::read_file(dir / "kept"));
  test::write_file(dir / "go", "");
  // A zombie would still take the signal.
  EXPECT_TRUE(test::wait_until([&] { return ::kill(opener, 0) != 0; })) << "never reaped";
  // Reaping the opener leaves its child alive; the test kills that child itself.
  EXPECT_EQ(::kill(kept, 0), 0);
  ::kill(kept, SIGKILL);
}

TEST(Proc, MissingProgramIsAStartError) {
  // With default Options nothing is captured and only the start error matters.
  auto r = run({"quorl-no-such-program-xyz"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("No such file"), std::string::npos) << r.error();
  EXPECT_FALSE(command_exists("quorl-no-such-program-xyz"));
  EXPECT_TRUE(command_exists("sh"));
}

TEST(Proc, SignalledProgram) {
  // The shell signals itself, so there is no exit status: exit_code reads -1 and term_signal holds
  // the signal.
  auto r = run({"sh", "-c", "kill -TERM $$"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_EQ(r->term_signal, SIGTERM);
}

TEST(Proc, ExtraEnvironment) {
  Options o;
  o.capture_stdout = true;
  // The variable is added for the child; printf %s prints it without a trailing newline.
  o.env = {{"QUORL_T_VALUE", "given"}};
  auto r = run({"sh", "-c", "printf %s \"$QUORL_T_VALUE\""}, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "given");
}

}  // namespace
}  // namespace quorl::proc
