#pragma once
// The actions the key listeners put on the action channel.
#include <string_view>

#include "hotkey/action.hpp"
#include "runtime/channel.hpp"

namespace quorl::session {

using HotkeyAction = hotkey::HotkeyAction;
using ActionChannel = runtime::UnboundedChannel<HotkeyAction>;

// "DictationStart", ... (the log form).
inline std::string_view hotkey_action_name(HotkeyAction action) {
  return hotkey::action_name(action);
}

}  // namespace quorl::session
