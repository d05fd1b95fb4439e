/*
 * Spawns the GTK test window as a child process whose standard input and output are two pipes,
 * then talks to it one line at a time. request writes a command ending in a line feed, and
 * read_line returns the next line of the answer, keeping any extra bytes in buffered_ for the next
 * call. start returns only after the child has printed "ready". The destructor asks the child to
 * quit, reaps it, and kills it if it lingers. The widget helpers wrap request, hex-encode texts in
 * both directions, and throw through expect_prefix when an answer does not begin as expected.
 */
#include "client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "hex.hpp"

extern char** environ;

namespace quorl::test {
namespace {

// Returns the answer with the prefix removed; rfind at position 0 tests only the start. For
// example, "text 6869" with prefix "text " gives "6869", while "error unknown command" throws.
std::string expect_prefix(const std::string& answer, const std::string& prefix) {
  if (answer.rfind(prefix, 0) != 0) throw std::runtime_error("GTK test app answered: " + answer);
  return answer.substr(prefix.size());
}

}  // namespace

std::unique_ptr<GtkTestApp> GtkTestApp::start(std::vector<std::pair<std::string, std::string>> env,
                                              std::chrono::milliseconds timeout) {
  int in_pipe[2];
  int out_pipe[2];
  // O_CLOEXEC keeps the test's pipe ends out of the child, and the dup2 actions below give the
  // child flag-free copies as its stdin and stdout.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);

  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    bool replaced = false;
    // An inherited variable is dropped when env names it, so each name in env is passed once with
    // the test's value. With DISPLAY=:0 inherited and {"DISPLAY", ":99"} given, only DISPLAY=:99
    // reaches the child.
    for (const auto& [name, value] : env) replaced = replaced || entry.rfind(name + "=", 0) == 0;
    if (!replaced) env_strings.push_back(entry);
  }
  for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  // envp points into env_strings, so env_strings must stay alive until posix_spawn has run.
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string path = QUORL_GTK_TEST_APP_PATH;
  char* argv[] = {path.data(), nullptr};
  // Created before the spawn so the pid and the pipe ends belong to it, and its destructor tears
  // them down if a later step throws.
  auto app = std::unique_ptr<GtkTestApp>(new GtkTestApp());
  const int error = posix_spawn(&app->pid_, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  app->to_app_ = in_pipe[1];
  app->from_app_ = out_pipe[0];
  // With pid_ back at -1, the destructor of the dropped app only closes the pipes; it sends no
  // quit and waits on no child.
  if (error != 0) {
    app->pid_ = -1;
    throw std::runtime_error(std::string("cannot start the GTK test app: ") + std::strerror(error));
  }
  // Any first line other than "ready", or none within timeout, throws, and the destructor then
  // stops the child.
  const std::string first = app->read_line(timeout);
  if (first != "ready") throw std::runtime_error("GTK test app said: " + first);
  return app;
}

GtkTestApp::~GtkTestApp() {
  if (pid_ > 0) {
    try {
      // The quit is best effort: if the child has already gone, request throws and the exception
      // is swallowed.
      request("quit", std::chrono::seconds(5));
    } catch (...) {
    }
    int status = 0;
    // Polls without blocking, up to 100 times 20 ms (about two seconds), before SIGKILL and a
    // blocking wait.
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      ::usleep(20000);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  if (to_app_ >= 0) ::close(to_app_);
  if (from_app_ >= 0) ::close(from_app_);
}

std::string GtkTestApp::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto end = buffered_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("GTK test app did not answer in time");
    pollfd p{from_app_, POLLIN, 0};
    // A timed-out or interrupted poll loops back, and the remaining time is recomputed so the
    // deadline check above ends the wait.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(from_app_, chunk, sizeof chunk);
    // A read of 0 means the child closed its stdout.
    if (n <= 0) throw std::runtime_error("GTK test app went away");
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string GtkTestApp::request(std::string_view line, std::chrono::milliseconds timeout) {
  const std::string command = std::string(line) + "\n";
  // A short write counts as a failure.
  if (::write(to_app_, command.data(), command.size()) != static_cast<ssize_t>(command.size())) {
    throw std::runtime_error("cannot write to the GTK test app");
  }
  return read_line(timeout);
}

void GtkTestApp::focus(std::string_view widget) {
  expect_prefix(request("focus " + std::string(widget)), "ok");
}

std::string GtkTestApp::entry_text() {
  return hex::decode(expect_prefix(request("text"), "text "));
}

std::string GtkTestApp::deaf_text() {
  return hex::decode(expect_prefix(request("deaf"), "deaf "));
}

void GtkTestApp::offer_clipboard(std::string_view text, const std::string& image_file) {
  expect_prefix(request("offer " + hex::encode(text) + " " + image_file), "ok");
}

void GtkTestApp::copy_on_next_change(std::string_view text) {
  expect_prefix(request("copy-on-change " + hex::encode(text)), "ok");
}

void GtkTestApp::set_entry_text(std::string_view text) {
  expect_prefix(request("set " + hex::encode(text)), "ok");
}

void GtkTestApp::select_entry() {
  expect_prefix(request("select"), "ok");
}

std::string GtkTestApp::terminal_input() {
  return hex::decode(expect_prefix(request("terminal"), "terminal "));
}

std::optional<std::chrono::system_clock::time_point> GtkTestApp::changed_at(
    std::string_view widget) {
  const long long us =
      std::stoll(expect_prefix(request("changed " + std::string(widget)), "changed "));
  // The window answers 0 for a widget that never changed.
  if (us == 0) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::microseconds(us));
}

}  // namespace quorl::test
