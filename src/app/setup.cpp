#include "app/setup.hpp"

#include "app/prereq.hpp"
#include "core/log.hpp"
#include "hotkey/action.hpp"
#include "hotkey/listener.hpp"
#include "runtime/runtime.hpp"
#include "runtime/ui.hpp"

namespace quorl::app {
namespace {
constexpr const char* kTarget = "quorl";
}

namespace {

// Until the session engine takes the receiving end, actions are read and
// logged, so the channel never grows.
asio::awaitable<void> log_hotkey_actions(hotkey::ActionReceiver actions) {
  while (auto action = co_await actions.receive()) {
    QLOG_DEBUG(kTarget, "Hotkey action {} (voice sessions are not wired yet)",
               hotkey::action_name(*action));
  }
}

}  // namespace

Wiring program_wiring() {
  Wiring wiring;
  // The voice session engine puts is_recording (RECORDING) and request_stop
  // (stop_request_task) here, and takes the action channel's receiving end
  // for its hotkey_action_loop, when it is wired in.
  wiring.start_hotkeys = [is_recording = wiring.is_recording](shell::Shell& app) {
    hotkey::ActionReceiver actions = hotkey::init_action_channel();
    runtime::spawn(log_hotkey_actions(std::move(actions)), "hotkey actions");
    hotkey::Context context;
    context.events = &app;  // the shell lives until the process ends
    context.is_recording = is_recording;
    hotkey::StartOptions options;
    options.data_dir = app.data_dir();
    runtime::spawn(hotkey::start_hotkey_listener(std::move(context), std::move(options)),
                   "hotkey listener", "quorl::hotkey");
  };
  return wiring;
}

std::vector<shell::TrayMenuItem> tray_menu_items() {
  return {{"show_dashboard", "Show Dashboard"},
          {"stop_recording", "Stop Recording"},
          {"quit", "Quit Quorl"}};
}

void show_main_window(shell::Shell& app) {
  if (!app.has_window(kMainWindow)) return;
  app.show(kMainWindow);
  app.focus(kMainWindow);
}

void on_tray_menu_event(shell::Shell& app, const Wiring& wiring, const std::string& item_id) {
  if (item_id == "quit") {
    app.exit(0);
  } else if (item_id == "show_dashboard") {
    show_main_window(app);
  } else if (item_id == "stop_recording") {
    if (wiring.is_recording()) wiring.request_stop(app);
  }
}

void on_tray_icon_event(shell::Shell& app, const Wiring& wiring, const shell::TrayEvent& event) {
  using E = shell::TrayEvent;
  if (event.kind != E::Kind::Click || event.button != E::Button::Left ||
      event.state != E::ButtonState::Released) {
    return;
  }
  if (wiring.is_recording()) {
    wiring.request_stop(app);
  } else {
    show_main_window(app);
  }
}

void on_toggle_dashboard(shell::Shell& app) {
  const auto visible = app.is_visible(kMainWindow);
  if (!visible.has_value() && !app.has_window(kMainWindow)) return;
  if (visible.value_or(false)) {
    app.hide(kMainWindow);
  } else {
    show_main_window(app);
  }
}

void on_main_window_event(shell::Shell& app, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEventKind::CloseRequested) return;
  event.prevent_close = true;
  app.hide(kMainWindow);
}

void on_second_instance(shell::Shell& app, const shell::SecondInstance&) {
  QLOG_INFO(kTarget, "Second instance detected — focusing existing window");
  show_main_window(app);
}

void on_run_event(shell::Shell&, shell::RunEvent) {}

asio::awaitable<void> startup_bubble_task(shell::Shell& app, Wiring wiring) {
  co_await runtime::sleep_for(wiring.bubble_delay);
  if (app.has_window(kBubbleWindow)) {
    app.show(kBubbleWindow);
    app.emit("state-changed", "ready");
  }
  co_await runtime::sleep_for(wiring.bubble_shown);
  // A session that is recording now owns the bubble.
  if (wiring.is_recording()) co_return;
  app.hide(kBubbleWindow);
  app.emit("state-changed", "idle");
}

Status setup_app(shell::Shell& app, const Wiring& wiring) {
  check_prerequisites(app);
  if (app.has_window(kMainWindow)) app.show(kMainWindow);

  wiring.start_hotkeys(app);

  if (app.context().default_icon.rgba.empty()) {
    return fail("The application has no default window icon for the tray");
  }
  shell::TraySpec tray;
  tray.tooltip = "Quorl";
  tray.items = tray_menu_items();
  tray.on_menu = [wiring](shell::Shell& shell, const std::string& id) {
    on_tray_menu_event(shell, wiring, id);
  };
  tray.on_icon = [wiring](shell::Shell& shell, const shell::TrayEvent& event) {
    on_tray_icon_event(shell, wiring, event);
  };
  auto created = app.create_tray(std::move(tray));
  if (!created) return fail(created.error());
  if (*created) {
    QLOG_INFO(kTarget, "System tray icon created - click to show dashboard, Ctrl+Cmd+Z to toggle");
  }

  app.listen("toggle-dashboard", [&app](const json::Ordered&) { on_toggle_dashboard(app); });
  if (app.has_window(kMainWindow)) {
    app.on_window_event(kMainWindow,
                        [&app](shell::WindowEvent& event) { on_main_window_event(app, event); });
  }
  runtime::spawn(startup_bubble_task(app, wiring), "startup_bubble_task");
  return {};
}

}  // namespace quorl::app
