#pragma once
// The agent key's hold, which the hotkey action loop keeps: a press arms
// it, and only a hold still armed when the hold time has passed starts the
// agent session; a release before that (a tap) cancels it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>

#include "session/lock.hpp"

namespace quorl::session {

class AgentHold {
 public:
  // The holds' latches wake their waiters on `executor`.
  explicit AgentHold(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  struct Armed {
    std::uint64_t id = 0;
    std::shared_ptr<Signal> cancel;
  };
  // A press: a new hold, the one armed before it cancelled.
  Armed arm();
  // The hold time has passed: the generation of the agent session this
  // hold starts, reserved while it is still the armed one; none when a
  // release or a newer press took it first.
  std::optional<std::uint64_t> claim(std::uint64_t id, SessionLock& lock);
  // A release: true when it cancelled the armed hold; otherwise the
  // session to stop, read while no hold can be claimed.
  struct Release {
    bool cancelled_hold = false;
    std::uint64_t stop_generation = 0;
  };
  Release release(const SessionLock& lock);

 private:
  const asio::any_io_executor executor_;
  std::mutex mutex_;
  std::optional<Armed> armed_;
  std::uint64_t counter_ = 0;
};

}  // namespace quorl::session
