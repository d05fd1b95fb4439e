// One window: a GtkWindow holding one WebKitWebView with the shell's
// scripts, its navigation policy and its share of the event FIFO.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/log.hpp"
#include "shell/overlay.hpp"
#include "shell/shell_impl.hpp"

namespace quorl::shell {
namespace {

// Events for a page that is still loading wait for it; a page that never
// loads must not hold an unbounded backlog.
constexpr std::size_t kMaxWaitingEvents = 1000;

// The listening indicator as the bubble's page draws it (ui/bubble/): in a
// 28 px square, five bars 3 px wide and 2 px apart stepping between 4 and
// 18 px high, each a beat after the one before, and a ring of 2 px around
// the square growing from 0.8 to 1.6 times its size as it fades; one beat
// every 0.25 s, the bars round in six, the ring in eight.
constexpr guint kBeatMs = 250;
constexpr int kBarBeats = 6;
constexpr int kRingBeats = 8;
constexpr double kSquare = 28;
constexpr double kBlue[] = {59 / 255.0, 130 / 255.0, 246 / 255.0};

void bar_path(cairo_t* cr, double left, double top, double width, double height) {
  const double r = std::min(width, height) / 2;
  cairo_new_sub_path(cr);
  cairo_arc(cr, left + width - r, top + r, r, -G_PI / 2, 0);
  cairo_arc(cr, left + width - r, top + height - r, r, 0, G_PI / 2);
  cairo_arc(cr, left + r, top + height - r, r, G_PI / 2, G_PI);
  cairo_arc(cr, left + r, top + r, r, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
}

std::string scheme_of(const char* uri) {
  const char* colon = std::strchr(uri, ':');
  if (colon == nullptr) return "";
  std::string scheme(uri, colon);
  for (char& c : scheme) c = static_cast<char>(g_ascii_tolower(c));
  return scheme;
}

bool desktop_openable(const std::string& scheme) {
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

WebKitUserScript* page_script(const std::string& source, const char* world) {
  static const char* const allow[] = {"quorl://localhost/*", nullptr};
  if (world != nullptr) {
    return webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                            allow, nullptr);
  }
  return webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
}

// WebKit starts its web and network processes while a view is made or
// loads, and they make their cache and storage files with the umask they
// started with: under this one, those files are the user's alone, like the
// rest of the data folder. Only for that moment, so that no program the
// user starts later inherits it.
class PrivateFilesScope {
 public:
  PrivateFilesScope() : old_(::umask(077)) {}
  ~PrivateFilesScope() { ::umask(old_); }
  PrivateFilesScope(const PrivateFilesScope&) = delete;
  PrivateFilesScope& operator=(const PrivateFilesScope&) = delete;

 private:
  mode_t old_;
};

}  // namespace

bool is_app_uri(const char* uri) {
  return uri != nullptr && g_str_has_prefix(uri, kOrigin);
}

Window::Window(Shell::Impl& shell, WindowSpec spec, WebKitWebView* related, bool page_later)
    : shell_(shell), spec_(std::move(spec)) {
  content_ = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kMessageHandler,
                                                                         kBridgeWorld);
  g_signal_connect(content_, "script-message-with-reply-received::quorlShell",
                   G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_in_world(content_, kFrameHandler,
                                                                       kBridgeWorld);
  g_signal_connect(content_, "script-message-received::quorlFrame", G_CALLBACK(on_frame_message),
                   this);
  const auto add = [&](const std::string& source, const char* world) {
    WebKitUserScript* script = page_script(source, world);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
  };
  if (shell_.context.global_shell_object) {
    add(std::string(js::kBridgeScript), kBridgeWorld);
    add("Object.defineProperty(window, '__quorlShellLabel', {value: " +
            json::dump(json::Ordered(spec_.label)) + "});",
        nullptr);
    for (const auto& script : shell_.context.page_scripts) {
      add(script.source, nullptr);
    }
  }

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  g_object_ref_sink(window_);
  gtk_window_set_title(window_, spec_.title.c_str());
  gtk_window_set_role(window_, spec_.label.c_str());
  // The title follows the page: assistive software and scripts find the
  // window by its label instead, which stays.
  atk_object_set_accessible_id(gtk_widget_get_accessible(GTK_WIDGET(window_)), spec_.label.c_str());
  gtk_window_set_default_size(window_, spec_.size.width, spec_.size.height);
  gtk_window_set_resizable(window_, spec_.resizable);
  GdkGeometry geometry{};
  int hints = 0;
  if (spec_.min_size) {
    geometry.min_width = spec_.min_size->width;
    geometry.min_height = spec_.min_size->height;
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (spec_.max_size) {
    geometry.max_width = spec_.max_size->width;
    geometry.max_height = spec_.max_size->height;
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints != 0) {
    gtk_window_set_geometry_hints(window_, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  }
  gtk_window_set_decorated(window_, spec_.decorations);
  gtk_window_set_deletable(window_, spec_.closable);
  gtk_window_set_keep_above(window_, spec_.always_on_top);
  gtk_window_set_keep_below(window_, spec_.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(window_, spec_.skip_taskbar);
  gtk_window_set_skip_pager_hint(window_, spec_.skip_taskbar);
  gtk_window_set_accept_focus(window_, spec_.focusable);
  gtk_window_set_focus_on_map(window_, spec_.focusable && spec_.focus);
  if (spec_.visible_on_all_workspaces) gtk_window_stick(window_);
  // Before the window is realised: a layer surface is one from its start.
  layer_ = spec_.overlay && overlay::make_layer_surface(window_, spec_);
  if (layer_) {
    // Placed by its margins, already set.
  } else if (spec_.position) {
    gtk_window_move(window_, spec_.position->x, spec_.position->y);
  } else if (spec_.center) {
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  }
  if (spec_.maximized) gtk_window_maximize(window_);
  if (spec_.fullscreen) gtk_window_fullscreen(window_);
  if (spec_.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
      gtk_widget_set_visual(GTK_WIDGET(window_), visual);
    }
    // Without a compositor nothing shows through a window: what it leaves
    // clear is drawn black. The page is told (the class "quorl-opaque" on
    // its root element) so that it draws itself opaque there, now and
    // whenever the screen starts or stops compositing, also in a document
    // loaded after that (a page that crashed loads again).
    opaque_script_ = page_script(
        "document.addEventListener('DOMContentLoaded', () =>"
        " document.documentElement.classList.add('quorl-opaque'));",
        nullptr);
    composited_ = gdk_screen_is_composited(screen) != FALSE;
    accelerated_ = composited_;
    if (!composited_) webkit_user_content_manager_add_script(content_, opaque_script_);
    g_signal_connect(screen, "composited-changed", G_CALLBACK(on_composited_changed), this);
    gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
    g_signal_connect(window_, "draw", G_CALLBACK(on_draw_transparent), nullptr);
  }
  if (shell_.icon != nullptr) gtk_window_set_icon(window_, shell_.icon);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(on_active), this);
  g_signal_connect(window_, "realize", G_CALLBACK(on_realize), this);

  if (page_later && !spec_.visible) {
    page_pending_ = true;
  } else {
    make_view(related, std::string(kOrigin) + spec_.page);
  }
  if (spec_.visible) {
    show();
    if (spec_.focus && spec_.focusable) focus();
  }
}

void Window::make_view(WebKitWebView* related, const std::string& uri) {
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
      "media-playback-requires-user-gesture", FALSE, "hardware-acceleration-policy",
      acceleration_policy(), nullptr);
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  PrivateFilesScope private_files;
  // A related view takes its web context from the view it relates to.
  view_ = WEBKIT_WEB_VIEW(
      related != nullptr
          ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                         content_, "settings", settings, "website-policies", policies, nullptr)
          : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell_.web_context,
                         "user-content-manager", content_, "settings", settings, "website-policies",
                         policies, nullptr));
  g_object_unref(settings);
  g_object_unref(policies);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "notify::title", G_CALLBACK(on_title), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_crashed), this);
  g_signal_connect(view_, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
  // Over what WebKit drew of the page.
  g_signal_connect_after(view_, "draw", G_CALLBACK(on_draw_listening), this);
  // A layer surface is as large as what it holds asks, which for a web
  // view is nothing: it would never show.
  if (!spec_.resizable || layer_) {
    gtk_widget_set_size_request(GTK_WIDGET(view_), spec_.size.width, spec_.size.height);
  }
  if (spec_.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  loaded_ = false;
  allow_next_navigation = true;
  webkit_web_view_load_uri(view_, uri.c_str());
}

Window::~Window() {
  forget_keep_question();
  if (listening_timer_ != 0) g_source_remove(listening_timer_);
  if (paint_clock_ != nullptr) {
    g_signal_handlers_disconnect_by_data(paint_clock_, this);
    g_clear_object(&paint_clock_);
  }
  if (spec_.transparent && window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(gtk_widget_get_screen(GTK_WIDGET(window_)), this);
  }
  if (!destroyed_ && window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
  if (content_ != nullptr) {
    g_signal_handlers_disconnect_by_data(content_, this);
    g_object_unref(content_);
  }
  if (opaque_script_ != nullptr) webkit_user_script_unref(opaque_script_);
  if (window_ != nullptr) g_object_unref(window_);
}

void Window::show() {
  if (destroyed_) return;
  hidden_ = false;
  forget_keep_question();
  if (page_pending_) {
    load_page();
  } else if (view_ == nullptr) {
    QLOG_DEBUG(kTarget, "Loading the page of window {} again", spec_.label);
    make_view(shell_.related_view(this), unloaded_uri_);
  }
  gtk_widget_show(GTK_WIDGET(window_));
}

void Window::hide() {
  if (destroyed_) return;
  draw_listening(std::nullopt);
  gtk_widget_hide(GTK_WIDGET(window_));
  hidden_ = true;
  // A hidden window draws nothing: what waits for its frame waits no more.
  first_frame_done();
  offer_to_let_go();
}

namespace {

// True keeps the page; a page that throws is kept as well.
constexpr const char* kKeepQuestion =
    "(() => { try { return typeof window.quorlKeepWhileHidden === 'function' &&"
    " window.quorlKeepWhileHidden() === true; } catch (e) { return true; } })()";

}  // namespace

void Window::offer_to_let_go() {
  if (!unload_while_hidden_ || !hidden_ || view_ == nullptr || visible()) return;
  // The program may want the page all the same (an installed update waits
  // for the restart that the page offers).
  if (keep_page_ && keep_page_()) return;
  const char* uri = webkit_web_view_get_uri(view_);
  if (uri == nullptr || !is_app_uri(uri)) return;
  forget_keep_question();
  keep_question_ = g_cancellable_new();
  webkit_web_view_evaluate_javascript(view_, kKeepQuestion, -1, nullptr, nullptr, keep_question_,
                                      on_keep_answer, this);
}

void Window::on_keep_answer(GObject* view, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  // A question cancelled by a show or by the window's end: the window may
  // be gone.
  const bool cancelled =
      error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  const bool keep =
      error != nullptr || !jsc_value_is_boolean(value) || jsc_value_to_boolean(value) != FALSE;
  if (error != nullptr) g_error_free(error);
  if (value != nullptr) g_object_unref(value);
  if (cancelled) return;
  auto* w = static_cast<Window*>(self);
  w->forget_keep_question();
  if (w->destroyed_ || w->visible() || WEBKIT_WEB_VIEW(view) != w->view_) return;
  if (keep) {
    QLOG_DEBUG(kTarget, "The page of window {} keeps itself while the window is hidden",
               w->spec_.label);
    return;
  }
  w->let_go();
}

void Window::let_go() {
  unloaded_uri_ = webkit_web_view_get_uri(view_);
  QLOG_DEBUG(kTarget, "The page of window {} is let go while the window is hidden", spec_.label);
  // The window's container holds the view's only reference.
  gtk_container_remove(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  view_ = nullptr;
  loaded_ = false;
  committed_ = false;
  waiting_.clear();
  first_frame_done();
}

void Window::forget_keep_question() {
  if (keep_question_ == nullptr) return;
  g_cancellable_cancel(keep_question_);
  g_object_unref(keep_question_);
  keep_question_ = nullptr;
}

void Window::unload_while_hidden(bool on, std::function<bool()> keep) {
  unload_while_hidden_ = on;
  keep_page_ = std::move(keep);
  if (!on) forget_keep_question();
}

void Window::load_page() {
  if (destroyed_ || !page_pending_) return;
  page_pending_ = false;
  make_view(shell_.related_view(this), std::string(kOrigin) + spec_.page);
}

void Window::after_first_frame(std::function<void()> fn) {
  after_first_frame_.push_back(std::move(fn));
  if (first_frame_ || destroyed_ || view_ == nullptr || !visible()) first_frame_done();
}

void Window::first_frame_done() {
  first_frame_ = true;
  if (after_first_frame_.empty()) return;
  // From the loop, once the frame is on screen, and after whatever else
  // waits at a higher priority (input, the page's next messages).
  auto* waiting = new std::vector<std::function<void()>>(std::exchange(after_first_frame_, {}));
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        for (auto& fn : *static_cast<std::vector<std::function<void()>>*>(data)) fn();
        return G_SOURCE_REMOVE;
      },
      waiting,
      [](gpointer data) { delete static_cast<std::vector<std::function<void()>>*>(data); });
}

void Window::on_frame_message(WebKitUserContentManager*, JSCValue*, gpointer self) {
  auto* w = static_cast<Window*>(self);
  // The frame of a page that has committed in this view: a word from the
  // page it replaced does not count.
  if (!w->committed_ || w->first_frame_ || w->paint_clock_ != nullptr) return;
  // The page has sent its frame, which this process has taken in but GTK
  // draws into the window only at its clock's next paint, up to a frame
  // later (and later still on a loaded machine): what waits for the frame
  // waits for that paint.
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(w->window_));
  if (clock == nullptr) {
    w->first_frame_done();
    return;
  }
  w->paint_clock_ = GDK_FRAME_CLOCK(g_object_ref(clock));
  g_signal_connect(clock, "after-paint", G_CALLBACK(on_after_paint), w);
  gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_PAINT);
}

