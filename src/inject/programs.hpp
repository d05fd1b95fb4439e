#pragma once
// How typing and the clipboard run their outside programs: always with a
// time limit, never capturing the output of a program that stays behind to
// serve a selection (wl-copy and xclip in copy mode).
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/proc.hpp"
#include "core/result.hpp"

namespace quorl::inject::programs {

// The limit of every short helper run (which, wl-paste, wl-copy, xclip,
// xsel, xdotool, ydotool key).
inline constexpr std::chrono::milliseconds kShortLimit{5000};

enum class Output { Discard, Capture };

// Runs the program; an error means it could not be started (the system's
// reason). `input`: its standard input (none: empty).
Result<proc::Outcome> run(const std::vector<std::string>& argv, Output output,
                          std::chrono::milliseconds limit = kShortLimit,
                          std::optional<std::string> input = std::nullopt);

// "which NAME" ran and said yes.
bool available(const std::string& name);

// Why a program that started did not succeed: its exit status, its signal or
// its time limit.
std::string describe_failure(const proc::Outcome& outcome, std::chrono::milliseconds limit);

// The text after "...failed: ": the program's standard error, decoded as
// UTF-8 with invalid sequences replaced, or the time limit it ran into.
std::string error_output(const proc::Outcome& outcome, std::chrono::milliseconds limit);

}  // namespace quorl::inject::programs
