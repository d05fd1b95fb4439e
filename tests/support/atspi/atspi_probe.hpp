#pragma once
// Reads the real accessibility bus from a test: which object has the focus
// (bus name, path, role and the states that matter), and the text it holds.
// Blocking; the session bus is the one in DBUS_SESSION_BUS_ADDRESS.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace quorl::test {

struct FocusedObject {
  std::string bus;
  std::string path;
  std::string role;
  bool editable = false;  // the EDITABLE state (bit 7)
};

// The deepest focused object of the first application that has one; with
// `process`, of the first application that process serves.
std::optional<FocusedObject> find_focused_object(std::optional<pid_t> process = std::nullopt);

// Polls until the focused object has `role` (exactly), or the time is up.
std::optional<FocusedObject> wait_for_focused_role(
    const std::string& role, std::chrono::milliseconds timeout = std::chrono::seconds(20),
    std::optional<pid_t> process = std::nullopt);

// The whole text of an object with the Text interface.
std::optional<std::string> accessible_text(const FocusedObject& object);

}  // namespace quorl::test
