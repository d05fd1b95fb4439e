#pragma once
// The inside of x11::Desk, shared by its rooms: the connection's thread, its
// jobs and the events it reads (x11_desk.cpp); reading a selection and owning
// one, INCR transfers both ways (x11_selection.cpp); the focused window, its
// pings, the paste and the typing (x11_typing.cpp). Everything here runs on
// the connection's one thread, but run() and quit().
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/c_ptr.hpp"
#include "inject/terminals.hpp"
#include "inject/x11_desk.hpp"
#include "inject/x11_keys.hpp"

// Spoken to over xcb, not Xlib: an Xlib error handler is process-wide (GDK's
// aborts), and the windows we type into and serve may go away at any
// moment; xcb hands every error back as a value.
namespace quorl::inject::x11 {

inline constexpr const char* kLog = "quorl::inject::x11";

using Clock = std::chrono::steady_clock;

template <class T>
Reply<T> reply(T* raw) {
  return Reply<T>(raw);
}

// Bytes of one property write; a larger form goes in parts (ICCCM's INCR).
inline constexpr std::size_t kChunk = 256 * 1024;
// An incremental transfer whose requestor has stopped reading is dropped.
inline constexpr std::chrono::seconds kStaleTransfer{10};

struct Disconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

struct Atoms {
  xcb_atom_t clipboard, targets, multiple, timestamp, atom_pair, incr, utf8, text, plain_utf8,
      plain, manager, save_targets, transfer, clock, saving, protocols, ping, del, insert_selection,
      insert_property, xdnd_position, xdnd_status, xdnd_leave, xdnd_copy;
};

// While it lives, Quorl quitting ends the connection's waits.
class Abortable {
 public:
  explicit Abortable(bool& flag) : flag_(flag), was_(std::exchange(flag, true)) {}
  ~Abortable() { flag_ = was_; }
  Abortable(const Abortable&) = delete;
  Abortable& operator=(const Abortable&) = delete;

 private:
  bool& flag_;
  bool was_;
};

// The text in the forms that text readers ask for.
ClipContent text_forms(const Atoms& a, const std::u32string& points);

class Desk::Impl {
 public:
  explicit Impl(DeskTimings timings) : timings_(timings) {}
  ~Impl() { stop(); }

  // Runs the job on the connection's thread and waits for it.
  template <class F>
  auto run(F job) -> decltype(job()) {
    using T = decltype(job());
    if (std::this_thread::get_id() == thread_id_) return job();
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(job));
    auto done = task->get_future();
    {
      std::lock_guard lock(mutex_);
      if (!thread_.joinable()) start_thread();
      jobs_.push_back([task] { (*task)(); });
    }
    wake();
    return done.get();
  }

  struct Read {
    xcb_atom_t type = XCB_ATOM_NONE;
    std::uint8_t format = 8;
    std::string bytes;
  };

  struct Outgoing {
    xcb_window_t requestor;
    xcb_atom_t property;
    xcb_atom_t type;
    std::uint8_t format;
    std::string data;
    std::size_t offset = 0;
    bool ended = false;
    bool counts = false;  // the paste's own request
    Clock::time_point touched;
  };

  struct PasteOutcome {
    bool served = false;
    // A paste tried and not taken: what goes back once the text is typed.
    std::optional<SavedClip> restore;
    std::optional<SavedClip> restore_primary;
    std::uint32_t client = 0;  // the window's client
  };

  // After a paste given up and typed: the window that did not ask in time,
  // refused until it has stopped asking for a while.
  struct Refused {
    std::uint32_t client;
    Clock::time_point until;
  };

  // PRIMARY, owned only for a Shift+Insert paste and what goes back after it.
  struct Primary {
    bool owner = false;
    xcb_timestamp_t since = 0;
    SavedClip content = std::make_shared<ClipContent>();
  };

  // After a paste: the window that pasted, the text it still gets, until
  // when, and whether the clipboard had no owner before (it is let go then).
  struct Linger {
    std::uint32_t client;
    SavedClip text;
    Clock::time_point until;
    bool release;
  };

  // start
  void stop();

  // jobs
  Result<Way> inject(std::string_view text, const ChordChoice& chord, Clock::time_point start_at);
  std::optional<SavedClip> save_clipboard();
  void clear_clipboard();
  void restore_clipboard(const SavedClip& saved);
  bool owns_clipboard() { return c_ != nullptr && owner_; }
  void quit();
  void hand_over();

  // the thread
  void start_thread();
  void wake();
  void loop();

  // the connection
  std::optional<std::string> connect();
  void disconnect();

