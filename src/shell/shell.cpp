#include "shell/shell.hpp"

#include <glib-unix.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/datafile.hpp"
#include "core/display.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "runtime/ui.hpp"
#include "shell/overlay.hpp"
#include "shell/shell_impl.hpp"

namespace quorl::shell {

// ---- small helpers ---------------------------------------------------------

std::optional<std::string> preferred_gdk_backend(bool wayland,
                                                 const std::optional<std::string>& gdk_backend,
                                                 const std::optional<std::string>& display,
                                                 bool layer_shell) {
  if (!wayland || gdk_backend.has_value()) return std::nullopt;
  // GTK on Wayland: XWayland would keep our windows from the compositor's
  // overlays, and sway, say, tiles them and gives them the keyboard.
  if (layer_shell) return std::string("wayland");
  if (!display || display->empty()) return std::nullopt;
  return std::string("x11");
}

std::string display_failure() {
  const auto backend = env::get("GDK_BACKEND");
  const bool x11_backend = backend && backend->starts_with("x11");
  const bool wayland = display::is_wayland();
  if (wayland && !x11_backend) {
    std::filesystem::path socket = env::get("WAYLAND_DISPLAY").value_or("wayland-0");
    if (!socket.is_absolute()) {
      const auto runtime = env::get("XDG_RUNTIME_DIR");
      if (!runtime || runtime->empty()) {
        return "cannot reach the Wayland compositor: XDG_RUNTIME_DIR is unset";
      }
      socket = std::filesystem::path(*runtime) / socket;
    }
    std::error_code ec;
    if (!std::filesystem::exists(socket, ec)) {
      return fmt::format("cannot reach the Wayland compositor: no socket at {}", socket.string());
    }
    return fmt::format("cannot open the Wayland display at {}", socket.string());
  }
  const auto display = env::get("DISPLAY");
  if (!display || display->empty()) return "cannot open the X display: DISPLAY is unset";
  return fmt::format("cannot open the X display {}{}", *display,
                     wayland ? " (the Wayland session's XWayland)" : "");
}

void apply_preferred_gdk_backend(bool wayland) {
  const auto chosen = env::get("GDK_BACKEND");
  const bool layer_shell = wayland && !chosen && overlay::compositor_offers_layer_shell();
  const auto choice = preferred_gdk_backend(wayland, chosen, env::get("DISPLAY"), layer_shell);
  if (choice) ::setenv("GDK_BACKEND", choice->c_str(), 1);
}

void apply_webkit_environment() {
  // WebKit asks only whether the variable is there.
  ::setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", /*overwrite=*/0);
  ::setenv("WEBKIT_SKIA_GPU_PAINTING_THREADS", "0", /*overwrite=*/0);
  // JavaScriptCore's own options, read from the environment by every
  // process that runs it (the web processes, and this one's).
  ::setenv("JSC_numberOfGCMarkers", "1", /*overwrite=*/0);
}

std::vector<PageScript> builtin_page_scripts() {
  return {{"api", std::string(js::kApiScript)},
          {"process", std::string(js::kProcessScript)},
          {"updater", std::string(js::kUpdaterScript)}};
}

namespace {

void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<ServedAsset> asset;
  if (is_app_uri(uri))
    asset = impl->context.assets.serve(webkit_uri_scheme_request_get_path(request));
  if (!asset) {
    g_autoptr(GError) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
    webkit_uri_scheme_request_finish_error(request, error);
    return;
  }
  const auto size = static_cast<gint64>(asset->bytes.size());
  auto* bytes = new std::string(std::move(asset->bytes));
  g_autoptr(GBytes) gbytes = g_bytes_new_with_free_func(
      bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(gbytes);
  g_autoptr(WebKitURISchemeResponse) response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  // The policy comes with every page, so that what a page shows (an agent's
  // answer, a service's text) can load nothing from elsewhere whatever the
  // page's own markup says.
  if (impl->context.content_security_policy && asset->content_type.starts_with("text/html")) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                impl->context.content_security_policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
}

// The web and network processes give back their caches and collect their
// garbage once they pass a third of this, and do so harder past half of it;
// they are never killed for it. Our few pages need far less than the
// machine's memory, WebKit's default limit.
constexpr unsigned kWebMemoryLimitMib = 192;
// How often they look at their memory: each look reads the whole of
// /proc/self/smaps, which at WebKit's 30 s cost our idle processes more
// than everything else they do together, and more than a bare WebKit
// window spends at rest. Pages grow when the user opens them, not while
// the program waits.
constexpr double kWebMemoryPollSeconds = 300;

WebKitMemoryPressureSettings* memory_pressure_settings() {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, kWebMemoryLimitMib);
  webkit_memory_pressure_settings_set_kill_threshold(settings, 0);
  webkit_memory_pressure_settings_set_poll_interval(settings, kWebMemoryPollSeconds);
  return settings;
}

std::filesystem::path default_data_dir(const std::string& identifier) {
  if (auto base = paths::user_data_dir()) return *base / identifier;
  return paths::app_data_dir();
}

}  // namespace