void Window::on_after_paint(GdkFrameClock* clock, gpointer self) {
  auto* w = static_cast<Window*>(self);
  g_signal_handlers_disconnect_by_data(clock, w);
  g_clear_object(&w->paint_clock_);
  w->first_frame_done();
}

void Window::focus() {
  // The compositor gives a layer surface the keyboard itself.
  if (destroyed_ || !spec_.focusable || layer_) return;
  gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
}

void Window::destroy() {
  if (destroyed_) return;
  gtk_widget_destroy(GTK_WIDGET(window_));
}

void Window::request_close() {
  if (!destroyed_) gtk_window_close(window_);
}

void Window::move(Point logical) {
  if (destroyed_) return;
  if (layer_) {
    overlay::move(window_, logical);
  } else {
    gtk_window_move(window_, logical.x, logical.y);
  }
}

void Window::resize(Size logical) {
  if (!destroyed_) gtk_window_resize(window_, logical.width, logical.height);
}

void Window::set_on_all_workspaces(bool on) {
  if (destroyed_) return;
  if (on) {
    gtk_window_stick(window_);
  } else {
    gtk_window_unstick(window_);
  }
}

bool Window::visible() const {
  return !destroyed_ && gtk_widget_get_visible(GTK_WIDGET(window_));
}

