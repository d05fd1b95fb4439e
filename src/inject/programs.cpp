/*
 * Wraps proc::run and proc::command_exists with the limits the injection code uses, and turns a
 * failed run into text for error messages.
 */
#include "inject/programs.hpp"

#include "core/text.hpp"

namespace quorl::inject::programs {

Result<proc::Outcome> run(const std::vector<std::string>& argv, Output output,
                          std::chrono::milliseconds limit, std::optional<std::string> input) {
  proc::Options options;
  // Both streams are captured, or neither.
  options.capture_stdout = output == Output::Capture;
  options.capture_stderr = output == Output::Capture;
  options.timeout = limit;
  options.stdin_data = std::move(input);
  return proc::run(argv, options);
}

bool available(const std::string& name) {
  return proc::command_exists(name, kShortLimit);
}

std::string describe_failure(const proc::Outcome& outcome, std::chrono::milliseconds limit) {
  // A timeout is reported before any signal or exit status, even when those are also set.
  if (outcome.timed_out) return fmt::format("timed out after {} ms", limit.count());
  if (outcome.term_signal != 0) return fmt::format("ended by signal {}", outcome.term_signal);
  return fmt::format("exit status {}", outcome.exit_code);
}

std::string error_output(const proc::Outcome& outcome, std::chrono::milliseconds limit) {
  // On a timeout the standard error is replaced by the limit text.
  if (outcome.timed_out) return describe_failure(outcome, limit);
  return text::decode_utf8_lossy(outcome.err);
}

}  // namespace quorl::inject::programs
