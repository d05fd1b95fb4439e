/*
 * Turns a command's answer into a JSON envelope and passes it to the responder's sink once; the
 * state lives on the heap, so a moved responder keeps its answered flag, and one destroyed
 * unanswered rejects its call.
 */
#include "shell/invoke.hpp"

#include <atomic>

#include <fmt/format.h>

namespace quorl::shell {

std::string ok_envelope(const json::Ordered& value) {
  return "{\"ok\":true,\"value\":" + json::dump(value) + "}";
}

std::string error_envelope(std::string_view error) {
  return "{\"ok\":false,\"error\":" + json::dump(json::Ordered(std::string(error))) + "}";
}

struct Responder::State {
  std::string command;
  Sink sink;
  std::atomic<bool> answered{false};

  void answer(std::string envelope) {
    // The exchange lets only the first answer reach the sink, even across threads.
    if (answered.exchange(true)) return;
    if (sink) sink(std::move(envelope));
  }
};

Responder::Responder(std::string command, Sink sink) : state_(std::make_unique<State>()) {
  state_->command = std::move(command);
  state_->sink = std::move(sink);
}

Responder::Responder() = default;
Responder::Responder(Responder&&) noexcept = default;

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    // The temporary's destructor rejects this side's unanswered call before other's state replaces
    // it.
    Responder dropped(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Responder::~Responder() {
  if (state_ && !state_->answered.load()) {
    state_->answer(
        error_envelope(fmt::format("Command {} ended without an answer", state_->command)));
  }
}

void Responder::resolve(const json::Ordered& value) {
  if (state_) state_->answer(ok_envelope(value));
}

void Responder::reject(std::string_view error) {
  if (state_) state_->answer(error_envelope(error));
}

bool Responder::answered() const {
  // Moved-from or default responders have no state and count as answered.
  return !state_ || state_->answered.load();
}

}  // namespace quorl::shell
