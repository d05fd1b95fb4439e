#include "hotkey/x11_listener.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <xcb/record.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
// xkb.h names a member "explicit", a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include "core/log.hpp"

namespace quorl::hotkey::detector::other_impl {
namespace {

constexpr std::string_view kTarget = "quorl::hotkey::detector::other_impl";
constexpr std::string_view kFacility = "XRecord";

// Categories of recorded data (RECORD protocol).
constexpr std::uint8_t kFromServer = 0;
constexpr std::uint8_t kStartOfData = 4;
constexpr std::uint8_t kEndOfData = 5;

// Wakes a poll() when stop is requested.
class StopFd {
 public:
  explicit StopFd(std::stop_token stop)
      : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), callback_(std::move(stop), [this] {
          const std::uint64_t one = 1;
          if (fd_ >= 0) [[maybe_unused]]
            auto n = ::write(fd_, &one, sizeof one);
        }) {}
  ~StopFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  StopFd(const StopFd&) = delete;
  StopFd& operator=(const StopFd&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
  std::stop_callback<std::function<void()>> callback_;
};

struct Connection {
  xcb_connection_t* c = nullptr;
  ~Connection() {
    if (c != nullptr) xcb_disconnect(c);
  }
  bool broken() const { return c == nullptr || xcb_connection_has_error(c) != 0; }
};

std::string display_label(const std::optional<std::string>& display) {
  if (display) return *display;
  const char* env = std::getenv("DISPLAY");
  return env != nullptr ? env : "(unset)";
}

// Key events in a block of recorded protocol data: 32-byte core events,
// the type in the first byte, the keycode in the second and the time in
// the four from the fifth, in the server's byte order.
void deliver(const xcb_record_enable_context_reply_t* reply, const KeyCallback& callback) {
  if (reply->category != kFromServer) return;
  const std::uint8_t* data = xcb_record_enable_context_data(reply);
  const bool swapped = reply->client_swapped != 0;
  const int length = xcb_record_enable_context_data_length(reply);
  for (int at = 0; at + 32 <= length; at += 32) {
    const std::uint8_t type = data[at] & 0x7f;
    if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
      std::uint32_t time = 0;
      std::memcpy(&time, data + at + 4, sizeof time);
      if (swapped) time = __builtin_bswap32(time);
      callback(type == XCB_KEY_PRESS, data[at + 1], time);
    }
  }
}

// The agent's default key is CapsLock, and the Record listener only
// listens: a hold would toggle Caps Lock, and every later text would come
// out in inverted case. Taking the key instead (a grab, or a keymap
// without the lock on it) cannot stop the toggle, since XKB runs the key's
// lock action before any grab sees the key, and a changed keymap would be
// every application's. So the toggle is undone: the locks (modifiers and
// group) that a hotkey's own press and release changed are set back with
// XKB's LatchLockState once the listener has seen it released.
class LockKeeper {
 public:
  // Unusable (ok() false) without the XKB extension: the locks then stay as
  // the keys leave them.
  explicit LockKeeper(const char* display) : connection_{xcb_connect(display, nullptr)} {
    xcb_connection_t* c = connection_.c;
    if (connection_.broken()) return;
    const auto* extension = xcb_get_extension_data(c, &xcb_xkb_id);
    if (extension == nullptr || extension->present == 0) return;
    event_base_ = extension->first_event;
    auto* used = xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, 1, 0), nullptr);
    const bool supported = used != nullptr && used->supported != 0;
    std::free(used);
    if (!supported) return;
    xcb_xkb_select_events(c, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_EVENT_TYPE_STATE_NOTIFY, 0,
                          XCB_XKB_EVENT_TYPE_STATE_NOTIFY, 0, 0, nullptr);
    auto* state =
        xcb_xkb_get_state_reply(c, xcb_xkb_get_state(c, XCB_XKB_ID_USE_CORE_KBD), nullptr);
    if (state == nullptr) return;
    locked_mods_ = state->lockedMods;
    locked_group_ = state->lockedGroup;
    std::free(state);
    ok_ = true;
  }

  bool ok() const { return ok_ && !connection_.broken(); }
  int fd() const { return xcb_get_file_descriptor(connection_.c); }

  // Reads the state changes that came in, noting the locks a hotkey changed.
  void drain(const std::function<bool(std::uint8_t)>& is_hotkey) {
    while (auto* event = xcb_poll_for_event(connection_.c)) {
      const auto* notify = reinterpret_cast<const xcb_xkb_state_notify_event_t*>(event);
      if ((event->response_type & 0x7F) == event_base_ && notify->xkbType == XCB_XKB_STATE_NOTIFY) {
        if (notify->keycode != 0 && is_hotkey(notify->keycode)) {
          toggled_mods_ ^= static_cast<std::uint8_t>(locked_mods_ ^ notify->lockedMods);
          if (notify->lockedGroup != locked_group_ && !group_before_) {
            group_before_ = locked_group_;
          }
        }
        locked_mods_ = notify->lockedMods;
        locked_group_ = notify->lockedGroup;
      }
      std::free(event);
    }
  }

  // A hotkey was released: every state change its events made has been
  // reported once a request sent now is answered; then its locks go back.
  void released(const std::function<bool(std::uint8_t)>& is_hotkey) {
    xcb_connection_t* c = connection_.c;
    std::free(xcb_xkb_get_state_reply(c, xcb_xkb_get_state(c, XCB_XKB_ID_USE_CORE_KBD), nullptr));
    drain(is_hotkey);
    const bool group = group_before_.has_value() && *group_before_ != locked_group_;
    if (toggled_mods_ == 0 && !group) return;
    xcb_xkb_latch_lock_state(c, XCB_XKB_ID_USE_CORE_KBD, toggled_mods_,
                             static_cast<std::uint8_t>(locked_mods_ ^ toggled_mods_), group ? 1 : 0,
                             group_before_.value_or(0), 0, 0, 0);
    xcb_flush(c);
    QLOG_DEBUG(kTarget, "{}: the hotkey's own lock change undone (modifiers 0x{:02x}{})", kFacility,
               toggled_mods_, group ? ", group" : "");
    toggled_mods_ = 0;
    group_before_.reset();
  }

 private:
  Connection connection_;
  bool ok_ = false;
  std::uint8_t event_base_ = 0;
  std::uint8_t locked_mods_ = 0;
  std::uint8_t locked_group_ = 0;
  std::uint8_t toggled_mods_ = 0;
  std::optional<std::uint8_t> group_before_;
};

}  // namespace

