#pragma once
// A StatusNotifierWatcher (org.kde.StatusNotifierWatcher) on the session bus,
// as a desktop panel runs one: tray icons register their items with it. It
// serves on a thread of its own, so the test need not run a main loop.
#include <memory>
#include <optional>
#include <string>
#include <utility>

typedef struct _GDBusConnection GDBusConnection;

namespace quorl::test {

class FakeWatcher {
 public:
  // On the bus of DBUS_SESSION_BUS_ADDRESS; throws when it cannot take the
  // name.
  FakeWatcher();
  ~FakeWatcher();
  FakeWatcher(const FakeWatcher&) = delete;
  FakeWatcher& operator=(const FakeWatcher&) = delete;

  // A connection of the watcher's, for the test's own calls to the item.
  GDBusConnection* connection() const;
  // The registered item's bus name and object path, once there is one.
  std::optional<std::pair<std::string, std::string>> item() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorl::test
