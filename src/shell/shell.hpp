#pragma once
// Quorl's desktop shell over GTK 3 and WebKitGTK 4.1: windows by label, the
// app scheme serving the built-in web files, the `appShell` bridge (command
// calls, events, granted shell operations), the tray, the single-instance
// hand-over, exit and relaunch, and the page operations the program adds.
//
// Threads: the shell lives on the GTK thread (the main thread). Every public
// member may be called from any thread: actions called elsewhere are queued
// to the GTK thread in order; queries called elsewhere wait for the GTK
// thread's answer (never call one from work the GTK thread is waiting for).
// A window operation on a label that has no window does nothing.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/events.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "shell/context.hpp"
#include "shell/instance.hpp"
#include "shell/invoke.hpp"

namespace quorl::shell {

class Shell;

enum class WindowEventKind { CloseRequested, Focused, Unfocused, Destroyed };

struct WindowEvent {
  WindowEventKind kind;
  // Set by a handler of CloseRequested to keep the window.
  bool prevent_close = false;
};

// The loop's milestones, handed to the run callback.
enum class RunEvent { Ready, ExitRequested, Exit };

struct SecondInstance {
  std::vector<std::string> args;
  std::string cwd;
};

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool sensitive = true;  // at first; set_tray_item_sensitive changes it
};

struct TrayEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class ButtonState { Pressed, Released };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  ButtonState state = ButtonState::Released;
};

struct TraySpec {
  std::string tooltip;
  std::vector<TrayMenuItem> items;
  std::function<void(Shell&, const std::string& item_id)> on_menu;
  std::function<void(Shell&, const TrayEvent&)> on_icon;
  // The item that a middle click on the icon activates (the indicator's
  // secondary activation), where the indicator library offers it; empty:
  // none.
  std::string secondary_item;
};

// Where a page shows that the program listens: a square of its view, in
// logical pixels from the view's top left corner.
struct ListeningBox {
  int x = 0;
  int y = 0;
  int size = 0;
  bool operator==(const ListeningBox&) const = default;
};

struct Monitor {
  std::string name;
  Point position;  // logical
  Size size;       // logical
  double scale = 1.0;
};

using SetupFn = std::function<Status(Shell&)>;
// Takes a command call; true when the command exists (the call is then
// answered through its responder), false to have the shell reject it with
// "Command {} not found".
using InvokeHandler = std::function<bool(Shell&, Call&)>;
// Takes a page's call of an operation in a group the program added to the
// shell's own, once the grants allowed it; on the GTK thread. It answers
// through the responder, then or later, from any thread.
using OperationHandler = std::function<void(Shell&, const std::string& operation,
                                            json::Ordered& args, Responder responder)>;
using SecondInstanceFn = std::function<void(Shell&, const SecondInstance&)>;
// Hands an http, https or mailto address that a page navigated to over to the
// desktop; called on the GTK thread, must not block.
using UrlOpener = std::function<void(const std::string& url)>;
using RunCallback = std::function<void(Shell&, RunEvent)>;

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  Builder& single_instance(Instance instance, SecondInstanceFn on_second_instance);
  // The page operations "<group>.*" (the updater's "updater.check", ...),
  // answered by the handler.
  Builder& operations(std::string group, OperationHandler handler);

  Builder& setup(SetupFn fn);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& url_opener(UrlOpener opener);

  // The application data directory, where the web views' local storage
  // lives and the program keeps its data files; by default the user's data
  // directory joined with the application identifier.
  Builder& data_dir(std::filesystem::path dir);
  // The tray library loaded at run time.
  Builder& tray_library(std::string soname);

  // Starts GTK and the web context. Fails when no display can be opened.
  Result<std::unique_ptr<Shell>> build(AppContext context);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

class Shell final : public EventSink {
 public:
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs the loop on the calling (main) thread until exit: when ready it
  // creates the configured windows and runs the set-up step once (a failing
  // set-up ends the process). Returns the exit code.
  int run(RunCallback on_run_event);
  // What run does once the loop is ready, without entering the loop: for
  // tests that pump the main context themselves.
  Status start();
  // Asks the loop to end with the code (tests: recorded only).
  void exit(int code);
  // Asks the loop to end for a relaunch; see relaunch_now.
  void relaunch();
  std::optional<int> exit_requested() const;
  // After run: whether the loop ended for a relaunch.
  bool relaunch_requested() const;
  // Starts the program's file again in this process, after giving up the
  // application's bus name so that the new program becomes the running
  // instance. Returns only when that failed.
  Status relaunch_now();