// ---- Impl ------------------------------------------------------------------

Shell::Impl::~Impl() {
  tray.reset();
  windows.clear();
  if (web_context != nullptr) g_object_unref(web_context);
  if (icon != nullptr) g_object_unref(icon);
}

void Shell::Impl::act(std::function<void(Impl&)> fn) {
  if (ui::on_ui_thread()) {
    fn(*this);
    return;
  }
  ui::post([weak = weak_from_this(), fn = std::move(fn)] {
    if (auto self = weak.lock()) fn(*self);
  });
}

template <class R>
R Shell::Impl::query(std::function<R(Impl&)> fn, R fallback) {
  if (ui::on_ui_thread()) return fn(*this);
  return ui::call([weak = weak_from_this(), fn = std::move(fn), fallback]() -> R {
    if (auto self = weak.lock()) return fn(*self);
    return fallback;
  });
}

Window* Shell::Impl::find(const std::string& label) {
  for (auto& w : windows) {
    if (!w->destroyed() && w->label() == label) return w.get();
  }
  return nullptr;
}

void Shell::Impl::remove_destroyed() {
  std::erase_if(windows, [](const std::unique_ptr<Window>& w) { return w->destroyed(); });
}

Status Shell::Impl::create_window(WindowSpec spec, bool page_later) {
  if (spec.label.empty()) return fail("a window needs a label");
  if (find(spec.label) != nullptr) {
    return fail("a window with label `{}` already exists", spec.label);
  }
  windows.push_back(std::make_unique<Window>(*this, std::move(spec), related_view(), page_later));
  return {};
}

// Every page in one web process: each process of its own would cost as
// much memory again as all our pages together.
WebKitWebView* Shell::Impl::related_view(const Window* except) const {
  for (const auto& w : windows) {
    if (!w->destroyed() && w.get() != except && w->view() != nullptr) return w->view();
  }
  return nullptr;
}

namespace {
// Off by default; "QUORL_LOG=info,quorl::shell::events=debug" logs every
// event the pages are sent, in the order they get it.
constexpr const char* kEventsTarget = "quorl::shell::events";
}  // namespace

void Shell::Impl::enqueue(Event event) {
  {
    std::lock_guard lock(events_mutex);
    if (event.target) {
      QLOG_DEBUG(kEventsTarget, "Event {} to {}: {}", event.name, *event.target,
                 json::dump(event.payload));
    } else {
      QLOG_DEBUG(kEventsTarget, "Event {}: {}", event.name, json::dump(event.payload));
    }
    events.push_back(std::move(event));
  }
  act([](Impl& impl) { impl.drain(); });
}

void Shell::Impl::drain() {
  // One event at a time, so an event emitted by a listener of another one
  // queues behind the events already waiting.
  if (draining) return;
  draining = true;
  while (true) {
    Event event;
    {
      std::lock_guard lock(events_mutex);
      if (events.empty()) break;
      event = std::move(events.front());
      events.pop_front();
    }
    const std::string script = "window.__quorlShellDispatch && window.__quorlShellDispatch(" +
                               json::dump(json::Ordered(event.name)) + ", " +
                               json::dump(event.payload) + ");";
    for (auto& w : windows) {
      if (w->destroyed()) continue;
      if (event.target && w->label() != *event.target) continue;
      w->deliver(script);
    }
    std::vector<std::function<void(const json::Ordered&)>> fns;
    for (const auto& [id, listener] : listeners) {
      if (listener.name == event.name) fns.push_back(listener.fn);
    }
    for (auto& fn : fns) fn(event.payload);
  }
  draining = false;
}

