#pragma once
// Inside the shell: the GTK and WebKit objects behind Shell. GTK thread only,
// except where a member says otherwise.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/shell.hpp"

namespace quorl::shell {

inline constexpr const char* kTarget = "quorl::shell";
inline constexpr const char* kScheme = "quorl";
inline constexpr const char* kOrigin = "quorl://localhost/";
inline constexpr const char* kBridgeWorld = "quorl-shell";
inline constexpr const char* kMessageHandler = "quorlShell";
// The bridge's word that the page's first frame is drawn.
inline constexpr const char* kFrameHandler = "quorlFrame";

namespace js {
// The shell's own scripts, embedded at build time from src/shell/js/.
extern const std::string_view kBridgeScript;
extern const std::string_view kApiScript;
extern const std::string_view kProcessScript;
extern const std::string_view kUpdaterScript;
}  // namespace js

// True for an address on the app scheme's one host.
bool is_app_uri(const char* uri);

class Window {
 public:
  // A related view shares its web process with the new one. A hidden
  // window made with `page_later` loads its page only when load_page() or
  // show() asks; the events sent to it meanwhile wait for that page.
  Window(Shell::Impl& shell, WindowSpec spec, WebKitWebView* related, bool page_later = false);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& label() const { return spec_.label; }
  const WindowSpec& spec() const { return spec_; }
  GtkWindow* gtk() const { return window_; }
  WebKitWebView* view() const { return view_; }
  bool destroyed() const { return destroyed_; }

  void show();
  void hide();
  void focus();
  void destroy();
  void request_close();
  void move(Point logical);
  void resize(Size logical);
  void set_on_all_workspaces(bool on);
  bool visible() const;
  bool active() const;
  double scale() const;
  Point outer_position() const;  // physical
  Size inner_size() const;       // physical
  std::optional<Monitor> monitor() const;
  bool maximized() const;
  void start_dragging();
  void toggle_maximize();
  // See Shell::draw_listening.
  void draw_listening(std::optional<ListeningBox> box);
  // While the window is hidden its web view is let go, and made again with
  // the same address when the window is shown: a hidden page then costs its
  // web process nothing. A page that holds something of the user's keeps
  // itself: the shell asks it when the window is hidden, and again when a
  // page finishes loading in the hidden window, by calling the page's
  // `window.quorlKeepWhileHidden`, whose true keeps the page (a page that
  // cannot answer is kept too). `keep`, when given, keeps it as well
  // whenever it answers true at a hide. Off by default.
  void unload_while_hidden(bool on, std::function<bool()> keep);
  // Runs fn from the loop right after the first frame that shows the
  // window's page, as the bridge reports it (its second animation frame,
  // which comes once the first has been drawn and sent). At once (from the
  // loop) when the window has drawn its first page already or shows none:
  // hidden, destroyed, its page not loaded, let go or crashed.
  void after_first_frame(std::function<void()> fn);
  // Loads the page a window made with `page_later` has not loaded yet.
  void load_page();

  // A call of Shell::run_javascript, answered once: by WebKit, or with an
  // error as soon as the next document commits, since WebKit never answers
  // a call that reaches the page as it is being replaced.
  struct ScriptCall {
    std::function<void(Result<std::string>)> done;
    void answer(Result<std::string> outcome) {
      if (auto answer_once = std::exchange(done, nullptr)) answer_once(std::move(outcome));
    }
  };
  void await_answer(const std::shared_ptr<ScriptCall>& call);

  // Event delivery: scripts wait while the page loads, then run in order.
  void deliver(std::string script);
  void add_handler(std::function<void(WindowEvent&)> handler) {
    handlers_.push_back(std::move(handler));
  }

  // The next navigation (tests) skips the policy.
  bool allow_next_navigation = false;

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_active(GObject*, GParamSpec*, gpointer self);
  static void on_realize(GtkWidget*, gpointer self);
  static void on_crashed(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static void on_title(GObject* view, GParamSpec*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                             gpointer self);
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer);
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer);
  static gboolean on_draw_transparent(GtkWidget*, cairo_t*, gpointer);
  static void on_composited_changed(GdkScreen* screen, gpointer self);
  static gboolean on_draw_listening(GtkWidget* view, cairo_t* cr, gpointer self);
  static gboolean on_listening_beat(gpointer self);
  // Asks the view to draw the part the listening indicator covers in `box`.
  void redraw_listening(const ListeningBox& box);
  WebKitHardwareAccelerationPolicy acceleration_policy() const;
  static void on_frame_message(WebKitUserContentManager*, JSCValue*, gpointer self);
  static void on_after_paint(GdkFrameClock* clock, gpointer self);
  // Hands the work waiting for the first frame to the loop.
  void first_frame_done();
  void fire(WindowEvent& event);
  void flush();
  // The view with its settings, signals and scripts, loading `uri`.
  void make_view(WebKitWebView* related, const std::string& uri);
  // Asks the hidden window's page whether it may be let go, and lets it go
  // when it may and the window is still hidden.
  void offer_to_let_go();
  static void on_keep_answer(GObject* view, GAsyncResult* result, gpointer self);
  void let_go();
  void forget_keep_question();

