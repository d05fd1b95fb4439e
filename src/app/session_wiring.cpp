// The session engine's ports filled with the real modules: the gateway
// link, the microphone capture, focus detection, typing, the user's data,
// the account state, the key listeners and the shell's windows. The ports
// never throw (session/ports.hpp): each adapter catches what its module
// throws and answers as the port's failure, with the engine's own log line
// where it had one.
#include "app/session_wiring.hpp"

#include <gdk/gdk.h>

#include <exception>
#include <utility>

#include "app/account_wiring.hpp"
#include "app/gateway_link.hpp"
#include "app/program_state.hpp"
#include "audio/capture.hpp"
#include "auth/state.hpp"
#include "core/display.hpp"
#include "core/log.hpp"
#include "focus/atspi_walk.hpp"
#include "focus/focus.hpp"
#include "hotkey/commands.hpp"
#include "inject/clipboard.hpp"
#include "inject/injector.hpp"
#include "inject/wayland_window.hpp"
#include "runtime/runtime.hpp"
#include "runtime/ui.hpp"
#include "screenshot/screenshot.hpp"
#include "session/wand.hpp"
#include "shell/awaitable.hpp"
#include "userdata/history.hpp"
#include "userdata/userdata.hpp"

namespace quorl::app {
namespace {

using session::PcmChunk;

constexpr const char* kLog = "quorl";

// The text of what the module threw, inside a catch.
std::string thrown() {
  return runtime::describe(std::current_exception());
}

class CaptureControlAdapter final : public session::CaptureControl {
 public:
  explicit CaptureControlAdapter(std::shared_ptr<audio::capture::Capture> capture)
      : capture_(std::move(capture)) {}
  void stop() noexcept override {
    try {
      capture_->stop();
    } catch (...) {
      // A capture that cannot be told ends with its session's queue.
    }
  }
  // The session lets go of its capture on a runtime worker, which must not
  // wait for the capture's thread to close the device: the join goes to the
  // blocking pool.
  ~CaptureControlAdapter() override {
    stop();
    asio::post(runtime::Runtime::global().blocking_pool(),
               [capture = std::move(capture_)]() mutable { capture.reset(); });
  }
  CaptureControlAdapter(const CaptureControlAdapter&) = delete;
  CaptureControlAdapter& operator=(const CaptureControlAdapter&) = delete;

 private:
  std::shared_ptr<audio::capture::Capture> capture_;
};

class CaptureAdapter final : public session::Capture {
 public:
  explicit CaptureAdapter(CaptureStart start) : start_(std::move(start)) {}
  Result<session::AudioChannels> start(std::uint64_t generation) noexcept override {
    try {
      auto capture = std::make_shared<audio::capture::Capture>(start_(generation));
      session::AudioChannels channels;
      channels.audio_rx = capture->audio();
      channels.error_rx = capture->errors();
      channels.capture = std::make_shared<CaptureControlAdapter>(capture);
      return channels;
    } catch (...) {
      return fail(thrown());
    }
  }

 private:
  CaptureStart start_;
};

class FocusAdapter final : public session::Focus {
 public:
  explicit FocusAdapter(FocusQuery query) : query_(std::move(query)) {}
  session::FocusCheck check_focus() noexcept override {
    try {
      return query_();
    } catch (...) {
      return {};  // inconclusive: the text will be typed
    }
  }

 private:
  FocusQuery query_;
};

class InjectorAdapter final : public session::Injector {
 public:
  explicit InjectorAdapter(Typist typist) : typist_(std::move(typist)) {}
  Status type_text(const std::string& text, std::optional<bool> terminal_hint,
                   std::chrono::steady_clock::time_point start_at) noexcept override {
    try {
      return typist_(text, terminal_hint, start_at);
    } catch (...) {
      QLOG_ERROR(kLog, "Injection thread panicked: {}", thrown());
      return fail("Internal error");
    }
  }