bool Window::active() const {
  return !destroyed_ && gtk_window_is_active(window_);
}

double Window::scale() const {
  return destroyed_ ? 1.0 : gtk_widget_get_scale_factor(GTK_WIDGET(window_));
}

Point Window::outer_position() const {
  int x = 0;
  int y = 0;
  if (!destroyed_ && layer_) {
    const Point at = overlay::position(window_);
    x = at.x;
    y = at.y;
  } else if (!destroyed_) {
    gtk_window_get_position(window_, &x, &y);
  }
  const double s = scale();
  return {static_cast<int>(x * s), static_cast<int>(y * s)};
}

Size Window::inner_size() const {
  int w = spec_.size.width;
  int h = spec_.size.height;
  if (!destroyed_) gtk_window_get_size(window_, &w, &h);
  const double s = scale();
  return {static_cast<int>(w * s), static_cast<int>(h * s)};
}

std::optional<Monitor> Window::monitor() const {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkWindow* gdk = destroyed_ ? nullptr : gtk_widget_get_window(GTK_WIDGET(window_));
  GdkMonitor* m = gdk != nullptr ? gdk_display_get_monitor_at_window(display, gdk)
                                 : gdk_display_get_primary_monitor(display);
  if (m == nullptr && gdk_display_get_n_monitors(display) > 0) {
    m = gdk_display_get_monitor(display, 0);
  }
  if (m == nullptr) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_geometry(m, &area);
  const char* model = gdk_monitor_get_model(m);
  return Monitor{model != nullptr ? model : "",
                 {area.x, area.y},
                 {area.width, area.height},
                 static_cast<double>(gdk_monitor_get_scale_factor(m))};
}