Status listen(const std::optional<std::string>& display, const KeyCallback& callback,
              std::stop_token stop, const HotkeyTest& keeps_locks) {
  const char* name = display ? display->c_str() : nullptr;
  Connection control{xcb_connect(name, nullptr)};
  if (control.broken()) return fail("cannot connect to X display {}", display_label(display));
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(control.c, &xcb_record_id);
  if (extension == nullptr || extension->present == 0) {
    return fail("X display {} has no RECORD extension", display_label(display));
  }
  const xcb_record_context_t context = xcb_generate_id(control.c);
  xcb_record_range_t range{};
  range.device_events.first = XCB_KEY_PRESS;
  range.device_events.last = XCB_KEY_RELEASE;
  const xcb_record_client_spec_t clients = XCB_RECORD_CS_ALL_CLIENTS;
  if (xcb_generic_error_t* error = xcb_request_check(
          control.c,
          xcb_record_create_context_checked(control.c, context, 0, 1, 1, &clients, &range))) {
    const int code = error->error_code;
    std::free(error);
    return fail("cannot create a RECORD context (X error {})", code);
  }

  // Enabling a context turns its connection into a stream of replies, so the
  // data gets a connection of its own.
  Connection data{xcb_connect(name, nullptr)};
  if (data.broken()) return fail("cannot connect to X display {}", display_label(display));
  const auto cookie = xcb_record_enable_context(data.c, context);
  xcb_flush(data.c);

  std::optional<LockKeeper> keeper;
  if (keeps_locks) {
    keeper.emplace(name);
    if (!keeper->ok()) {
      QLOG_DEBUG(kTarget, "{}: no XKB on {}: a lock key's hold toggles its lock", kFacility,
                 display_label(display));
      keeper.reset();
    }
  }
  const KeyCallback deliver_key = [&](bool press, std::uint8_t keycode, std::uint32_t time) {
    callback(press, keycode, time);
    if (!press && keeper && keeps_locks(keycode)) keeper->released(keeps_locks);
  };

  StopFd stop_fd(stop);
  bool started = false;
  while (!stop.stop_requested()) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    while (!data.broken() && xcb_poll_for_reply(data.c, cookie.sequence, &reply, &error) != 0) {
      if (error != nullptr) {
        const int code = error->error_code;
        std::free(error);
        return fail("RECORD context was refused (X error {})", code);
      }
      if (reply == nullptr) break;
      const auto* record = static_cast<xcb_record_enable_context_reply_t*>(reply);
      if (!started && record->category == kStartOfData) {
        started = true;
        QLOG_DEBUG(kTarget, "{}: recording key events on {}", kFacility, display_label(display));
      }
      const bool ended = record->category == kEndOfData;
      deliver(record, deliver_key);
      std::free(reply);
      if (ended) return {};
    }
    if (data.broken() || control.broken()) return {};  // the X server went away
    if (keeper) keeper->drain(keeps_locks);
    pollfd fds[3] = {{xcb_get_file_descriptor(data.c), POLLIN, 0},
                     {stop_fd.fd(), POLLIN, 0},
                     {keeper && keeper->ok() ? keeper->fd() : -1, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) return fail("poll failed: {}", errno);
    if ((fds[0].revents & (POLLHUP | POLLERR)) != 0 && (fds[0].revents & POLLIN) == 0) return {};
  }
  xcb_record_disable_context(control.c, context);
  xcb_record_free_context(control.c, context);
  xcb_flush(control.c);
  return {};
}

