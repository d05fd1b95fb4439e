#include "hotkey/listener.hpp"

#include <atomic>
#include <memory>
#include <thread>

#include <asio/co_spawn.hpp>

#include "core/env.hpp"
#include "core/events.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "hotkey/detector.hpp"
#include "runtime/runtime.hpp"

namespace quorl::hotkey {
namespace {

constexpr std::string_view kTarget = "quorl::hotkey";

void emit_mode(const Context& context, const char* mode) {
  if (context.events != nullptr) context.events->emit("hotkey-mode", json::Ordered(mode));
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

// True when the input-device listener found a keyboard and now runs for
// good; false when the portal has to be used instead.
asio::awaitable<bool> try_evdev(const Context& context, const StartOptions& options,
                                const config::HotkeyConfig& config) {
  QLOG_INFO(kTarget, "Trying evdev /dev/input for push-to-talk...");
  auto listener = evdev_listener::Listener::create(context, options.evdev);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // No co_await inside the spawning expression: g++ 12 may destroy the
  // handler's temporaries at that suspension.
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, listener->run(), [ended](std::exception_ptr error) {
    if (error) {
      QLOG_ERROR(kTarget, "evdev task failed: {}", runtime::describe(error));
    }
    ended->store(true);
  });
  for (int i = 0; i < options.trial_waits; ++i) {
    co_await runtime::sleep_for(options.trial_step);
    if (ended->load() || listener->keyboards_found()) break;
  }
  if (listener->keyboards_found()) {
    QLOG_INFO(kTarget, "evdev /dev/input active — {} for dictation, {} for wand, {} for agent",
              config.dictation_key, config.wand_key, config.agent_key);
    emit_mode(context, "push-to-talk");
    while (!options.stop.stop_requested()) co_await runtime::sleep_for(options.idle);
    listener->cancel();
    co_return true;
  }
  if (ended->load()) {
    QLOG_WARN(kTarget, "evdev task exited (likely permission denied on /dev/input)");
  } else {
    QLOG_WARN(kTarget, "evdev started but found no keyboard devices in 3s");
    listener->cancel();
  }
  co_return false;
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
  if (mode && text::ascii_lower(*mode) == "portal") {
    QLOG_INFO(kTarget, "QUORL_HOTKEY_MODE=portal — skipping evdev");
  } else if (co_await try_evdev(context, options, config)) {
    co_return;
  }

  QLOG_INFO(kTarget, "Falling back to GlobalShortcuts portal (toggle mode)");
  QLOG_WARN(kTarget,
            "Hint: add user to `input` group for push-to-talk: sudo usermod -aG input $USER");
  emit_mode(context, "toggle");
  auto portal = options.portal;
  if (options.stop.stop_possible()) portal.stop = options.stop;
  auto status = co_await wayland::start_wayland_listener(context, std::move(portal));
  if (!status) {
    QLOG_ERROR(kTarget, "Failed to start Wayland GlobalShortcuts: {}", status.error());
    // Neither the devices nor the portal: no key reaches Quorl, and nothing
    // else starts a session (the tray only stops one).
    QLOG_ERROR(kTarget,
               "No hotkey method available, so no session can start. To dictate, join the input "
               "group (sudo usermod -aG input $USER) and log out and back in, or use a desktop "
               "that offers the global shortcuts portal (KDE Plasma, Hyprland, GNOME 48 or "
               "later).");
    emit_mode(context, "none");
  } else {
    QLOG_INFO(kTarget, "Wayland portal listener ended");
  }
}

}  // namespace quorl::hotkey