  // Windows by label.
  bool has_window(const std::string& label);
  std::vector<std::string> window_labels();
  Status create_window(WindowSpec spec);
  void show(const std::string& label);
  void hide(const std::string& label);
  // While the window is hidden its page is let go, and loaded again at the
  // same address when the window is shown, unless the page keeps itself:
  // the shell calls the page's `window.quorlKeepWhileHidden` when the window
  // is hidden (and when a page finishes loading in the hidden window), and
  // its true keeps the page, for what the user has typed or a request
  // still waiting for its answer. `keep` answering true as the window hides
  // keeps the page as well: what the program wants of it.
  void unload_while_hidden(const std::string& label, bool on, std::function<bool()> keep = {});
  void focus(const std::string& label);
  // Asks the window to close as its close button does: its CloseRequested
  // handlers may keep it.
  void close(const std::string& label);
  // Closes the window unconditionally.
  void destroy(const std::string& label);
  void set_position(const std::string& label, Point logical);
  void set_size(const std::string& label, Size logical);
  void set_visible_on_all_workspaces(const std::string& label, bool on);
  // Draws the listening indicator (the bubble's bars and ring, stepping
  // four times a second) over the window's page in `box`, natively, so
  // that its beat costs the web process nothing; none stops it, and so
  // does hiding the window.
  void draw_listening(const std::string& label, std::optional<ListeningBox> box);
  std::optional<bool> is_visible(const std::string& label);
  std::optional<bool> is_focused(const std::string& label);
  std::optional<Point> outer_position(const std::string& label);  // physical
  std::optional<Size> inner_size(const std::string& label);       // physical
  std::optional<double> scale_factor(const std::string& label);
  std::optional<Monitor> current_monitor(const std::string& label);
  // A key chord of the window ("<Control>w", as gtk_accelerator_parse
  // reads it) that runs fn on the GTK thread before the page sees the key;
  // kept until the window is gone.
  void add_shortcut(const std::string& label, const std::string& accelerator,
                    std::function<void(Shell&)> fn);
  // Handlers of a window's events, GTK thread; kept until the window is gone.
  void on_window_event(const std::string& label, std::function<void(WindowEvent&)> handler);

  // Events: to every window's pages, in the order emitted, and to the native
  // listeners. A window whose page is still loading receives them once loaded.
  void emit(std::string_view name, const json::Ordered& payload) override;
  void emit_to(const std::string& label, std::string_view name, const json::Ordered& payload);
  using ListenerId = std::uint64_t;
  // Native listener of an event from any source (pages included); GTK thread.
  ListenerId listen(std::string name, std::function<void(const json::Ordered& payload)> fn);
  void unlisten(ListenerId id);
  // Where events go for as long as the shell is there, and nowhere once it
  // is gone: for work that may outlive it. Any thread.
  std::shared_ptr<EventSink> event_sink();

  // Builds the tray icon from the default window icon. Ok(false) when the
  // tray library cannot be loaded: the program then runs without a tray.
  Result<bool> create_tray(TraySpec spec);
  bool has_tray();
  // Whether the tray's menu item can be chosen (an insensitive one is shown
  // greyed); nothing without a tray or such an item. Any thread.
  void set_tray_item_sensitive(const std::string& item_id, bool sensitive);

  // Runs fn on the GTK thread once `delay` has passed, unless the shell is
  // gone by then: what a timer does with the shell cannot outlive it. Any
  // thread.
  void after(std::chrono::milliseconds delay, std::function<void(Shell&)> fn);
  // Runs fn once on the GTK thread right after the window first shows its
  // page (see Window::after_first_frame), for start-up work that the first
  // frame need not wait for; at once when there is no such window or it
  // shows no page, and after `limit` at the latest whatever the page does.
  // Unless the shell is gone by then. Any thread.
  void after_first_frame(const std::string& label, std::function<void(Shell&)> fn,
                         std::chrono::milliseconds limit = std::chrono::seconds(10));

  // The application data directory (Builder::data_dir).
  const std::filesystem::path& data_dir() const;

  const AppContext& context() const;

  // Runs a function body in a window's page (a promise it returns is waited
  // for) and hands the JSON of its value to done on the GTK thread; GTK
  // thread only. `world` names a script world, empty for the page's own.
  // For tests and diagnostics.
  void run_javascript(const std::string& label, const std::string& function_body,
                      std::function<void(Result<std::string>)> done, const std::string& world = {});
  // Loads an address in a window as if the app navigated there itself,
  // bypassing the navigation policy once. For tests only.
  void load_uri_for_tests(const std::string& label, const std::string& uri);

  struct Impl;

 private:
  friend class Builder;
  Shell();
  std::shared_ptr<Impl> impl_;
};

// The GDK backend to set before GTK starts, where the user chose none:
// under Wayland, "wayland" when the compositor offers the layer-shell
// protocol (the bubble and the response window are its overlays then), else
// "x11" when XWayland is there (DISPLAY set), where the window manager
// places the bubble and keeps the keyboard from it; otherwise none.
std::optional<std::string> preferred_gdk_backend(bool wayland,
                                                 const std::optional<std::string>& gdk_backend,
                                                 const std::optional<std::string>& display,
                                                 bool layer_shell);
// Applies it to the environment, asking the compositor whether it offers
// layer-shell only when the choice depends on it; call before any thread
// starts.
void apply_preferred_gdk_backend(bool wayland);

// Turns WebKit's memory pressure monitor off: a thread of the program that
// read the system's memory figures every one to five seconds for as long as
// the program ran, to tell the web processes when the whole system runs
// short, and was its costliest thread at rest. Our pages are small, and each
// of WebKit's processes still keeps to its own memory limit. WebKit asks only
// whether the variable is set, whatever its value.
// Paints pages on WebKit's CPU painters rather than on its GPU painter
// thread: with a compositor, each show of the bubble had that thread
// compile Skia's shaders again (its time was in LLVM, Mesa's software
// rasteriser compiling them where there is no GPU), a quarter of a second
// of a core at the start of every hold. The pages are small, and their
// layers are still composited on the GPU.
// Marks JavaScript's garbage on one thread: with a helper per core, the
// one collection that follows a hide woke the web process some
// 700 times within a second, as its eight markers handed work to one
// another, where one marker wakes it about twenty times. The pages' heaps
// are small, and the marker goes through them while the page runs on.
// A value the user set is kept. Call before any thread starts.
void apply_webkit_environment();

// Why GTK could not open its display, naming the one it tried from the
// environment: the Wayland compositor's socket or the X display.
std::string display_failure();

}  // namespace quorl::shell
