#pragma once
// The user's screen-context choice: whether a wand session may capture and
// send a screenshot. Held in memory only (the pages store it and hand it over
// when the Home section opens and whenever it changes); on by default. The
// program owns one and hands it to its wand start.
#include <atomic>

namespace quorl::session {

class ScreenContext {
 public:
  bool enabled() const { return enabled_.load(); }
  void set(bool enabled) { enabled_.store(enabled); }

 private:
  std::atomic<bool> enabled_{true};
};

}  // namespace quorl::session
