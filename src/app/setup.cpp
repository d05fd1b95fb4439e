#include "app/setup.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "app/gateway_link.hpp"
#include "app/prereq.hpp"
#include "app/program_state.hpp"
#include "core/log.hpp"
#include "hotkey/action.hpp"
#include "hotkey/listener.hpp"
#include "runtime/runtime.hpp"
#include "runtime/ui.hpp"

namespace quorl::app {
namespace {
constexpr const char* kTarget = "quorl";
}  // namespace

namespace {

// The key listeners' actions, handed to the session engine's action loop.
asio::awaitable<void> forward_hotkey_actions(hotkey::ActionReceiver actions,
                                             std::shared_ptr<session::ActionChannel> to) {
  while (true) {
    auto action = co_await actions.receive();
    if (!action) break;
    to->send(*action);
  }
  to->close();
}

}  // namespace

hotkey::Context hotkey_context(shell::Shell& app, ProgramState& state,
                               const session::SessionEngine& engine,
                               std::function<bool()> is_recording) {
  hotkey::Context context;
  context.hotkeys = &state.hotkeys;
  context.events = &app;  // the shell lives until the process ends
  // So are the engine and its flag: keys our own typing presses (Shift for
  // a capital, say) never count as the user's hotkeys.
  context.injection = &engine.injection();
  context.is_recording = std::move(is_recording);
  context.executor = state.executor;
  return context;
}

Wiring program_wiring(ListenerControl listeners, const ProgramParts& parts) {
  ProgramState& state = parts.state;
  Wiring wiring;
  wiring.is_recording = [&state] {
    auto engine = state.engine.get();
    return engine && engine->recording();
  };
  wiring.request_stop = [&state](shell::Shell&) {
    if (auto engine = state.engine.get()) engine->stop_request();
  };
  wiring.start_hotkeys = [is_recording = wiring.is_recording, listeners, parts,
                          &state](shell::Shell& app) {
    auto engine = state.engine.start(app, parts);
    auto to_engine = std::make_shared<session::ActionChannel>(state.executor);
    runtime::spawn(state.executor, forward_hotkey_actions(std::move(state.actions), to_engine),
                   "hotkey actions");
    runtime::spawn(state.executor, engine->hotkey_action_loop(to_engine), "hotkey action loop");
    hotkey::Context context = hotkey_context(app, state, *engine, is_recording);
    hotkey::StartOptions options;
    options.data_dir = app.data_dir();
    options.stop = listeners.stop;
    options.keep_thread = listeners.keep_thread;
    runtime::spawn(state.executor,
                   hotkey::start_hotkey_listener(std::move(context), std::move(options)),
                   "hotkey listener", "quorl::hotkey");
  };
  wiring.prepare_gateway = [&gateway = parts.gateway] { gateway.prepare(); };
  return wiring;
}

std::vector<shell::TrayMenuItem> tray_menu_items() {
  // "Stop Recording" can be chosen only while a session records (see
  // create_tray).
  return {{"show_dashboard", "Show Dashboard"},
          {"stop_recording", "Stop Recording", false},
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

// "ready" in the bubble for a moment after start-up; timers of the shell,
// so that they end with it. Not before the dashboard's first frame: the
// bubble's page is drawn by the web process that draws the dashboard's.
void show_startup_bubble(shell::Shell& app, const Wiring& wiring) {
  app.after(wiring.bubble_delay, [wiring](shell::Shell& waited) {
    waited.after_first_frame(kMainWindow, [wiring](shell::Shell& shell) {
      if (shell.has_window(kBubbleWindow)) {
        shell.show(kBubbleWindow);
        shell.emit("state-changed", "ready");
      }
      shell.after(wiring.bubble_shown, [wiring](shell::Shell& later) {
        // A session that is recording now owns the bubble.
        if (wiring.is_recording()) return;
        later.hide(kBubbleWindow);
        later.emit("state-changed", "idle");
      });
    });
  });
}

namespace {

// The box the bubble's page sent, within reach of any window.
Result<shell::ListeningBox> listening_box(const json::Ordered& payload) {
  json::Ordered args = payload;
  auto record = json::ArgsRecord::object(args);
  if (!record) return fail(record.error());
  static constexpr std::string_view kFields[] = {"x", "y", "size"};
  auto values = record->get_all<std::int64_t, std::int64_t, std::int64_t>(kFields);
  if (!values) return fail(values.error());
  const auto [x, y, size] = *values;
  constexpr std::int64_t kReach = 10000;
  if (size <= 0 || size > kReach || std::abs(x) > kReach || std::abs(y) > kReach) {
    return fail("out of reach: {}", json::dump(payload));
  }
  return shell::ListeningBox{static_cast<int>(x), static_cast<int>(y), static_cast<int>(size)};
}

}  // namespace

void draw_bubble_listening(shell::Shell& app) {
  app.listen(kBubbleListening, [&app](const json::Ordered& payload) {
    std::optional<shell::ListeningBox> box;
    if (!payload.is_null()) {
      auto asked = listening_box(payload);
      if (!asked) {
        QLOG_WARN(kTarget, "The bubble's listening indicator has no usable box: {}", asked.error());
        return;
      }
      box = *asked;
    }
    app.draw_listening(kBubbleWindow, box);
    if (box) app.emit_to(kBubbleWindow, kBubbleListeningDrawn, json::Ordered(true));
  });
}

namespace {

// `desktop_tray`: whether the desktop showed a tray when the prerequisites
// were checked (taken as yes while the check is still running); without
// one the icon waits unseen for a tray to come, and the log says so rather
// than telling the user to click it.
Status create_tray(shell::Shell& app, const Wiring& wiring, bool desktop_tray) {
  shell::TraySpec tray;
  tray.tooltip = "Quorl";
  tray.items = tray_menu_items();
  tray.on_menu = [wiring](shell::Shell& shell, const std::string& id) {
    on_tray_menu_event(shell, wiring, id);
  };
  tray.on_icon = [wiring](shell::Shell& shell, const shell::TrayEvent& event) {
    on_tray_icon_event(shell, wiring, event);
  };
  // The indicator reports no clicks on the icon: a middle click stops a
  // recording as the click would.
  tray.secondary_item = kTraySecondaryItem;
  auto created = app.create_tray(std::move(tray));
  if (!created) return fail(created.error());
  if (*created) {
    // The session's state words say when something records: from its
    // start until it stops listening.
    app.listen("state-changed", [&app](const json::Ordered& word) {
      const bool recording = word == "connecting" || word == "capturing" || word == "listening";
      app.set_tray_item_sensitive("stop_recording", recording);
    });
  }
  if (*created && desktop_tray) {
    QLOG_INFO(kTarget, "System tray icon created - click to show dashboard");
  } else if (*created) {
    QLOG_INFO(kTarget, "Tray icon made: it shows once the desktop offers a tray");
  }
  return {};
}

}  // namespace

Status setup_app(shell::Shell& app, ProgramState& state, const Wiring& wiring) {
  // The check runs outside programs, each with a time limit of seconds: on
  // a slow desktop it would hold back the dashboard, the tray and the
  // greeting, so it runs beside them and its event comes when it is ready.
  start_prerequisites_check(app.event_sink(), state.prereq, wiring.prereq_program_limit);
  if (app.has_window(kMainWindow)) app.show(kMainWindow);

  // The key listeners' method (or that there is none) reaches the
  // dashboard through the report, also when they know it first.
  app.listen("hotkey-mode", [&app, &state](const json::Ordered& mode) {
    if (mode.is_string()) note_hotkey_mode(app, state.prereq, mode.get<std::string>());
  });
  app.listen("hotkey-advice", [&app, &state](const json::Ordered& advice) {
    if (advice.is_object()) note_hotkey_advice(app, state.prereq, advice);
  });
  wiring.start_hotkeys(app);

  if (app.context().default_icon.rgba.empty()) {
    return fail("The application has no default window icon for the tray");
  }
  // The tray's library with its menu and its icon file are the dearest
  // part of the set-up step, and the user looks at the dashboard first:
  // the tray comes right after the dashboard's first frame. The key
  // listeners above are up before it.
  app.after_first_frame(kMainWindow, [wiring, &state](shell::Shell& shell) {
    const auto report = state.prereq.get();
    const bool desktop_tray = !report || report->tray;
    if (auto made = create_tray(shell, wiring, desktop_tray); !made) {
      QLOG_ERROR(kTarget, "The set-up step failed: {}", made.error());
      std::fprintf(stderr, "quorl: the application's set-up failed: %s\n", made.error().c_str());
      shell.exit(1);
    }
    // Loading the gateway client (gRPC and what it links) waits a while
    // longer, so that the page the user looks at has the machine first; a
    // session started before then loads it itself.
    shell.after(wiring.gateway_prepare_delay,
                [prepare = wiring.prepare_gateway](shell::Shell&) { prepare(); });
  });

  app.listen("toggle-dashboard", [&app](const json::Ordered&) { on_toggle_dashboard(app); });
  if (app.has_window(kMainWindow)) {
    app.on_window_event(kMainWindow,
                        [&app](shell::WindowEvent& event) { on_main_window_event(app, event); });
    // The desktop's keys of a window: Ctrl+W closes the dashboard (which
    // hides it, as its close button does) and Ctrl+Q quits as the tray's
    // Quit does, which a desktop without a tray otherwise lacks.
    app.add_shortcut(kMainWindow, "<Control>w", [](shell::Shell& s) { s.close(kMainWindow); });
    app.add_shortcut(kMainWindow, "<Control>q",
                     [wiring](shell::Shell& s) { on_tray_menu_event(s, wiring, "quit"); });
    // The hidden window costs nothing while the program waits for its keys:
    // its page is let go and comes back at the same address (the
    // dashboard's section, the welcome page) when the window is shown. A
    // sign-in or an onboarding under way keeps its page, and so does the
    // dashboard that offers an installed update's restart.
    app.unload_while_hidden(kMainWindow, true, wiring.update_waits_for_restart);
  }
  draw_bubble_listening(app);
  show_startup_bubble(app, wiring);
  return {};
}

}  // namespace quorl::app
