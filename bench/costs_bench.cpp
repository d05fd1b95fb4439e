// What the real quorl binary costs while it waits, while it records and when
// it starts, read from outside it (/proc: CPU time, context switches and
// memory of every thread of the program and of its web processes), side by
// side with the yardsticks of quorl_bench_bare: a bare WebKitGTK 4.1 window
// with one small page, drawn without GPU compositing, and an idle GTK 3
// window, all in one run. Run inside the harness:
//
//   tests/support/desktop/run-in-desktop --atspi --openbox --pulse --
//       build/bench/quorl_bench_costs MODE [--runs N] [--seconds S] [--settle S]
//       [--words N] [--tls 1] [--dictate 0] [--signed-in 1] [--slices N]
//       [--hidden 1] [--binary PATH]... [--dictations N] [--length N] [--every N]
//       [--env NAME=VALUE]... [--snippets N] [--show SECTIONS]
//       [--perf DIR]
//
// (one command line). The modes:
//
//   idle       quorl (after one dictation, so that the gateway connection
//              has been used; none with --dictate 0), the bare WebKit
//              window and the idle GTK
//              window, all up at once; quorl's dashboard hidden as its close
//              button does: signed out (the welcome page), or with
//              --signed-in 1 signed in on the welcome page against the
//              stand-in identity service (the dashboard). After --settle
//              seconds (default 5) each is read for --seconds (default 60):
//              wake-ups (context switches per second of the threads alive
//              at the end), CPU (% of one core) and PSS, with quorl's
//              busiest threads. With --slices N the reading is also
//              printed in N parts of equal length, each with its busiest
//              threads: what wakes once a page has been let go, and for how
//              long.
//   recording  the dictation key held for --seconds (default 5) once audio
//              reaches the gateway, pressed once the program has settled
//              (its CPU below 2 % of a core over a second, as a user meets
//              it): CPU of the whole program, busiest threads first. With
//              --hidden 1 the dashboard is hidden first, as its close
//              button does, and the key pressed once the program has
//              settled again: the bubble alone on the screen, as when the
//              user dictates into another program.
//   press      from the key press (taken by the X server) to the start
//              request and to the first audio at the gateway: the first
//              session after start, the session right after it, and one
//              after --settle seconds of rest (default 0: none); with a
//              dictionary of --words words (default 0), over TLS with
//              --tls 1.
//   hold       quorl as in idle, left so for --seconds (default 600) with
//              its processes and threads printed, for a look with strace
//              or perf from outside the harness.
//   day        quorl with the GTK test window's entry focused, through
//              --dictations N (default 500) dictations whose answer of
//              --length characters (default 2000) is pasted into the
//              entry, the fake gateway answering each stop at once: its
//              own RSS, its fds and threads, and the whole program's PSS
//              after the first session and every --every sessions (default
//              25), the RSS split into the main heap, the other anonymous
//              mappings (the allocator's per-thread arenas, stacks, WebKit's
//              own heaps) and the files mapped; then the program is left
//              running for --seconds (default 0) for a look from outside.
//   sections   quorl signed in over a data folder of --words dictionary
//              words (default 10,000) and --snippets snippets (default
//              2,000), the dashboard's sections of --show (default
//              "dictionary,snippets") opened one after the other as a click
//              on the sidebar does, each until its first row shows: the whole
//              program's PSS (Quorl and its WebKit processes) at the start
//              and --settle seconds (default 10) after each section, per
//              process.
//   start      the CPU time spent until the first paint of quorl's
//              dashboard and of the bare WebKit window, each start on its
//              own, in turn, in another order every round: the whole and
//              each process's share, and the medians. With --perf DIR each
//              start is recorded by perf (its software clock) into DIR, and
//              the moment of its first paint printed.
//
// --binary runs another build of quorl; start takes it more than once, to
// measure several side by side.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "accessible.hpp"
#include "client.hpp"
#include "core/proc.hpp"
#include "fake_gateway/fake_gateway.hpp"
#include "fake_http/test_tls.hpp"
#include "fake_identity/fake_identity.hpp"
#include "proc_usage.hpp"
#include "program.hpp"
#include "program_bench.hpp"
#include "test_support.hpp"
#include "x11_support.hpp"
#include "x11_windows.hpp"

extern char** environ;