 private:
  Typist typist_;
};

class UserDataAdapter final : public session::UserData {
 public:
  // The dictionary and the snippets are read once now, in the background,
  // so that not even the first session waits for large ones: later
  // sessions read them again only when they have changed.
  explicit UserDataAdapter(std::filesystem::path dir) : dir_(std::move(dir)) {
    in_background([](const std::filesystem::path& d) { userdata::get_dictionary_words(d); });
    in_background(userdata::prepare_snippets);
  }
  // Called as a session starts: its snippets, edited since the last
  // session perhaps, are made ready while the user speaks, rather than
  // between the answer and its first character.
  std::vector<std::string> dictionary_words() noexcept override {
    in_background(userdata::prepare_snippets);
    try {
      return userdata::get_dictionary_words(dir_);
    } catch (...) {
      QLOG_WARN(kLog, "Dictionary words unavailable: {}", thrown());
      return {};
    }
  }
  std::string expand_snippets(const std::string& text) noexcept override {
    try {
      return userdata::expand_snippets(dir_, text);
    } catch (...) {
      QLOG_WARN(kLog, "Snippet expansion failed: {}", thrown());
      return text;
    }
  }
  Status add_history_entry(const session::HistoryRecord& r) noexcept override {
    try {
      return history::add_entry(dir_, r);
    } catch (...) {
      return fail(thrown());
    }
  }

 private:
  // A read ahead on the blocking pool; the session's own read of the same
  // file reports what fails.
  template <class Read>
  void in_background(Read read) {
    asio::post(runtime::Runtime::global().blocking_pool(), [dir = dir_, read] {
      try {
        read(dir);
      } catch (...) {
      }
    });
  }

  std::filesystem::path dir_;
};

class TokensAdapter final : public session::Tokens {
 public:
  TokensAdapter(auth::AuthState& account, datafile::KeyValueStores& stores,
                std::filesystem::path data_dir)
      : account_(account), stores_(stores), data_dir_(std::move(data_dir)) {}
  asio::awaitable<std::optional<std::string>> fresh_token() override {
    try {
      co_return co_await session_token(account_, account_records(stores_, data_dir_, account_));
    } catch (...) {
      // No token: the gateway answers for itself.
    }
    co_return std::nullopt;
  }

 private:
  auth::AuthState& account_;
  datafile::KeyValueStores& stores_;
  std::filesystem::path data_dir_;
};

class SelectionAdapter final : public session::Selection {
  struct Saved final : session::SavedClipboard {
    explicit Saved(inject::clipboard::SavedClipboard s) : saved(std::move(s)) {}
    inject::clipboard::SavedClipboard saved;
  };

 public:
  Result<std::string> focused_selection() noexcept override {
    return caught([] { return focus::linux::focused_selected_text(); });
  }
  Result<std::string> read_focused_primary_selection() noexcept override {
    return caught([] { return rendered(inject::clipboard::read_focused_primary_selection()); });
  }
  Result<std::string> read_clipboard() noexcept override {
    return caught([] { return rendered(inject::clipboard::read_clipboard()); });
  }
  void clear_clipboard() noexcept override {
    try {
      inject::clipboard::clear_clipboard();
    } catch (...) {
      // Clearing never reports a failure.
    }
  }
  Result<std::shared_ptr<const session::SavedClipboard>> save_clipboard() noexcept override {
    return caught([]() -> Result<std::shared_ptr<const session::SavedClipboard>> {
      auto saved = inject::clipboard::save_clipboard();
      if (!saved) return fail(saved.error().render());
      return std::make_shared<const Saved>(std::move(*saved));
    });
  }
  Status restore_clipboard(
      const std::shared_ptr<const session::SavedClipboard>& saved) noexcept override {
    const auto* ours = dynamic_cast<const Saved*>(saved.get());
    if (ours == nullptr) return fail("not a clipboard this port saved");
    return caught([&] { return rendered(inject::clipboard::restore_clipboard(ours->saved)); });
  }
  Status copy_selection() noexcept override {
    return caught([] { return rendered(inject::clipboard::copy_selection()); });
  }

 private:
  template <class T>
  static Result<T> rendered(std::expected<T, Error> outcome) {
    if (!outcome) return fail(outcome.error().render());
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*outcome);
    }
  }
  // What the module threw is the failure's text.
  template <class F>
  static auto caught(F&& call) noexcept -> decltype(call()) {
    try {
      return call();
    } catch (...) {
      return fail(thrown());
    }
  }
};

