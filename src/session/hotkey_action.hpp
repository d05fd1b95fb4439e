#pragma once
// The actions the key listeners put on the action channel. The hotkey
// module defines the same six values in the same order with the same
// underlying type; when the program is wired together this definition can
// become `using HotkeyAction = hotkey::HotkeyAction;` without other changes.
#include <cstdint>
#include <string_view>

#include "runtime/channel.hpp"

namespace quorl::session {

enum class HotkeyAction : std::uint8_t {
  DictationStart,
  DictationStop,
  WandStart,
  WandStop,
  AgentStart,
  AgentStop,
};

using ActionChannel = runtime::UnboundedChannel<HotkeyAction>;

// "DictationStart", ... (the log form).
std::string_view hotkey_action_name(HotkeyAction action);

}  // namespace quorl::session