namespace {

using namespace quorl::test;
using namespace std::chrono_literals;
using quorl::bench::fail;
using quorl::bench::finish;
using quorl::bench::median;
using Clock = std::chrono::steady_clock;
using Kind = pb::AudioRequest::RequestCase;
using quorl::hotkey::testing::XTestKeys;

// The main window, whose title follows its page.
const WindowKey kDashboard = WindowKey::labelled("main");
constexpr const char* kBareWebKit = "Bare WebKit";
constexpr const char* kBareGtk = "Bare GTK";
// A window has painted its page once it shows this many colours.
constexpr int kPaintedColours = 16;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

struct Options {
  std::string mode;
  int runs = 3;
  int seconds = -1;  // the mode's default
  int settle = -1;
  int words = 0;
  bool tls = false;
  bool dictate = true;
  bool signed_in = false;
  int slices = 1;
  bool hidden = false;  // recording: with the dashboard hidden
  std::filesystem::path binary;
  std::vector<std::filesystem::path> binaries;  // start: every --binary, in turn
  std::filesystem::path perf;  // start: each start recorded by perf into this folder
  int dictations = 500;        // day
  int length = 2000;           // day: the answer's characters
  int every = 25;              // day: a reading every so many sessions
  // day, idle, hold: set in the program's environment (--env NAME=VALUE, more than once)
  std::vector<std::pair<std::string, std::string>> env;
  int snippets = 2000;                       // sections
  std::string show = "dictionary,snippets";  // sections: in this order
};

// One of the yardsticks, started in its own folder and ended with its
// WebKit processes.
class Bare {
 public:
  Bare(const std::string& flag, const TempDir& dir, std::vector<std::string> wrapper = {}) {
    const std::string program = (binary_dir() / "bench/quorl_bench_bare").string();
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
      std::erase_if(env,
                    [&](const std::string& e) { return e.starts_with(std::string(name) + "="); });
    }
    env.push_back("HOME=" + dir.path().string());
    env.push_back("XDG_DATA_HOME=" + (dir / "data").string());
    env.push_back("XDG_CACHE_HOME=" + (dir / "cache").string());
    env.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());
    env.push_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1");
    env.push_back("MESA_SHADER_CACHE_DISABLE=true");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    wrapper.push_back(program);
    wrapper.push_back(flag);
    std::vector<char*> argv;
    for (auto& a : wrapper) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) {
      fail("cannot start " + program);
    }
  }
  ~Bare() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Bare(const Bare&) = delete;
  Bare& operator=(const Bare&) = delete;
  int pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A process's name as the system shows it ("WebKitWebProces").
