#pragma once
// For tests that drive the real shell in-process: the test's main thread is
// the GTK thread and turns the main context itself while it waits.
#include <glib.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "shell/shell.hpp"

namespace quorl::test {

// Runs the main context until pred holds or the limit passes; pred's last
// answer.
inline bool pump_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return pred();
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

// Runs the main context for a while.
inline void pump_for(std::chrono::milliseconds duration) {
  pump_until([] { return false; }, duration);
}

// Runs a function body in a window's page and waits for the JSON of its
// value; "error: ..." when it failed.
inline std::string run_js(shell::Shell& shell, const std::string& label, const std::string& body,
                          const std::string& world = {}) {
  std::optional<std::string> out;
  shell.run_javascript(
      label, body, [&](Result<std::string> r) { out = r ? *r : "error: " + r.error(); }, world);
  if (!pump_until([&] { return out.has_value(); })) return "error: timed out";
  return *out;
}

// Waits until the window's page has appShell and its own scripts ran.
inline bool wait_for_page(shell::Shell& shell, const std::string& label,
                          std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return pump_until(
      [&] {
        return run_js(
                   shell, label,
                   "return document.readyState === 'complete' && typeof appShell === 'object'") ==
               "true";
      },
      limit);
}

}  // namespace quorl::test
