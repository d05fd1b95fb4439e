// Whole-program figures: the real quorl binary on the desktop harness with
// the fake gateway, timed from outside. Run inside the harness:
//
//   tests/support/desktop/run-in-desktop --atspi --openbox --pulse --
//       build/bench/quorl_bench_e2e [--runs N] [--idle-runs N] [--idle-seconds S]
//       [--memory-runs N] [--memory-settle S] [--binary PATH]
//       [--length N] [--snippets N] [--sessions N]
//
// (one command line).
//
// Each run starts the program afresh (new data directory) and measures
//   cold start: from spawning the binary to the `main` window viewable, and
//     to its first paint (the window shows its page, not a blank);
//   release to stop: from the dictation key's release (after the X server
//     has taken it) to the stop request's arrival at the gateway;
//   completion to typed: from the gateway sending its completion event to
//     the first and to the last character of a 400-character answer (of
//     --length characters) in the focused GTK entry, with --snippets
//     snippets (default 0) in the data directory, none of whose titles the
//     answer holds; --sessions dictations a start (default 1), the first
//     and the later ones told apart.
// Each idle run hides the dashboard (as its close button does), lets the
// program settle, then counts over the interval the CPU time and the context
// switches (voluntary and involuntary: wake-ups) of the program and all its
// processes, and their resident memory at the end. Each memory run opens
// all three windows (the dashboard, the bubble, and the response window of
// a dictation made with a button focused), lets the program settle, and
// reads the memory of each process: RSS, PSS (shared pages divided among
// the processes that map them) and USS (pages only that process maps).
// Medians are printed.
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
#include "proc_usage.hpp"
#include "program.hpp"
#include "program_bench.hpp"
#include "test_support.hpp"
#include "x11_support.hpp"
#include "x11_windows.hpp"

namespace {

using namespace quorl::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = pb::AudioRequest::RequestCase;
using quorl::bench::fail;
using quorl::bench::finish;
using quorl::bench::kRightControl;
using quorl::bench::median;
using quorl::bench::memory_of;
using quorl::bench::ProcessMemory;

// The main window, whose title follows its page.
const WindowKey kDashboard = WindowKey::labelled("main");

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

struct Options {
  int runs = 5;
  int idle_runs = 3;
  int idle_seconds = 60;
  int memory_runs = 3;
  int memory_settle = 20;
  // Another build of the program, to measure two side by side.
  std::filesystem::path binary;
  std::size_t length = 400;  // of the answer
  int snippets = 0;
  int sessions = 1;  // dictations per start
};

// The dashboard has painted its page once its window shows this many
// colours: a blank window shows one, its page's text and icons hundreds.
constexpr int kPaintedColours = 16;

// The program started on a fresh data directory, up and quiet: the key
// listener recording, the dashboard active, the start-up bubble gone.
struct ColdStart {
  Clock::duration viewable{};
  Clock::duration painted{};
};

std::unique_ptr<Program> start_program(const TempDir& dir, const FakeGateway& gateway,
                                       const Options& options, ColdStart* cold_start) {
  const auto spawned = Clock::now();
  auto program = std::make_unique<Program>(
      Program::Options{gateway.url(), dir / "data", {}, options.binary, {}});
  // Polled without a pause: the two moments are what is measured.
  std::optional<Clock::time_point> viewable;
  while (true) {
    if (!viewable && window_viewable(kDashboard)) viewable = Clock::now();
    if (viewable && window_colours(kDashboard, kPaintedColours) >= kPaintedColours) break;
    if (Clock::now() - spawned > 60s) fail("the dashboard never painted", program.get());
  }
  if (cold_start != nullptr) *cold_start = {*viewable - spawned, Clock::now() - spawned};
  if (!program->wait_for_log("recording key events") ||
      !wait_until([] { return active_window_is(kDashboard); }, 30s) ||
      !program->wait_for_event("state-changed", "idle")) {
    fail("the program did not settle", program.get());
  }
  return program;
}

// Holds the dictation key until audio reaches the gateway, and past the
// 800 ms minimum so the stop is not held back; the moment of the release.
Clock::time_point dictate(quorl::hotkey::testing::XTestKeys& keys, const FakeGateway& gateway,
                          const Program& program) {
  quorl::bench::press_until_audio(keys, gateway, program);
  std::this_thread::sleep_for(1200ms);
  keys.release(kRightControl);
  return Clock::now();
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
    if (flag == "--memory-runs") options.memory_runs = value;
    if (flag == "--memory-settle") options.memory_settle = value;
    if (flag == "--binary") options.binary = argv[i + 1];
    if (flag == "--length") options.length = static_cast<std::size_t>(std::max(1, value));
    if (flag == "--snippets") options.snippets = value;
    if (flag == "--sessions") options.sessions = std::max(1, value);
  }
  if (std::getenv("DISPLAY") == nullptr || std::getenv("PULSE_RUNTIME_PATH") == nullptr) {
    fail("run inside tests/support/desktop/run-in-desktop --atspi --openbox --pulse");
  }
  become_subreaper();
  FakeGateway gateway;
  quorl::hotkey::testing::XTestKeys keys;

