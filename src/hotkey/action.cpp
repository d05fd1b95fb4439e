/*
 * Names the hotkey actions and roles, and wraps the shared action channel in its two ends. Each
 * role's start and stop actions, log words and page event names come from one table indexed by the
 * role's number, so the Role values must stay 0, 1 and 2 in the table's order. Sender and receiver
 * share one channel through shared pointers. The receiver closes that channel when it is replaced
 * or destroyed.
 */
#include "hotkey/action.hpp"

#include "core/log.hpp"

namespace quorl::hotkey {
namespace {

constexpr std::string_view kTarget = "quorl::hotkey";

// A null channel, as in a default-made sender, drops the action silently; only a send the channel
// refuses is logged.
void send_on(const std::shared_ptr<ActionChannel>& channel, HotkeyAction action) {
  if (!channel) return;
  if (!channel->send(action)) {
    QLOG_ERROR(kTarget, "Failed to send hotkey action: SendError({})", action_name(action));
  }
}

}  // namespace

std::string_view action_name(HotkeyAction action) {
  switch (action) {
    case HotkeyAction::DictationStart:
      return "DictationStart";
    case HotkeyAction::DictationStop:
      return "DictationStop";
    case HotkeyAction::WandStart:
      return "WandStart";
    case HotkeyAction::WandStop:
      return "WandStop";
    case HotkeyAction::AgentStart:
      return "AgentStart";
    case HotkeyAction::AgentStop:
      return "AgentStop";
  }
  // Reached only for a value outside the six enumerators, for example one cast from a number.
  return "Unknown";
}

namespace {

struct RoleNames {
  HotkeyAction start, stop;
  std::string_view word, title, pressed, released;
};

// Rows are in Role order, because names() uses the role's number as the row index.
constexpr std::array<RoleNames, 3> kRoleNames{{
    {HotkeyAction::DictationStart, HotkeyAction::DictationStop, "dictation", "Dictation",
     "hotkey-pressed", "hotkey-released"},
    {HotkeyAction::WandStart, HotkeyAction::WandStop, "wand", "Wand", "wand-hotkey-pressed",
     "wand-hotkey-released"},
    {HotkeyAction::AgentStart, HotkeyAction::AgentStop, "agent", "Agent", "agent-hotkey-pressed",
     "agent-hotkey-released"},
}};

// Requires one of the three Role enumerators; the role's number is used directly as the index.
const RoleNames& names(Role role) {
  return kRoleNames[static_cast<std::size_t>(role)];
}

}  // namespace

HotkeyAction start_action(Role role) {
  return names(role).start;
}
HotkeyAction stop_action(Role role) {
  return names(role).stop;
}
std::string_view role_word(Role role) {
  return names(role).word;
}
std::string_view role_title(Role role) {
  return names(role).title;
}
std::string_view pressed_event(Role role) {
  return names(role).pressed;
}
std::string_view released_event(Role role) {
  return names(role).released;
}

void ActionSender::send(HotkeyAction action) const {
  send_on(channel_, action);
}

// Closes the channel it held before taking the other's, so senders on the old channel start
// logging failures as they would if it were dropped. Self-assignment changes nothing.
ActionReceiver& ActionReceiver::operator=(ActionReceiver&& other) noexcept {
  if (this != &other) {
    if (channel_) channel_->close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

ActionReceiver::~ActionReceiver() {
  if (channel_) channel_->close();
}

// A default or moved-from receiver reads as a closed channel and yields nullopt at once.
asio::awaitable<std::optional<HotkeyAction>> ActionReceiver::receive() {
  if (!channel_) co_return std::nullopt;
  co_return co_await channel_->receive();
}

std::optional<HotkeyAction> ActionReceiver::try_receive() {
  if (!channel_) return std::nullopt;
  return channel_->try_receive();
}

// Both ends share the one channel made on the given executor.
std::pair<ActionSender, ActionReceiver> make_action_channel(asio::any_io_executor executor) {
  auto channel = std::make_shared<ActionChannel>(std::move(executor));
  return {ActionSender(channel), ActionReceiver(channel)};
}

}  // namespace quorl::hotkey
