#pragma once
// The kinds of session. The kind is passed around as this value and turned
// into text only for the history and the response window's page address.
#include <string_view>

namespace quorl::session {

enum class SessionKind { Dictation, Agent, Command };

// "dictation", "agent", "command".
constexpr std::string_view kind_name(SessionKind kind) {
  constexpr std::string_view kNames[] = {"dictation", "agent", "command"};
  return kNames[static_cast<int>(kind)];
}

}  // namespace quorl::session
