// How soon the bubble is on the screen after the dictation key's press: the
// real quorl binary on the desktop harness with the fake gateway, watched
// from outside through the X server. Run inside the harness, with a
// compositor or without:
//
//   tests/support/desktop/run-in-desktop --atspi --openbox --pulse [--compositor] --
//       build/bench/quorl_bench_bubble [--presses N] [--binary PATH]
//
// (one command line). The desktop behind is painted a colour the pill is
// not (xcompmgr paints its own grey). One program is started and settles (its start-up
// bubble gone), its dashboard is closed to the tray and a GTK window takes
// the focus, as when a user dictates; then each press holds Right Control until the bubble's
// window is mapped and viewable and until it shows its page (more than a
// few colours: the pill and its words, not a blank or the bare window),
// and until the screen shows the pill where the window is (the screen's
// colour in the pill's top padding within a few steps of the pill's, as a
// user sees it: with a compositor, once the pill has faded in), releases
// the key and waits for the session's "idle". Prints every press and the
// medians.
#include <fcntl.h>

#include <xcb/xcb.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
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
using quorl::bench::fail;
using quorl::bench::finish;
using quorl::bench::kRightControl;
using quorl::bench::median;

const WindowKey kBubble = WindowKey::labelled("bubble");
// The main window, whose title follows its page.
const WindowKey kDashboard = WindowKey::labelled("main");
// The pill with its status words drawn: antialiased text gives many.
constexpr int kShown = 8;
// The pill's colour (bubble.css) and how near the screen must come to it.
constexpr std::array<int, 3> kPill{12, 12, 16};
constexpr int kNear = 24;

bool pill_on_screen() {
  // The middle of the pill's top padding in the 360 x 64 window.
  const auto seen = screen_colour_in(kBubble, 180, 12);
  if (!seen) return false;
  for (std::size_t i = 0; i < kPill.size(); ++i) {
    if (std::abs((*seen)[i] - kPill[i]) > kNear) return false;
  }
  return true;
}

// A green desktop behind the windows where no compositor paints its own.
void paint_the_desktop() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const std::uint32_t green = (32U << 16) | (160U << 8) | 96U;
  xcb_change_window_attributes(c, root, XCB_CW_BACK_PIXEL, &green);
  xcb_clear_area(c, 0, root, 0, 0, 0, 0);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  int presses = 10;
  std::string binary;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--presses") presses = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--binary") binary = argv[i + 1];
  }
  if (std::getenv("DISPLAY") == nullptr || std::getenv("PULSE_RUNTIME_PATH") == nullptr) {
    fail("run inside tests/support/desktop/run-in-desktop --atspi --openbox --pulse");
  }
  become_subreaper();
  paint_the_desktop();
  FakeGateway gateway;
  gateway.set_default_script(Script()
                                 .wait_for_stop()
                                 .send(responses::final_transcript("Hello."))
                                 .send(responses::event(pb::EVENT_TYPE_LLM_COMPLETE)));
  quorl::hotkey::testing::XTestKeys keys;
  TempDir dir;
  auto program =
      std::make_unique<Program>(Program::Options{gateway.url(), dir / "data", {}, binary, {}});
  if (!program->wait_for_log("recording key events") ||
      !wait_until([] { return active_window_is(kDashboard); }, 60s) ||
      !program->wait_for_event("state-changed", "idle")) {
    fail("the program did not settle", program.get());
  }
  if (!wait_until([] { return !window_viewable(kBubble); }, 30s)) {
    fail("the start-up bubble stayed", program.get());
  }
  // As a user dictates: the dashboard closed to the tray, another
  // application focused.
  if (!request_close(kDashboard) || !wait_until([] { return !window_viewable(kDashboard); }, 30s)) {
    fail("the dashboard did not close", program.get());
  }
  auto app = GtkTestApp::start();
  if (!wait_until([] { return active_window_title() == "Quorl test app"; }, 30s)) {
    fail("the GTK window did not become active");
  }

  std::vector<double> mapped_ms;
  std::vector<double> shown_ms;
  std::vector<double> screen_ms;
  for (int press = 0; press < presses; ++press) {
    const std::size_t from = program->events().size();
    keys.press(kRightControl);
    const auto pressed = Clock::now();
    // Polled without a pause: the two moments are what is measured.
    std::optional<Clock::time_point> mapped;
    std::optional<Clock::time_point> shown;
    std::optional<Clock::time_point> on_screen;
    while (!on_screen || !shown) {
      if (!mapped && window_viewable(kBubble)) mapped = Clock::now();
      if (mapped && !shown && window_colours(kBubble, kShown) >= kShown) shown = Clock::now();
      if (mapped && !on_screen && pill_on_screen()) on_screen = Clock::now();
      if (Clock::now() - pressed > 30s) fail("the bubble never showed", program.get());
    }
    // Past the minimum audio, so that the session ends as a normal one.
    std::this_thread::sleep_for(900ms);
    keys.release(kRightControl);
    if (!program->wait_for_event("state-changed", "idle", from) ||
        !wait_until([] { return !window_viewable(kBubble); }, 30s)) {
      fail("the session did not end", program.get());
    }
    mapped_ms.push_back(ms(*mapped - pressed));
    shown_ms.push_back(ms(*shown - pressed));
    screen_ms.push_back(ms(*on_screen - pressed));
    std::printf(
        "press %d: bubble mapped %.0f ms, its page drawn %.0f ms, the pill on the screen %.0f ms "
        "after the press\n",
        press + 1, mapped_ms.back(), shown_ms.back(), screen_ms.back());
    std::fflush(stdout);
  }
  std::printf("press to bubble mapped        %8.0f ms (median of %d)\n", median(mapped_ms),
              presses);
  std::printf("press to its page drawn       %8.0f ms (median of %d)\n", median(shown_ms), presses);
  std::printf("press to the pill on screen   %8.0f ms (median of %d)\n", median(screen_ms),
              presses);
  app.reset();
  finish(program);
  return 0;
}
