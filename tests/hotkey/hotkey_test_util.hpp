#pragma once
// Collects what the hotkey machinery sends: actions from a fresh channel and
// events from a recorder.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hotkey/action.hpp"
#include "hotkey/state.hpp"
#include "runtime/runtime.hpp"
#include "test_support.hpp"

namespace quorl::hotkey::testing {

using quorl::test::wait_until;

class Collected {
 public:
  Collected() {
    auto [tx, rx] = make_action_channel(runtime::Runtime::global().executor());
    sender_ = tx;
    receiver_ = std::move(rx);
  }
  const ActionSender& sender() const { return sender_; }
  Outputs outputs() { return Outputs{sender_, &events_}; }
  test::EventRecorder& recorder() { return events_; }

  // Every action received so far, drained.
  std::vector<std::string> actions() {
    while (auto a = receiver_.try_receive()) taken_.emplace_back(action_name(*a));
    return taken_;
  }
  // Drops what was received so far.
  void forget() {
    actions();
    taken_.clear();
  }
  std::vector<std::string> events() const { return events_.names(); }
  void close() { receiver_ = ActionReceiver(); }

 private:
  ActionSender sender_;
  ActionReceiver receiver_;
  test::EventRecorder events_;
  std::vector<std::string> taken_;
};

// A fresh Hotkeys sending to the collector.
inline std::unique_ptr<Hotkeys> fresh_hotkeys(const Collected& collected) {
  auto h = std::make_unique<Hotkeys>();
  h->actions = collected.sender();
  return h;
}

// What every listener test has: captured logs (printed when the test
// fails), collected actions and events, fresh Hotkeys and a Context over
// them with an injection flag and a recording flag.
class ListenerFixture : public ::testing::Test {
 protected:
  explicit ListenerFixture(const char* log_filter) : logs(log_filter) {
    hotkeys = fresh_hotkeys(got);
    context.hotkeys = hotkeys.get();
    context.events = &got.recorder();
    context.injecting = &injecting;
    context.is_recording = [this] { return recording.load(); };
    context.executor = runtime::Runtime::global().executor();
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& line : logs.messages()) std::fprintf(stderr, "log: %s\n", line.c_str());
    }
  }

  test::LogCapture logs;
  Collected got;
  std::unique_ptr<Hotkeys> hotkeys;
  std::atomic<bool> injecting{false};
  std::atomic<bool> recording{false};
  Context context;
};

}  // namespace quorl::hotkey::testing