void Shell::Impl::request_exit(int code) {
  if (exit_code) return;
  exit_code = code;
  if (in_loop) {
    if (on_run) on_run(*owner, RunEvent::ExitRequested);
    g_application_quit(static_cast<GApplication*>(instance->application()));
  }
}

// ---- Builder ---------------------------------------------------------------

struct Builder::Parts {
  std::shared_ptr<Shell::Impl> impl = std::make_shared<Shell::Impl>();
  std::optional<std::filesystem::path> data_dir;
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {
  parts_->impl->tray_library = "libayatana-appindicator3.so.1";
}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::single_instance(Instance instance, SecondInstanceFn on_second_instance) {
  parts_->impl->instance.emplace(std::move(instance));
  parts_->impl->on_second_instance = std::move(on_second_instance);
  return *this;
}

Builder& Builder::operations(std::string group, OperationHandler handler) {
  parts_->impl->operation_groups[std::move(group)] = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupFn fn) {
  parts_->impl->setup = std::move(fn);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  parts_->impl->invoke = std::move(handler);
  return *this;
}

Builder& Builder::url_opener(UrlOpener opener) {
  parts_->impl->opener = std::move(opener);
  return *this;
}

Builder& Builder::data_dir(std::filesystem::path dir) {
  parts_->data_dir = std::move(dir);
  return *this;
}

Builder& Builder::tray_library(std::string soname) {
  parts_->impl->tray_library = std::move(soname);
  return *this;
}

Result<std::unique_ptr<Shell>> Builder::build(AppContext context) {
  if (!parts_) return fail("the builder was used already");
  auto parts = std::move(parts_);
  auto& impl = *parts->impl;
  ui::mark_ui_thread();
  // The windows' WM class (and their Wayland app id) is the identifier, as
  // is the installed desktop entry's name, so that the desktop pairs the
  // windows with the entry and its icon whatever the program file is called.
  // GTK's start-up sets the class from the name again, so it follows.
  if (!context.identifier.empty()) g_set_prgname(context.identifier.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return fail(display_failure());
  if (!context.identifier.empty()) gdk_set_program_class(context.identifier.c_str());
  impl.context = std::move(context);
  if (!impl.instance) impl.instance.emplace(Instance::unclaimed(impl.context.identifier));
  impl.data_dir = parts->data_dir.value_or(default_data_dir(impl.context.identifier));

  if (auto ok = datafile::ensure_private_dir(impl.data_dir); !ok) {
    QLOG_WARN(kTarget, "{}", ok.error());
  }
  const std::string local_data = (impl.data_dir / "webview").string();
  const std::string cache =
      (std::filesystem::path(g_get_user_cache_dir()) / impl.context.identifier / "webview")
          .string();
  // WebKit makes these folders as it needs them, with the default modes;
  // made private here first, the files it puts in them stay ours alone.
  for (const auto& dir : {local_data, cache}) {
    if (auto ok = datafile::ensure_private_dir(dir); !ok) QLOG_WARN(kTarget, "{}", ok.error());
  }
  WebKitMemoryPressureSettings* pressure = memory_pressure_settings();
  // Only read when the network process starts, which is later.
  webkit_website_data_manager_set_memory_pressure_settings(pressure);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", local_data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  impl.web_context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                      "memory-pressure-settings", pressure, nullptr));
  g_object_unref(manager);
  webkit_memory_pressure_settings_free(pressure);
  webkit_web_context_register_uri_scheme(impl.web_context, kScheme, serve_scheme, &impl, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(impl.web_context), kScheme);

  const RawImage& icon = impl.context.default_icon;
  if (icon.width > 0 && icon.height > 0 &&
      icon.rgba.size() == static_cast<std::size_t>(icon.width) * icon.height * 4) {
    g_autoptr(GBytes) pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    impl.icon = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                          icon.height, icon.width * 4);
    gtk_window_set_default_icon(impl.icon);
  }

  std::unique_ptr<Shell> shell(new Shell());
  shell->impl_ = parts->impl;
  impl.owner = shell.get();
  return shell;
}

// ---- Shell -----------------------------------------------------------------

Shell::Shell() = default;

Shell::~Shell() {
  if (impl_) impl_->owner = nullptr;
}

void Shell::after(std::chrono::milliseconds delay, std::function<void(Shell&)> fn) {
  struct Pending {
    std::weak_ptr<Impl> impl;
    std::function<void(Shell&)> fn;
  };
  // The shell clears its Impl's owner as it goes, on this same thread, so
  // the check and the call cannot be split by its end.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::max<std::int64_t>(delay.count(), 0)),
      [](gpointer data) -> gboolean {
        auto* pending = static_cast<Pending*>(data);
        if (auto impl = pending->impl.lock(); impl && impl->owner != nullptr) {
          pending->fn(*impl->owner);
        }
        return G_SOURCE_REMOVE;
      },
      new Pending{impl_, std::move(fn)}, [](gpointer data) { delete static_cast<Pending*>(data); });
}

