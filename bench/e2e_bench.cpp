// Whole-program figures: the real quorl binary on the desktop harness with
// the fake gateway, timed from outside. Run inside the harness:
//
//   tests/support/desktop/run-in-desktop --atspi --openbox --pulse --
//       build/bench/quorl_bench_e2e [--runs N] [--idle-runs N] [--idle-seconds S]
//
// (one command line).
//
// Each run starts the program afresh (new data directory) and measures
//   cold start: from spawning the binary to the `main` window viewable;
//   release to stop: from the dictation key's release (after the X server
//     has taken it) to the stop request's arrival at the gateway;
//   completion to typed: from the gateway sending its completion event to
//     the first character in the focused GTK entry.
// Each idle run hides the dashboard (as its close button does), lets the
// program settle, then counts over the interval the CPU time and the context
// switches (voluntary and involuntary: wake-ups) of the program and all its
// processes, and their resident memory at the end. Medians are printed.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client.hpp"
#include "fake_gateway/fake_gateway.hpp"
#include "program.hpp"
#include "test_support.hpp"
#include "x11_support.hpp"
#include "x11_windows.hpp"

namespace {

using namespace quorl::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = pb::AudioRequest::RequestCase;

constexpr std::uint8_t kRightControl = 105;
constexpr const char* kDashboard = "Quorl Dashboard";

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void fail(const std::string& what, const Program* program = nullptr) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  if (program != nullptr) std::fprintf(stderr, "%s\n", program->log().c_str());
  std::exit(1);
}

// The program and every process below it.
std::vector<int> process_tree(int root) {
  std::map<int, std::vector<int>> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const int pid = std::atoi(entry.path().filename().c_str());
    if (pid <= 0) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    children[ppid].push_back(pid);
  }
  std::vector<int> out{root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (const int child : children[out[i]]) out.push_back(child);
  }
  return out;
}

struct Usage {
  double cpu_seconds = 0;
  // Per thread ("pid/tid"): a thread that ended between two readings takes
  // its count with it, so only the threads seen at the end are compared.
  std::map<std::string, long long> switches;
  long long rss_kib = 0;
  long long pss_kib = 0;
};

long long status_value(const std::string& text, const std::string& key) {
  const auto at = text.find(key + ":");
  if (at == std::string::npos) return 0;
  return std::atoll(text.c_str() + at + key.size() + 1);
}

Usage usage_of(int root) {
  Usage u;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  for (const int pid : process_tree(root)) {
    const std::filesystem::path dir = "/proc/" + std::to_string(pid);
    const std::string stat = read_file(dir / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) fields.push_back(f);
    // utime and stime: fields 14 and 15 of the whole line.
    if (fields.size() > 12) {
      u.cpu_seconds +=
          static_cast<double>(std::atoll(fields[11].c_str()) + std::atoll(fields[12].c_str())) /
          static_cast<double>(ticks);
    }
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(dir / "task", ec)) {
      const std::string status = read_file(task.path() / "status");
      u.switches[std::to_string(pid) + "/" + task.path().filename().string()] =
          status_value(status, "voluntary_ctxt_switches") +
          status_value(status, "nonvoluntary_ctxt_switches");
    }
    u.rss_kib += status_value(read_file(dir / "status"), "VmRSS");
    u.pss_kib += status_value(read_file(dir / "smaps_rollup"), "Pss");
  }
  return u;
}

// Context switches between two readings, over the threads alive at the end.
long long switches_between(const Usage& before, const Usage& after) {
  long long total = 0;
  for (const auto& [thread, count] : after.switches) {
    const auto earlier = before.switches.find(thread);
    total += count - (earlier != before.switches.end() ? earlier->second : 0);
  }
  return total;
}

struct Options {
  int runs = 5;
  int idle_runs = 3;
  int idle_seconds = 60;
};

// The program started on a fresh data directory, up and quiet: the key
// listener recording, the dashboard active, the start-up bubble gone.
std::unique_ptr<Program> start_program(const TempDir& dir, const FakeGateway& gateway,
                                       Clock::duration* cold_start) {
  const auto spawned = Clock::now();
  auto program =
      std::make_unique<Program>(Program::Options{gateway.url(), dir / "data", {}, {}, {}});
  if (!eventually([] { return window_viewable(kDashboard); }, 60s)) {
    fail("the dashboard never came up", program.get());
  }
  if (cold_start != nullptr) *cold_start = Clock::now() - spawned;
  if (!program->wait_for_log("recording key events") ||
      !eventually([] { return active_window_title() == kDashboard; }, 30s) ||
      !program->wait_for_event("state-changed", "idle")) {
    fail("the program did not settle", program.get());
  }
  return program;
}

