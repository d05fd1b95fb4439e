#pragma once
// Failures are values: a fallible function returns Result<T>, whose error is
// the plain text that eventually reaches the user or the log.
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quorl {

template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

template <class... Args>
std::unexpected<std::string> fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<std::string>(fmt::format(format, std::forward<Args>(args)...));
}

// An error with the chain of causes that led to it, rendered into one text at
// the boundary where it leaves native code.
struct Error {
  std::string message;
  std::vector<std::string> causes;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}

  Error& because(std::string cause) {
    causes.push_back(std::move(cause));
    return *this;
  }

  // "message: cause: cause", the form the pages and the log show.
  std::string render() const {
    std::string out = message;
    for (const auto& cause : causes) {
      out += ": ";
      out += cause;
    }
    return out;
  }
};

}  // namespace quorl