std::string process_name(int pid) {
  std::string name = read_file("/proc/" + std::to_string(pid) + "/comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// Waits until the window shows its page; the moment it did.
Clock::time_point wait_painted(const WindowKey& window, Clock::time_point since,
                               const Program* program = nullptr) {
  while (window_colours(window, kPaintedColours) < kPaintedColours) {
    if (Clock::now() - since > 90s) fail(window.describe() + " never painted", program);
  }
  return Clock::now();
}

std::unique_ptr<Program> start_program(const TempDir& dir, const FakeGateway& gateway,
                                       const Options& options,
                                       std::vector<std::pair<std::string, std::string>> env = {}) {
  auto program = std::make_unique<Program>(
      Program::Options{gateway.url(), dir / "data", std::move(env), options.binary, {}});
  wait_painted(kDashboard, Clock::now(), program.get());
  if (!program->wait_for_log("recording key events") ||
      !wait_until([] { return active_window_is(kDashboard); }, 30s) ||
      !program->wait_for_event("state-changed", "idle")) {
    fail("the program did not settle", program.get());
  }
  return program;
}

// Waits until the program is as a user finds it when they first dictate:
// its processes together used less than 2 % of a core over a second (the
// dashboard's scripts compiled, the start-up bubble gone), for at most a
// minute. The seconds it took.
double settle(const Program& program) {
  const auto from = Clock::now();
  auto before = quorl::bench::read_usage(program.pid());
  while (Clock::now() - from < 60s) {
    std::this_thread::sleep_for(1s);
    const auto now = quorl::bench::read_usage(program.pid());
    if (quorl::bench::rates_between(before, now, 1.0).cpu_percent < 2.0) break;
    before = now;
  }
  return std::chrono::duration<double>(Clock::now() - from).count();
}

// Hides the dashboard as its close button does.
void hide_dashboard(const Program& program) {
  if (!request_close(kDashboard) || !wait_until([] { return !window_viewable(kDashboard); })) {
    fail("the dashboard did not hide", &program);
  }
}

// The welcome page's node, waited for.
AccessibleNode node_of(const std::string& role, const std::string& contains,
                       const Program& program) {
  auto node = wait_for_node(kDashboard, role, contains);
  if (!node) fail("no " + role + " \"" + contains + "\" in the window", &program);
  return *node;
}

void press_node(const std::string& role, const std::string& contains, const Program& program) {
  if (!press(node_of(role, contains, program))) fail("cannot press " + contains, &program);
}

// Types into a field of the page as a keyboard does.
void type_into(const std::string& role, const std::string& label, const std::string& text,
               const Program& program) {
  const auto field = node_of(role, label, program);
  if (!grab_focus(field) || !wait_until([&] { return focused(field); })) {
    fail(label + " never took the focus", &program);
  }
  quorl::proc::Options quiet;
  quiet.capture_stdout = true;
  quiet.capture_stderr = true;
  // No autorepeat on a loaded machine, where xdotool may hold a key past its delay.
  quorl::proc::run({"xset", "r", "off"}, quiet);
  const auto typed = quorl::proc::run({"xdotool", "type", "--delay", "40", "--", text}, quiet);
  quorl::proc::run({"xset", "r", "on"}, quiet);
  if (!typed || typed->exit_code != 0) fail("cannot type into " + label, &program);
}

// Signs in on the welcome page with e-mail and password, as a user does,
// and leaves the onboarding by "Skip for now": the dashboard's Home.
void sign_in(FakeIdentity& identity, const Program& program) {
  identity.add_account({"ada@example.com", "secret-1", "u-ada", std::nullopt});
  press_node("push button", "Continue with Email", program);
  type_into("entry", "Email", "ada@example.com", program);
  type_into("password text", "Password", "secret-1", program);
  press_node("push button", "Sign In", program);
  node_of("", "Set Your Hotkeys", program);
  press_node("push button", "Continue", program);
  press_node("link", "Skip for now", program);
  node_of("", "Try It Now", program);
}

Script answer_script() {
  return Script()
      .wait_for_stop()
      .send(responses::final_transcript("Noted."))
      .send(responses::event(pb::EVENT_TYPE_LLM_COMPLETE));
}

// One dictation into whatever has the focus: the key held until audio
// reaches the gateway and 900 ms more (past the 800 ms minimum), then the
// session's end; the times from the press to the start request and to the
// first audio chunk at the gateway.
struct PressTimes {
  double to_start = 0;
  double to_audio = 0;
};

PressTimes dictate(XTestKeys& keys, const FakeGateway& gateway, const Program& program) {
  const std::size_t from = program.events().size();
  const auto press = quorl::bench::press_until_audio(keys, gateway, program);
  std::this_thread::sleep_for(900ms);
  keys.release(quorl::bench::kRightControl);
  if (!program.wait_for_event("state-changed", "idle", from)) fail("no idle", &program);
  PressTimes t;
  bool audio = false;
  for (const auto& r : gateway.call(press.call).requests) {
    if (r.message.request_case() == Kind::kStartRequest) t.to_start = ms(r.arrived - press.at);
    if (r.message.request_case() == Kind::kAudioChunk && !audio) {
      t.to_audio = ms(r.arrived - press.at);
      audio = true;
    }
  }
  return t;
}

void print_top(const char* what, const std::vector<std::pair<std::string, double>>& rows,
               const char* unit, std::size_t most = 8) {
  std::printf("  %s:", what);
  for (std::size_t i = 0; i < rows.size() && i < most; ++i) {
    if (rows[i].second < 0.005) break;
    std::printf(" %s %.2f%s;", rows[i].first.c_str(), rows[i].second, unit);
  }
  std::printf("\n");
}

struct Figures {
  std::vector<double> wakeups, cpu, pss;
};

void add(Figures& f, const quorl::bench::Rates& r, const quorl::bench::Reading& end) {
  f.wakeups.push_back(r.wakeups);
  f.cpu.push_back(r.cpu_percent);
  f.pss.push_back(static_cast<double>(end.pss_kib) / 1024.0);
}

void print_medians(const char* name, const Figures& f) {
  std::printf("%-14s wake-ups %6.2f/s  CPU %6.3f %% of a core  PSS %6.1f MiB\n", name,
              median(f.wakeups), median(f.cpu), median(f.pss));
}

void run_idle(const Options& options, FakeGateway& gateway, XTestKeys& keys) {
  const int seconds = options.seconds > 0 ? options.seconds : 60;
  const int settle = options.settle >= 0 ? options.settle : 5;
  Figures quorl, webkit, gtk;
  for (int run = 0; run < options.runs; ++run) {
    TempDir dir;
    gateway.set_default_script(answer_script());
    FakeIdentity identity;
    std::vector<std::pair<std::string, std::string>> env = options.env;
    if (options.signed_in) {
      env.emplace_back("QUORL_IDENTITY_URL", identity.url());
      env.emplace_back("QUORL_TOKEN_URL", identity.url());
    }
    auto program = start_program(dir, gateway, options, env);
    if (options.signed_in) sign_in(identity, *program);
    if (options.dictate) dictate(keys, gateway, *program);
    TempDir gtk_home, webkit_home;
    Bare bare_gtk("--gtk", gtk_home);
    Bare bare_webkit("--webkit", webkit_home);
    wait_painted(kBareWebKit, Clock::now());
    if (!wait_until([] { return window_viewable(kBareGtk); })) fail("no bare GTK window");
    hide_dashboard(*program);
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    const auto q0 = quorl::bench::read_usage(program->pid());
    const auto w0 = quorl::bench::read_usage(bare_webkit.pid());
    const auto g0 = quorl::bench::read_usage(bare_gtk.pid());
    // Read in --slices parts; the last one ends the whole reading.
    const auto whole = std::chrono::milliseconds(seconds * 1000);
    const auto part = whole / options.slices;
    auto q1 = q0;
    for (int slice = 1; slice <= options.slices; ++slice) {
      const auto length = slice < options.slices ? part : whole - (options.slices - 1) * part;
      std::this_thread::sleep_for(length);
      const auto part_from = q1;
      q1 = quorl::bench::read_usage(program->pid());
      if (options.slices == 1) break;
      const auto pr =
          quorl::bench::rates_between(part_from, q1, std::chrono::duration<double>(length).count());
      std::printf("  part %d of %d: quorl %.2f/s %.3f %%", slice, options.slices, pr.wakeups,
                  pr.cpu_percent);
      print_top(" busiest", pr.wakeups_by_thread, "/s", 4);
    }
    const auto w1 = quorl::bench::read_usage(bare_webkit.pid());
    const auto g1 = quorl::bench::read_usage(bare_gtk.pid());
    const auto qr = quorl::bench::rates_between(q0, q1, seconds);
    const auto wr = quorl::bench::rates_between(w0, w1, seconds);
    const auto gr = quorl::bench::rates_between(g0, g1, seconds);
    add(quorl, qr, q1);
    add(webkit, wr, w1);
    add(gtk, gr, g1);
    std::printf(
        "idle %d (%d s, %s): quorl %.2f/s %.3f %% %.1f MiB (%d processes); bare WebKit %.2f/s "
        "%.3f %% %.1f MiB (%d); idle GTK %.2f/s %.3f %% %.1f MiB\n",
        run + 1, seconds, options.signed_in ? "signed in" : "signed out", qr.wakeups,
        qr.cpu_percent, q1.pss_kib / 1024.0, q1.processes, wr.wakeups, wr.cpu_percent,
        w1.pss_kib / 1024.0, w1.processes, gr.wakeups, gr.cpu_percent, g1.pss_kib / 1024.0);
    print_top("quorl wake-ups", qr.wakeups_by_thread, "/s");
    print_top("quorl CPU", qr.cpu_by_thread, "%");
    print_top("bare WebKit wake-ups", wr.wakeups_by_thread, "/s");
    std::fflush(stdout);
    finish(program);
  }
  std::printf("\nmedians over %d idle runs\n", options.runs);
  print_medians("quorl", quorl);
  print_medians("bare WebKit", webkit);
  print_medians("idle GTK", gtk);
}

void run_hold(const Options& options, FakeGateway& gateway, XTestKeys& keys) {
  TempDir dir;
  gateway.set_default_script(answer_script());
  auto program = start_program(dir, gateway, options, options.env);
  if (options.dictate) dictate(keys, gateway, *program);
  hide_dashboard(*program);
  const auto reading = quorl::bench::read_usage(program->pid());
  for (const auto& [id, thread] : reading.threads) {
    std::printf("%s %s\n", id.c_str(), thread.name.c_str());
  }
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(options.seconds > 0 ? options.seconds : 600));
  finish(program);
}

void run_recording(const Options& options, FakeGateway& gateway, XTestKeys& keys) {
  const int seconds = options.seconds > 0 ? options.seconds : 5;
  std::vector<double> cpu, wakeups;
  for (int run = 0; run < options.runs; ++run) {
    TempDir dir;
    gateway.set_default_script(answer_script());
    auto program = start_program(dir, gateway, options);
    if (options.hidden) hide_dashboard(*program);
    const double settled = settle(*program);
    const std::size_t from = program->events().size();
    quorl::bench::press_until_audio(keys, gateway, *program);
    const auto r0 = quorl::bench::read_usage(program->pid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto r1 = quorl::bench::read_usage(program->pid());
    keys.release(quorl::bench::kRightControl);
    if (!program->wait_for_event("state-changed", "idle", from)) fail("no idle", program.get());
    const auto rates = quorl::bench::rates_between(r0, r1, seconds);
    cpu.push_back(rates.cpu_percent);
    wakeups.push_back(rates.wakeups);
    std::printf(
        "recording %d (%d s held, pressed %.0f s after the dashboard %s): CPU %.1f %% of a "
        "core, %.0f wake-ups/s\n",
        run + 1, seconds, settled, options.hidden ? "hid" : "showed", rates.cpu_percent,
        rates.wakeups);
    // Down to the small ones: the bubble's share is spread over the web
    // process's threads, the main thread and the IPC threads.
    print_top("CPU", rates.cpu_by_thread, "%", 16);
    print_top("wake-ups", rates.wakeups_by_thread, "/s");
    std::fflush(stdout);
    finish(program);
  }
  std::printf(
      "\nmedians over %d runs: CPU %.1f %% of a core while the key is held, %.0f "
      "wake-ups/s\n",
      options.runs, median(cpu), median(wakeups));
}

// What a day of dictations leaves behind: the program's own RSS, its fds
// and threads, and the whole program's PSS, after the first session and
// every --every sessions.
struct DayReading {
  int sessions = 0;
  double rss_mib = 0, pss_mib = 0;
  double heap_mib = 0, anonymous_mib = 0, files_mib = 0;  // the RSS by kind of mapping
  std::size_t fds = 0, threads = 0;
};

std::size_t entries_in(const std::filesystem::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

DayReading read_day(const Program& program, int sessions) {
  DayReading r;
  r.sessions = sessions;
  const std::string proc = "/proc/" + std::to_string(program.pid());
  const std::string status = read_file(proc + "/status");
  const auto at = status.find("VmRSS:");
  if (at != std::string::npos) r.rss_mib = std::atof(status.c_str() + at + 6) / 1024.0;
  r.pss_mib = static_cast<double>(quorl::bench::read_usage(program.pid()).pss_kib) / 1024.0;
  // Each mapping's header line, then its "Rss:" line among others.
  std::istringstream smaps(read_file(proc + "/smaps"));
  double* kind = nullptr;
  for (std::string line; std::getline(smaps, line);) {
    if (line.empty()) continue;
    if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 16) {
      std::istringstream fields(line);
      std::string range, perms, offset, device, inode, name;
      fields >> range >> perms >> offset >> device >> inode >> name;
      kind = name == "[heap]"                        ? &r.heap_mib
             : name.empty() || name.starts_with("[") ? &r.anonymous_mib
                                                     : &r.files_mib;
    } else if (line.starts_with("Rss:") && kind != nullptr) {
      *kind += std::atof(line.c_str() + 4) / 1024.0;
    }
  }
  r.fds = entries_in(proc + "/fd");
  r.threads = entries_in(proc + "/task");
  std::printf(
      "after %4d sessions: quorl RSS %6.1f MiB (heap %.1f, other anonymous %.1f, files %.1f), %zu "
      "fds, %zu threads; whole program PSS %6.1f MiB\n",
      sessions, r.rss_mib, r.heap_mib, r.anonymous_mib, r.files_mib, r.fds, r.threads, r.pss_mib);
  std::fflush(stdout);
  return r;
}

void run_day(const Options& options, FakeGateway& gateway, XTestKeys& keys) {
  TempDir dir;
  // Sentences of mixed scripts, as a long dictation comes back; pasted,
  // since it is far past the length from which the program pastes.
  const std::string sentence =
      "Noted for the Grüße from Zürich, 東京 and Kraków — see you Friday. ";
  std::string answer;
  while (answer.size() < static_cast<std::size_t>(options.length)) answer += sentence;
  answer.resize(static_cast<std::size_t>(options.length));
  while (!answer.empty() && (static_cast<unsigned char>(answer.back()) & 0xC0) == 0x80) {
    answer.pop_back();  // no half character at the end
  }
  if (!answer.empty() && static_cast<unsigned char>(answer.back()) >= 0xC0) answer.pop_back();
  while (!answer.empty() && answer.back() == ' ') answer.pop_back();
  gateway.set_default_script(Script()
                                 .wait_for_stop()
                                 .send(responses::final_transcript(answer))
                                 .send(responses::event(pb::EVENT_TYPE_LLM_COMPLETE)));
  auto program = std::make_unique<Program>(
      Program::Options{gateway.url(), dir / "data", options.env, options.binary, {}});
  wait_painted(kDashboard, Clock::now(), program.get());
  if (!program->wait_for_log("recording key events") ||
      !program->wait_for_event("state-changed", "idle")) {
    fail("the program did not settle", program.get());
  }
  auto app = GtkTestApp::start();
  if (!wait_until([] { return active_window_title() == "Quorl test app"; })) {
    fail("the GTK window did not become active", program.get());
  }
  std::vector<DayReading> readings;
  const auto began = Clock::now();
  for (int session = 1; session <= options.dictations; ++session) {
    app->set_entry_text("");
    const std::size_t from = program->events().size();
    // Released at once: the program holds the stop to its minimum itself.
    quorl::bench::press_until_audio(keys, gateway, *program);
    keys.release(quorl::bench::kRightControl);
    if (!wait_until([&] { return app->entry_text() == answer; }, 60s) ||
        !program->wait_for_event("state-changed", "idle", from)) {
      fail("session " + std::to_string(session) + " did not paste its answer", program.get());
    }
    if (session == 1 || session % options.every == 0)
      readings.push_back(read_day(*program, session));
  }
  const double minutes = std::chrono::duration<double>(Clock::now() - began).count() / 60.0;
  const DayReading& first = readings.front();
  const DayReading& last = readings.back();
  std::printf(
      "\n%d sessions of %zu characters in %.1f min: quorl RSS %.1f -> %.1f MiB (%+.1f %%), fds "
      "%zu -> %zu, threads %zu -> %zu; whole program PSS %.1f -> %.1f MiB\n",
      options.dictations, answer.size(), minutes, first.rss_mib, last.rss_mib,
      (last.rss_mib / first.rss_mib - 1.0) * 100.0, first.fds, last.fds, first.threads,
      last.threads, first.pss_mib, last.pss_mib);
  // Left so for a look from outside (a debugger's malloc_trim, a heap
  // profiler attached), as hold does.
  if (options.seconds > 0) {
    std::printf("quorl %d held for %d s\n", program->pid(), options.seconds);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
  }
  app.reset();
  finish(program);
}

// The dictionary file of `words` words, as the program writes it.
void write_dictionary(const std::filesystem::path& data_dir, int words) {
  std::filesystem::create_directories(data_dir);
  std::string out = "[";
  for (int i = 0; i < words; ++i) {
    const std::string id = std::to_string(1700000000000LL + words - i);
    if (i > 0) out += ",";
    out += R"({"id":")" + id + R"(","word":"Terminology)" + std::to_string(i) +
           R"( Kubernetes","created_at":)" + id + R"(,"updated_at":)" + id + "}";
  }
  out += "]";
  write_file(data_dir / "dictionary.json", out);
}

