#pragma once
// Calls a command through the real dispatcher, as a page does, and waits for
// the envelope it answers with. For tests that link the app module.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/dispatcher.hpp"
#include "core/json.hpp"

namespace quorl::test {

// A call whose answer the test can wait for.
struct Outcome {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::string> envelope;

  std::string wait() {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return envelope.has_value(); });
    return envelope.value_or("(no answer)");
  }
};

inline shell::Call make_call(const std::string& name, shell::Payload payload,
                             const std::shared_ptr<Outcome>& outcome) {
  shell::Call call;
  call.name = name;
  call.payload = std::move(payload);
  call.window = "main";
  call.responder = shell::Responder(name, [outcome](std::string e) {
    std::lock_guard lock(outcome->mutex);
    outcome->envelope = std::move(e);
    outcome->cv.notify_all();
  });
  return call;
}

// Dispatches and waits for the envelope; "(unknown)" when not in the table.
inline std::string call_command(const std::string& name,
                                shell::Payload payload = json::Ordered::object(),
                                app::Context context = {}) {
  auto outcome = std::make_shared<Outcome>();
  auto c = make_call(name, std::move(payload), outcome);
  if (!app::dispatch(context, c)) return "(unknown)";
  return outcome->wait();
}

// The envelopes of an answer and of a rejection.
inline std::string ok_envelope(const std::string& value) {
  return R"({"ok":true,"value":)" + value + "}";
}
inline std::string error_envelope(const std::string& text) {
  return R"({"ok":false,"error":)" + json::dump(json::Ordered(text)) + "}";
}

}  // namespace quorl::test
