#pragma once
// A desktop notification service (org.freedesktop.Notifications) on a test's
// bus: it records every notification it is asked to show.
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quorl::test {

struct ShownNotification {
  std::string app_name;
  std::string summary;
  std::string body;
  std::map<std::string, std::string> text_hints;  // the hints that hold a text
  int expire_timeout = 0;
};

class FakeNotifications {
 public:
  // Serves on the bus at this address until destroyed; throws when it
  // cannot take the name.
  explicit FakeNotifications(const std::string& bus_address);
  ~FakeNotifications();
  FakeNotifications(const FakeNotifications&) = delete;
  FakeNotifications& operator=(const FakeNotifications&) = delete;

  std::vector<ShownNotification> shown() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorl::test