std::string fmt_part(const quorl::bench::ProcessMemory& m) {
  char text[96];
  std::snprintf(text, sizeof text, " %s %.1f / %.1f", m.name.c_str(), m.pss_mib, m.uss_mib);
  return text;
}

void print_memory(const char* when, const Program& program) {
  double rss = 0, pss = 0, uss = 0;
  std::string parts;
  for (const auto& m : quorl::bench::memory_of(program.pid())) {
    rss += m.rss_mib;
    pss += m.pss_mib;
    uss += m.uss_mib;
    parts += fmt_part(m);
  }
  std::printf("%-22s whole program PSS %6.1f MiB, RSS %6.1f, USS %6.1f (PSS / USS:%s)\n", when, pss,
              rss, uss, parts.c_str());
  std::fflush(stdout);
}

void run_sections(const Options& options, FakeGateway& gateway) {
  const int settle = options.settle >= 0 ? options.settle : 10;
  const int words = options.words > 0 ? options.words : 10000;
  for (int run = 0; run < options.runs; ++run) {
    TempDir dir;
    write_dictionary(dir / "data/com.quorl.mac", words);
    quorl::bench::write_snippets(dir / "data/com.quorl.mac", options.snippets);
    FakeIdentity identity;
    auto program = start_program(
        dir, gateway, options,
        {{"QUORL_IDENTITY_URL", identity.url()}, {"QUORL_TOKEN_URL", identity.url()}});
    sign_in(identity, *program);
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    std::printf("run %d, %d words, %d snippets\n", run + 1, words, options.snippets);
    print_memory("  Home", *program);
    std::istringstream show(options.show);
    for (std::string section; std::getline(show, section, ',');) {
      // The sidebar's entry, and a first row of the section's list.
      const bool dictionary = section == "dictionary";
      const std::string entry = dictionary              ? "Dictionary"
                                : section == "snippets" ? "Snippets"
                                                        : section;
      press_node("link", entry, *program);
      if (section == "dictionary" || section == "snippets") {
        node_of("", dictionary ? "Terminology0 Kubernetes" : "my phrase 0", *program);
      }
      std::this_thread::sleep_for(std::chrono::seconds(settle));
      print_memory(("  after " + entry).c_str(), *program);
    }
    finish(program);
  }
}