  // events
  void drain();
  bool pump(const std::function<bool()>& done, Clock::time_point deadline);
  void wait_until(Clock::time_point when);
  void handle(xcb_generic_event_t* event);
  std::optional<xcb_selection_notify_event_t> notified(xcb_atom_t selection,
                                                       xcb_atom_t target = XCB_ATOM_NONE) const;
  xcb_timestamp_t timestamp();

  // reading a selection
  std::optional<Read> take_property(xcb_atom_t property, std::size_t limit, bool& big,
                                    std::uint16_t* deleted_at = nullptr);
  std::optional<Read> convert(xcb_atom_t selection, xcb_atom_t target, xcb_timestamp_t time,
                              std::size_t limit, Clock::time_point deadline, bool& big,
                              bool& silent);
  std::string atom_name(xcb_atom_t atom);
  std::optional<SavedClip> save(xcb_atom_t selection);

  // owning the clipboard
  bool own(xcb_atom_t selection, SavedClip content);
  void put_back_primary(const SavedClip& saved);
  void end_linger(bool force = false);
  void put_back(const SavedClip& saved);
  std::uint32_t client_of(xcb_window_t window) const { return window & ~resource_mask_; }
  void write(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type, std::uint8_t format,
             const char* data, std::size_t bytes);
  bool put(const ClipContent& content, xcb_window_t requestor, xcb_atom_t target,
           xcb_atom_t property, bool allowed);
  void continue_transfer(xcb_window_t requestor, xcb_atom_t property);
  void drop_stale_transfers();
  void serve(const xcb_selection_request_event_t& request);
  void watch_properties(xcb_window_t requestor);
  void note_deleted(xcb_window_t requestor, xcb_atom_t property);
  bool serve_multiple(const ClipContent& content, xcb_window_t requestor, xcb_atom_t property,
                      bool allowed);

  // the focused window
  xcb_window_t focused_window();
  bool takes_pings(xcb_window_t window);
  xcb_window_t pingable_client();
  xcb_window_t ping_target();
  void read_barrier(bool shown = false);
  bool insertion_barrier(xcb_window_t client);
  std::optional<std::uint32_t> send_ping();
  void forget_ping(std::uint32_t stamp);

  // pasting
  terminals::WindowIdentity identity();
  PasteOutcome paste(const std::u32string& points, const Keymap& keymap, const ChordChoice& chord,
                     Clock::time_point start_at);
  bool wait_for_request(bool primary, bool known);
  void wait_for_fetch();
  void finish_paste(const PasteOutcome& pasted);

  // typing
  std::optional<std::string> type(const std::vector<Keysym>& syms, Keymap keymap);

  // ------------------------------------------------------------ state

  const DeskTimings timings_;
  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::atomic<bool> quitting_{false};
  // Whether Quorl quitting ends the wait under way: a save of the user's
  // clipboard (nothing is pressed yet) may; the paste's wait for its
  // request and a typing's read barrier may not, as the chord or the keys
  // are already sent.
  bool abortable_ = false;
  std::thread thread_;
  std::atomic<std::thread::id> thread_id_{};
  UniqueFd wake_;

  // Only the thread touches what follows.
  xcb_connection_t* c_ = nullptr;
  xcb_window_t window_ = XCB_NONE;
  xcb_window_t root_ = XCB_NONE;
  std::uint32_t resource_mask_ = 0;
  Atoms a_{};
  bool owner_ = false;
  xcb_timestamp_t since_ = 0;
  SavedClip content_ = std::make_shared<ClipContent>();
  Primary primary_;
  std::optional<std::uint32_t> paste_client_;
  bool refusing_ = false;
  std::optional<Refused> refused_;
  int served_ = 0;
  // The paste's own text handed over whole on a property, until its
  // requestor deletes it; how many were deleted.
  std::vector<std::pair<xcb_window_t, xcb_atom_t>> fetching_;
  int fetched_ = 0;
  std::optional<Linger> linger_;
  std::vector<Outgoing> outgoing_;
  std::vector<xcb_selection_notify_event_t> notifies_;
  std::deque<xcb_property_notify_event_t> own_changes_;
  std::set<std::uint32_t> answered_pings_;
  xcb_window_t pinged_ = XCB_NONE;      // the client of the last ping
  std::set<xcb_window_t> unanswering_;  // clients whose answer never came
  std::uint32_t pings_ = 0;
  // The windows that have sent XdndStatus to ours since the last look, and
  // those whose answer to an XdndPosition never came.
  std::set<xcb_window_t> drag_answers_;
  std::set<xcb_window_t> undraggable_;
};

}  // namespace quorl::inject::x11