bool Window::maximized() const {
  return !destroyed_ && gtk_window_is_maximized(window_);
}

void Window::start_dragging() {
  // The compositor moves no layer surface for the user.
  if (destroyed_ || !visible() || layer_) return;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  int x = 0;
  int y = 0;
  if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
}

void Window::toggle_maximize() {
  if (destroyed_ || !spec_.resizable) return;
  if (maximized()) {
    gtk_window_unmaximize(window_);
  } else {
    gtk_window_maximize(window_);
  }
}

void Window::draw_listening(std::optional<ListeningBox> box) {
  if (destroyed_ || (box && box->size <= 0)) box.reset();
  if (box == listening_) return;
  // Where it was is drawn again without it.
  if (listening_) redraw_listening(*listening_);
  if (!listening_) listening_beat_ = 0;
  listening_ = box;
  if (!listening_) {
    if (listening_timer_ != 0) g_source_remove(std::exchange(listening_timer_, 0));
    return;
  }
  redraw_listening(*listening_);
  if (listening_timer_ == 0) listening_timer_ = g_timeout_add(kBeatMs, on_listening_beat, this);
}

void Window::redraw_listening(const ListeningBox& box) {
  if (view_ == nullptr) return;
  // The ring at its largest, and its edge's antialiasing.
  const int reach = static_cast<int>(std::ceil(box.size * 0.8)) + 2;
  const int cx = box.x + box.size / 2;
  const int cy = box.y + box.size / 2;
  gtk_widget_queue_draw_area(GTK_WIDGET(view_), cx - reach, cy - reach, 2 * reach, 2 * reach);
}