void Shell::after_first_frame(const std::string& label, std::function<void(Shell&)> fn,
                              std::chrono::milliseconds limit) {
  // Whichever comes first, the frame or the limit, runs it.
  auto once = std::make_shared<std::function<void(Shell&)>>(std::move(fn));
  auto run = [once](Shell& shell) {
    if (auto first = std::exchange(*once, nullptr)) first(shell);
  };
  after(limit, run);
  impl_->act([label, run, weak = std::weak_ptr<Impl>(impl_)](Impl& impl) {
    auto when_drawn = [run, weak] {
      if (auto alive = weak.lock(); alive && alive->owner != nullptr) run(*alive->owner);
    };
    if (Window* w = impl.find(label)) {
      w->after_first_frame(when_drawn);
    } else {
      when_drawn();
    }
  });
}

Status Shell::start() {
  auto& impl = *impl_;
  if (impl.started) return {};
  impl.started = true;
  // The first window shown at start paints first: the pages of the hidden
  // ones (the bubble) would share its web process meanwhile, so they load
  // right after its first frame, or as soon as they are shown.
  std::optional<std::string> first_shown;
  for (const auto& spec : impl.context.windows) {
    if (spec.create_at_start && spec.visible && !first_shown) first_shown = spec.label;
  }
  for (const auto& spec : impl.context.windows) {
    if (!spec.create_at_start) continue;
    const bool later = first_shown.has_value() && !spec.visible;
    if (auto ok = impl.create_window(spec, later); !ok) return ok;
    if (later) {
      after_first_frame(*first_shown, [label = spec.label](Shell& shell) {
        if (Window* w = shell.impl_->find(label)) w->load_page();
      });
    }
  }
  if (impl.setup) return impl.setup(*this);
  return {};
}

namespace {

struct RunState {
  Shell* shell;
  Shell::Impl* impl;
  bool activated = false;
};

void on_activate(GApplication*, gpointer data) {
  auto* state = static_cast<RunState*>(data);
  if (!state->activated) {
    state->activated = true;
    if (auto ok = state->shell->start(); !ok) {
      QLOG_ERROR(kTarget, "The set-up step failed: {}", ok.error());
      std::fprintf(stderr, "quorl: the application's set-up failed: %s\n", ok.error().c_str());
      std::exit(1);
    }
    if (state->impl->on_run) state->impl->on_run(*state->shell, RunEvent::Ready);
    return;
  }
  // A later activation comes from a second launch of the program.
  if (state->impl->on_second_instance) state->impl->on_second_instance(*state->shell, {});
}

}  // namespace