  // 400 characters, as a longer dictation comes back; repeated to --length.
  const std::string paragraph =
      "Thanks for the notes from this morning. I went through the draft again and moved the "
      "budget table to the end, so the summary reads first. Could you check the figures for "
      "March and April before Friday? The totals in the second column do not match the report "
      "we sent last week, and I would rather fix it now than explain it. Let me know "
      "if the new order works for you, and thanks for the turnaround, J.";
  if (paragraph.size() != 400) fail("the answer is not 400 characters");
  std::string answer;
  while (answer.size() < options.length) answer += paragraph;
  answer.resize(options.length);
  std::vector<double> cold, painted, release_to_stop, completion_to_typed, completion_to_last;
  std::vector<double> later_to_typed, later_to_last;  // the sessions after a start's first
  for (int run = 0; run < options.runs; ++run) {
    TempDir dir;
    quorl::bench::write_snippets(dir / "data/com.quorl.mac", options.snippets);
    // Every call of this run plays this script.
    auto completed_at = std::make_shared<std::atomic<Clock::rep>>(0);
    gateway.set_default_script(Script()
                                   .wait_for_stop()
                                   .send(responses::final_transcript(answer))
                                   .wait_for([completed_at](const RecordedCall&) {
                                     completed_at->store(Clock::now().time_since_epoch().count());
                                     return true;
                                   })
                                   .send(responses::event(pb::EVENT_TYPE_LLM_COMPLETE)));
    ColdStart cold_start;
    auto program = start_program(dir, gateway, options, &cold_start);
    auto app = GtkTestApp::start();
    if (!wait_until([] { return active_window_title() == "Quorl test app"; })) {
      fail("the GTK window did not become active");
    }

    cold.push_back(ms(cold_start.viewable));
    painted.push_back(ms(cold_start.painted));
    std::printf("run %d: cold start %.0f ms viewable, %.0f ms painted\n", run + 1, cold.back(),
                painted.back());
    for (int session = 1; session <= options.sessions; ++session) {
      app->set_entry_text("");
      const std::size_t call = gateway.call_count();
      const std::size_t from = program->events().size();
      const auto released = dictate(keys, gateway, *program);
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
      while (app->entry_text().size() < answer.size()) {
        if (Clock::now() - typed > 30s) fail("the text was not typed whole", program.get());
      }
      const auto last = Clock::now();
      // Stopping the program while it types would leave a key held down.
      if (app->entry_text() != answer || !program->wait_for_event("state-changed", "idle", from)) {
        fail("the text arrived changed: " + app->entry_text(), program.get());
      }
      const Clock::time_point completed{Clock::duration(completed_at->load())};
      // The first session after a start reads the user's lists; the later
      // ones find them read.
      const bool first = session == 1;
      release_to_stop.push_back(ms(stopped - released));
      (first ? completion_to_typed : later_to_typed).push_back(ms(typed - completed));
      (first ? completion_to_last : later_to_last).push_back(ms(last - completed));
      std::printf(
          "  session %d: release to stop %.1f ms; completion to first typed %.1f ms, to last "
          "%.1f ms (%zu calls)\n",
          session, release_to_stop.back(), ms(typed - completed), ms(last - completed),
          gateway.call_count() - call);
      std::fflush(stdout);
    }
    app.reset();
    finish(program);
  }

  std::vector<double> cpu, wakeups, rss, pss;
  for (int run = 0; run < options.idle_runs; ++run) {
    TempDir dir;
    auto program = start_program(dir, gateway, options, nullptr);
    if (!request_close(kDashboard)) {
      fail("the dashboard could not be asked to close", program.get());
    }
    if (!wait_until([] { return !window_viewable(kDashboard); }, 10s)) {
      fail("the dashboard did not hide", program.get());
    }
    std::this_thread::sleep_for(5s);
    const auto before = quorl::bench::read_usage(program->pid());
    std::this_thread::sleep_for(std::chrono::seconds(options.idle_seconds));
    const auto after = quorl::bench::read_usage(program->pid());
    const double seconds = options.idle_seconds;
    const auto rates = quorl::bench::rates_between(before, after, seconds);
    cpu.push_back(rates.cpu_percent);
    wakeups.push_back(rates.wakeups);
    rss.push_back(static_cast<double>(after.rss_kib) / 1024.0);
    pss.push_back(static_cast<double>(after.pss_kib) / 1024.0);
    std::printf(
        "idle %d: CPU %.3f %% of a core, %.1f wake-ups/s, RSS %.1f MiB, PSS %.1f MiB (%d "
        "processes)\n",
        run + 1, cpu.back(), wakeups.back(), rss.back(), pss.back(), after.processes);
    std::fflush(stdout);
    finish(program);
  }

