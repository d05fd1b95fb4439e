#pragma once
// The start-up task of the global hotkeys: loads and applies the key
// assignment, chooses the back-end once (X11 listener; under Wayland the
// input devices, else the portal's shortcuts), tells the pages the mode
// ("hotkey-mode") and keeps the chosen back-end running.
#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <thread>

#include <asio/awaitable.hpp>

#include "hotkey/evdev_listener.hpp"
#include "hotkey/portal_listener.hpp"
#include "hotkey/state.hpp"
#include "hotkey/x11_listener.hpp"

namespace quorl::hotkey {

struct StartOptions {
  std::filesystem::path data_dir;  // where "hotkey_config.json" lives
  evdev_listener::Options evdev;
  detector::other_impl::Options x11;
  wayland::Options portal;
  // The input-device trial: at most this many waits for a keyboard.
  int trial_waits = 30;
  std::chrono::milliseconds trial_step{100};
  // How often the task wakes while the input-device listener runs.
  std::chrono::milliseconds idle{std::chrono::hours(1)};
  // Ends the listeners started here: the program stops them before its
  // shell goes, since they send the shell their events.
  std::stop_token stop;
  // Takes the X11 listener's thread, to join it once `stop` is requested;
  // empty: the thread is detached.
  std::function<void(std::thread)> keep_thread;
};

asio::awaitable<void> start_hotkey_listener(Context context, StartOptions options);

}  // namespace quorl::hotkey
