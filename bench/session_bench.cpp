// Whole dictations on the desktop harness with the program's own ports,
// timed: the key release (an XTest release of Right Control, seen by the
// X11 key listener, through the action loop) to the stop request's arrival
// at the fake gateway, and the gateway's completion event to the first
// character in the GTK test window's entry. Prints the median, lowest and
// highest of each over the runs.
//
//   tests/support/desktop/run-in-desktop --atspi --pulse -- build/bench/quorl_bench_session [runs]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "app/setup.hpp"
#include "hotkey/x11_listener.hpp"
#include "runtime/runtime.hpp"
#include "session_desktop.hpp"
#include "x11_support.hpp"

namespace {

using namespace quorl;
using namespace quorl::test;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void report(const char* what, std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const double median = values.size() % 2 == 1
                            ? values[values.size() / 2]
                            : (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
  std::printf("%-40s median %8.2f ms  (min %8.2f, max %8.2f, %zu runs)\n", what, median,
              values.front(), values.back(), values.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  SessionDesktop desk("warn,quorl::hotkey=trace");
  if (!desk.error.empty()) {
    std::fprintf(stderr, "desktop: %s\n", desk.error.c_str());
    return 1;
  }

  // The program's path from the key to the engine: the X11 listener on its
  // thread, its actions into the engine's action loop.
  auto actions = std::make_shared<hotkey::ActionChannel>(runtime::Runtime::global().executor());
  hotkey::Hotkeys keys;
  keys.actions = hotkey::ActionSender(actions);
  hotkey::Context context =
      app::hotkey_context(desk.shell(), desk.parts().state, *desk.engine, [] { return false; });
  context.hotkeys = &keys;
  runtime::spawn(desk.engine->executor(), desk.engine->hotkey_action_loop(actions),
                 "hotkey action loop");
  std::jthread listener([context](std::stop_token stop) {
    hotkey::detector::other_impl::start_listener(context, {}, stop);
  });
  if (!pump_until([&] { return desk.logged_prefix("XRecord: recording key events"); })) {
    std::fprintf(stderr, "the key listener did not start\n");
    return 1;
  }
  hotkey::testing::XTestKeys user;
  constexpr std::uint8_t kControlR = 105;

  std::vector<double> release_to_stop;
  std::vector<double> complete_to_typed;
  for (int run = 0; run < runs; ++run) {
    desk.app->set_entry_text("");
    if (!desk.focus("entry", "text")) {
      std::fprintf(stderr, "run %d: the entry did not take the focus\n", run);
      return 1;
    }
    auto completed_at = std::make_shared<std::atomic<Clock::rep>>(0);
    Script script;
    script.wait_for_stop()
        .send(responses::final_transcript("Benchmark text"))
        .wait_for([completed_at](const RecordedCall&) {
          completed_at->store(Clock::now().time_since_epoch().count());
          return true;
        })
        .send(responses::event(pb::EVENT_TYPE_LLM_COMPLETE));
    desk.gateway.push_script(std::move(script));
    const std::size_t index = desk.gateway.call_count();
    const std::size_t mark = desk.events.mark();

    user.press(kControlR);
    if (!pump_until([&] {
          return desk.gateway.call_count() > index &&
                 desk.gateway.call(index).count(pb::AudioRequest::kStartRequest) == 1;
        })) {
      std::fprintf(stderr, "run %d: no session reached the gateway\n", run);
      return 1;
    }
    // Past the minimum length, so the stop is sent at once.
    pump_for(1200ms);

    // The first character is watched from a thread of its own.
    std::atomic<Clock::rep> typed_at{0};
    std::thread watcher([&] {
      const auto give_up = Clock::now() + 30s;
      while (Clock::now() < give_up && desk.app->entry_text().empty()) {
      }
      typed_at = Clock::now().time_since_epoch().count();
    });
    const auto released = Clock::now();
    user.release(kControlR);
    pump_until([&] { return desk.events.idle_since(mark); }, 40s);
    watcher.join();

    const RecordedCall call = desk.gateway.call(index);
    const auto stop = std::find_if(call.requests.begin(), call.requests.end(),
                                   [](const auto& r) { return r.message.has_stop_request(); });
    if (stop == call.requests.end() || completed_at->load() == 0 ||
        desk.app->entry_text() != "Benchmark text") {
      std::fprintf(stderr, "run %d did not complete (entry: \"%s\")\n", run,
                   desk.app->entry_text().c_str());
      return 1;
    }
    release_to_stop.push_back(ms(stop->arrived - released));
    complete_to_typed.push_back(ms(Clock::duration(typed_at.load() - completed_at->load())));
  }
  listener.request_stop();
  listener.join();
  actions->close();

  report("key release -> stop request at gateway", release_to_stop);
  report("completion event -> first typed char", complete_to_typed);
  return 0;
}
