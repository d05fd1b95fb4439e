#pragma once
// A dbus-daemon of our own for one test: no service files (nothing is ever
// auto-started behind the test's back), every name may be owned, and it goes
// away with the object.
#include <sys/types.h>

#include <memory>
#include <string>

#include "test_support.hpp"

namespace quorl::test {

class PrivateBus {
 public:
  // Starts the daemon; throws when it cannot be started.
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  std::string address_;
  pid_t pid_ = -1;
};

}  // namespace quorl::test
