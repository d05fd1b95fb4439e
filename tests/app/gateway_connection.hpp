#pragma once
// The gateway connection of the tests' shells and ports: one for the whole
// test process, as the program has one.
#include <memory>

#include "gateway/client.hpp"
#include "runtime/runtime.hpp"

namespace quorl::test {

inline std::shared_ptr<gateway::client::Connection> gateway_connection() {
  static auto* made = new std::shared_ptr<gateway::client::Connection>(
      std::make_shared<gateway::client::Connection>(runtime::Runtime::global().executor()));
  return *made;
}

}  // namespace quorl::test
