#pragma once
// A desktop notification through the notification service on the session
// bus (org.freedesktop.Notifications), which every Linux desktop offers.
#include <chrono>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace quorl::gateway::notification {

struct Notification {
  std::string summary;  // the heading; never read as markup
  std::string body;
  // A sound from the desktop's sound theme, where the service plays one.
  std::optional<std::string> sound_name;
};

// Shows it over a connection of its own, closed again before it returns;
// the error is the bus's text. Blocking: at most `timeout` for the service's
// answer.
Status show(const Notification& notification, std::chrono::milliseconds timeout);

}  // namespace quorl::gateway::notification
