#pragma once
// What to tell a Wayland user whose hotkeys cannot work as push-to-talk:
// why the input devices gave no keyboard (not in the input group, joined
// but not yet logged in again, in it with no keyboard to read) and, where
// the desktop's global shortcuts portal is missing too, that no key can
// start a session and what this desktop offers instead. Each case has its
// own words; the log, the prerequisites report and the pages show them.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace quorl::hotkey::advice {

// What this process found of the input devices and the input group.
struct DeviceAccess {
  int devices = 0;               // "event*" files under the folder
  int readable = 0;              // of those, the ones this process may open for reading
  bool in_group = false;         // the process holds the input group
  bool listed_in_group = false;  // the group database names this user in it
};

// The devices under `dir` and this process's groups.
DeviceAccess look(const std::filesystem::path& dir);

struct Advice {
  // "not-in-input-group", "input-group-not-active", "no-input-devices",
  // "no-readable-device", "no-keyboard", each with ", portal-missing"
  // when no portal answers either.
  std::string reason;
  std::string text;
  bool operator==(const Advice&) const = default;
};

// Why the input devices gave no keyboard, and what to do.
Advice devices(const DeviceAccess& access);

// The same, when the desktop's shortcuts portal is missing as well, for
// the desktop XDG_CURRENT_DESKTOP names.
Advice without_portal(const DeviceAccess& access, std::string_view desktop);

json::Ordered to_json(const Advice& advice);

}  // namespace quorl::hotkey::advice