void run_press(const Options& options, FakeGateway& gateway, XTestKeys& keys,
               const std::vector<std::pair<std::string, std::string>>& env) {
  const int settle = options.settle >= 0 ? options.settle : 0;
  std::vector<double> first_start, first_audio, next_start, next_audio, rested_start, rested_audio;
  for (int run = 0; run < options.runs; ++run) {
    TempDir dir;
    write_dictionary(dir / "data/com.quorl.mac", options.words);
    gateway.set_default_script(answer_script());
    auto program = start_program(dir, gateway, options, env);
    const PressTimes first = dictate(keys, gateway, *program);
    const PressTimes next = dictate(keys, gateway, *program);
    first_start.push_back(first.to_start);
    first_audio.push_back(first.to_audio);
    next_start.push_back(next.to_start);
    next_audio.push_back(next.to_audio);
    std::printf(
        "press %d (%d words): first session %.1f ms to start, %.1f ms to audio; next "
        "%.1f / %.1f ms",
        run + 1, options.words, first.to_start, first.to_audio, next.to_start, next.to_audio);
    if (settle > 0) {
      std::this_thread::sleep_for(std::chrono::seconds(settle));
      const PressTimes rested = dictate(keys, gateway, *program);
      rested_start.push_back(rested.to_start);
      rested_audio.push_back(rested.to_audio);
      std::printf("; after %d s of rest %.1f / %.1f ms", settle, rested.to_start, rested.to_audio);
    }
    std::printf("\n");
    // What each connect cost, as the program tells it.
    std::istringstream log(program->log());
    for (std::string line; std::getline(log, line);) {
      if (line.find("The connect took") != std::string::npos) {
        std::printf("  %s\n", line.c_str());
      }
    }
    std::fflush(stdout);
    finish(program);
  }
  std::printf("\nmedians over %d runs, %d dictionary words, %s\n", options.runs, options.words,
              options.tls ? "TLS" : "plain text on loopback");
  std::printf("first session:   press to start request %7.1f ms, to first audio %7.1f ms\n",
              median(first_start), median(first_audio));
  std::printf("next session:    press to start request %7.1f ms, to first audio %7.1f ms\n",
              median(next_start), median(next_audio));
  if (settle > 0) {
    std::printf("after %3d s rest: press to start request %7.1f ms, to first audio %7.1f ms\n",
                settle, median(rested_start), median(rested_audio));
  }
}

