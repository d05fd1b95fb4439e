#pragma once
// The state the key listeners share with the rest of the program: where
// presses and releases go, the pressed-key flags of both listeners, the
// active keys and the configuration cache the pages read. The program's
// own lives in its state (app::ProgramState); tests build fresh ones.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "hotkey/action.hpp"
#include "hotkey/config.hpp"
#include "hotkey/injection.hpp"

namespace quorl {
class EventSink;
}

namespace quorl::hotkey {

// One action on the channel plus the page event, per press or release.
struct Outputs {
  ActionSender actions;
  EventSink* events = nullptr;

  void pressed(Role role) const;
  void released(Role role) const;
};

// The X11 listener's flags: the role's key is down and its Start was sent.
class PressedKeys {
 public:
  // True when the key was not held before (the caller sends Start).
  bool press(Role role) { return !flag(role).exchange(true); }
  // True when the key was held (the caller sends Stop).
  bool release(Role role) { return flag(role).exchange(false); }
  bool held(Role role) const { return flags_[index(role)].load(); }
  // Clears every flag; each role that was held sends its Stop action.
  void reset(const ActionSender& actions);
  // Clears every flag; each role that was held sends Stop and its
  // "…-released" event (the key is gone with its listener).
  void release_all(const Outputs& out);

 private:
  static std::size_t index(Role role) { return static_cast<std::size_t>(role); }
  std::atomic<bool>& flag(Role role) { return flags_[index(role)]; }
  std::array<std::atomic<bool>, 3> flags_{};
};

// One input event as the kernel delivers it (type, code, value).
struct InputEvent {
  std::uint16_t type = 0;
  std::uint16_t code = 0;
  std::int32_t value = 0;
};

inline constexpr std::uint16_t kEvSyn = 0;
inline constexpr std::uint16_t kEvKey = 1;
inline constexpr std::uint16_t kSynReport = 0;
inline constexpr std::uint16_t kKeyLeftCtrl = 29;

// What one input device holds, so that losing that device forgets only
// its own keys.
struct DeviceHolds {
  std::array<bool, 3> down{};
  std::array<bool, 3> releasing{};
};

// The input-device listener's key state machine, shared by all devices:
// a press sends Start at once; a release is only sent as Stop when the
// packet's SYN_REPORT arrives; autorepeat is ignored.
class EvdevKeyState {
 public:
  void handle(const InputEvent& event, const std::array<std::uint16_t, 3>& codes,
              DeviceHolds& device, const Outputs& out);
  // A device went away: the role keys it held (and no other device holds)
  // and its pending releases end now, each with Stop and its event.
  void forget_device(DeviceHolds& device, const std::array<bool, 3>& held_elsewhere,
                     const Outputs& out);
  // Every held key sends its Stop action; pending releases are dropped.
  void reset(const ActionSender& actions);

  bool held(Role role) const { return pressed_[static_cast<std::size_t>(role)].load(); }
  bool release_pending(Role role) const { return pending_[static_cast<std::size_t>(role)].load(); }

 private:
  std::array<std::atomic<bool>, 3> pressed_{};
  std::array<std::atomic<bool>, 3> pending_{};
};

// What the pages see of the assignment.
class ConfigCache {
 public:
  std::optional<config::HotkeyConfig> get() const;
  void set(const config::HotkeyConfig& config);

 private:
  mutable std::mutex mutex_;
  std::optional<config::HotkeyConfig> config_;
};

struct Hotkeys {
  ActionSender actions;  // default: sends nowhere
  config::ActiveKeys keys;
  EvdevKeyState evdev;
  PressedKeys x11;
  ConfigCache cache;
};

// What a key listener needs from the rest of the program, handed in when
// the program is wired together.
struct Context {
  Hotkeys* hotkeys = nullptr;  // the program's; never null once wired
  EventSink* events = nullptr;
  // Raised by the typing step while it types a result; key events seen
  // meanwhile are our own keystrokes and never count as hotkeys.
  const std::atomic<bool>* injecting = nullptr;
  // Whether a session is recording (the portal's toggles decide on it).
  std::function<bool()> is_recording;
  // The same typing with its span, where the program has one: what the
  // X11 listener reads late is judged by when it happened.
  const Injection* injection = nullptr;
  // The program's executor, on which the listeners' tasks and latches run.
  asio::any_io_executor executor;

  Outputs outputs() const { return Outputs{hotkeys->actions, events}; }
  bool injection_running() const {
    return (injecting != nullptr && injecting->load()) ||
           (injection != nullptr && injection->running());
  }
  bool injected_at_x11_time(std::uint32_t server_ms) const {
    return injection_running() || (injection != nullptr && injection->covers_x11_time(server_ms));
  }
  bool injected_at_monotonic_ms(std::int64_t monotonic_ms) const {
    return injection_running() ||
           (injection != nullptr && injection->covers_monotonic_ms(monotonic_ms));
  }
};

}  // namespace quorl::hotkey