  // Per process kind (the program, the web and network processes): the
  // medians of each run's figures, and of each run's totals.
  std::map<std::string, std::vector<double>> kind_rss, kind_pss, kind_uss, kind_count;
  std::vector<double> total_rss, total_pss, total_uss;
  for (int run = 0; run < options.memory_runs; ++run) {
    TempDir dir;
    gateway.set_default_script(Script()
                                   .wait_for_stop()
                                   .send(responses::final_transcript("Memory check."))
                                   .send(responses::event(pb::EVENT_TYPE_LLM_COMPLETE)));
    auto program = start_program(dir, gateway, options, nullptr);
    auto app = GtkTestApp::start();
    if (!wait_until([] { return active_window_title() == "Quorl test app"; })) {
      fail("the GTK window did not become active");
    }
    // No field to type into: the text goes to the response window.
    app->focus("button");
    const std::size_t from = program->events().size();
    dictate(keys, gateway, *program);
    if (!program->wait_for_event("state-changed", "idle", from) ||
        !wait_until([] { return window_viewable("Quorl Response"); }, 30s)) {
      fail("the response window did not open", program.get());
    }
    app.reset();
    std::this_thread::sleep_for(std::chrono::seconds(options.memory_settle));
    const auto processes = memory_of(program->pid());
    std::map<std::string, ProcessMemory> kinds;
    double sum_rss = 0, sum_pss = 0, sum_uss = 0;
    std::map<std::string, int> counts;
    for (const auto& m : processes) {
      std::printf("memory %d: %-22s RSS %6.1f MiB  PSS %6.1f MiB  USS %6.1f MiB\n", run + 1,
                  m.name.c_str(), m.rss_mib, m.pss_mib, m.uss_mib);
      auto& k = kinds[m.name];
      k.rss_mib += m.rss_mib;
      k.pss_mib += m.pss_mib;
      k.uss_mib += m.uss_mib;
      ++counts[m.name];
      sum_rss += m.rss_mib;
      sum_pss += m.pss_mib;
      sum_uss += m.uss_mib;
    }
    for (const auto& [name, k] : kinds) {
      kind_rss[name].push_back(k.rss_mib);
      kind_pss[name].push_back(k.pss_mib);
      kind_uss[name].push_back(k.uss_mib);
      kind_count[name].push_back(counts[name]);
    }
    total_rss.push_back(sum_rss);
    total_pss.push_back(sum_pss);
    total_uss.push_back(sum_uss);
    std::printf("memory %d: %zu processes, RSS %.1f MiB, PSS %.1f MiB, USS %.1f MiB\n", run + 1,
                processes.size(), sum_rss, sum_pss, sum_uss);
    std::fflush(stdout);
    finish(program);
  }

  std::printf("\nmedians over %d runs and %d idle runs of %d s\n", options.runs, options.idle_runs,
              options.idle_seconds);
  std::printf("cold start to main viewable   %8.0f ms\n", median(cold));
  std::printf("cold start to first paint     %8.0f ms\n", median(painted));
  std::printf("key release to stop request   %8.1f ms\n", median(release_to_stop));
  std::printf("completion to first typed     %8.1f ms\n", median(completion_to_typed));
  std::printf("completion to last typed      %8.1f ms (%zu characters)\n",
              median(completion_to_last), answer.size());
  if (!later_to_typed.empty()) {
    std::printf("  later sessions: to first    %8.1f ms, to last %.1f ms (%zu sessions)\n",
                median(later_to_typed), median(later_to_last), later_to_typed.size());
  }
  std::printf("idle CPU                      %8.3f %% of a core\n", median(cpu));
  std::printf("idle wake-ups                 %8.1f per s\n", median(wakeups));
  std::printf("idle resident memory (RSS)    %8.1f MiB\n", median(rss));
  std::printf("idle proportional memory (PSS)%8.1f MiB\n", median(pss));
  if (options.memory_runs > 0) {
    std::printf("\nmemory with the three windows open, medians over %d runs (%d s settled)\n",
                options.memory_runs, options.memory_settle);
    for (const auto& [name, values] : kind_pss) {
      std::printf("%-22s x%.0f  RSS %6.1f MiB  PSS %6.1f MiB  USS %6.1f MiB\n", name.c_str(),
                  median(kind_count[name]), median(kind_rss[name]), median(values),
                  median(kind_uss[name]));
    }
    std::printf("%-22s     RSS %6.1f MiB  PSS %6.1f MiB  USS %6.1f MiB\n", "whole program",
                median(total_rss), median(total_pss), median(total_uss));
  }
  return 0;
}