void finish(std::unique_ptr<Program>& program) {
  program->stop();
  program.reset();
  Program::wait_for_orphans();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--runs") options.runs = value;
    if (flag == "--idle-runs") options.idle_runs = value;
    if (flag == "--idle-seconds") options.idle_seconds = value;
  }
  if (std::getenv("DISPLAY") == nullptr || std::getenv("PULSE_RUNTIME_PATH") == nullptr) {
    fail("run inside tests/support/desktop/run-in-desktop --atspi --openbox --pulse");
  }
  become_subreaper();
  FakeGateway gateway;
  quorl::hotkey::testing::XTestKeys keys;

  std::vector<double> cold, release_to_stop, completion_to_typed;
  for (int run = 0; run < options.runs; ++run) {
    TempDir dir;
    // Every call of this run plays this script.
    auto completed_at = std::make_shared<std::atomic<Clock::rep>>(0);
    gateway.set_default_script(Script()
                                   .wait_for_stop()
                                   .send(responses::final_transcript("Benchmark text."))
                                   .wait_for([completed_at](const RecordedCall&) {
                                     completed_at->store(Clock::now().time_since_epoch().count());
                                     return true;
                                   })
                                   .send(responses::event(pb::EVENT_TYPE_LLM_COMPLETE)));
    Clock::duration cold_start{};
    auto program = start_program(dir, gateway, &cold_start);
    auto app = GtkTestApp::start();
    if (!eventually([] { return active_window_title() == "Quorl test app"; })) {
      fail("the GTK window did not become active");
    }

    const std::size_t call = gateway.call_count();
    const std::size_t from = program->events().size();
    keys.press(kRightControl);
    if (!gateway.wait_until([&] {
          return gateway.call_count() > call && gateway.call(call).count(Kind::kAudioChunk) > 0;
        })) {
      fail("no audio reached the gateway", program.get());
    }
    // Past the 800 ms minimum, so the stop is not held back.
    std::this_thread::sleep_for(1200ms);
    keys.release(kRightControl);
    const auto released = Clock::now();
    if (!gateway.wait_until([&] { return gateway.call(call).count(Kind::kStopRequest) > 0; })) {
      fail("no stop request", program.get());
    }
    Clock::time_point stopped{};
    for (const auto& r : gateway.call(call).requests) {
      if (r.message.request_case() == Kind::kStopRequest) stopped = r.arrived;
    }
    while (app->entry_text().empty()) {
      if (Clock::now() - released > 30s) fail("nothing was typed", program.get());
    }
    const auto typed = Clock::now();
    // Stopping the program while it types would leave a key held down.
    if (!eventually([&] { return app->entry_text() == "Benchmark text."; }) ||
        !program->wait_for_event("state-changed", "idle", from)) {
      fail("the text was not typed whole", program.get());
    }
    const Clock::time_point completed{Clock::duration(completed_at->load())};

    cold.push_back(ms(cold_start));
    release_to_stop.push_back(ms(stopped - released));
    completion_to_typed.push_back(ms(typed - completed));
    std::printf(
        "run %d: cold start %.0f ms, release to stop %.1f ms, completion to typed %.1f ms "
        "(%zu calls)\n",
        run + 1, cold.back(), release_to_stop.back(), completion_to_typed.back(),
        gateway.call_count() - call);
    std::fflush(stdout);
    app.reset();
    finish(program);
  }

  std::vector<double> cpu, wakeups, rss, pss;
  for (int run = 0; run < options.idle_runs; ++run) {
    TempDir dir;
    auto program = start_program(dir, gateway, nullptr);
    request_close(kDashboard);
    if (!eventually([] { return !window_viewable(kDashboard); }, 10s)) {
      fail("the dashboard did not hide", program.get());
    }
    std::this_thread::sleep_for(5s);
    const Usage before = usage_of(program->pid());
    std::this_thread::sleep_for(std::chrono::seconds(options.idle_seconds));
    const Usage after = usage_of(program->pid());
    const double seconds = options.idle_seconds;
    cpu.push_back((after.cpu_seconds - before.cpu_seconds) / seconds * 100.0);
    wakeups.push_back(static_cast<double>(switches_between(before, after)) / seconds);
    rss.push_back(static_cast<double>(after.rss_kib) / 1024.0);
    pss.push_back(static_cast<double>(after.pss_kib) / 1024.0);
    std::printf(
        "idle %d: CPU %.3f %% of a core, %.1f wake-ups/s, RSS %.1f MiB, PSS %.1f MiB (%zu "
        "processes)\n",
        run + 1, cpu.back(), wakeups.back(), rss.back(), pss.back(),
        process_tree(program->pid()).size());
    std::fflush(stdout);
    finish(program);
  }

  std::printf("\nmedians over %d runs and %d idle runs of %d s\n", options.runs, options.idle_runs,
              options.idle_seconds);
  std::printf("cold start to main viewable   %8.0f ms\n", median(cold));
  std::printf("key release to stop request   %8.1f ms\n", median(release_to_stop));
  std::printf("completion to first typed     %8.1f ms\n", median(completion_to_typed));
  std::printf("idle CPU                      %8.3f %% of a core\n", median(cpu));
  std::printf("idle wake-ups                 %8.1f per s\n", median(wakeups));
  std::printf("idle resident memory (RSS)    %8.1f MiB\n", median(rss));
  std::printf("idle proportional memory (PSS)%8.1f MiB\n", median(pss));
  return 0;
}
