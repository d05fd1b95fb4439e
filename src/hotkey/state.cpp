/*
 * Turns each press or release of a role's key into one action on the channel and, when an event
 * sink is set, one page event. The input-device state keeps one shared pressed flag and one
 * pending-release flag per role, while each DeviceHolds records that device's own down and
 * releasing keys. A release waits for the packet's SYN_REPORT before Stop goes out. The
 * configuration cache copies its value in and out under a mutex.
 */
#include "hotkey/state.hpp"

#include <libevdev/libevdev.h>

#include "core/events.hpp"
#include "core/log.hpp"

namespace quorl::hotkey {
namespace {

constexpr std::string_view kEvdevTarget = "quorl::hotkey::evdev_listener";

std::size_t index(Role role) {
  return static_cast<std::size_t>(role);
}

// Unnamed codes fall back to a numeric label, e.g. code 999 gives "KEY_999".
std::string key_name(std::uint16_t code) {
  const char* name = libevdev_event_code_get_name(EV_KEY, code);
  return name != nullptr ? name : fmt::format("KEY_{}", code);
}

}  // namespace

void Outputs::pressed(Role role) const {
  actions.send(start_action(role));
  if (events != nullptr) events->emit(pressed_event(role), json::Ordered());
}

void Outputs::released(Role role) const {
  actions.send(stop_action(role));
  if (events != nullptr) events->emit(released_event(role), json::Ordered());
}

void PressedKeys::reset(const ActionSender& actions) {
  for (Role role : kRoles) {
    if (release(role)) actions.send(stop_action(role));
  }
}

void PressedKeys::release_all(const Outputs& out) {
  for (Role role : kRoles) {
    if (release(role)) out.released(role);
  }
}

void EvdevKeyState::handle(const InputEvent& event, const std::array<std::uint16_t, 3>& codes,
                           DeviceHolds& device, const Outputs& out) {
  if (event.type == kEvKey) {
    if (event.value != 0 && event.value != 1) return;  // autorepeat and the like
    std::optional<Role> matched;
    for (Role role : kRoles) {
      if (codes[index(role)] == event.code) {
        matched = role;
        break;
      }
    }
    if (!matched) return;
    const Role role = *matched;
    const std::size_t i = index(role);
    if (event.value == 1) {
      device.down[i] = true;
      // exchange returns the previous flag, so a second keyboard pressing the same role key marks
      // its own device but sends no second Start.
      if (pressed_[i].exchange(true)) return;  // another keyboard or a repeated press
      QLOG_DEBUG(kEvdevTarget, "evdev: {} key pressed ({})", role_word(role), key_name(event.code));
      out.pressed(role);
    } else {
      device.down[i] = false;
      // Only the release that clears the shared flag goes on; a key already released through
      // another device stops here.
      if (!pressed_[i].exchange(false)) return;
      // Stop is deferred: the SYN_REPORT branch below sends it.
      pending_[i].store(true);
      device.releasing[i] = true;
      QLOG_DEBUG(kEvdevTarget, "evdev: {} key released (waiting for sync)", role_word(role));
    }
    return;
  }
  if (event.type == kEvSyn && event.code == kSynReport) {
    for (Role role : kRoles) {
      const std::size_t i = index(role);
      // Every report clears this device's releasing marks, including roles with nothing pending.
      device.releasing[i] = false;
      if (!pending_[i].exchange(false)) continue;
      QLOG_DEBUG(kEvdevTarget, "evdev: {} release complete (sync received)", role_word(role));
      out.released(role);
    }
  }
}

void EvdevKeyState::forget_device(DeviceHolds& device, const std::array<bool, 3>& held_elsewhere,
                                  const Outputs& out) {
  for (Role role : kRoles) {
    const std::size_t i = index(role);
    // The && order matters: the shared flag is cleared only when no other device still holds the
    // key, so a held role stays pressed.
    const bool held = device.down[i] && !held_elsewhere[i] && pressed_[i].exchange(false);
    const bool releasing = device.releasing[i] && pending_[i].exchange(false);
    if (held || releasing) out.released(role);
  }
  device = DeviceHolds{};
}

void EvdevKeyState::reset(const ActionSender& actions) {
  for (Role role : kRoles) {
    const std::size_t i = index(role);
    if (pressed_[i].exchange(false)) actions.send(stop_action(role));
    // No Stop for pending releases: their pressed flag was already false.
    pending_[i].store(false);
  }
}

std::optional<config::HotkeyConfig> ConfigCache::get() const {
  std::lock_guard lock(mutex_);
  return config_;
}

void ConfigCache::set(const config::HotkeyConfig& config) {
  std::lock_guard lock(mutex_);
  config_ = config;
}

}  // namespace quorl::hotkey