// Each start recorded by perf's software clock (the machine has no
// hardware counters), for a look at where the CPU went: the samples up to
// the printed moment of the first paint are the figure's.
std::vector<std::string> perf_wrapper(const Options& options, const std::string& name) {
  if (options.perf.empty()) return {};
  return {"perf",
          "record",
          "-q",
          "-e",
          "cpu-clock",
          "-F",
          "4000",
          "-k",
          "CLOCK_MONOTONIC",
          "--call-graph",
          "dwarf,16384",
          "-o",
          (options.perf / name).string(),
          "--"};
}

double monotonic_seconds(Clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The CPU until the first paint of one kind of start (a build of quorl, or
// the bare window): the whole, and the own process, the web process and the
// network process apart.
struct StartFigures {
  std::string name;
  std::vector<double> cpu, own, web, network, wall;

  void add(int root, Clock::duration wall_time) {
    double total = 0;
    double own_ms = 0, web_ms = 0, network_ms = 0;
    std::string parts;
    for (const int pid : quorl::bench::process_tree(root)) {
      const double ms_of = quorl::bench::cpu_seconds_of(pid) * 1000;
      const std::string process = process_name(pid);
      total += ms_of;
      if (pid == root) {
        own_ms += ms_of;
      } else if (process.starts_with("WebKitWeb")) {
        web_ms += ms_of;
      } else if (process.starts_with("WebKitNetwork")) {
        network_ms += ms_of;
      } else {
        own_ms += ms_of;  // the program's own helpers (a wrapper's too)
      }
      parts +=
          (parts.empty() ? "" : " + ") + process + " " + std::to_string(static_cast<int>(ms_of));
    }
    cpu.push_back(total);
    own.push_back(own_ms);
    web.push_back(web_ms);
    network.push_back(network_ms);
    wall.push_back(ms(wall_time));
    std::printf("  %s: %.0f ms CPU (%.0f ms wall; %s)\n", name.c_str(), total, wall.back(),
                parts.c_str());
  }
  void print(double bare) const {
    std::printf(
        "%-28s %6.0f ms (%.2f times the bare window's): own %4.0f, web %4.0f, network "
        "%4.0f; wall %5.0f ms\n",
        name.c_str(), median(cpu), bare > 0 ? median(cpu) / bare : 0.0, median(own), median(web),
        median(network), median(wall));
  }
};

// The programs given (each --binary; none: this build's quorl) and the bare
// WebKit window, started one after the other in turn, each on a fresh data
// folder, so that the load of the machine falls on all alike.
void run_start(const Options& options, FakeGateway& gateway) {
  std::vector<std::filesystem::path> binaries = options.binaries;
  if (binaries.empty()) binaries.emplace_back();
  std::vector<StartFigures> programs;
  for (const auto& binary : binaries) {
    programs.push_back({binary.empty() ? "quorl" : binary.string(), {}, {}, {}, {}, {}});
  }
  StartFigures bare{"bare WebKit", {}, {}, {}, {}, {}};
  // Each round starts them in another order: a start right after another
  // one finds the machine's caches warmer than the first of a round.
  const std::size_t kinds = binaries.size() + 1;
  for (int run = 0; run < options.runs; ++run) {
    std::printf("start %d\n", run + 1);
    for (std::size_t k = 0; k < kinds; ++k) {
      const std::size_t i = (k + static_cast<std::size_t>(run)) % kinds;
      TempDir dir;
      if (i == binaries.size()) {
        const std::string record = "bare-" + std::to_string(run) + ".data";
        {
          const auto spawned = Clock::now();
          Bare window("--webkit", dir, perf_wrapper(options, record));
          const auto painted = wait_painted(kBareWebKit, spawned);
          bare.add(window.pid(), painted - spawned);
          if (!options.perf.empty()) {
            std::printf("perf %s spawned %.6f painted %.6f\n", record.c_str(),
                        monotonic_seconds(spawned), monotonic_seconds(painted));
          }
        }
        Program::wait_for_orphans();
        continue;
      }
      const std::string record = "quorl" + std::to_string(i) + "-" + std::to_string(run) + ".data";
      const auto spawned = Clock::now();
      auto program = std::make_unique<Program>(Program::Options{
          gateway.url(), dir / "data", {}, binaries[i], perf_wrapper(options, record)});
      const auto painted = wait_painted(kDashboard, spawned, program.get());
      programs[i].add(program->pid(), painted - spawned);
      if (!options.perf.empty()) {
        std::printf("perf %s spawned %.6f painted %.6f\n", record.c_str(),
                    monotonic_seconds(spawned), monotonic_seconds(painted));
      }
      program->wait_for_event("state-changed", "idle");
      finish(program);
    }
    std::fflush(stdout);
  }
  std::printf("\nmedians over %d starts of the CPU until the first paint:\n", options.runs);
  const double reference = median(bare.cpu);
  for (const auto& figures : programs) figures.print(reference);
  bare.print(reference);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (argc > 1) options.mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--runs") options.runs = value;
    if (flag == "--seconds") options.seconds = value;
    if (flag == "--settle") options.settle = value;
    if (flag == "--words") options.words = value;
    if (flag == "--tls") options.tls = value != 0;
    if (flag == "--dictate") options.dictate = value != 0;
    if (flag == "--signed-in") options.signed_in = value != 0;
    if (flag == "--slices") options.slices = std::max(1, value);
    if (flag == "--hidden") options.hidden = value != 0;
    if (flag == "--binary") {
      options.binary = argv[i + 1];
      options.binaries.emplace_back(argv[i + 1]);
    }
    if (flag == "--perf") options.perf = argv[i + 1];
    if (flag == "--dictations") options.dictations = std::max(1, value);
    if (flag == "--length") options.length = value;
    if (flag == "--every") options.every = std::max(1, value);
    if (flag == "--snippets") options.snippets = value;
    if (flag == "--show") options.show = argv[i + 1];
    if (flag == "--env") {
      const std::string set = argv[i + 1];
      const auto equals = set.find('=');
      if (equals == std::string::npos) fail("--env takes NAME=VALUE");
      options.env.emplace_back(set.substr(0, equals), set.substr(equals + 1));
    }
  }
  if (std::getenv("DISPLAY") == nullptr || std::getenv("PULSE_RUNTIME_PATH") == nullptr) {
    fail("run inside tests/support/desktop/run-in-desktop --atspi --openbox --pulse");
  }
  become_subreaper();
  std::optional<TestCertificates> certificates;
  std::vector<std::pair<std::string, std::string>> env;
  FakeGateway::Options gateway_options;
  if (options.tls) {
    certificates = TestCertificates::create();
    gateway_options.tls = FakeGateway::Tls{certificates->server_cert, certificates->server_key};
    env.emplace_back("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", certificates->ca_cert);
  }
  FakeGateway gateway(gateway_options);
  XTestKeys keys;
  if (options.mode == "idle") {
    run_idle(options, gateway, keys);
  } else if (options.mode == "recording") {
    run_recording(options, gateway, keys);
  } else if (options.mode == "press") {
    run_press(options, gateway, keys, env);
  } else if (options.mode == "hold") {
    run_hold(options, gateway, keys);
  } else if (options.mode == "start") {
    run_start(options, gateway);
  } else if (options.mode == "sections") {
    run_sections(options, gateway);
  } else if (options.mode == "day") {
    run_day(options, gateway, keys);
  } else {
    fail("the mode is idle, recording, press, hold, start, day or sections");
  }
  return 0;
}
