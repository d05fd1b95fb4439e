#pragma once
// What the session engine needs from the rest of the program, as small
// interfaces. The program wires each one to the real module (gateway client,
// microphone capture, focus detection, typing, user data, the shell's
// windows, the account state, the key listeners); tests hand in fakes.
//
// Blocking operations are marked: the engine runs them on the blocking pool.
// Awaitable operations run on the asynchronous runtime. Fire-and-forget
// window operations must not block (the shell queues them to its thread)
// and do nothing for a missing window.
//
// No operation throws: each answers its failures as its comment says. The
// plain ones are noexcept; an awaitable one ends with an exception only
// when the coroutine awaiting it is cancelled (a race it lost), as Asio's
// own waits do. The program's adapters (app/session_wiring.cpp) catch what
// their modules throw, so the engine catches nothing but at the boundary
// of its session task.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/events.hpp"
#include "core/result.hpp"
#include "session/popup.hpp"
#include "session/types.hpp"

namespace quorl::session {

// One streaming call to the speech gateway, owned by one session.
class GatewayStream {
 public:
  virtual ~GatewayStream() = default;
  // Each send queues one request, waiting while the call's queue is full;
  // a send cancelled meanwhile (a lost race) queues nothing. After close()
  // or cancel() it is dropped and succeeds; once the call has ended it fails
  // with "channel closed".
  virtual asio::awaitable<Status> send_start(StartMessage message) = 0;
  virtual asio::awaitable<Status> send_audio(PcmChunk chunk) = 0;
  virtual asio::awaitable<Status> send_stop() = 0;
  // send_audio when the queue has room, without waiting: what it answers;
  // none when the queue is full (the chunk is left for send_audio).
  virtual std::optional<Status> try_send_audio(PcmChunk& chunk) noexcept = 0;
  // True when the gateway's completion event has arrived (also before the
  // call), false once `timeout` has passed. The engine races this against
  // its own cancel signal, so the wait must end promptly when the awaiting
  // coroutine is cancelled (timer and channel waits of Asio do).
  virtual asio::awaitable<bool> wait_for_completion(std::chrono::milliseconds timeout) = 0;
  // The stored text, removed; none when nothing is stored.
  virtual std::optional<std::string> take_final_text() noexcept = 0;
  virtual std::optional<std::string> take_raw_text() noexcept = 0;
  // What the gateway last heard the user say (its latest transcript, the
  // raw words where it sent them), removed; none when it sent none.
  virtual std::optional<std::string> take_heard_text() noexcept = 0;
  // Why the call never came about: the gateway refused it (also the one new
  // call). The session then ends with this text, as after a failed connect.
  virtual std::optional<std::string> refusal() noexcept = 0;
  // Ends the outgoing half of the call.
  virtual asio::awaitable<void> close() = 0;
  // Ends the call at once: the gateway takes nothing more.
  virtual void cancel() noexcept = 0;
};

class Gateway {
 public:
  virtual ~Gateway() = default;
  // Opens a call at the base address with the identity token as its
  // credential (none: no credential), reconnecting once on a stream failure.
  // The error is the full text: message and causes joined by ": ".
  // Local tools are answered only for agent sessions.
  virtual asio::awaitable<Result<std::unique_ptr<GatewayStream>>> connect(
      std::string base_url, std::optional<std::string> token, bool agent_session) = 0;
  // The cached user location (latitude, longitude); (0, 0) when unknown.
  virtual std::pair<double, double> cached_location() noexcept = 0;
};

class Capture {
 public:
  virtual ~Capture() = default;
  // Starts capturing the default microphone on a thread of its own and
  // returns at once; the device is opened meanwhile. The generation names
  // the session the capture belongs to. Failures of the device arrive on
  // error_rx as "Audio capture failed: {}" / "Audio stream error: {}"; the
  // error says why the capture could not even be started.
  virtual Result<AudioChannels> start(std::uint64_t generation) noexcept = 0;
};

class Focus {
 public:
  virtual ~Focus() = default;
  // Blocking: the focused element of the desktop and whether it is editable.
  virtual FocusCheck check_focus() noexcept = 0;
};

class Injector {
 public:
  virtual ~Injector() = default;
  // Blocking: types or pastes the text into the focused application, its
  // first key not before `start_at` (the focus has settled then), and
  // returns once the application has it. The hint tells whether the
  // focused element is a terminal (absent: unknown). The error is the
  // message of the typing error.
  virtual Status type_text(const std::string& text, std::optional<bool> terminal_hint,
                           std::chrono::steady_clock::time_point start_at) noexcept = 0;
};

class UserData {
 public:
  virtual ~UserData() = default;
  // All blocking (file access).
  virtual std::vector<std::string> dictionary_words() noexcept = 0;
  virtual std::string expand_snippets(const std::string& text) noexcept = 0;
  virtual Status add_history_entry(const HistoryRecord& record) noexcept = 0;
};

class Tokens {
 public:
  virtual ~Tokens() = default;
  // A fresh identity token, renewed when it is about to expire; none when
  // signed out or when the renewal failed.
  virtual asio::awaitable<std::optional<std::string>> fresh_token() = 0;
};

class Hotkeys {
 public:
  virtual ~Hotkeys() = default;
  // Both key listeners forget the keys they see held, each sending the Stop
  // action of such a key on the action channel.
  virtual void reset_all_pressed_state() noexcept = 0;
};

// The shell's windows by label ("main", "bubble", "response-popup").
class Windows {
 public:
  virtual ~Windows() = default;
  virtual void show(const std::string& label) noexcept = 0;  // without focusing
  virtual void hide(const std::string& label) noexcept = 0;
  virtual void focus(const std::string& label) noexcept = 0;
  virtual void close(const std::string& label) noexcept = 0;  // a request; not awaited
  virtual asio::awaitable<bool> exists(std::string label) = 0;
  // Whether the window has the input focus; false when missing.
  virtual asio::awaitable<bool> is_focused(std::string label) = 0;