int Shell::run(RunCallback on_run_event) {
  auto& impl = *impl_;
  impl.on_run = std::move(on_run_event);
  auto* app = static_cast<GApplication*>(impl.instance->application());
  RunState state{this, &impl};
  const gulong handler = g_signal_connect(app, "activate", G_CALLBACK(on_activate), &state);
  g_application_hold(app);
  // A termination signal ends the program as the tray's quit item does.
  const auto on_signal = +[](gpointer data) -> gboolean {
    static_cast<Impl*>(data)->request_exit(0);
    return G_SOURCE_CONTINUE;
  };
  const guint sigint = g_unix_signal_add(SIGINT, on_signal, &impl);
  const guint sigterm = g_unix_signal_add(SIGTERM, on_signal, &impl);
  // And so does the application's quit action, which another launch (the
  // desktop entry's Quit) activates over the session bus.
  g_autoptr(GSimpleAction) quit = g_simple_action_new(kQuitAction, nullptr);
  const auto on_quit = +[](GSimpleAction*, GVariant*, gpointer data) {
    QLOG_INFO(kTarget, "Quit requested by another launch");
    static_cast<Impl*>(data)->request_exit(0);
  };
  g_signal_connect(quit, "activate", G_CALLBACK(on_quit), &impl);
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(quit));
  impl.in_loop = true;
  const int status = g_application_run(app, 0, nullptr);
  impl.in_loop = false;
  g_action_map_remove_action(G_ACTION_MAP(app), kQuitAction);
  g_source_remove(sigint);
  g_source_remove(sigterm);
  g_signal_handler_disconnect(app, handler);
  if (impl.on_run) impl.on_run(*this, RunEvent::Exit);
  const int code = impl.exit_code.value_or(status);
  // Close the windows while the loop can still carry WebKit's last messages
  // (local storage is kept by its own processes). Tasks that still hold the
  // shell find no windows from here on.
  impl.tray.reset();
  impl.windows.clear();
  for (int i = 0; i < 100 && g_main_context_pending(nullptr); ++i) {
    g_main_context_iteration(nullptr, FALSE);
  }
  return code;
}

bool Shell::relaunch_requested() const {
  return impl_->relaunch;
}

Status Shell::relaunch_now() {
  // The program's path, not /proc/self/exe: after an update that link names
  // the replaced file, and executing it would start the old program again.
  auto program = paths::running_program();
  if (!program) return fail("Relaunch failed: {}", program.error());
  QLOG_INFO(kTarget, "Relaunching {}", program->string());
  // The new process claims the application's bus name first thing; were it
  // still ours, the new process would hand over to this one, which is
  // about to be gone, and end.
  if (impl_->instance) impl_->instance->release();
  std::fflush(nullptr);
  const std::string path = program->string();
  std::vector<char*> argv = {const_cast<char*>(path.c_str()), nullptr};
  ::execv(path.c_str(), argv.data());
  return fail("Relaunch failed: {}", g_strerror(errno));
}

void Shell::exit(int code) {
  impl_->act([code](Impl& impl) { impl.request_exit(code); });
}

void Shell::relaunch() {
  impl_->act([](Impl& impl) {
    impl.relaunch = true;
    impl.request_exit(0);
  });
}

std::optional<int> Shell::exit_requested() const {
  return impl_->query<std::optional<int>>([](Impl& impl) { return impl.exit_code; }, std::nullopt);
}

bool Shell::has_window(const std::string& label) {
  return impl_->query<bool>([label](Impl& impl) { return impl.find(label) != nullptr; }, false);
}

std::vector<std::string> Shell::window_labels() {
  return impl_->query<std::vector<std::string>>(
      [](Impl& impl) {
        std::vector<std::string> out;
        for (auto& w : impl.windows) {
          if (!w->destroyed()) out.push_back(w->label());
        }
        return out;
      },
      {});
}

Status Shell::create_window(WindowSpec spec) {
  return impl_->query<Status>(
      [spec = std::move(spec)](Impl& impl) { return impl.create_window(spec); },
      fail("the shell is gone"));
}

namespace {
template <class F>
void on_window(Shell::Impl& impl, const std::string& label, F f) {
  impl.act([label, f](Shell::Impl& i) {
    if (Window* w = i.find(label)) f(*w);
  });
}
}  // namespace