// Every way that ends the indicator removes this timer with it.
gboolean Window::on_listening_beat(gpointer self) {
  auto* w = static_cast<Window*>(self);
  ++w->listening_beat_;
  w->redraw_listening(*w->listening_);
  return G_SOURCE_CONTINUE;
}

gboolean Window::on_draw_listening(GtkWidget*, cairo_t* cr, gpointer self) {
  auto* w = static_cast<Window*>(self);
  if (!w->listening_) return FALSE;
  const ListeningBox& box = *w->listening_;
  const double unit = box.size / kSquare;
  const double cx = box.x + box.size / 2.0;
  const double cy = box.y + box.size / 2.0;
  const int beat = w->listening_beat_;
  cairo_save(cr);
  const double grown = static_cast<double>(beat % kRingBeats) / kRingBeats;
  const double scale = 0.8 + 0.8 * grown;
  cairo_set_source_rgba(cr, kBlue[0], kBlue[1], kBlue[2], 0.6 * 0.8 * (1 - grown));
  cairo_set_line_width(cr, 2 * unit * scale);
  cairo_new_path(cr);
  cairo_arc(cr, cx, cy, (kSquare / 2 - 1) * unit * scale, 0, 2 * G_PI);
  cairo_stroke(cr);
  cairo_set_source_rgb(cr, kBlue[0], kBlue[1], kBlue[2]);
  for (int i = 0; i < 5; ++i) {
    const int phase = ((beat - i) % kBarBeats + kBarBeats) % kBarBeats;
    const double up = std::min(phase, kBarBeats - phase) / (kBarBeats / 2.0);
    const double height = (4 + 14 * up) * unit;
    bar_path(cr, cx + (5 * (i - 2) - 1.5) * unit, cy - height / 2, 3 * unit, height);
  }
  cairo_fill(cr);
  cairo_restore(cr);
  return FALSE;
}

