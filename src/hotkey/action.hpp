#pragma once
// The six hotkey actions and the channel that carries them from the key
// listeners to the session engine's action loop. Listeners never start
// sessions themselves; they only put actions on this channel.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "runtime/channel.hpp"

namespace quorl {
class EventSink;
}

namespace quorl::hotkey {

enum class HotkeyAction : std::uint8_t {
  DictationStart,
  DictationStop,
  WandStart,
  WandStop,
  AgentStart,
  AgentStop,
};

// The value's name, e.g. "DictationStart".
std::string_view action_name(HotkeyAction action);

// The three session roles a key can be assigned to, in table order.
enum class Role : std::uint8_t { Dictation = 0, Wand = 1, Agent = 2 };
inline constexpr std::array<Role, 3> kRoles{Role::Dictation, Role::Wand, Role::Agent};

HotkeyAction start_action(Role role);
HotkeyAction stop_action(Role role);
// "dictation", "wand", "agent".
std::string_view role_word(Role role);
// "Dictation", "Wand", "Agent" (for log lines that start with the role).
std::string_view role_title(Role role);
// "hotkey-pressed", "wand-hotkey-pressed", "agent-hotkey-pressed".
std::string_view pressed_event(Role role);
std::string_view released_event(Role role);

using ActionChannel = runtime::UnboundedChannel<HotkeyAction>;

// A copyable sending end. Default-constructed, it sends nowhere; made from a
// channel, it sends there.
class ActionSender {
 public:
  ActionSender() = default;
  explicit ActionSender(std::shared_ptr<ActionChannel> channel) : channel_(std::move(channel)) {}
  // Never blocks. A closed channel logs "Failed to send hotkey action: ..."
  // and is otherwise ignored.
  void send(HotkeyAction action) const;

 private:
  std::shared_ptr<ActionChannel> channel_;
};

// The receiving end; dropping it closes the channel, after which sends log
// their error line.
class ActionReceiver {
 public:
  ActionReceiver() = default;
  explicit ActionReceiver(std::shared_ptr<ActionChannel> channel) : channel_(std::move(channel)) {}
  ActionReceiver(ActionReceiver&&) = default;
  ActionReceiver& operator=(ActionReceiver&& other) noexcept;
  ActionReceiver(const ActionReceiver&) = delete;
  ActionReceiver& operator=(const ActionReceiver&) = delete;
  ~ActionReceiver();

  // The next action; nullopt once the channel is closed.
  asio::awaitable<std::optional<HotkeyAction>> receive();
  std::optional<HotkeyAction> try_receive();

 private:
  std::shared_ptr<ActionChannel> channel_;
};

// A fresh channel on the executor: the program keeps one, in its state.
std::pair<ActionSender, ActionReceiver> make_action_channel(asio::any_io_executor executor);

}  // namespace quorl::hotkey
