#pragma once
// For tests that drive the real shell in-process: the test's main thread is
// the GTK thread and turns the main context itself while it waits.
#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "shell/shell.hpp"
#include "test_support.hpp"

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
// value; "error: ..." when it failed or took longer than the limit (a call
// made while the page navigates may never be answered). A web process busy
// with another page answers late on a loaded machine, so the limit is the
// suite's usual wait, not a measure of speed.
inline std::string run_js(shell::Shell& shell, const std::string& label, const std::string& body,
                          const std::string& world = {},
                          std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  // Shared with the callback, which may come after a timed-out wait.
  auto out = std::make_shared<std::optional<std::string>>();
  shell.run_javascript(
      label, body, [out](Result<std::string> r) { *out = r ? *r : "error: " + r.error(); }, world);
  if (!pump_until([&] { return out->has_value(); }, limit)) return "error: timed out";
  return **out;
}

// Waits until the window's page has appShell and its own scripts ran.
inline bool wait_for_page(shell::Shell& shell, const std::string& label,
                          std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  // A call lost to the page's own loading is asked again after a while.
  return pump_until(
      [&] {
        return run_js(shell, label,
                      "return document.readyState === 'complete' && typeof appShell === 'object'",
                      {}, std::chrono::seconds(5)) == "true";
      },
      limit);
}

// After the shell is gone: waits until WebKit's processes have ended, so
// that none of them writes into the test's home while it is removed.
inline bool wait_for_child_processes(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return pump_until([] { return child_pids(getpid()).empty(); }, limit);
}

}  // namespace quorl::test