void Window::await_answer(const std::shared_ptr<ScriptCall>& call) {
  std::erase_if(script_calls_, [](const auto& waiting) { return waiting.expired(); });
  script_calls_.push_back(call);
}

void Window::deliver(std::string script) {
  // A page let go reads what it shows anew when it is loaded again; one
  // not loaded yet gets what was sent before it.
  if (destroyed_ || (view_ == nullptr && !page_pending_)) return;
  if (loaded_) {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    return;
  }
  if (waiting_.size() >= kMaxWaitingEvents) {
    waiting_.pop_front();
    if (!overflow_warned_) {
      overflow_warned_ = true;
      QLOG_WARN(kTarget, "Window {} is not loading its page; dropping its oldest events",
                spec_.label);
    }
  }
  waiting_.push_back(std::move(script));
}

void Window::flush() {
  while (loaded_ && !destroyed_ && !waiting_.empty()) {
    std::string script = std::move(waiting_.front());
    waiting_.pop_front();
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

void Window::fire(WindowEvent& event) {
  // A handler may add handlers; iterate over a copy.
  auto handlers = handlers_;
  for (auto& h : handlers) h(event);
}

gboolean Window::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<Window*>(self);
  WindowEvent event{WindowEventKind::CloseRequested};
  w->fire(event);
  return event.prevent_close ? TRUE : FALSE;
}

void Window::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<Window*>(self);
  if (w->destroyed_) return;
  w->destroyed_ = true;
  w->listening_.reset();
  if (w->listening_timer_ != 0) g_source_remove(std::exchange(w->listening_timer_, 0));
  WindowEvent event{WindowEventKind::Destroyed};
  w->fire(event);
  w->waiting_.clear();
  w->first_frame_done();
  // The object itself goes once this signal has finished.
  w->shell_.act([](Shell::Impl& impl) { impl.remove_destroyed(); });
}

void Window::on_active(GObject*, GParamSpec*, gpointer self) {
  auto* w = static_cast<Window*>(self);
  WindowEvent event{w->active() ? WindowEventKind::Focused : WindowEventKind::Unfocused};
  w->fire(event);
}

void Window::on_realize(GtkWidget* widget, gpointer self) {
  auto* w = static_cast<Window*>(self);
  const auto& s = w->spec_;
  if (s.maximizable && s.minimizable && s.resizable) return;
  // With GDK_FUNC_ALL set, each further bit takes a function away.
  int functions = GDK_FUNC_ALL;
  if (!s.maximizable) functions |= GDK_FUNC_MAXIMIZE;
  if (!s.minimizable) functions |= GDK_FUNC_MINIMIZE;
  if (!s.resizable) functions |= GDK_FUNC_RESIZE;
  gdk_window_set_functions(gtk_widget_get_window(widget), static_cast<GdkWMFunction>(functions));
}

void Window::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<Window*>(self);
  if (event == WEBKIT_LOAD_STARTED) {
    w->loaded_ = false;
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    w->committed_ = true;
    // A new document has not asked for it (the old one crashed, say).
    w->draw_listening(std::nullopt);
    for (const auto& waiting : std::exchange(w->script_calls_, {})) {
      if (auto call = waiting.lock())
        call->answer(fail("the page was replaced before it answered"));
    }
  } else if (event == WEBKIT_LOAD_FINISHED) {
    // This can come while the parser still waits for a script; the page's
    // API holds what arrives until the page's own load event.
    w->loaded_ = true;
    w->flush();
    // A page that came while the window is hidden (a sign-in that ended
    // meanwhile) is asked too.
    w->offer_to_let_go();
  }
}