class ScreenshotAdapter final : public session::Screenshot {
 public:
  explicit ScreenshotAdapter(ScreenCapture capture) : capture_(std::move(capture)) {}
  Result<std::vector<std::uint8_t>> capture_full_screen() noexcept override {
    try {
      return capture_();
    } catch (...) {
      const std::string what = thrown();
      QLOG_WARN(kLog, "Screenshot task panicked: {}", what);
      return fail(what);
    }
  }

 private:
  ScreenCapture capture_;
};

class HotkeysAdapter final : public session::Hotkeys {
 public:
  explicit HotkeysAdapter(hotkey::Hotkeys& hotkeys) : hotkeys_(hotkeys) {}
  void reset_all_pressed_state() noexcept override {
    try {
      hotkey::reset_all_pressed_state(hotkeys_);
    } catch (...) {
      // The listeners keep their keys; the next release stops nothing newer.
    }
  }

 private:
  hotkey::Hotkeys& hotkeys_;
};

class WindowsAdapter final : public session::Windows {
 public:
  explicit WindowsAdapter(shell::Shell& shell) : shell_(shell) {}
  void show(const std::string& label) noexcept override {
    quietly([&] { shell_.show(label); });
  }
  void hide(const std::string& label) noexcept override {
    quietly([&] { shell_.hide(label); });
  }
  void focus(const std::string& label) noexcept override {
    quietly([&] { shell_.focus(label); });
  }
  void close(const std::string& label) noexcept override {
    quietly([&] { shell_.close(label); });
  }
  asio::awaitable<bool> exists(std::string label) override {
    try {
      co_return co_await shell::awaitable::has_window(shell_, std::move(label));
    } catch (...) {
    }
    co_return false;
  }
  asio::awaitable<bool> is_focused(std::string label) override {
    std::optional<bool> focused;
    try {
      focused = co_await shell::awaitable::is_focused(shell_, std::move(label));
    } catch (...) {
    }
    co_return focused.value_or(false);
  }
  asio::awaitable<Status> create(WindowSpec spec) override {
    try {
      co_return co_await create_window(std::move(spec));
    } catch (...) {
      co_return fail(thrown());
    }
  }
  void set_visible_on_all_workspaces(const std::string& label) noexcept override {
    quietly([&] { shell_.set_visible_on_all_workspaces(label, true); });
  }
  void set_position(const std::string& label, session::popup::Point p) noexcept override {
    quietly([&] {
      shell_.set_position(label, shell::Point{static_cast<int>(p.x), static_cast<int>(p.y)});
    });
  }
  asio::awaitable<std::optional<session::popup::Rect>> current_monitor(std::string label) override {
    std::optional<shell::Monitor> m;
    try {
      m = co_await shell::awaitable::current_monitor(shell_, std::move(label));
    } catch (...) {
    }
    if (!m) co_return std::nullopt;
    co_return session::popup::Rect{
        static_cast<double>(m->position.x), static_cast<double>(m->position.y),
        static_cast<double>(m->size.width), static_cast<double>(m->size.height)};
  }
  asio::awaitable<std::vector<session::popup::Rect>> monitors() override {
    try {
      co_return co_await ui::run(all_monitors);
    } catch (...) {
    }
    co_return std::vector<session::popup::Rect>{};
  }
  asio::awaitable<std::optional<session::popup::WindowGeometry>> geometry(
      std::string label) override {
    try {
      co_return co_await shell::awaitable::geometry(shell_, std::move(label));
    } catch (...) {
    }
    co_return std::nullopt;
  }

