#pragma once
// What the user reads when a session goes wrong: a sentence about their
// situation (what failed, what to do), never the technical text, which
// goes to the log. The bubble, the dashboard and the response window show
// these as they are.
#include <string>
#include <string_view>

namespace quorl::session::wording {

// A missing microphone or sound server.
inline constexpr std::string_view kNoMicrophone =
    "Quorl cannot hear a microphone. Connect one, and check that the sound server (PipeWire or "
    "PulseAudio) is running.";
// The result wait ran out; `kept` when the words heard went to the history.
std::string no_answer_in_time(bool kept);
// The history file could not be written.
inline constexpr std::string_view kHistoryNotSaved =
    "Quorl cannot save your history: the data folder cannot be written (is the disk full?). "
    "Your text was still delivered.";

// The sentence for a session's technical error text.
std::string for_error(std::string_view technical);

// Whether a capture error says the microphone could not be started at all
// (as opposed to one that broke while recording).
bool is_start_failure(std::string_view capture_error);

}  // namespace quorl::session::wording