// The window says which page it shows (the welcome page, the set-up, the
// dashboard) in the window list and to a screen reader. Between two
// documents the view has no title for a moment: the last one stays.
void Window::on_title(GObject* view, GParamSpec*, gpointer self) {
  auto* w = static_cast<Window*>(self);
  const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
  if (w->destroyed_ || title == nullptr || *title == '\0') return;
  gtk_window_set_title(w->window_, title);
}

void Window::on_crashed(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                        gpointer self) {
  auto* w = static_cast<Window*>(self);
  if (w->destroyed_ || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  QLOG_ERROR(kTarget, "The page of window {} {}; loading it again", w->spec_.label,
             reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory" : "crashed");
  w->first_frame_done();
  w->loaded_ = false;
  w->allow_next_navigation = true;
  PrivateFilesScope private_files;
  webkit_web_view_load_uri(view, (std::string(kOrigin) + w->spec_.page).c_str());
}

gboolean Window::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer self) {
  auto* w = static_cast<Window*>(self);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    if (w->allow_next_navigation) {
      w->allow_next_navigation = false;
      return FALSE;
    }
    if (is_app_uri(uri)) return FALSE;
  }
  // Everything else stays out of our windows: no other origin and no new
  // web view. A link the user followed to the web or to a mail address goes
  // to the desktop instead.
  webkit_policy_decision_ignore(decision);
  const std::string scheme = uri != nullptr ? scheme_of(uri) : "";
  const bool followed =
      webkit_navigation_action_is_user_gesture(action) ||
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (desktop_openable(scheme) && followed && w->shell_.opener) {
    w->shell_.opener(uri);
  } else {
    QLOG_DEBUG(kTarget, "Refused a navigation of window {} to a {} address", w->spec_.label,
               scheme.empty() ? "schemeless" : scheme);
  }
  return TRUE;
}

gboolean Window::on_message(WebKitUserContentManager*, JSCValue* message,
                            WebKitScriptMessageReply* reply, gpointer self) {
  auto* w = static_cast<Window*>(self);
  w->shell_.handle_message(*w, message, reply);
  return TRUE;
}

// Drops from other programs (files, links) are refused; drags inside the
// page keep working.
gboolean Window::on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time,
                                gpointer) {
  if (gtk_drag_get_source_widget(context) != nullptr) return FALSE;
  gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
  return TRUE;
}

gboolean Window::on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint time,
                              gpointer) {
  if (gtk_drag_get_source_widget(context) != nullptr) return FALSE;
  gtk_drag_finish(context, FALSE, FALSE, time);
  return TRUE;
}

WebKitHardwareAccelerationPolicy Window::acceleration_policy() const {
  // Drawn without GPU compositing: our pages are a few small windows that
  // seldom move, and the compositor's threads and GL buffers (and, without
  // a GPU, the software rasteriser) took two thirds of the web process's
  // memory. Except a see-through page on a compositing screen: drawn
  // without, WebKit lays each change over what the window showed before,
  // so a part that turns clear keeps its old pixels (a pill that narrows
  // leaves its ends on the desktop) and the see-through pill darkens.
  // Once on, it stays on when the compositor goes (the page is opaque then):
  // a view that WebKit takes out of GPU compositing and back draws nothing
  // more.
  return spec_.transparent && accelerated_ ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                           : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
}

void Window::on_composited_changed(GdkScreen* screen, gpointer self) {
  auto* w = static_cast<Window*>(self);
  const bool composited = gdk_screen_is_composited(screen) != FALSE;
  if (composited == w->composited_) return;
  w->composited_ = composited;
  if (composited) {
    webkit_user_content_manager_remove_script(w->content_, w->opaque_script_);
  } else {
    webkit_user_content_manager_add_script(w->content_, w->opaque_script_);
  }
  if (composited && !w->accelerated_) {
    w->accelerated_ = true;
    if (w->view_ != nullptr) {
      webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(w->view_),
                                                       w->acceleration_policy());
    }
  }
  w->deliver(std::string("document.documentElement.classList.toggle('quorl-opaque', ") +
             (composited ? "false" : "true") + ");");
}

gboolean Window::on_draw_transparent(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_save(cr);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_restore(cr);
  return FALSE;
}

}  // namespace quorl::shell