void Shell::show(const std::string& label) {
  on_window(*impl_, label, [](Window& w) { w.show(); });
}
void Shell::hide(const std::string& label) {
  on_window(*impl_, label, [](Window& w) { w.hide(); });
}
void Shell::unload_while_hidden(const std::string& label, bool on, std::function<bool()> keep) {
  on_window(*impl_, label,
            [on, keep = std::move(keep)](Window& w) { w.unload_while_hidden(on, keep); });
}
void Shell::focus(const std::string& label) {
  on_window(*impl_, label, [](Window& w) { w.focus(); });
}
void Shell::close(const std::string& label) {
  on_window(*impl_, label, [](Window& w) { w.request_close(); });
}
void Shell::destroy(const std::string& label) {
  on_window(*impl_, label, [](Window& w) { w.destroy(); });
}
void Shell::set_position(const std::string& label, Point logical) {
  on_window(*impl_, label, [logical](Window& w) { w.move(logical); });
}
void Shell::set_size(const std::string& label, Size logical) {
  on_window(*impl_, label, [logical](Window& w) { w.resize(logical); });
}
void Shell::set_visible_on_all_workspaces(const std::string& label, bool on) {
  on_window(*impl_, label, [on](Window& w) { w.set_on_all_workspaces(on); });
}
void Shell::draw_listening(const std::string& label, std::optional<ListeningBox> box) {
  on_window(*impl_, label, [box](Window& w) { w.draw_listening(box); });
}

namespace {
template <class R, class F>
std::optional<R> read_window(Shell::Impl& impl, const std::string& label, F f) {
  return impl.query<std::optional<R>>(
      [label, f](Shell::Impl& i) -> std::optional<R> {
        Window* w = i.find(label);
        if (w == nullptr) return std::nullopt;
        return f(*w);
      },
      std::nullopt);
}
}  // namespace

std::optional<bool> Shell::is_visible(const std::string& label) {
  return read_window<bool>(*impl_, label, [](Window& w) { return w.visible(); });
}
std::optional<bool> Shell::is_focused(const std::string& label) {
  return read_window<bool>(*impl_, label, [](Window& w) { return w.active(); });
}
std::optional<Point> Shell::outer_position(const std::string& label) {
  return read_window<Point>(*impl_, label, [](Window& w) { return w.outer_position(); });
}
std::optional<Size> Shell::inner_size(const std::string& label) {
  return read_window<Size>(*impl_, label, [](Window& w) { return w.inner_size(); });
}
std::optional<double> Shell::scale_factor(const std::string& label) {
  return read_window<double>(*impl_, label, [](Window& w) { return w.scale(); });
}
std::optional<Monitor> Shell::current_monitor(const std::string& label) {
  return impl_->query<std::optional<Monitor>>(
      [label](Impl& i) -> std::optional<Monitor> {
        Window* w = i.find(label);
        return w == nullptr ? std::nullopt : w->monitor();
      },
      std::nullopt);
}

void Shell::add_shortcut(const std::string& label, const std::string& accelerator,
                         std::function<void(Shell&)> fn) {
  guint key = 0;
  GdkModifierType modifiers{};
  gtk_accelerator_parse(accelerator.c_str(), &key, &modifiers);
  if (key == 0) {
    QLOG_WARN(kTarget, "Not a key chord: {}", accelerator);
    return;
  }
  using Shortcut = std::pair<Shell*, std::function<void(Shell&)>>;
  on_window(*impl_, label, [this, key, modifiers, fn = std::move(fn)](Window& w) {
    // The window's accelerators come before its focused web view: the
    // chord never reaches the page.
    GtkAccelGroup* group = gtk_accel_group_new();
    GClosure* closure = g_cclosure_new(G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint,
                                                      GdkModifierType, gpointer data) -> gboolean {
                                         auto* shortcut = static_cast<Shortcut*>(data);
                                         shortcut->second(*shortcut->first);
                                         return TRUE;
                                       }),
                                       new Shortcut(this, fn), [](gpointer data, GClosure*) {
                                         delete static_cast<Shortcut*>(data);
                                       });
    gtk_accel_group_connect(group, key, modifiers, GTK_ACCEL_VISIBLE, closure);
    gtk_window_add_accel_group(w.gtk(), group);
    g_object_unref(group);
  });
}

