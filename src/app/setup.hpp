#pragma once
// The set-up step the shell runs once its windows exist, and the handlers it
// installs: tray menu and icon, the dashboard toggle, the dashboard's close
// request, the second-launch hand-over and the start-up bubble.
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include <asio/awaitable.hpp>

#include "core/result.hpp"
#include "hotkey/state.hpp"
#include "session/engine.hpp"
#include "shell/shell.hpp"

namespace quorl::app {

// What the set-up step needs from modules that are wired in by their own
// issues; until then the defaults stand in: no session ever records, a stop
// request has nothing to stop, and no hotkey listener starts.
struct Wiring {
  // The session lock (the voice session engine's RECORDING flag).
  std::function<bool()> is_recording = [] { return false; };
  // Starts the session engine's stop request as a task, not awaited.
  std::function<void(shell::Shell&)> request_stop = [](shell::Shell&) {};
  // Creates the hotkey action channel, starts the action loop on its
  // receiving end and the hotkey listener, each as a task, not awaited.
  std::function<void(shell::Shell&)> start_hotkeys = [](shell::Shell&) {};
  // An installed update waits for the restart that the dashboard offers, so
  // the hidden dashboard keeps its page.
  std::function<bool()> update_waits_for_restart = [] { return false; };
  // Has the gateway client ready for the first session, off the GTK thread;
  // `gateway_prepare_delay` after the dashboard's first frame.
  std::function<void()> prepare_gateway = [] {};
  std::chrono::milliseconds gateway_prepare_delay{3000};

  // The start-up bubble: shown after `bubble_delay`, hidden `bubble_shown` later.
  std::chrono::milliseconds bubble_delay{300};
  std::chrono::milliseconds bubble_shown{4000};
  // How long each outside program of the prerequisites check may take.
  std::chrono::milliseconds prereq_program_limit{3000};
};

// What the program's key listeners run under: the stop its teardown
// requests, and the owner of the X11 listener's thread, which joins it.
struct ListenerControl {
  std::stop_token stop;
  std::function<void(std::thread)> keep_thread;
};

struct ProgramState;
struct ProgramParts;

// The wiring the program runs with, on the program's parts (which outlive
// the shell the wiring is given to).
Wiring program_wiring(ListenerControl listeners, const ProgramParts& parts);

// What the key listeners are started with: the shell for their events, the
// program's key state and executor, the engine's injection flag and the
// session lock.
hotkey::Context hotkey_context(shell::Shell& app, ProgramState& state,
                               const session::SessionEngine& engine,
                               std::function<bool()> is_recording);

inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kBubbleWindow = "bubble";

// The bubble's listening indicator, drawn by the shell while the bubble's
// page asks: the page sends its indicator's box in the event
// "bubble-listening" (null to stop), and hears "bubble-listening-drawn"
// once the shell draws it, so that it stops its own beat.
inline constexpr const char* kBubbleListening = "bubble-listening";
inline constexpr const char* kBubbleListeningDrawn = "bubble-listening-drawn";
void draw_bubble_listening(shell::Shell& app);

// Prerequisites (kept in the program state), main shown, hotkeys, tray, the
// toggle and close handlers and the start-up bubble, in that order. An error
// is fatal for the shell.
Status setup_app(shell::Shell& app, ProgramState& state, const Wiring& wiring);

void show_main_window(shell::Shell& app);
void on_tray_menu_event(shell::Shell& app, const Wiring& wiring, const std::string& item_id);
void on_tray_icon_event(shell::Shell& app, const Wiring& wiring, const shell::TrayEvent& event);
void on_toggle_dashboard(shell::Shell& app);
void on_main_window_event(shell::Shell& app, shell::WindowEvent& event);
void on_second_instance(shell::Shell& app, const shell::SecondInstance& launch);
void on_run_event(shell::Shell& app, shell::RunEvent event);
asio::awaitable<void> startup_bubble_task(shell::Shell& app, Wiring wiring);

// The tray's menu items, in order.
std::vector<shell::TrayMenuItem> tray_menu_items();
// The item a middle click on the tray icon activates.
inline constexpr const char* kTraySecondaryItem = "stop_recording";

}  // namespace quorl::app
