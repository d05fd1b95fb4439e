#include "inject/x11_desk.hpp"

#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/c_ptr.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "focus/active_window.hpp"
#include "inject/x11_keys.hpp"

// Spoken to over xcb, not Xlib: an Xlib error handler is process-wide (GDK's
// aborts), and the windows we type into and serve may go away at any
// moment; xcb hands every error back as a value.
namespace quorl::inject::x11 {
namespace {

constexpr const char* kLog = "quorl::inject::x11";

using Clock = std::chrono::steady_clock;

template <class T>
Reply<T> reply(T* raw) {
  return Reply<T>(raw);
}

// Bytes of one property write; a larger form goes in parts (ICCCM's INCR).
constexpr std::size_t kChunk = 256 * 1024;
// An incremental transfer whose requestor has stopped reading is dropped.
constexpr std::chrono::seconds kStaleTransfer{10};

struct Disconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

struct Atoms {
  xcb_atom_t clipboard, targets, multiple, timestamp, atom_pair, incr, utf8, text, plain_utf8,
      plain, manager, save_targets, transfer, clock, saving, protocols, ping, del, insert_selection,
      insert_property;
};

// Forms no owner hands over as bytes: they ask for work or describe the
// selection itself.
bool special_target(const Atoms& a, xcb_atom_t target) {
  return target == XCB_ATOM_NONE || target == a.targets || target == a.multiple ||
         target == a.timestamp || target == a.save_targets || target == a.del ||
         target == a.insert_selection || target == a.insert_property;
}

// The text in the forms that text readers ask for.
ClipContent text_forms(const Atoms& a, const std::u32string& points) {
  const std::string utf8 = text::encode_utf8(points);
  ClipContent content;
  content.owned = true;
  for (const xcb_atom_t target : {a.utf8, a.plain_utf8, a.text}) {
    content.forms.push_back({target, a.utf8, 8, utf8});
  }
  const bool latin1 =
      std::all_of(points.begin(), points.end(), [](char32_t c) { return c < 0x100; });
  if (latin1) {
    std::string bytes;
    for (const char32_t c : points) bytes.push_back(static_cast<char>(c));
    content.forms.push_back({XCB_ATOM_STRING, XCB_ATOM_STRING, 8, bytes});
  }
  const bool ascii = std::all_of(points.begin(), points.end(), [](char32_t c) { return c < 0x80; });
  if (ascii) content.forms.push_back({a.plain, a.plain, 8, utf8});
  return content;
}

}  // namespace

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

  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (!thread_.joinable()) return;
      stopping_ = true;
    }
    wake();
    thread_.join();
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }

  // ------------------------------------------------------------ jobs

  Result<Way> inject(std::string_view text, const ChordChoice& chord, Clock::time_point start_at) {
    if (quitting_) return fail("Quorl is quitting");
    auto points = typeable_points(text);
    if (!points) return fail("The text to type is not valid UTF-8");
    if (auto problem = connect()) return fail(*problem);
    auto keymap = read_keymap(c_);
    if (!keymap) return fail("Cannot read the keyboard mapping of the X display");
    const std::vector<Keysym> syms = keysyms_of(*points);

    // Caps Lock and another layout are set aside until the window has
    // read the last key.
    const PlainState plain(c_);
    const bool long_text = points->size() >= timings_.paste_from;
    const bool many_missing = missing_count(*keymap, syms) > keymap->spare.size();
    std::optional<PasteOutcome> pending;
    if (long_text || many_missing) {
      auto pasted = paste(*points, *keymap, chord, start_at);
      if (pasted.served) return Way::Pasted;
      if (quitting_) {
        if (pasted.restore) finish_paste(pasted);
        return fail("Quorl quit before the text was typed");
      }
      if (pasted.restore) pending = std::move(pasted);
    }

    wait_until(start_at);
    std::optional<std::string> problem = type(syms, *keymap);
    if (pending) finish_paste(*pending);
    if (problem) return fail(*problem);
    if (xcb_connection_has_error(c_) != 0) return fail("The X display went away while typing");
    read_barrier();
    return Way::Typed;
  }

  std::optional<SavedClip> save_clipboard() {
    if (connect()) return std::nullopt;
    return save(a_.clipboard);
  }

  void clear_clipboard() {
    if (connect()) return;
    // The empty text, as an emptied clipboard holds.
    own(a_.clipboard, std::make_shared<ClipContent>(text_forms(a_, U"")));
  }

  void restore_clipboard(const SavedClip& saved) {
    if (connect()) return;
    if (!owner_) {
      // What the copy put there goes: the user's clipboard comes back.
      if (!own(a_.clipboard, saved)) return;
    }
    put_back(saved);
  }

  bool owns_clipboard() { return c_ != nullptr && owner_; }

  // From any thread: whatever the connection waits on ends now.
  void quit() {
    quitting_ = true;
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) wake();
  }

  void hand_over() {
    // Its own wait for the manager is the last one.
    quitting_ = false;
    if (c_ == nullptr || !owner_ || content_->forms.empty()) return;
    auto manager =
        reply(xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, a_.manager), nullptr));
    if (!manager || manager->owner == XCB_NONE) {
      QLOG_DEBUG(kLog, "No clipboard manager: the clipboard ends with Quorl");
      return;
    }
    std::vector<xcb_atom_t> list;
    for (const auto& form : content_->forms) list.push_back(form.target);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, a_.saving, XCB_ATOM_ATOM, 32,
                        static_cast<std::uint32_t>(list.size()), list.data());
    notifies_.clear();
    xcb_convert_selection(c_, window_, a_.manager, a_.save_targets, a_.saving, timestamp());
    xcb_flush(c_);
    const bool answered = pump([&] { return notified(a_.manager).has_value(); },
                               Clock::now() + timings_.manager_limit);
    if (answered && notified(a_.manager)->property != XCB_ATOM_NONE) {
      QLOG_INFO(kLog, "The clipboard manager took over the clipboard");
    } else {
      QLOG_WARN(kLog, "The clipboard manager did not take over the clipboard");
    }
  }

  // ------------------------------------------------------------ the thread

 private:
  void start_thread() {
    wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    thread_ = std::thread([this] { loop(); });
    thread_id_ = thread_.get_id();
  }

  void wake() {
    const std::uint64_t one = 1;
    if (wake_) (void)!::write(wake_.get(), &one, sizeof one);
  }

  void loop() {
    while (true) {
      std::deque<std::function<void()>> jobs;
      {
        std::lock_guard lock(mutex_);
        if (stopping_ && jobs_.empty()) break;
        jobs.swap(jobs_);
      }
      for (auto& job : jobs) {
        end_linger(/*force=*/true);
        job();
      }
      drain();
      drop_stale_transfers();
      end_linger();
      pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {-1, POLLIN, 0}};
      if (c_ != nullptr && xcb_connection_has_error(c_) == 0) {
        fds[1].fd = xcb_get_file_descriptor(c_);
      }
      // Woken now and then while a transfer is open, to let a stale one go.
      int wait = outgoing_.empty() ? -1 : 1000;
      if (linger_) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(linger_->until - Clock::now());
        wait = static_cast<int>(std::clamp<long long>(left.count(), 0, 1000));
      }
      {
        // A wait inside a job may have taken the wake-up of a job queued
        // meanwhile.
        std::lock_guard lock(mutex_);
        if (!jobs_.empty() || stopping_) wait = 0;
      }
      ::poll(fds, 2, wait);
      std::uint64_t count = 0;
      (void)!::read(wake_.get(), &count, sizeof count);
    }
    disconnect();
    thread_id_ = std::thread::id();
  }

  // ------------------------------------------------------------ the connection

  // None once connected; else why not.
  std::optional<std::string> connect() {
    if (c_ != nullptr && xcb_connection_has_error(c_) == 0) return std::nullopt;
    disconnect();
    std::unique_ptr<xcb_connection_t, Disconnect> connection(xcb_connect(nullptr, nullptr));
    if (xcb_connection_has_error(connection.get()) != 0) {
      return std::string("Cannot open the X display to type the text");
    }
    xcb_connection_t* c = connection.get();
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(c, &xcb_test_id);
    if (xtest == nullptr || xtest->present == 0) {
      return std::string("The X server has no XTEST extension to type with");
    }
    const xcb_setup_t* setup = xcb_get_setup(c);
    root_ = xcb_setup_roots_iterator(setup).data->root;
    resource_mask_ = setup->resource_id_mask;
    window_ = xcb_generate_id(c);
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, root_, -10, -10, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    a_ = Atoms{atom(c, "CLIPBOARD"),
               atom(c, "TARGETS"),
               atom(c, "MULTIPLE"),
               atom(c, "TIMESTAMP"),
               atom(c, "ATOM_PAIR"),
               atom(c, "INCR"),
               atom(c, "UTF8_STRING"),
               atom(c, "TEXT"),
               atom(c, "text/plain;charset=utf-8"),
               atom(c, "text/plain"),
               atom(c, "CLIPBOARD_MANAGER"),
               atom(c, "SAVE_TARGETS"),
               atom(c, "QUORL_SELECTION"),
               atom(c, "QUORL_TIME"),
               atom(c, "QUORL_SAVE_TARGETS"),
               atom(c, "WM_PROTOCOLS"),
               atom(c, "_NET_WM_PING"),
               atom(c, "DELETE"),
               atom(c, "INSERT_SELECTION"),
               atom(c, "INSERT_PROPERTY")};
    c_ = connection.release();
    return std::nullopt;
  }

  void disconnect() {
    if (c_ != nullptr) xcb_disconnect(c_);
    c_ = nullptr;
    unanswering_.clear();
    owner_ = false;
    content_ = std::make_shared<ClipContent>();
    outgoing_.clear();
    paste_client_.reset();
    linger_.reset();
    refusing_ = false;
    primary_ = {};
  }

  // ------------------------------------------------------------ events

  void drain() {
    if (c_ == nullptr) return;
    while (auto* raw = xcb_poll_for_event(c_)) handle(reply(raw).get());
  }

  // Handles events until `done()` or the deadline; whether done.
  // Quorl quitting ends the wait at once.
  bool pump(const std::function<bool()>& done, Clock::time_point deadline) {
    while (true) {
      drain();
      if (done()) return true;
      if (c_ == nullptr || xcb_connection_has_error(c_) != 0 || quitting_) return false;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd fds[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
      // A job queued meanwhile is found by the loop anyway, before it sleeps.
      std::uint64_t count = 0;
      if ((fds[1].revents & POLLIN) != 0) (void)!::read(wake_.get(), &count, sizeof count);
    }
  }

  void wait_until(Clock::time_point when) {
    pump([] { return false; }, when);
  }

  void handle(xcb_generic_event_t* event) {
    switch (event->response_type & 0x7F) {
      case XCB_SELECTION_REQUEST:
        serve(*reinterpret_cast<xcb_selection_request_event_t*>(event));
        break;
      case XCB_SELECTION_CLEAR: {
        const auto* clear = reinterpret_cast<xcb_selection_clear_event_t*>(event);
        if (clear->selection == a_.clipboard && clear->owner == window_) {
          // Someone else's now: what they put there wins.
          owner_ = false;
          content_ = std::make_shared<ClipContent>();
          linger_.reset();
        } else if (clear->selection == XCB_ATOM_PRIMARY && clear->owner == window_) {
          primary_ = {};
        }
        break;
      }
      case XCB_SELECTION_NOTIFY:
        notifies_.push_back(*reinterpret_cast<xcb_selection_notify_event_t*>(event));
        break;
      case XCB_PROPERTY_NOTIFY: {
        const auto* change = reinterpret_cast<xcb_property_notify_event_t*>(event);
        if (change->window == window_) {
          own_changes_.push_back(*change);
          if (own_changes_.size() > 64) own_changes_.pop_front();
        } else if (change->state == XCB_PROPERTY_DELETE) {
          continue_transfer(change->window, change->atom);
        }
        break;
      }
      case XCB_CLIENT_MESSAGE: {
        const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
        if (message->type == a_.protocols && message->data.data32[0] == a_.ping) {
          answered_pings_.insert(message->data.data32[1]);
        }
        break;
      }
      default:
        break;  // errors of vanished windows among them
    }
  }

  std::optional<xcb_selection_notify_event_t> notified(xcb_atom_t selection,
                                                       xcb_atom_t target = XCB_ATOM_NONE) const {
    for (const auto& n : notifies_) {
      if (n.requestor == window_ && n.selection == selection &&
          (target == XCB_ATOM_NONE || n.target == target)) {
        return n;
      }
    }
    return std::nullopt;
  }

  // A server time stamp: the time of a change to our own window.
  xcb_timestamp_t timestamp() {
    own_changes_.clear();
    xcb_change_property(c_, XCB_PROP_MODE_APPEND, window_, a_.clock, XCB_ATOM_STRING, 8, 0,
                        nullptr);
    xcb_flush(c_);
    xcb_timestamp_t time = XCB_CURRENT_TIME;
    pump(
        [&] {
          for (const auto& change : own_changes_) {
            if (change.atom == a_.clock && change.state == XCB_PROPERTY_NEW_VALUE) {
              time = change.time;
              return true;
            }
          }
          return false;
        },
        Clock::now() + timings_.conversion_limit);
    return time;
  }

  // ------------------------------------------------------------ reading a selection

  struct Read {
    xcb_atom_t type = XCB_ATOM_NONE;
    std::uint8_t format = 8;
    std::string bytes;
  };

  // A whole property of our window, deleted after reading; none when larger
  // than `limit` (`big` set) or missing. `deleted_at`: the sequence number
  // of the request that deleted it.
  std::optional<Read> take_property(xcb_atom_t property, std::size_t limit, bool& big,
                                    std::uint16_t* deleted_at = nullptr) {
    auto head = reply(xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, window_, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr));
    if (!head || head->type == XCB_ATOM_NONE) return std::nullopt;
    if (head->bytes_after > limit) {
      big = true;
      xcb_delete_property(c_, window_, property);
      return std::nullopt;
    }
    const std::uint32_t words = (head->bytes_after + 3) / 4;
    const auto cookie =
        xcb_get_property(c_, 1, window_, property, XCB_GET_PROPERTY_TYPE_ANY, 0, words);
    if (deleted_at != nullptr) *deleted_at = static_cast<std::uint16_t>(cookie.sequence);
    auto got = reply(xcb_get_property_reply(c_, cookie, nullptr));
    if (!got) return std::nullopt;
    Read out;
    out.type = got->type;
    out.format = got->format;
    const auto* data = static_cast<const char*>(xcb_get_property_value(got.get()));
    // The length is in bytes, whatever the format.
    out.bytes.assign(data, static_cast<std::size_t>(xcb_get_property_value_length(got.get())));
    return out;
  }

  // The selection converted to `target` by its owner. None when the owner
  // refused, sent more than `limit` bytes (`big`), or had not handed all of
  // it over by the deadline (`silent`).
  std::optional<Read> convert(xcb_atom_t selection, xcb_atom_t target, xcb_timestamp_t time,
                              std::size_t limit, Clock::time_point deadline, bool& big,
                              bool& silent) {
    xcb_delete_property(c_, window_, a_.transfer);
    notifies_.clear();
    own_changes_.clear();
    xcb_convert_selection(c_, window_, selection, target, a_.transfer, time);
    xcb_flush(c_);
    if (!pump([&] { return notified(selection, target).has_value(); }, deadline)) {
      silent = true;
      return std::nullopt;
    }
    const auto note = *notified(selection, target);
    if (note.property == XCB_ATOM_NONE) return std::nullopt;
    std::uint16_t deleted_at = 0;
    auto first = take_property(note.property, limit, big, &deleted_at);
    if (!first || first->type != a_.incr) return first;

    // In parts: each one is written once we deleted the one before (the
    // header among them); an empty part ends it.
    // A part is a new value set after our deletion of the one before: the
    // events carry the sequence number of our last request the server had
    // handled, so changes from before it (an earlier conversion's) are told
    // apart.
    Read whole;
    bool typed = false;
    const auto next_part = [&] {
      while (!own_changes_.empty()) {
        const auto change = own_changes_.front();
        own_changes_.pop_front();
        const auto since = static_cast<std::uint16_t>(change.sequence - deleted_at);
        if (change.atom == note.property && change.state == XCB_PROPERTY_NEW_VALUE &&
            since < 0x8000) {
          return true;
        }
      }
      return false;
    };
    while (true) {
      if (!pump(next_part, deadline)) {
        silent = true;
        return std::nullopt;
      }
      auto part = take_property(note.property, limit - whole.bytes.size(), big, &deleted_at);
      if (big) return std::nullopt;
      // The empty last part may leave no property behind at all.
      if (!part) return whole;
      if (!typed) {
        whole.type = part->type;
        whole.format = part->format;
        typed = true;
      }
      if (part->bytes.empty()) return whole;
      whole.bytes += part->bytes;
      if (whole.bytes.size() > limit) {
        big = true;
        return std::nullopt;
      }
    }
  }

  std::string atom_name(xcb_atom_t atom) {
    auto got = reply(xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, atom), nullptr));
    if (!got) return std::to_string(atom);
    return std::string(xcb_get_atom_name_name(got.get()),
                       static_cast<std::size_t>(xcb_get_atom_name_name_length(got.get())));
  }

  // Every form the selection's owner offers, all of them read within one
  // deadline and one byte budget for the whole save, INCR transfers
  // included. None when they were not all read (the owner would not say
  // what it holds, stopped answering, was too slow, or holds more than the
  // budget), or when Quorl quits meanwhile: a selection that would not come
  // back whole is left with its owner, and the text is typed instead.
  std::optional<SavedClip> save(xcb_atom_t selection) {
    if (selection == a_.clipboard && owner_) return content_;
    if (selection == XCB_ATOM_PRIMARY && primary_.owner) return primary_.content;
    auto owner =
        reply(xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, selection), nullptr));
    if (!owner) return std::nullopt;
    if (owner->owner == XCB_NONE) return std::make_shared<ClipContent>();
    const auto deadline = Clock::now() + timings_.save_limit;
    const std::string name = selection == a_.clipboard ? "clipboard" : "primary selection";
    const xcb_timestamp_t time = timestamp();
    bool big = false;
    bool silent = false;
    auto list = convert(selection, a_.targets, time, timings_.save_budget, deadline, big, silent);
    if (!list || list->format != 32) {
      QLOG_WARN(kLog, "The {}'s owner did not list what it holds{}", name,
                quitting_ ? " before Quorl quit" : "");
      return std::nullopt;
    }
    std::vector<xcb_atom_t> targets(list->bytes.size() / 4);
    std::memcpy(targets.data(), list->bytes.data(), targets.size() * 4);
    auto saved = std::make_shared<ClipContent>();
    saved->owned = true;
    std::size_t kept = list->bytes.size();
    std::set<xcb_atom_t> seen;
    for (const xcb_atom_t target : targets) {
      if (special_target(a_, target) || !seen.insert(target).second) continue;
      auto form =
          convert(selection, target, time, timings_.save_budget - kept, deadline, big, silent);
      if (form) {
        kept += form->bytes.size();
        saved->forms.push_back({target, form->type, form->format, std::move(form->bytes)});
      } else if (big) {
        QLOG_WARN(kLog, "The {} holds more than {} bytes: it stays with its owner", name,
                  timings_.save_budget);
        return std::nullopt;
      } else if (silent) {
        if (quitting_) return std::nullopt;
        QLOG_WARN(kLog,
                  "The {}'s owner did not hand over all it holds within {} ms ({} of {} forms): "
                  "it stays with its owner",
                  name, timings_.save_limit.count(), saved->forms.size(), seen.size());
        return std::nullopt;
      }
    }
    QLOG_DEBUG(kLog, "{} saved: {} forms, {} bytes", name, saved->forms.size(), kept);
    return saved;
  }

  // ------------------------------------------------------------ owning the clipboard

  bool own(xcb_atom_t selection, SavedClip content) {
    const xcb_timestamp_t time = timestamp();
    xcb_set_selection_owner(c_, window_, selection, time);
    auto owner =
        reply(xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, selection), nullptr));
    if (!owner || owner->owner != window_) return false;
    if (selection == XCB_ATOM_PRIMARY) {
      primary_ = {true, time, std::move(content)};
      return true;
    }
    owner_ = true;
    since_ = time;
    content_ = std::move(content);
    return true;
  }

  // PRIMARY after a paste that owned it: what it held goes back, unless
  // someone else has taken it meanwhile; it had no owner: it has none again.
  void put_back_primary(const SavedClip& saved) {
    if (!primary_.owner) return;
    if (saved->owned) {
      primary_.content = saved;
      return;
    }
    xcb_set_selection_owner(c_, XCB_NONE, XCB_ATOM_PRIMARY, primary_.since);
    xcb_flush(c_);
    primary_ = {};
  }

  // The pasting window's time is over (`force`: at once, for the next job).
  void end_linger(bool force = false) {
    if (!linger_ || (!force && Clock::now() < linger_->until)) return;
    const bool release = linger_->release;
    linger_.reset();
    if (release && owner_ && c_ != nullptr) {
      xcb_set_selection_owner(c_, XCB_NONE, a_.clipboard, since_);
      xcb_flush(c_);
      owner_ = false;
      content_ = std::make_shared<ClipContent>();
    }
  }

  // What the clipboard held before goes back, unless someone else has taken
  // it meanwhile: theirs wins.
  void put_back(const SavedClip& saved) {
    if (!owner_) return;
    if (saved->owned) {
      content_ = saved;
      return;
    }
    // It had no owner: it has none again.
    xcb_set_selection_owner(c_, XCB_NONE, a_.clipboard, since_);
    xcb_flush(c_);
    owner_ = false;
    content_ = std::make_shared<ClipContent>();
  }

  std::uint32_t client_of(xcb_window_t window) const { return window & ~resource_mask_; }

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

  void write(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type, std::uint8_t format,
             const char* data, std::size_t bytes) {
    const std::size_t unit = std::max<std::size_t>(format / 8, 1);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, type, format,
                        static_cast<std::uint32_t>(bytes / unit), data);
  }

  // Puts one form on the requestor's property; false when it is not given.
  bool put(const ClipContent& content, xcb_window_t requestor, xcb_atom_t target,
           xcb_atom_t property, bool allowed) {
    if (!allowed) return false;
    if (target == a_.targets) {
      std::vector<xcb_atom_t> list{a_.targets, a_.timestamp, a_.multiple};
      for (const auto& form : content.forms) list.push_back(form.target);
      write(requestor, property, XCB_ATOM_ATOM, 32, reinterpret_cast<const char*>(list.data()),
            list.size() * 4);
      return true;
    }
    if (target == a_.timestamp) {
      const std::uint32_t time = &content == primary_.content.get() ? primary_.since : since_;
      write(requestor, property, XCB_ATOM_INTEGER, 32, reinterpret_cast<const char*>(&time), 4);
      return true;
    }
    const auto form = std::find_if(content.forms.begin(), content.forms.end(),
                                   [&](const ClipForm& f) { return f.target == target; });
    if (form == content.forms.end()) return false;
    const bool counts = paste_client_.has_value();
    if (form->bytes.size() <= kChunk) {
      write(requestor, property, form->type, form->format, form->bytes.data(), form->bytes.size());
      if (counts) ++served_;
      return true;
    }
    // In parts, as the requestor deletes each one.
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c_, requestor, XCB_CW_EVENT_MASK, &mask);
    const auto size = static_cast<std::uint32_t>(form->bytes.size());
    write(requestor, property, a_.incr, 32, reinterpret_cast<const char*>(&size), 4);
    outgoing_.push_back({requestor, property, form->type, form->format, form->bytes, 0, false,
                         counts, Clock::now()});
    return true;
  }

  void continue_transfer(xcb_window_t requestor, xcb_atom_t property) {
    const auto it = std::find_if(outgoing_.begin(), outgoing_.end(), [&](const Outgoing& o) {
      return o.requestor == requestor && o.property == property;
    });
    if (it == outgoing_.end()) return;
    if (it->ended) {
      outgoing_.erase(it);
      return;
    }
    const std::size_t part = std::min(kChunk, it->data.size() - it->offset);
    write(requestor, property, it->type, it->format, it->data.data() + it->offset, part);
    it->offset += part;
    it->touched = Clock::now();
    if (part == 0) {
      it->ended = true;
      if (it->counts) ++served_;
    }
    xcb_flush(c_);
  }

  void drop_stale_transfers() {
    std::erase_if(outgoing_,
                  [](const Outgoing& o) { return Clock::now() - o.touched > kStaleTransfer; });
  }

  void serve(const xcb_selection_request_event_t& request) {
    const xcb_atom_t property =
        request.property != XCB_ATOM_NONE ? request.property : request.target;
    bool given = false;
    const bool clipboard = request.selection == a_.clipboard;
    const bool held = clipboard ? owner_ : request.selection == XCB_ATOM_PRIMARY && primary_.owner;
    const xcb_timestamp_t since = clipboard ? since_ : primary_.since;
    const bool ours = held && request.owner == window_ &&
                      (request.time == XCB_CURRENT_TIME || request.time >= since);
    // While a paste waits for its window, only that window gets the text;
    // a paste given up gives nobody anything until the text is typed.
    const bool allowed =
        ours && !refusing_ && (!paste_client_ || client_of(request.requestor) == *paste_client_);
    const ClipContent* content = clipboard ? content_.get() : primary_.content.get();
    if (clipboard && linger_ && client_of(request.requestor) == linger_->client) {
      content = linger_->text.get();
      linger_->until = std::max(linger_->until, Clock::now() + timings_.paste_quiet);
    }
    if (ours && request.target == a_.multiple) {
      given = serve_multiple(*content, request.requestor, property, allowed);
    } else if (ours) {
      given = put(*content, request.requestor, request.target, property, allowed);
    }
    xcb_selection_notify_event_t note{};
    note.response_type = XCB_SELECTION_NOTIFY;
    note.time = request.time;
    note.requestor = request.requestor;
    note.selection = request.selection;
    note.target = request.target;
    note.property = given ? property : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    xcb_send_event(c_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&note));
    xcb_flush(c_);
  }

  // MULTIPLE: the requestor's property lists (target, property) pairs; each
  // one not given is set to None in it.
  bool serve_multiple(const ClipContent& content, xcb_window_t requestor, xcb_atom_t property,
                      bool allowed) {
    auto got = reply(xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, requestor, property, a_.atom_pair, 0, 1024), nullptr));
    if (!got || got->format != 32) return false;
    const auto count = static_cast<std::size_t>(xcb_get_property_value_length(got.get())) / 4;
    std::vector<xcb_atom_t> pairs(count);
    std::memcpy(pairs.data(), xcb_get_property_value(got.get()), count * 4);
    for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
      if (!put(content, requestor, pairs[i], pairs[i + 1], allowed)) pairs[i + 1] = XCB_ATOM_NONE;
    }
    write(requestor, property, a_.atom_pair, 32, reinterpret_cast<const char*>(pairs.data()),
          pairs.size() * 4);
    return true;
  }

  // ------------------------------------------------------------ the focused window

  xcb_window_t focused_window() {
    auto focus = reply(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    if (!focus || focus->focus == XCB_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT) {
      return XCB_NONE;
    }
    return focus->focus;
  }

  bool takes_pings(xcb_window_t window) {
    auto got = reply(xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, window, a_.protocols, XCB_ATOM_ATOM, 0, 64), nullptr));
    if (!got || got->format != 32) return false;
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(got.get()));
    const int n = xcb_get_property_value_length(got.get()) / 4;
    return std::find(atoms, atoms + n, a_.ping) != atoms + n;
  }

  // The focused window, or the nearest window above it, whose client takes
  // part in _NET_WM_PING; none without one.
  xcb_window_t pingable_client() {
    xcb_window_t window = focused_window();
    while (window != XCB_NONE && window != root_) {
      if (takes_pings(window)) return window;
      auto tree = reply(xcb_query_tree_reply(c_, xcb_query_tree(c_, window), nullptr));
      if (!tree) return XCB_NONE;
      window = tree->parent;
    }
    return XCB_NONE;
  }

  // A client reads its events, key events and selection answers among them,
  // in the order the server sent them. So once it has answered a
  // _NET_WM_PING sent after them, it has read them all: the keycodes lent to
  // its characters may take others, and the text is in it. A window that
  // cannot be asked gets a fixed time; one that stays silent is taken as
  // hung.
  void read_barrier() {
    sync(c_);
    const std::optional<std::uint32_t> stamp = send_ping();
    if (!stamp) {
      wait_until(Clock::now() + timings_.settle);
      return;
    }
    if (!pump([&] { return answered_pings_.count(*stamp) != 0; },
              Clock::now() + timings_.ping_limit)) {
      // Hung, or answering where no one but the window manager hears it:
      // from now on it gets the settle time, as a window that takes no
      // pings does, rather than the whole limit after every text.
      QLOG_WARN(kLog, "The focused window did not answer within {} ms: it gets {} ms from now on",
                timings_.ping_limit.count(), timings_.settle.count());
      if (unanswering_.size() >= 64) unanswering_.clear();
      unanswering_.insert(pinged_);
    }
    forget_ping(*stamp);
  }

  // A _NET_WM_PING to the focused window's client; its number, none when
  // the client does not take part in it. Toolkits send the answer to the
  // root window with event masks of their own choice, always the
  // SubstructureRedirect of the window manager, which only it may select,
  // beside SubstructureNotify (GTK, Chromium and Electron, Java, Tk, Emacs,
  // SDL) or StructureNotify (Qt): both are listened for while the answer is
  // awaited.
  std::optional<std::uint32_t> send_ping() {
    const xcb_window_t client = pingable_client();
    if (client == XCB_NONE || unanswering_.count(client) != 0) return std::nullopt;
    pinged_ = client;
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &mask);
    const std::uint32_t stamp = ++pings_;
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = client;
    event.type = a_.protocols;
    event.data.data32[0] = a_.ping;
    event.data.data32[1] = stamp;
    event.data.data32[2] = client;
    xcb_send_event(c_, 0, client, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(c_);
    return stamp;
  }

  void forget_ping(std::uint32_t stamp) {
    answered_pings_.erase(stamp);
    const std::uint32_t mask = 0;
    xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &mask);
  }

  // ------------------------------------------------------------ pasting

  struct PasteOutcome {
    bool served = false;
    // A paste tried and not taken: what goes back once the text is typed.
    std::optional<SavedClip> restore;
    std::optional<SavedClip> restore_primary;
  };

  // The focused window's identity, as far as the server and /proc tell it.
  terminals::WindowIdentity identity() {
    terminals::WindowIdentity id;
    auto window = focus::active_window_on(c_, Clock::now() + timings_.settle);
    if (!window) return id;
    id.instance = window->instance;
    id.class_name = window->wm_class;
    id.program = window->program;
    return id;
  }

  PasteOutcome paste(const std::u32string& points, const Keymap& keymap, const ChordChoice& chord,
                     Clock::time_point start_at) {
    const xcb_window_t focus = focused_window();
    const auto v = keymap.reachable.find(XK_v);
    const auto insert = keymap.reachable.find(XK_Insert);
    if (focus == XCB_NONE || keymap.control == 0 || keymap.shift == 0) return {};
    const terminals::WindowIdentity window = identity();
    terminals::Paste way = terminals::paste_for(window);
    if (way == terminals::Paste::Type) {
      QLOG_INFO(kLog, "{} takes no paste chord: typing the text", window.class_name);
      return {};
    }
    auto saved = save(a_.clipboard);
    if (!saved) return {};  // its owner's clipboard would be lost
    std::optional<SavedClip> saved_primary;
    if (way == terminals::Paste::ShiftInsert) {
      saved_primary = save(XCB_ATOM_PRIMARY);
      if (!saved_primary) return {};
    }

    wait_until(start_at);
    if (way == terminals::Paste::Unknown) way = chord();
    if (way == terminals::Paste::ShiftInsert && !saved_primary) {
      saved_primary = save(XCB_ATOM_PRIMARY);
      if (!saved_primary) return {};
    }
    const bool plain_v = v != keymap.reachable.end() && !v->second.shift;
    const bool plain_insert = insert != keymap.reachable.end() && !insert->second.shift;
    const bool pressable =
        way == terminals::Paste::ShiftInsert
            ? plain_insert
            : (way == terminals::Paste::CtrlV || way == terminals::Paste::CtrlShiftV) && plain_v;
    if (!pressable) {
      QLOG_INFO(kLog, "No paste chord known for the focused window ({}, {}): typing the text",
                window.class_name.empty() ? "no class" : window.class_name,
                window.program.empty() ? "no program" : window.program);
      return {};
    }

    if (owner_) {
      // Holding the clipboard already: let it go first, so that every
      // client sees it change hands (Chromium keeps what it read until then).
      xcb_set_selection_owner(c_, XCB_NONE, a_.clipboard, since_);
      owner_ = false;
    }
    const auto text = std::make_shared<ClipContent>(text_forms(a_, points));
    if (!own(a_.clipboard, text)) return {};
    const bool primary = saved_primary.has_value();
    if (primary) {
      if (primary_.owner) {
        xcb_set_selection_owner(c_, XCB_NONE, XCB_ATOM_PRIMARY, primary_.since);
        primary_ = {};
      }
      if (!own(XCB_ATOM_PRIMARY, text)) {
        put_back(*saved);
        return {};
      }
    }
    paste_client_ = client_of(focus);
    served_ = 0;

    Keys keys(c_);
    if (way == terminals::Paste::ShiftInsert) {
      keys.press(keymap.shift);
      keys.press(insert->second.code);
      keys.release(insert->second.code);
      keys.release(keymap.shift);
    } else {
      const bool shift = way == terminals::Paste::CtrlShiftV;
      keys.press(keymap.control);
      if (shift) keys.press(keymap.shift);
      keys.press(v->second.code);
      keys.release(v->second.code);
      if (shift) keys.release(keymap.shift);
      keys.release(keymap.control);
    }
    xcb_flush(c_);
    QLOG_DEBUG(kLog, "Pressed {}, waiting for the window to take the text",
               terminals::paste_name(way));

    const bool asked = wait_for_request(primary);
    if (asked) {
      read_barrier();
      if (primary) put_back_primary(*saved_primary);
      // A window may read the clipboard more than once for one paste
      // (Chromium's browser, then its page): it goes on getting the text
      // while it keeps asking, everyone else gets the old clipboard back.
      linger_ =
          Linger{*paste_client_, content_, Clock::now() + timings_.paste_quiet, !(*saved)->owned};
      paste_client_.reset();
      if ((*saved)->owned) {
        content_ = *saved;
      } else {
        content_ = std::make_shared<ClipContent>();
      }
      return {true, std::nullopt, std::nullopt};
    }
    paste_client_.reset();
    if (!owner_ || (primary && !primary_.owner)) {
      // Someone else took the clipboard before the window asked: theirs
      // stays, and the text is typed.
      QLOG_INFO(kLog, "The clipboard changed hands before the paste: typing the text instead");
      if (primary) put_back_primary(*saved_primary);
      put_back(*saved);
      return {};
    }
    QLOG_INFO(kLog, "The window did not take the paste: typing the text instead");
    refusing_ = true;
    return {false, *saved, saved_primary};
  }

  // After the chord: until the pasting window has asked for the text, the
  // selection changed hands, or the window has answered a ping sent after
  // the chord and then asked for nothing for a while (it read the chord and
  // will not paste); at most the request limit. Whether it asked.
  bool wait_for_request(bool primary) {
    const std::function<bool()> lost = [&] { return !owner_ || (primary && !primary_.owner); };
    const auto deadline = Clock::now() + timings_.request_limit;
    const std::optional<std::uint32_t> stamp = send_ping();
    const auto heard = [&] { return stamp && answered_pings_.count(*stamp) != 0; };
    pump([&] { return served_ > 0 || lost() || heard(); }, deadline);
    if (served_ == 0 && !lost() && heard()) {
      pump([&] { return served_ > 0 || lost(); },
           std::min(deadline, Clock::now() + timings_.request_grace));
      if (served_ == 0 && !lost()) {
        QLOG_INFO(kLog, "The window read the chord and asked for nothing within {} ms",
                  timings_.request_grace.count());
      }
    }
    if (stamp) forget_ping(*stamp);
    return served_ > 0;
  }

  void finish_paste(const PasteOutcome& pasted) {
    refusing_ = false;
    if (pasted.restore_primary) put_back_primary(*pasted.restore_primary);
    put_back(*pasted.restore);
  }

  // ------------------------------------------------------------ typing

  // A character missing from the keymap needs a keycode of its own: spare
  // keycodes (those without any keysym) are lent to the missing characters
  // of a run of the text, as many as fit, and keep them until the window has
  // read every key typed with them (read_barrier). Then the next run's
  // characters get them.
  std::optional<std::string> type(const std::vector<Keysym>& syms, Keymap keymap) {
    std::set<Keysym> typeable;
    for (const auto& [sym, stroke] : keymap.reachable) typeable.insert(sym);
    const std::vector<xcb_keycode_t> spare = keymap.spare;
    const xcb_keycode_t shift = keymap.shift;

    Keys keys(c_);
    std::map<xcb_keycode_t, Keysym> lent;  // what the spare keycodes carry now
    std::optional<std::string> problem;
    std::size_t start = 0;
    while (start < syms.size() && !problem) {
      // The longest run whose missing characters fit the spare keycodes.
      std::set<Keysym> needed;
      std::size_t end = start;
      for (; end < syms.size(); ++end) {
        const Keysym sym = syms[end];
        if (typeable.count(sym) != 0 || needed.count(sym) != 0) continue;
        if (needed.size() == spare.size()) break;
        needed.insert(sym);
      }
      if (end == start) {
        problem =
            fmt::format("No free keycode to type the character U+{:04X}", syms[start] & 0xFFFFFF);
        break;
      }

      // A character that has its keycode from the last run keeps it: every
      // mapping change makes each client on the display read the keymap
      // again.
      std::map<xcb_keycode_t, Keysym> next;
      std::vector<xcb_keycode_t> free_codes;
      for (const xcb_keycode_t code : spare) {
        auto it = lent.find(code);
        if (it != lent.end() && needed.count(it->second) != 0) {
          next[code] = it->second;
          needed.erase(it->second);
        } else {
          free_codes.push_back(code);
        }
      }
      for (const Keysym sym : needed) {
        next[free_codes.back()] = sym;
        free_codes.pop_back();
      }
      bool changed = false;
      for (const xcb_keycode_t code : spare) {
        const auto was = lent.find(code);
        const auto will = next.find(code);
        const Keysym before = was != lent.end() ? was->second : kNoSymbol;
        const Keysym after = will != next.end() ? will->second : kNoSymbol;
        if (before == after) continue;
        bind(c_, code, after);
        changed = true;
      }
      lent = std::move(next);
      // The server may give a lent letter its other case as well, and then
      // puts the capital on the Shift level: where each character landed is
      // read back rather than assumed.
      if (changed) {
        auto read = read_keymap(c_);
        if (!read) {
          problem = "Cannot read the keyboard mapping of the X display";
          break;
        }
        keymap = std::move(*read);
      }

      for (std::size_t i = start; i < end; ++i) {
        const auto stroke = keymap.reachable.find(syms[i]);
        if (stroke == keymap.reachable.end()) {
          problem = fmt::format("Cannot type the character U+{:04X}", syms[i] & 0xFFFFFF);
          break;
        }
        keys.type(stroke->second, shift);
      }
      keys.release_shift(shift);
      if (end < syms.size() && !lent.empty()) read_barrier();
      start = end;
    }
    if (!lent.empty()) {
      // The last run's keys are read before their keycodes go.
      read_barrier();
      for (const auto& [code, sym] : lent) bind(c_, code, kNoSymbol);
    }
    sync(c_);
    return problem;
  }

  // ------------------------------------------------------------ state

  const DeskTimings timings_;
  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::atomic<bool> quitting_{false};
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
  // PRIMARY, owned only for a Shift+Insert paste and what goes back after it.
  struct Primary {
    bool owner = false;
    xcb_timestamp_t since = 0;
    SavedClip content = std::make_shared<ClipContent>();
  };
  Primary primary_;
  std::optional<std::uint32_t> paste_client_;
  bool refusing_ = false;
  int served_ = 0;
  // After a paste: the window that pasted, the text it still gets, until
  // when, and whether the clipboard had no owner before (it is let go then).
  struct Linger {
    std::uint32_t client;
    SavedClip text;
    Clock::time_point until;
    bool release;
  };
  std::optional<Linger> linger_;
  std::vector<Outgoing> outgoing_;
  std::vector<xcb_selection_notify_event_t> notifies_;
  std::deque<xcb_property_notify_event_t> own_changes_;
  std::set<std::uint32_t> answered_pings_;
  xcb_window_t pinged_ = XCB_NONE;      // the client of the last ping
  std::set<xcb_window_t> unanswering_;  // clients whose answer never came
  std::uint32_t pings_ = 0;
};

Desk::Desk(DeskTimings timings) : impl_(std::make_unique<Impl>(timings)) {}
Desk::~Desk() = default;

Desk& Desk::process() {
  static Desk desk;
  return desk;
}

Result<Way> Desk::inject(std::string_view text, const ChordChoice& chord,
                         std::chrono::steady_clock::time_point start_at) {
  return impl_->run([&] { return impl_->inject(text, chord, start_at); });
}

std::optional<SavedClip> Desk::save_clipboard() {
  return impl_->run([&] { return impl_->save_clipboard(); });
}

void Desk::clear_clipboard() {
  impl_->run([&] { impl_->clear_clipboard(); });
}

void Desk::restore_clipboard(const SavedClip& saved) {
  impl_->run([&] { impl_->restore_clipboard(saved); });
}

bool Desk::owns_clipboard() {
  return impl_->run([&] { return impl_->owns_clipboard(); });
}

void Desk::quit() {
  impl_->quit();
}

void Desk::hand_over() {
  impl_->run([&] { impl_->hand_over(); });
  impl_->stop();
}

}  // namespace quorl::inject::x11