 private:
  // A window request that fails is as if the window were missing.
  template <class F>
  static void quietly(F&& request) noexcept {
    try {
      request();
    } catch (...) {
    }
  }
  static std::vector<session::popup::Rect> all_monitors() {
    std::vector<session::popup::Rect> out;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return out;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkRectangle r;
      gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
      out.push_back({static_cast<double>(r.x), static_cast<double>(r.y),
                     static_cast<double>(r.width), static_cast<double>(r.height)});
    }
    return out;
  }
  asio::awaitable<Status> create_window(WindowSpec spec) {
    shell::WindowSpec s;
    s.label = spec.label;
    s.page = spec.url;
    s.title = spec.title;
    s.size = {static_cast<int>(spec.size.width), static_cast<int>(spec.size.height)};
    s.min_size =
        shell::Size{static_cast<int>(spec.min_size.width), static_cast<int>(spec.min_size.height)};
    s.visible = false;
    // Its page has its own title bar (the mode, the title, a close button
    // and the region that moves the window), in the desktop's light or dark
    // look: a second one from the window manager or GTK above it said the
    // same twice (an XWayland window under sway got sway's).
    s.decorations = false;
    // Floating above the applications where the compositor offers it,
    // rather than tiled beside them (sway).
    s.overlay = true;
    co_return co_await shell::awaitable::create_window(shell_, std::move(s));
  }

  shell::Shell& shell_;
};

}  // namespace

std::shared_ptr<session::Capture> capture_port(asio::any_io_executor executor, CaptureStart start) {
  if (!start) {
    start = [executor](std::uint64_t generation) {
      return audio::capture::start_capture(generation, executor);
    };
  }
  return std::make_shared<CaptureAdapter>(std::move(start));
}
namespace {

// The accessibility bus's answer, and under Wayland, where it found
// nothing, the compositor's: a terminal without accessibility (foot, kitty,
// Alacritty) is a terminal all the same, for the paste's chord and for the
// wand, which never sends a terminal the copy chord (its program would get
// a Ctrl+C).
focus::FocusCheck check_focus_here() {
  focus::FocusCheck check = focus::check_focus();
  if (!check.role && display::is_wayland() && inject::wayland::focused_is_terminal() == true) {
    QLOG_DEBUG(kLog, "The compositor names a terminal as the focused window");
    check = {true, "terminal"};
  }
  return check;
}

}  // namespace

std::shared_ptr<session::Focus> focus_port(FocusQuery query) {
  if (!query) query = [] { return check_focus_here(); };
  return std::make_shared<FocusAdapter>(std::move(query));
}
std::shared_ptr<session::Injector> injector_port(Typist typist) {
  if (!typist) {
    typist = [](const std::string& text, std::optional<bool> terminal_hint,
                std::chrono::steady_clock::time_point start_at) -> Status {
      auto typed = inject::injector::linux_impl::type_text(text, terminal_hint, start_at);
      if (!typed) return fail(typed.error().render());
      return {};
    };
  }
  return std::make_shared<InjectorAdapter>(std::move(typist));
}
std::shared_ptr<session::Selection> selection_port() {
  return std::make_shared<SelectionAdapter>();
}
std::shared_ptr<session::Screenshot> screenshot_port(ScreenCapture capture) {
  if (!capture) capture = [] { return screenshot::capture_full_screen(); };
  return std::make_shared<ScreenshotAdapter>(std::move(capture));
}

session::Ports session_ports(shell::Shell& app, const ProgramParts& parts) {
  session::Ports ports;
  ports.gateway = parts.gateway.port(app);
  ports.capture = capture_port(parts.state.executor);
  ports.focus = focus_port();
  ports.injector = injector_port();
  ports.selection = selection_port();
  ports.screenshot = screenshot_port();
  ports.userdata = std::make_shared<UserDataAdapter>(app.data_dir());
  ports.tokens = std::make_shared<TokensAdapter>(parts.account, parts.state.stores, app.data_dir());
  ports.hotkeys = std::make_shared<HotkeysAdapter>(parts.state.hotkeys);
  ports.windows = std::make_shared<WindowsAdapter>(app);
  ports.events = std::shared_ptr<EventSink>(&app, [](EventSink*) {});  // the shell outlives it
  return ports;
}

std::shared_ptr<session::SessionEngine> EngineSlot::start(shell::Shell& app,
                                                          const ProgramParts& parts) {
  std::lock_guard lock(mutex_);
  if (!engine_) {
    engine_ = session::SessionEngine::create(parts.state.executor, session_ports(app, parts));
    session::install_wand_start(engine_, {}, parts.state.screen_context);
  }
  return engine_;
}

}  // namespace quorl::app
