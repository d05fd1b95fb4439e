#pragma once
// The agent's local tools: during an agent session the gateway asks the
// desktop to run a named tool with JSON arguments and gets one result text or
// one error text back. Most tools drive programs of another desktop platform
// (osascript, pmset, networksetup, `open -a`); on Linux those answer with the
// "Failed to run ..." texts. get_weather, the time line of get_system_info
// and the arguments checks of every tool work everywhere.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/result.hpp"
#include "gateway/weather.hpp"

namespace quorl::gateway::local_tools {

// Exactly one of the two carries the outcome: on success `error` is empty.
struct ToolAnswer {
  std::string result;
  std::string error;
};

struct ToolSettings {
  // Every program a tool starts is killed after this long, but for the
  // desktop's opener, which is only no longer waited for.
  std::chrono::milliseconds program_timeout{30000};
  // The length of one second of set_timer (tests shorten it).
  std::chrono::milliseconds timer_second{1000};
  // Where get_weather asks; by default the settings' addresses.
  std::optional<weather::Endpoints> weather;
};

// Runs the tool and answers its outcome; never fails otherwise (an unknown
// name or unreadable arguments are error texts too).
asio::awaitable<ToolAnswer> execute_local_tool(std::string tool_name, std::string arguments_json,
                                               ToolSettings settings = {});

// The program with its arguments (no shell); its trimmed standard output, or
// "Failed to run {}: {}", "{} error: {}" (trimmed standard error) or "{}
// timed out after {} s".
asio::awaitable<Result<std::string>> run_command(std::string program, std::vector<std::string> args,
                                                 std::chrono::milliseconds timeout);
// run_command for a program that may stay on: it is never stopped, and one
// still running when the time is up answers the empty text.
asio::awaitable<Result<std::string>> run_program(std::string program, std::vector<std::string> args,
                                                 std::chrono::milliseconds timeout,
                                                 bool leave_running);
// osascript -e SCRIPT, with "osascript" in the texts above.
asio::awaitable<Result<std::string>> run_osascript(std::string script,
                                                   std::chrono::milliseconds timeout);

// For a value placed between double quotes in a script: backslashes doubled,
// double quotes preceded by a backslash.
std::string escape_applescript(std::string_view value);

// Text of at most max_bytes answered whole; a longer one cut at a character
// boundary and followed by "... (truncated)".
std::string bounded(std::string_view text, std::size_t max_bytes);

}  // namespace quorl::gateway::local_tools