  Shell::Impl& shell_;
  WindowSpec spec_;
  // A layer surface of the compositor (shell/overlay.hpp).
  bool layer_ = false;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  // A see-through window's: whether the screen composites as last seen, and
  // the script that makes a page opaque, in the content manager while not.
  bool composited_ = false;
  bool accelerated_ = false;  // drawn with GPU compositing, from the first compositor on
  WebKitUserScript* opaque_script_ = nullptr;
  // The listening indicator drawn over the page, its beat and its timer.
  std::optional<ListeningBox> listening_;
  int listening_beat_ = 0;
  guint listening_timer_ = 0;
  bool destroyed_ = false;
  bool loaded_ = false;
  bool overflow_warned_ = false;
  bool unload_while_hidden_ = false;
  std::function<bool()> keep_page_;
  // Hidden by hide(), not yet shown again (a window made hidden is not).
  bool hidden_ = false;
  // The page's answer awaited, cancelled when the window shows or goes.
  GCancellable* keep_question_ = nullptr;
  std::string unloaded_uri_;  // the address of the page let go
  std::deque<std::string> waiting_;
  std::vector<std::weak_ptr<ScriptCall>> script_calls_;
  std::vector<std::function<void(WindowEvent&)>> handlers_;
  // A page has committed in the view; its first frame has been drawn.
  bool committed_ = false;
  bool first_frame_ = false;
  bool page_pending_ = false;
  // The window's frame clock while its next paint is waited for.
  GdkFrameClock* paint_clock_ = nullptr;
  std::vector<std::function<void()>> after_first_frame_;
};

class Tray;

struct Shell::Impl : std::enable_shared_from_this<Shell::Impl> {
  Shell* owner = nullptr;
  AppContext context;
  std::optional<Instance> instance;
  SecondInstanceFn on_second_instance;
  SetupFn setup;
  InvokeHandler invoke;
  UrlOpener opener;
  std::filesystem::path data_dir;
  std::string tray_library;
  // The page operations the program added, by group.
  std::map<std::string, OperationHandler, std::less<>> operation_groups;

  WebKitWebContext* web_context = nullptr;
  GdkPixbuf* icon = nullptr;
  std::vector<std::unique_ptr<Window>> windows;  // creation order
  std::unique_ptr<Tray> tray;

  // Events: one FIFO for every emitter; drained on the GTK thread.
  struct Event {
    std::optional<std::string> target;
    std::string name;
    json::Ordered payload;
  };
  std::mutex events_mutex;
  std::deque<Event> events;
  bool draining = false;
  struct Listener {
    std::string name;
    std::function<void(const json::Ordered&)> fn;
  };
  std::map<ListenerId, Listener> listeners;
  ListenerId next_listener = 1;

  bool started = false;
  bool in_loop = false;
  std::optional<int> exit_code;
  bool relaunch = false;
  RunCallback on_run;

  ~Impl();

  Window* find(const std::string& label);
  // A live view for a new one to share its web process with; null when
  // there is none.
  WebKitWebView* related_view(const Window* except = nullptr) const;
  Status create_window(WindowSpec spec, bool page_later = false);
  void remove_destroyed();
  void enqueue(Event event);
  void drain();
  void request_exit(int code);
  // A page's message: a command call or a shell operation.
  void handle_message(Window& window, JSCValue* message, WebKitScriptMessageReply* reply);
  Result<json::Ordered> run_operation(Window& caller, const std::string& op, json::Ordered& args);

  // Runs fn on the GTK thread: inline when already there, else queued. The
  // queued form does nothing once the shell is gone.
  void act(std::function<void(Impl&)> fn);
  template <class R>
  R query(std::function<R(Impl&)> fn, R fallback);
};

// The tray icon (libayatana-appindicator3, loaded at run time).
class Tray {
 public:
  // Null (and a warning) when the library cannot be loaded.
  static Result<std::unique_ptr<Tray>> create(Shell& shell, Shell::Impl& impl, TraySpec spec);
  ~Tray();
  void set_sensitive(const std::string& item_id, bool sensitive);

 private:
  Tray() = default;
  static void on_item(GtkMenuItem*, gpointer data);
  void watch_for_watcher(const std::string& indicator_id);
  void register_item();
  Result<bool> item_exported() const;
  struct Item {
    Tray* tray;
    std::string id;
    GtkWidget* widget;
  };
  Shell* shell_ = nullptr;
  TraySpec spec_;
  GtkWidget* menu_ = nullptr;
  GObject* indicator_ = nullptr;
  std::vector<std::unique_ptr<Item>> items_;
  // Our own registration of the item with the desktop's StatusNotifier
  // watcher, beside the indicator's (see tray.cpp).
  GDBusConnection* bus_ = nullptr;
  GCancellable* cancel_ = nullptr;
  guint watch_ = 0;
  guint export_wait_ = 0;
  std::string item_path_;
  std::string watcher_;  // the present watcher's unique name, or empty
};

}  // namespace quorl::shell
