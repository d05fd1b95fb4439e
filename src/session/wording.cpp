/*
 * Turns a session's technical error text into a sentence for the user by walking an ordered rule
 * table, where the first rule holding any of its words as a case-insensitive substring wins, else
 * a general sentence. It also builds the timeout sentence and tells, by a prefix, a microphone
 * that never started from one that broke while recording.
 */
#include "session/wording.hpp"

#include <array>
#include <utility>

#include "core/text.hpp"

namespace quorl::session::wording {
namespace {

// Both sides are lowered in ASCII only, so "Timed Out" matches "timed out", while other bytes
// compare as they are.
bool has(std::string_view text, std::string_view part) {
  return text::ascii_lower(text).find(text::ascii_lower(part)) != std::string::npos;
}

// The first rule whose word the text holds gives the sentence.
struct Rule {
  // Rules with fewer than six words leave empty views, which for_error skips because an empty part
  // would match any text.
  std::array<std::string_view, 6> words;
  std::string_view sentence;
};

constexpr std::string_view kUnreachable =
    "Quorl cannot reach its service. Check your internet connection and try again.";

// Order decides overlaps: "unavailable: token expired" holds words of both the sign-in rule and
// the unreachable rule, and the sign-in rule comes first, so the sign-in sentence is given.
const Rule kRules[] = {
    {{"no input device"}, kNoMicrophone},
    {{"audio capture failed"},
     "Quorl could not open the microphone. Check your sound settings and try again."},
    {{"audio stream error"},
     "The microphone stopped working during the recording. Check your sound settings."},
    {{"unauthenticated", "unauthorized", "authfailed", "authentication", "permission_denied",
      "token"},
     "Your sign-in has expired. Sign in to Quorl again."},
    {{"connection refused", "failed to connect", "unavailable", "could not resolve",
      "name resolution", "transport error"},
     kUnreachable},
    {{"deadline_exceeded", "timed out", "timeout"},
     "Quorl's service took too long to answer. Please try again."},
    {{"stopped receiving", "channel closed"},
     "Quorl's service stopped taking the recording. Please try again."},
};

}  // namespace

std::string no_answer_in_time(bool kept) {
  return kept ? "Quorl's service did not answer in time, so nothing was typed. What you said is "
                "kept in History."
              : "Quorl's service did not answer in time, so nothing was typed. Please try again.";
}

std::string for_error(std::string_view technical) {
  for (const Rule& rule : kRules) {
    for (const std::string_view word : rule.words) {
      if (!word.empty() && has(technical, word)) return std::string(rule.sentence);
    }
  }
  return "Something went wrong with this recording. Please try again.";
}

// Unlike for_error, this is a case-sensitive prefix test.
bool is_start_failure(std::string_view capture_error) {
  return capture_error.starts_with("Audio capture failed");
}

}  // namespace quorl::session::wording
