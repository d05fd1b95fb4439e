#pragma once
// The one way Quorl starts outside programs: an argument vector (never a
// shell), standard input empty or fed from a string, each output captured or
// discarded, and an optional time limit after which the program (and its
// process group) is killed. Blocking: call it from the blocking pool.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace quorl::proc {

struct Options {
  std::optional<std::string> stdin_data;  // none: /dev/null
  bool capture_stdout = false;            // false: /dev/null
  bool capture_stderr = false;            // false: /dev/null
  std::optional<std::chrono::milliseconds> timeout;
  // For a program that may stay on (a desktop opener that runs the browser
  // itself): it starts in a session of its own, the time limit only ends
  // the wait (Outcome::still_running) and never the program, and whatever
  // it or a program it started still writes into a captured output is read
  // and dropped in the background until they close it, so none of them
  // meets a closed pipe. The program is reaped when it ends.
  bool leave_running = false;
  // Extra environment entries ("NAME", "value") layered over ours.
  std::vector<std::pair<std::string, std::string>> env;
};

struct Outcome {
  int exit_code = -1;   // -1 when ended by a signal
  int term_signal = 0;  // the signal, when ended by one
  bool timed_out = false;
  bool still_running = false;  // left running at the time limit
  std::string out;
  std::string err;
  bool success() const { return !timed_out && !still_running && exit_code == 0; }
};

// Runs the program and waits for it (up to the time limit). An error means it
// could not be started at all (not found, not executable); its text is the
// system's reason. Once the program itself has exited, output still held open
// by a child it forked is not waited for.
Result<Outcome> run(const std::vector<std::string>& argv, const Options& options = {});

// "which NAME" exited 0: how every outside program's presence is decided.
bool command_exists(const std::string& name,
                    std::optional<std::chrono::milliseconds> timeout = std::chrono::seconds(5));

}  // namespace quorl::proc
