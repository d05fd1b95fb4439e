#pragma once
// A StatusNotifierWatcher (org.kde.StatusNotifierWatcher) on the session bus,
// as a desktop panel runs one: tray icons register their items with it. It
// serves on a thread of its own, so the test need not run a main loop.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

  // A property of the registered item's, as text ("error: ..." when it
  // cannot be read).
  std::string item_property(const char* property) const;
  // The item's menu: its top-level items as (id, label), in order; empty
  // when it cannot be read.
  std::vector<std::pair<int, std::string>> menu_items() const;
  // Whether the menu item with this label can be chosen (dbusmenu's
  // "enabled", true when left out); none without such an item.
  std::optional<bool> menu_item_enabled(const std::string& label) const;
  // Clicks the menu item with this label, as a panel does; empty, or why
  // it could not.
  std::string click_menu_item(const std::string& label) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorl::test
