// Pasting into a native Wayland window: how soon the text is in it after
// the call that a finished dictation makes, how soon the call is done, and
// whether the text arrived exact, beside the ways a peer would do it. Run
// inside the desktop harness with its headless sway:
//
//   tests/support/desktop/run-in-desktop --sway --
//       build/bench/quorl_bench_wayland_typing [--runs N] [--lengths 2000,10000]
//       [--ways quorl,quorl-wlcopy,peer50,peer800,wtype]
//
// (one command line). The target is the GtkEntry of the GTK test window on
// GTK's Wayland back end; the desktop's keyboard is the test keyboard
// (tests/support/wayland/vkbd.cpp), since the machines have no uinput for
// ydotool: Quorl's ydotool is a fake that presses its chord through that
// keyboard, as ydotool 1.x would through its daemon. The ways:
//   quorl    Quorl's paste where the compositor has data-control: every form
//            of the clipboard saved, the text served by Quorl itself, Ctrl+V,
//            the old clipboard back once the window has read all of the text
//            and closed its pipe, and read back; "done" when the call returns;
//   quorl-wlcopy  Quorl's paste where it has not (GNOME): wl-paste to save,
//            wl-copy with the type to offer, Ctrl+V, wl-copy to restore once
//            wl-copy has written the text out;
//   peer50   what a script of a peer does: wl-paste to save, wl-copy without
//            a type, a fixed 50 ms wait, Ctrl+V, 50 ms, wl-copy to restore;
//   peer800  the same with 800 ms waits;
//   wtype    wtype types the text key by key.
// "to text" counts from the call's start to the moment the whole text was in
// the entry, "done" to the end of the call.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/proc.hpp"
#include "core/text.hpp"
#include "fake_tools.hpp"
#include "gtk_test_app/client.hpp"
#include "inject/injector.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quorl::inject::injector::linux_impl::LinuxMethod;

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

bool run_program(const std::vector<std::string>& argv, std::optional<std::string> input) {
  quorl::proc::Options options;
  options.stdin_data = std::move(input);
  options.timeout = 30s;
  auto outcome = quorl::proc::run(argv, options);
  return outcome && outcome->success();
}

std::string clipboard() {
  quorl::proc::Options options;
  options.capture_stdout = true;
  options.timeout = 10s;
  auto outcome = quorl::proc::run({"wl-paste", "--no-newline"}, options);
  return outcome && outcome->success() ? outcome->out : std::string();
}

struct Measure {
  bool exact = false;
  double to_text_ms = -1;
  double done_ms = -1;
};

double ms_since(Clock::time_point start, Clock::time_point at) {
  return std::chrono::duration<double, std::milli>(at - start).count();
}

// Runs `way` while another thread watches the entry for the whole text.
Measure measure(quorl::test::GtkTestApp& app, const std::string& text,
                const std::function<void()>& way) {
  app.set_entry_text("");
  Measure m;
  std::optional<Clock::time_point> arrived;
  std::atomic<bool> stop{false};
  const auto start = Clock::now();
  std::thread watch([&] {
    const auto deadline = start + 60s;
    while (!stop && Clock::now() < deadline) {
      if (app.entry_text() == text) {
        arrived = Clock::now();
        return;
      }
    }
  });
  way();
  const auto done = Clock::now();
  // The watch ends once the text is there, or gives up.
  watch.join();
  stop = true;
  m.done_ms = ms_since(start, done);
  if (arrived) m.to_text_ms = ms_since(start, *arrived);
  m.exact = app.entry_text() == text;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::vector<std::string> lengths = {"2000", "10000"};
  std::vector<std::string> ways = {"quorl", "quorl-wlcopy", "peer50", "peer800", "wtype"};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--runs") runs = std::atoi(argv[i + 1]);
    if (flag == "--lengths") lengths = split(argv[i + 1]);
    if (flag == "--ways") ways = split(argv[i + 1]);
  }
  namespace testing = quorl::inject::testing;
  testing::Keyboard keyboard;
  testing::ToolPath path({"wl-copy", "wl-paste", "wtype"});
  testing::add_fake_ydotool(path, testing::FakeYdotool::pressing_into(keyboard.dir()));
  auto app = quorl::test::GtkTestApp::start({{"GDK_BACKEND", "wayland"}});
  const std::string old = "the user's own clipboard";

  std::printf("%-12s %6s %4s %6s %10s %9s %8s\n", "way", "chars", "run", "exact", "to text ms",
              "done ms", "restored");
  for (const auto& length : lengths) {
    const std::string text = testing::mixed_text(static_cast<std::size_t>(std::stoul(length)));
    for (const auto& way : ways) {
      for (int run = 1; run <= runs; ++run) {
        run_program({"wl-copy"}, old);
        std::function<void()> act;
        if (way == "quorl" || way == "quorl-wlcopy") {
          quorl::inject::injector::linux_impl::Timings timings;
          timings.serve_clipboard = way == "quorl";
          act = [&, timings] {
            (void)quorl::inject::injector::linux_impl::type_text_with(LinuxMethod::WaylandClipboard,
                                                                      text, false, timings);
          };
        } else if (way == "peer50" || way == "peer800") {
          const auto wait = way == "peer50" ? 50ms : 800ms;
          act = [&, wait] {
            const std::string saved = clipboard();
            run_program({"wl-copy"}, text);
            std::this_thread::sleep_for(wait);
            keyboard.press("ctrl+v");
            std::this_thread::sleep_for(wait);
            run_program({"wl-copy"}, saved);
          };
        } else if (way == "wtype") {
          act = [&] { run_program({"wtype", "-"}, text); };
        } else {
          std::fprintf(stderr, "unknown way %s\n", way.c_str());
          return 2;
        }
        const Measure m = measure(*app, text, act);
        std::printf("%-12s %6s %4d %6s %10.1f %9.1f %8s\n", way.c_str(), length.c_str(), run,
                    m.exact ? "yes" : "NO", m.to_text_ms, m.done_ms,
                    clipboard() == old ? "yes" : "no");
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
