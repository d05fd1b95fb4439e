#include "inject/x11_desk.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xtest.h>

#include <algorithm>

#include "core/log.hpp"
#include "inject/x11_desk_impl.hpp"

namespace quorl::inject::x11 {

void Desk::Impl::stop() {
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

Result<Way> Desk::Impl::inject(std::string_view text, const ChordChoice& chord,
                               Clock::time_point start_at) {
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
  // A window that cannot be pinged tells that it has the text only by
  // reading a paste (wait_for_fetch); typed into, it would get the settle
  // time after every text. Where its chord is known it is pasted into
  // whatever the length.
  const bool says_only_by_paste = !long_text && !many_missing && ping_target() == XCB_NONE &&
                                  terminals::has_chord(terminals::paste_for(identity()));
  // While Quorl quits, a paste would wait on the owner of the user's
  // clipboard, which may be slow to hand it over, so its save gives up; the
  // text is typed then, which waits on no one but the window, rather than
  // lost.
  std::optional<PasteOutcome> pending;
  if (!quitting_ && (long_text || many_missing || says_only_by_paste)) {
    auto pasted = paste(*points, *keymap, chord, start_at);
    if (pasted.served) return Way::Pasted;
    if (pasted.restore) pending = std::move(pasted);
  }

  wait_until(start_at);
  std::optional<std::string> problem = type(syms, *keymap);
  if (pending) finish_paste(*pending);
  if (problem) return fail(*problem);
  if (xcb_connection_has_error(c_) != 0) return fail("The X display went away while typing");
  read_barrier(/*shown=*/true);
  return Way::Typed;
}

std::optional<SavedClip> Desk::Impl::save_clipboard() {
  if (connect()) return std::nullopt;
  return save(a_.clipboard);
}

void Desk::Impl::clear_clipboard() {
  if (connect()) return;
  // The empty text, as an emptied clipboard holds.
  own(a_.clipboard, std::make_shared<ClipContent>(text_forms(a_, U"")));
}

void Desk::Impl::restore_clipboard(const SavedClip& saved) {
  if (connect()) return;
  if (!owner_) {
    // What the copy put there goes: the user's clipboard comes back.
    if (!own(a_.clipboard, saved)) return;
  }
  put_back(saved);
}

// From any thread: whatever the connection waits on ends now.
void Desk::Impl::quit() {
  quitting_ = true;
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) wake();
}

void Desk::Impl::hand_over() {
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
  const bool answered =
      pump([&] { return notified(a_.manager).has_value(); }, Clock::now() + timings_.manager_limit);
  if (answered && notified(a_.manager)->property != XCB_ATOM_NONE) {
    QLOG_INFO(kLog, "The clipboard manager took over the clipboard");
  } else {
    QLOG_WARN(kLog, "The clipboard manager did not take over the clipboard");
  }
}

void Desk::Impl::start_thread() {
  wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  thread_ = std::thread([this] { loop(); });
  thread_id_ = thread_.get_id();
}

void Desk::Impl::wake() {
  const std::uint64_t one = 1;
  if (wake_) (void)!::write(wake_.get(), &one, sizeof one);
}

void Desk::Impl::loop() {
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
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(linger_->until - Clock::now());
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

// None once connected; else why not.
std::optional<std::string> Desk::Impl::connect() {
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
             atom(c, "INSERT_PROPERTY"),
             atom(c, "XdndPosition"),
             atom(c, "XdndStatus"),
             atom(c, "XdndLeave"),
             atom(c, "XdndActionCopy")};
  c_ = connection.release();
  return std::nullopt;
}

void Desk::Impl::disconnect() {
  if (c_ != nullptr) xcb_disconnect(c_);
  c_ = nullptr;
  unanswering_.clear();
  undraggable_.clear();
  owner_ = false;
  content_ = std::make_shared<ClipContent>();
  outgoing_.clear();
  paste_client_.reset();
  linger_.reset();
  refusing_ = false;
  refused_.reset();
  primary_ = {};
}

void Desk::Impl::drain() {
  if (c_ == nullptr) return;
  while (auto* raw = xcb_poll_for_event(c_)) handle(reply(raw).get());
}

// Handles events until `done()` or the deadline; whether done.
// Quorl quitting ends the wait at once.
bool Desk::Impl::pump(const std::function<bool()>& done, Clock::time_point deadline) {
  while (true) {
    drain();
    if (done()) return true;
    if (c_ == nullptr || xcb_connection_has_error(c_) != 0) return false;
    if (quitting_ && abortable_) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    // A job queued meanwhile is found by the loop anyway, before it sleeps.
    std::uint64_t count = 0;
    if ((fds[1].revents & POLLIN) != 0) (void)!::read(wake_.get(), &count, sizeof count);
  }
}

void Desk::Impl::wait_until(Clock::time_point when) {
  pump([] { return false; }, when);
}

void Desk::Impl::handle(xcb_generic_event_t* event) {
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
        note_deleted(change->window, change->atom);
      }
      break;
    }
    case XCB_CLIENT_MESSAGE: {
      const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
      if (message->type == a_.protocols && message->data.data32[0] == a_.ping) {
        answered_pings_.insert(message->data.data32[1]);
      } else if (message->type == a_.xdnd_status && message->window == window_) {
        drag_answers_.insert(message->data.data32[0]);
      }
      break;
    }
    default:
      break;  // errors of vanished windows among them
  }
}

std::optional<xcb_selection_notify_event_t> Desk::Impl::notified(xcb_atom_t selection,
                                                                 xcb_atom_t target) const {
  for (const auto& n : notifies_) {
    if (n.requestor == window_ && n.selection == selection &&
        (target == XCB_ATOM_NONE || n.target == target)) {
      return n;
    }
  }
  return std::nullopt;
}

// A server time stamp: the time of a change to our own window.
xcb_timestamp_t Desk::Impl::timestamp() {
  own_changes_.clear();
  xcb_change_property(c_, XCB_PROP_MODE_APPEND, window_, a_.clock, XCB_ATOM_STRING, 8, 0, nullptr);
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
