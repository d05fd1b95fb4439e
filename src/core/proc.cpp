#include "core/proc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>

#include "core/c_ptr.hpp"

extern char** environ;

namespace quorl::proc {
namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read.reset(fds[0]);
    write.reset(fds[1]);
    return true;
  }
};

void set_nonblocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Reads what is available; false once the pipe reached its end.
bool drain(int fd, std::string& into) {
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// Reads and drops what is still written into the pipes until every writer
// has closed them, and reaps the program (none: pid 0) as soon as it ends:
// a program it started may hold the pipes long after it is gone.
void drain_in_background(pid_t pid, std::vector<UniqueFd> fds) {
  // Readable once the program has ended; where there is none, the program
  // is reaped when the pipes are closed.
  // (glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage.)
  UniqueFd ended(pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1);
  auto work = [pid, fds = std::move(fds), ended = std::move(ended)]() mutable {
    bool reaped = pid <= 0;
    auto reap = [&] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      reaped = true;
    };
    while (!fds.empty() || ended) {
      std::vector<pollfd> polled;
      for (const auto& fd : fds) polled.push_back({fd.get(), POLLIN, 0});
      if (ended) polled.push_back({ended.get(), POLLIN, 0});
      if (::poll(polled.data(), polled.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (const auto& p : polled) {
        if (p.revents == 0) continue;
        if (p.fd == ended.get()) {
          reap();
          ended.reset();
          continue;
        }
        std::string dropped;
        if (!drain(p.fd, dropped)) {
          std::erase_if(fds, [&](const UniqueFd& fd) { return fd.get() == p.fd; });
        }
      }
    }
    if (!reaped) reap();
  };
  try {
    std::thread(std::move(work)).detach();
  } catch (...) {
    // No thread to be had: the pipes close with the work that was not
    // started, and the program is left to the system once we are gone.
  }
}

std::vector<std::string> merged_environment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    const std::string name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& [k, v] : extra) replaced = replaced || k == name;
    if (!replaced) out.push_back(std::move(entry));
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

Result<Outcome> run(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty() || argv[0].empty()) return fail("No program given");

  Pipe in_pipe;
  Pipe out_pipe;
  Pipe err_pipe;
  if ((options.stdin_data && !in_pipe.open()) || (options.capture_stdout && !out_pipe.open()) ||
      (options.capture_stderr && !err_pipe.open())) {
    return fail("{}", std::strerror(errno));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdin_data) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe.read.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (options.capture_stdout) {
    posix_spawn_file_actions_adddup2(&actions, out_pipe.write.get(), STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (options.capture_stderr) {
    posix_spawn_file_actions_adddup2(&actions, err_pipe.write.get(), STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so a time limit also ends whatever it started;
  // a program left running gets a session of its own, which is a group of
  // its own too.
  posix_spawnattr_setpgroup(&attr, 0);
  const short group_flag = options.leave_running ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &default_signals);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  posix_spawnattr_setsigmask(&attr, &no_mask);
  posix_spawnattr_setflags(&attr, group_flag | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_strings = merged_environment(options.env);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int spawn_error = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawn_error != 0) return fail("{}", std::strerror(spawn_error));

  in_pipe.read.reset();
  out_pipe.write.reset();
  err_pipe.write.reset();
  for (const UniqueFd* fd : {&in_pipe.write, &out_pipe.read, &err_pipe.read}) {
    if (*fd) set_nonblocking(fd->get());
  }

  Outcome outcome;
  const std::string_view input = options.stdin_data ? std::string_view(*options.stdin_data) : "";
  std::size_t written = 0;
  if (options.stdin_data && input.empty()) in_pipe.write.reset();

  const auto started = std::chrono::steady_clock::now();
  // The child's end is noticed through its pidfd, not by EOF, since a
  // program may fork a helper that keeps our pipes open (wl-copy, xclip);
  // and not by a tick, which would add up to a tick to every short helper
  // a paste runs. A kernel without pidfds (before 5.3) gets a short tick.
  const UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  constexpr int kTickWithoutPidfd = 5;
  int status = 0;
  bool exited = false;
  while (!exited) {
    std::vector<pollfd> fds;
    if (out_pipe.read) fds.push_back({out_pipe.read.get(), POLLIN, 0});
    if (err_pipe.read) fds.push_back({err_pipe.read.get(), POLLIN, 0});
    if (in_pipe.write) fds.push_back({in_pipe.write.get(), POLLOUT, 0});
    if (ended) fds.push_back({ended.get(), POLLIN, 0});
    int wait_ms = ended ? -1 : kTickWithoutPidfd;
    if (options.timeout) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          started + *options.timeout - std::chrono::steady_clock::now());
      const int left_ms = static_cast<int>(std::max<std::int64_t>(0, left.count()));
      wait_ms = wait_ms < 0 ? left_ms : std::min(wait_ms, left_ms);
    }
    ::poll(fds.data(), fds.size(), wait_ms);
    for (const auto& p : fds) {
      if (p.fd == ended.get()) continue;
      if (p.revents == 0) continue;
      if (p.fd == out_pipe.read.get() && !drain(p.fd, outcome.out)) out_pipe.read.reset();
      if (p.fd == err_pipe.read.get() && !drain(p.fd, outcome.err)) err_pipe.read.reset();
      if (p.fd == in_pipe.write.get()) {
        if (p.revents & (POLLERR | POLLHUP)) {
          in_pipe.write.reset();
        } else {
          const ssize_t n = ::write(p.fd, input.data() + written, input.size() - written);
          if (n > 0) written += static_cast<std::size_t>(n);
          if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
            in_pipe.write.reset();
          }
        }
      }
    }
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      exited = true;
      break;
    }
    if (options.timeout && std::chrono::steady_clock::now() - started >= *options.timeout) {
      if (options.leave_running) {
        outcome.still_running = true;
        break;
      }
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      outcome.timed_out = true;
      exited = true;
    }
  }
  // Whatever the program wrote before it ended.
  if (out_pipe.read && !drain(out_pipe.read.get(), outcome.out)) out_pipe.read.reset();
  if (err_pipe.read && !drain(err_pipe.read.get(), outcome.err)) err_pipe.read.reset();
  if (options.leave_running) {
    std::vector<UniqueFd> still_open;
    for (UniqueFd* fd : {&out_pipe.read, &err_pipe.read}) {
      if (*fd) still_open.push_back(std::move(*fd));
    }
    in_pipe.write.reset();
    if (outcome.still_running || !still_open.empty()) {
      drain_in_background(outcome.still_running ? pid : 0, std::move(still_open));
    }
    if (outcome.still_running) return outcome;
  }

  if (WIFEXITED(status)) {
    outcome.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.term_signal = WTERMSIG(status);
  }
  return outcome;
}

bool command_exists(const std::string& name, std::optional<std::chrono::milliseconds> timeout) {
  Options options;
  options.timeout = timeout;
  auto outcome = run({"which", name}, options);
  return outcome && outcome->success();
}

}  // namespace quorl::proc