namespace {

void apply_key(const Context& context, bool press, std::uint8_t keycode, std::uint32_t time) {
  // Keystrokes our own typing sends (Shift for capitals, say) are not the
  // user's hotkeys, also when read after the typing ended.
  if (context.injected_at_x11_time(time)) return;
  const auto keycodes = context.hotkeys->keys.x11_keycodes();
  for (Role role : kRoles) {
    if (keycodes[static_cast<std::size_t>(role)] != keycode) continue;
    const auto* row = config::find_x11_keycode(keycode);
    const std::string key =
        row != nullptr ? std::string(row->x11_name) : fmt::format("Unknown({})", keycode);
    if (press) {
      if (!context.hotkeys->x11.press(role)) return;
      QLOG_DEBUG(kTarget, "{} key pressed ({})", role_title(role), key);
      context.outputs().pressed(role);
    } else {
      if (!context.hotkeys->x11.release(role)) return;
      QLOG_DEBUG(kTarget, "{} key released ({})", role_title(role), key);
      context.outputs().released(role);
    }
    return;
  }
}

}  // namespace

void handle_key(const Context& context, bool press, std::uint8_t keycode, std::uint32_t time) {
  apply_key(context, press, keycode, time);
  QLOG_TRACE(kTarget, "{}: key {} {} handled", kFacility, press ? "press" : "release", keycode);
}

void start_listener(Context context, Options options, std::stop_token stop) {
  QLOG_INFO(kTarget, "Starting global hotkey listener for configured hotkeys");
  auto wait = options.first_wait;
  std::mutex mutex;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    auto result = listen(
        options.display,
        [&context](bool press, std::uint8_t keycode, std::uint32_t time) {
          handle_key(context, press, keycode, time);
        },
        stop,
        [&context](std::uint8_t keycode) {
          const auto keycodes = context.hotkeys->keys.x11_keycodes();
          return std::find(keycodes.begin(), keycodes.end(), keycode) != keycodes.end();
        });
    if (stop.stop_requested()) break;
    if (result) {
      QLOG_WARN(kTarget, "{} listener exited cleanly (X11 connection lost?) — restarting in {}ms",
                kFacility, wait.count());
    } else {
      QLOG_ERROR(kTarget, "{} listener exited with error: {:?} — restarting in {}ms", kFacility,
                 result.error(), wait.count());
    }
    // A key held when the listener was lost will never be seen coming up:
    // end its session now rather than at the safety limit.
    context.hotkeys->x11.release_all(context.outputs());
    const auto real = options.real_wait ? options.real_wait(wait) : wait;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, real, [] { return false; });
    wait = std::min(wait * 2, options.max_wait);
  }
  QLOG_DEBUG(kTarget, "{} listener stopped", kFacility);
}

void reset_pressed_state(Hotkeys& hotkeys) {
  hotkeys.x11.reset(hotkeys.actions);
}

}  // namespace quorl::hotkey::detector::other_impl
