#pragma once
// Application events from native code to the pages. Modules receive a sink
// when the program is wired together; the shell's sink delivers to every
// window in order, tests use a recorder.
#include <string_view>

#include "core/json.hpp"

namespace quorl {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Failures are the sink's to log or ignore; emitting never fails the caller.
  virtual void emit(std::string_view name, const json::Ordered& payload) = 0;
};

}  // namespace quorl