void Shell::on_window_event(const std::string& label, std::function<void(WindowEvent&)> handler) {
  on_window(*impl_, label, [handler](Window& w) { w.add_handler(handler); });
}

void Shell::emit(std::string_view name, const json::Ordered& payload) {
  impl_->enqueue({std::nullopt, std::string(name), payload});
}

void Shell::emit_to(const std::string& label, std::string_view name, const json::Ordered& payload) {
  impl_->enqueue({label, std::string(name), payload});
}

Shell::ListenerId Shell::listen(std::string name, std::function<void(const json::Ordered&)> fn) {
  return impl_->query<ListenerId>(
      [name = std::move(name), fn = std::move(fn)](Impl& impl) {
        const ListenerId id = impl.next_listener++;
        impl.listeners[id] = {name, fn};
        return id;
      },
      0);
}

void Shell::unlisten(ListenerId id) {
  impl_->act([id](Impl& impl) { impl.listeners.erase(id); });
}

namespace {
class WhileTheShellIsThere final : public EventSink {
 public:
  explicit WhileTheShellIsThere(std::weak_ptr<Shell::Impl> impl) : impl_(std::move(impl)) {}
  void emit(std::string_view name, const json::Ordered& payload) override {
    if (auto impl = impl_.lock()) impl->enqueue({std::nullopt, std::string(name), payload});
  }

 private:
  std::weak_ptr<Shell::Impl> impl_;
};
}  // namespace

std::shared_ptr<EventSink> Shell::event_sink() {
  return std::make_shared<WhileTheShellIsThere>(impl_);
}

Result<bool> Shell::create_tray(TraySpec spec) {
  return impl_->query<Result<bool>>(
      [this, spec = std::move(spec)](Impl& impl) -> Result<bool> {
        if (impl.tray) return fail("the tray icon exists already");
        auto tray = Tray::create(*this, impl, spec);
        if (!tray) return fail(tray.error());
        impl.tray = std::move(*tray);
        return impl.tray != nullptr;
      },
      fail("the shell is gone"));
}

void Shell::set_tray_item_sensitive(const std::string& item_id, bool sensitive) {
  impl_->act([item_id, sensitive](Impl& impl) {
    if (impl.tray) impl.tray->set_sensitive(item_id, sensitive);
  });
}

bool Shell::has_tray() {
  return impl_->query<bool>([](Impl& impl) { return impl.tray != nullptr; }, false);
}

const std::filesystem::path& Shell::data_dir() const {
  return impl_->data_dir;
}

const AppContext& Shell::context() const {
  return impl_->context;
}

void Shell::run_javascript(const std::string& label, const std::string& function_body,
                           std::function<void(Result<std::string>)> done,
                           const std::string& world) {
  Window* w = impl_->find(label);
  if (w == nullptr) {
    done(fail("no window {}", label));
    return;
  }
  if (w->view() == nullptr) {
    done(fail("the page of window {} is let go while hidden", label));
    return;
  }
  auto call = std::make_shared<Window::ScriptCall>(Window::ScriptCall{std::move(done)});
  w->await_answer(call);
  using Held = std::shared_ptr<Window::ScriptCall>;
  webkit_web_view_call_async_javascript_function(
      w->view(), function_body.c_str(), static_cast<gssize>(function_body.size()), nullptr,
      world.empty() ? nullptr : world.c_str(), nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Held> held(static_cast<Held*>(data));
        g_autoptr(GError) error = nullptr;
        g_autoptr(JSCValue) value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          (*held)->answer(fail(error != nullptr ? error->message : "evaluation failed"));
          return;
        }
        g_autofree char* text =
            jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        (*held)->answer(std::string(text != nullptr ? text : "null"));
      },
      new Held(std::move(call)));
}

void Shell::load_uri_for_tests(const std::string& label, const std::string& uri) {
  if (Window* w = impl_->find(label); w != nullptr && w->view() != nullptr) {
    w->allow_next_navigation = true;
    webkit_web_view_load_uri(w->view(), uri.c_str());
  }
}

}  // namespace quorl::shell