  struct WindowSpec {
    std::string label;
    std::string url;  // a page of the built-in web files, e.g. "response.html?mode=agent"
    std::string title;
    popup::Size size;
    popup::Size min_size;
  };
  // Creates a web-view window, not yet shown. Fails with the shell's text,
  // among others while a window with that label still exists.
  virtual asio::awaitable<Status> create(WindowSpec spec) = 0;
  virtual void set_visible_on_all_workspaces(const std::string& label) noexcept = 0;
  virtual void set_position(const std::string& label, popup::Point position) noexcept = 0;
  // The monitor the window is on, in logical pixels with its desktop origin;
  // none when it cannot be had.
  virtual asio::awaitable<std::optional<popup::Rect>> current_monitor(std::string label) = 0;
  // Every monitor of the desktop in logical pixels; empty when unknown.
  virtual asio::awaitable<std::vector<popup::Rect>> monitors() = 0;
  // Outer position and inner size; none when either cannot be read.
  virtual asio::awaitable<std::optional<popup::WindowGeometry>> geometry(std::string label) = 0;
};

// A clipboard's content as save_clipboard kept it; only the port that made
// it reads it.
class SavedClipboard {
 public:
  virtual ~SavedClipboard() = default;
};

// The text the user has selected in the focused application, and the
// clipboard around the copy that fetches it where nothing else tells. All
// blocking.
class Selection {
 public:
  virtual ~Selection() = default;
  // The focused element's own selected text, read over the accessibility
  // bus (empty: nothing selected there); an error when nothing has the
  // focus or the element offers no text.
  virtual Result<std::string> focused_selection() noexcept = 0;
  // The primary selection (the text selected most recently, no key pressed)
  // only when it belongs to the focused window's application; an error
  // saying why not otherwise.
  virtual Result<std::string> read_focused_primary_selection() noexcept = 0;
  virtual Result<std::string> read_clipboard() noexcept = 0;
  // Never reports a failure.
  virtual void clear_clipboard() noexcept = 0;
  // What the clipboard holds now, in every form it is offered in, kept for
  // restore_clipboard; an error when it cannot be told what it holds.
  virtual Result<std::shared_ptr<const SavedClipboard>> save_clipboard() noexcept = 0;
  // Puts the saved clipboard back (one that held nothing holds nothing).
  virtual Status restore_clipboard(const std::shared_ptr<const SavedClipboard>& saved) noexcept = 0;
  // Presses the copy chord Ctrl+C in the focused application.
  virtual Status copy_selection() noexcept = 0;
};

class Screenshot {
 public:
  virtual ~Screenshot() = default;
  // Blocking: the primary monitor as JPEG bytes, or the error text.
  virtual Result<std::vector<std::uint8_t>> capture_full_screen() noexcept = 0;
};

// Everything the engine is built from.
struct Ports {
  std::shared_ptr<Gateway> gateway;
  std::shared_ptr<Capture> capture;
  std::shared_ptr<Focus> focus;
  std::shared_ptr<Injector> injector;
  std::shared_ptr<UserData> userdata;
  std::shared_ptr<Tokens> tokens;
  std::shared_ptr<Hotkeys> hotkeys;
  std::shared_ptr<Windows> windows;
  std::shared_ptr<EventSink> events;
  // Used by the wand start only.
  std::shared_ptr<Selection> selection;
  std::shared_ptr<Screenshot> screenshot;
  // The gateway base address, read anew at every session start; empty:
  // settings::gateway_url().
  std::function<std::string()> gateway_url;
};

}  // namespace quorl::session
