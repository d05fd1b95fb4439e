/*
 * Helpers for tests on a live Wayland compositor. They set and read the clipboard by running
 * wl-copy and wl-paste through proc::run with a ten second limit, poll the compositor until a
 * given app_id is focused, start and stop programs with posix_spawn, and poll a file or a window
 * until an expected text appears. expect_each_in_entry and expect_each_read combine these for each
 * text: put the old clipboard back, paste with the WaylandClipboard method and a long compositor
 * wait, wait for the text, then check that the old clipboard has returned.
 */
#include "wayland_desk.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "core/proc.hpp"
#include "inject/injector.hpp"
#include "inject/wayland_window.hpp"
#include "test_support.hpp"

// Handed to posix_spawn so the started program inherits this process's whole environment.
extern char** environ;

namespace quorl::inject::testing {

using namespace std::chrono_literals;

injector::linux_impl::Timings waiting_for_the_compositor() {
  // Only window_look is lengthened; every other timing keeps its default.
  injector::linux_impl::Timings timings;
  timings.window_look = std::chrono::minutes(10);
  return timings;
}

void set_clipboard(const std::string& bytes) {
  proc::Options options;
  options.stdin_data = bytes;
  options.timeout = 10s;
  auto copied = proc::run({"wl-copy"}, options);
  // An ASSERT in a void helper returns from this helper alone, and the calling test goes on.
  ASSERT_TRUE(copied && copied->success());
}

void empty_clipboard() {
  proc::Options options;
  options.timeout = 10s;
  auto cleared = proc::run({"wl-copy", "--clear"}, options);
  ASSERT_TRUE(cleared && cleared->success());
}

std::optional<std::string> clipboard_bytes() {
  proc::Options options;
  options.capture_stdout = true;
  options.timeout = 10s;
  auto pasted = proc::run({"wl-paste", "--no-newline"}, options);
  // A failed wl-paste gives nullopt, not an empty string, so "no selection" and "empty text" stay
  // distinct.
  if (!pasted || !pasted->success()) return std::nullopt;
  return pasted->out;
}

::testing::AssertionResult focused_window_is(const std::string& app_id) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::string seen = "(none)";
  // Yields rather than sleeps for up to 60 s; a failure reports the last app_id seen, or "(none)".
  while (std::chrono::steady_clock::now() < deadline) {
    auto desktop = wayland::look();
    if (desktop && desktop->active_app_id) {
      seen = *desktop->active_app_id;
      if (seen == app_id) return ::testing::AssertionSuccess();
    }
    std::this_thread::yield();
  }
  return ::testing::AssertionFailure() << "the focused window stayed " << seen;
}

Started::Started(std::vector<std::string> argv) {
  std::vector<char*> args;
  // The pointers point into argv's strings, which outlive the call; execve needs the closing
  // nullptr.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // posix_spawn does not search PATH, so args[0] must be a full path.
  if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + argv[0]);
  }
}

Started::~Started() {
  ::kill(pid_, SIGTERM);
  // waitpid reaps the program, so it is gone before the next test starts another.
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

std::vector<std::string> reading_into(std::vector<std::string> terminal,
                                      const std::filesystem::path& file) {
  terminal.insert(terminal.end(),
                  {"sh", "-c", "/bin/stty raw -echo && exec /bin/cat > '" + file.string() + "'"});
  return terminal;
}

::testing::AssertionResult raw_and_reading(const std::filesystem::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(file)) return ::testing::AssertionSuccess();
    std::this_thread::yield();
  }
  return ::testing::AssertionFailure() << "the terminal's program never started";
}

::testing::AssertionResult terminal_read(const std::filesystem::path& file,
                                         const std::string& wanted) {
  // A missing file reads as empty, so the wait goes on.
  return arrives([&] { return std::filesystem::exists(file) ? test::read_file(file) : ""; },
                 wanted);
}

::testing::AssertionResult arrives(const std::function<std::string()>& read,
                                   const std::string& wanted) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::string seen;
  while (std::chrono::steady_clock::now() < deadline) {
    seen = read();
    if (seen == wanted) return ::testing::AssertionSuccess();
    // Once more bytes than wanted have come, the wait stops at once rather than running to the
    // deadline.
    if (seen.size() > wanted.size()) break;
    std::this_thread::yield();
  }
  return ::testing::AssertionFailure()
         << "got " << seen.size() << " bytes, not the " << wanted.size() << " wanted: \""
         << seen.substr(0, 80) << "\"";
}

void expect_each_in_entry(test::GtkTestApp& app, std::span<const std::string> texts,
                          const std::string& old) {
  for (const auto& text : texts) {
    SCOPED_TRACE(fmt::format("entry, {} bytes", text.size()));
    // Emptied first so that the entry's whole text can be compared with this one paste.
    app.set_entry_text("");
    set_clipboard(old);
    auto result =
        injector::linux_impl::type_text_with(injector::linux_impl::LinuxMethod::WaylandClipboard,
                                             text, false, waiting_for_the_compositor());
    ASSERT_TRUE(result) << result.error().render();
    EXPECT_TRUE(arrives([&] { return app.entry_text(); }, text));
    EXPECT_EQ(clipboard_bytes(), old);
  }
}

void expect_each_read(const std::string& terminal, const std::filesystem::path& typed,
                      std::span<const std::string> texts, const std::string& old,
                      std::optional<bool> hint) {
  ASSERT_TRUE(raw_and_reading(typed));
  // cat appends every paste to one file, so after "ab" and then "cd" the file must hold "abcd".
  std::string all;
  for (const auto& text : texts) {
    SCOPED_TRACE(fmt::format("{}, {} bytes", terminal, text.size()));
    set_clipboard(old);
    auto result =
        injector::linux_impl::type_text_with(injector::linux_impl::LinuxMethod::WaylandClipboard,
                                             text, hint, waiting_for_the_compositor());
    ASSERT_TRUE(result) << result.error().render();
    all += text;
    EXPECT_TRUE(terminal_read(typed, all));
    EXPECT_EQ(clipboard_bytes(), old);
  }
}

}  // namespace quorl::inject::testing
