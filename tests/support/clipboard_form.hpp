// One form of the X11 clipboard as another application reads it (xclip), for
// tests that check what the user's clipboard holds.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/proc.hpp"

namespace quorl::test {

// None when the form is not offered.
inline std::optional<std::string> clipboard_form(const std::string& target) {
  proc::Options options;
  options.capture_stdout = true;
  options.capture_stderr = true;
  options.timeout = std::chrono::seconds(10);
  auto read = proc::run({"xclip", "-selection", "clipboard", "-t", target, "-o"}, options);
  if (!read || !read->success()) return std::nullopt;
  return read->out;
}

}  // namespace quorl::test
