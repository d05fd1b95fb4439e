#include "hotkey/listener.hpp"

#include <memory>
#include <thread>

#include <asio/co_spawn.hpp>

#include "core/env.hpp"
#include "core/events.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "hotkey/advice.hpp"
#include "hotkey/detector.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

// g++ 12 pairs the coroutine frames' own operator delete with a global
// operator new in the start-up task below, which it never uses (see "g++ 12
// and coroutines" in docs/architecture.md).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace quorl::hotkey {
namespace {

constexpr std::string_view kTarget = "quorl::hotkey";

void emit_mode(const Context& context, const char* mode) {
  if (context.events != nullptr) context.events->emit("hotkey-mode", json::Ordered(mode));
}

// Why push-to-talk is not there and what the user can do, for the
// prerequisites report and the pages.
void emit_advice(const Context& context, const advice::Advice& words) {
  if (context.events != nullptr) context.events->emit("hotkey-advice", advice::to_json(words));
}

void start_x11(const Context& context, const StartOptions& options) {
  try {
    std::thread thread([context, x11 = options.x11, stop = options.stop] {
      detector::other_impl::start_listener(context, x11, stop);
    });
    if (options.keep_thread) {
      options.keep_thread(std::move(thread));
    } else {
      thread.detach();
    }
  } catch (const std::exception& e) {
    QLOG_ERROR(kTarget, "Cannot start the X11 hotkey listener thread: {}", e.what());
  }
}

// The input-device listener's trial: active when it found a keyboard and
// ran until the stop; otherwise the portal has to be used instead, and a
// listener given up on may still be searching: `ended` fires when it is done.
struct EvdevTrial {
  bool active = false;
  std::shared_ptr<runtime::Signal> ended;
};

asio::awaitable<EvdevTrial> try_evdev(const Context& context, const StartOptions& options,
                                      const config::HotkeyConfig& config) {
  QLOG_INFO(kTarget, "Trying evdev /dev/input for push-to-talk...");
  auto listener = evdev_listener::Listener::create(context, options.evdev);
  // No co_await inside the spawning expression: g++ 12 may destroy the
  // handler's temporaries at that suspension.
  auto executor = co_await asio::this_coro::executor;
  auto ended = std::make_shared<runtime::Signal>(executor);
  asio::co_spawn(executor, listener->run(), [ended](std::exception_ptr error) {
    if (error) {
      QLOG_ERROR(kTarget, "evdev task failed: {}", runtime::describe(error));
    }
    ended->fire();
  });
  for (int i = 0; i < options.trial_waits; ++i) {
    co_await runtime::sleep_for(options.trial_step);
    if (ended->fired() || listener->keyboards_found()) break;
  }
  if (listener->keyboards_found()) {
    QLOG_INFO(kTarget, "evdev /dev/input active — {} for dictation, {} for wand, {} for agent",
              config.dictation_key, config.wand_key, config.agent_key);
    emit_mode(context, "push-to-talk");
    while (!options.stop.stop_requested()) co_await runtime::sleep_for(options.idle);
    listener->cancel();
    // Its device tasks end at once once cancelled; none reads a key after
    // the listeners' state is gone.
    co_await ended->wait();
    co_return EvdevTrial{true, ended};
  }
  if (ended->fired()) {
    QLOG_WARN(kTarget, "evdev found no keyboard it can read: {}",
              advice::devices(advice::look(options.evdev.dir)).text);
  } else {
    QLOG_WARN(kTarget, "evdev started but found no keyboard devices in 3s");
    listener->cancel();
  }
  co_return EvdevTrial{false, ended};
}

}  // namespace

asio::awaitable<void> start_hotkey_listener(Context context, StartOptions options) {
  const auto config = config::load_config(options.data_dir);
  config::apply_config(config, context.hotkeys->keys);
  context.hotkeys->cache.set(config);

  if (!is_wayland()) {
    QLOG_INFO(kTarget, "Using global hotkeys");
    QLOG_INFO(kTarget, "{} for dictation, {} for wand, {} for agent", config.dictation_key,
              config.wand_key, config.agent_key);
    emit_mode(context, "push-to-talk");
    start_x11(context, options);
    co_return;
  }

  QLOG_INFO(kTarget, "Wayland session detected");
  const auto mode = env::get("QUORL_HOTKEY_MODE");
  std::shared_ptr<runtime::Signal> given_up;
  if (mode && text::ascii_lower(*mode) == "portal") {
    QLOG_INFO(kTarget, "QUORL_HOTKEY_MODE=portal — skipping evdev");
  } else {
    auto trial = co_await try_evdev(context, options, config);
    if (trial.active) co_return;
    given_up = std::move(trial.ended);
  }

  QLOG_INFO(kTarget, "Falling back to GlobalShortcuts portal (toggle mode)");
  const advice::DeviceAccess access = advice::look(options.evdev.dir);
  if (given_up) {
    emit_advice(context, advice::devices(access));
  } else {
    QLOG_WARN(kTarget,
              "Hint: add user to `input` group for push-to-talk: sudo usermod -aG input $USER");
  }
  emit_mode(context, "toggle");
  auto portal = options.portal;
  if (options.stop.stop_possible()) portal.stop = options.stop;
  auto status = co_await wayland::start_wayland_listener(context, std::move(portal));
  if (!status) {
    QLOG_ERROR(kTarget, "Failed to start Wayland GlobalShortcuts: {}", status.error());
    // Neither the devices nor the portal: no key reaches Quorl, and nothing
    // else starts a session (the tray only stops one).
    const auto words = advice::without_portal(access, env::get("XDG_CURRENT_DESKTOP").value_or(""));
    QLOG_ERROR(kTarget, "No hotkey method available, so no session can start. {}", words.text);
    emit_advice(context, words);
    emit_mode(context, "none");
  } else {
    QLOG_INFO(kTarget, "Wayland portal listener ended");
  }
  // A device search that outlasted the trial is not waited for before the
  // portal (it may hang on a device), but it has ended before this task
  // does, so nothing of it runs on after the listeners' state is gone.
  if (given_up) co_await given_up->wait();
}

}  // namespace quorl::hotkey
