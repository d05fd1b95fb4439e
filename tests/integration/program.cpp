/*
 * Starts the quorl binary as a child with a test environment, then reads back what it did from its
 * log file under HOME. events() picks the event records out of the whole log and parses each into
 * a name and a JSON payload. The wait_for_* helpers poll those reads through wait_until. stop()
 * sends SIGTERM and wait() reaps the child, using SIGKILL once the limit passes. Free helpers pull
 * state words and event names from the events, make speech with espeak-ng, and play it into the
 * "virt" device with paplay.
 */
#include "program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/proc.hpp"
#include "shell_pump.hpp"
#include "test_support.hpp"

extern char** environ;

namespace quorl::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kEventMarker = " quorl::shell::events] Event ";

std::filesystem::path log_file() {
  const char* home = std::getenv("HOME");
  // Without HOME, the path is taken from the current directory.
  return std::filesystem::path(home != nullptr ? home : ".") / "Library/Logs/Quorl/quorl.log";
}

// "state-changed: \"idle\"" (events to one window carry " to <label>").
std::optional<SentEvent> parse_event(std::string_view rest) {
  // Example: rest `state-changed to bubble: "idle"` gives the name "state-changed" and the JSON
  // string "idle". A record with no ": ", or with a payload that is not strict JSON, yields
  // nothing, and events() skips it.
  const auto colon = rest.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  std::string name(rest.substr(0, colon));
  if (const auto to = name.find(" to "); to != std::string::npos) name.resize(to);
  auto payload = json::parse_strict(rest.substr(colon + 2));
  if (!payload) return std::nullopt;
  return SentEvent{std::move(name), std::move(*payload)};
}

}  // namespace

// With this set, orphaned descendants of the program are reparented to the test process, so
// wait_for_orphans can reap them and see them gone.
void become_subreaper() {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

Program::Program(Options options) : options_(std::move(options)) {
  std::filesystem::create_directories(options_.data_home);
  stderr_file_ = options_.data_home / "quorl.stderr";
  std::vector<std::pair<std::string, std::string>> set = {
      {"QUORL_GATEWAY_URL", options_.gateway_url},
      {"XDG_DATA_HOME", options_.data_home.string()},
      // Key listener start and every event to the pages, for the tests to follow.
      {"QUORL_LOG", "info,quorl::hotkey=debug,quorl::shell::events=debug"},
      {"QUORL_LOG_STYLE", "never"},
      // Root needs this for WebKit's sandbox; the product never sets it.
      {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
      {"MESA_SHADER_CACHE_DISABLE", "true"},
  };
  // A setting the caller gives replaces the default above.
  for (auto& e : options_.env) {
    const auto same =
        std::find_if(set.begin(), set.end(), [&](const auto& d) { return d.first == e.first; });
    if (same != set.end()) {
      same->second = e.second;
    } else {
      set.push_back(e);
    }
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    // Every inherited QUORL_ variable is dropped, along with any variable named in set. The child
    // then sees only the values chosen here; for example, an inherited QUORL_LOG is replaced by
    // the info/debug line above.
    bool replaced = entry.rfind("QUORL_", 0) == 0;
    for (const auto& [name, value] : set) replaced = replaced || entry.rfind(name + "=", 0) == 0;
    if (!replaced) env.push_back(entry);
  }
  for (const auto& [name, value] : set) env.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // A wrapper, when given, comes first in argv, so posix_spawnp searches PATH for the wrapper and
  // the binary becomes its argument.
  const std::string binary = options_.binary.empty() ? (binary_dir() / "src/app/quorl").string()
                                                     : options_.binary.string();
  std::vector<std::string> args = options_.wrapper;
  args.push_back(binary);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stderr goes to a file truncated at each start, so stderr_text() shows this run only.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // Reset so the destructor does not signal a pid that was never started.
    pid_ = -1;
    throw std::runtime_error("cannot start " + args.front());
  }
}

Program::~Program() {
  if (pid_ > 0) stop();
}

std::filesystem::path Program::data_dir() const {
  return options_.data_home / "com.quorl.mac";
}

std::filesystem::path Program::log_path() {
  return log_file();
}

std::string Program::log() const {
  return read_file(log_file());
}

std::string Program::stderr_text() const {
  return read_file(stderr_file_);
}

bool Program::wait_for_log(const std::string& text, std::chrono::milliseconds limit) const {
  return wait_until([&] { return log().find(text) != std::string::npos; }, limit);
}

std::vector<SentEvent> Program::events() const {
  std::vector<SentEvent> out;
  std::istringstream in(log());
  std::string line;
  while (std::getline(in, line)) {
    const auto at = line.find(kEventMarker);
    if (at == std::string::npos) continue;
    if (auto event = parse_event(std::string_view(line).substr(at + kEventMarker.size()))) {
      out.push_back(std::move(*event));
    }
  }
  return out;
}

std::optional<std::size_t> Program::wait_for_event(
    const std::function<bool(const SentEvent&)>& match, std::size_t from,
    std::chrono::milliseconds limit) const {
  std::optional<std::size_t> found;
  // Re-reads the whole log on each poll. The index is into events() and counts from its start, not
  // from `from`. found stays empty if the limit passes first.
  wait_until(
      [&] {
        const auto all = events();
        for (std::size_t i = from; i < all.size(); ++i) {
          if (match(all[i])) {
            found = i;
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

std::optional<std::size_t> Program::wait_for_event(const std::string& name,
                                                   const json::Json& payload, std::size_t from,
                                                   std::chrono::milliseconds limit) const {
  return wait_for_event([&](const SentEvent& e) { return e.name == name && e.payload == payload; },
                        from, limit);
}

int Program::stop(std::chrono::milliseconds limit) {
  if (pid_ > 0) ::kill(pid_, SIGTERM);
  return wait(limit);
}

int Program::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  int status = 0;
  // Polls with WNOHANG until the limit, then kills and reaps the child. The result is the exit
  // code, or the negated signal number; after a timeout it is -SIGKILL, which is -9 on Linux.
  const bool ended = wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
  if (!ended) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  if (!ended) return -SIGKILL;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

bool Program::wait_for_orphans(std::chrono::milliseconds limit) {
  return wait_until(
      [] {
        // Reaps every finished child first, because an unreaped zombie could still be listed among
        // the child pids.
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        return child_pids(::getpid()).empty();
      },
      limit);
}

std::vector<std::string> state_words(const std::vector<SentEvent>& events, std::size_t from) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < events.size(); ++i) {
    if (events[i].name == "state-changed" && events[i].payload.is_string()) {
      out.push_back(events[i].payload.get<std::string>());
    }
  }
  return out;
}

std::vector<std::string> event_names(const std::vector<SentEvent>& events, std::size_t from) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < events.size(); ++i) out.push_back(events[i].name);
  return out;
}

std::filesystem::path make_speech(const std::filesystem::path& dir, const std::string& words) {
  const auto wav = dir / "speech.wav";
  proc::Options options;
  options.capture_stderr = true;
  options.timeout = 30s;
  const auto made = proc::run({"espeak-ng", "-w", wav.string(), words}, options);
  if (!made || !made->success()) {
    throw std::runtime_error("espeak-ng failed: " + (made ? made->err : made.error()));
  }
  return wav;
}

void play_into_microphone(const std::filesystem::path& wav) {
  proc::Options options;
  options.capture_stderr = true;
  options.timeout = 30s;
  const auto played = proc::run({"paplay", "-d", "virt", wav.string()}, options);
  if (!played || !played->success()) {
    throw std::runtime_error("paplay failed: " + (played ? played->err : played.error()));
  }
}

}  // namespace quorl::test
