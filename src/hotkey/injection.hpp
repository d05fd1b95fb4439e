#pragma once
// Our own typing as the key listeners see it. While it runs, every key
// event is ours (Shift for a capital, say) and never a hotkey. A listener
// reads an event some time after it happened, on a loaded machine after
// the typing has ended: such an event is still ours when the X server
// stamped it (or the kernel, for an input device) within the typing's span.
// The X server's event times are the monotonic clock's milliseconds, and an
// input device's are put on that clock when it is opened; the span keeps
// the same clock.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace quorl::hotkey {

class Injection {
 public:
  // The first of overlapping typings begins, the last one ends; the caller
  // orders the two.
  void begin(std::int64_t at_ms = now_ms()) {
    began_ms_.store(at_ms);
    running_.store(true);
  }
  void end(std::int64_t at_ms = now_ms()) {
    ended_ms_.store(at_ms);
    running_.store(false);
  }
  bool running() const { return running_.load(); }
  const std::atomic<bool>& flag() const { return running_; }

  // Whether a key event the X server stamped `server_ms` (wrapping at
  // 2^32) happened while we typed.
  bool covers_x11_time(std::uint32_t server_ms) const {
    if (running()) return true;
    const std::int64_t began = began_ms_.load();
    const std::int64_t ended = ended_ms_.load();
    if (ended < began) return false;
    // The server may read a coarse clock a few milliseconds behind ours.
    const auto from = static_cast<std::uint32_t>(began - kClockSlackMs);
    const auto to = static_cast<std::uint32_t>(ended);
    return static_cast<std::int32_t>(server_ms - from) >= 0 &&
           static_cast<std::int32_t>(to - server_ms) >= 0;
  }

  // Whether a key event stamped `monotonic_ms` on the monotonic clock
  // happened while we typed.
  bool covers_monotonic_ms(std::int64_t monotonic_ms) const {
    if (running()) return true;
    const std::int64_t began = began_ms_.load();
    const std::int64_t ended = ended_ms_.load();
    if (ended < began) return false;
    return monotonic_ms >= began - kClockSlackMs && monotonic_ms <= ended;
  }

  static std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

 private:
  static constexpr std::int64_t kClockSlackMs = 20;
  std::atomic<bool> running_{false};
  std::atomic<std::int64_t> began_ms_{0};
  std::atomic<std::int64_t> ended_ms_{-1};
};

}  // namespace quorl::hotkey
