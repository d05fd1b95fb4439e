#pragma once
// What a test's shell hands its commands, its set-up step and the session's
// ports, as app::Program does: an account, a link on the test process's
// gateway connection and a program state on the installed runtime, owned here.
#include <memory>

#include "app/gateway_port.hpp"
#include "app/program_state.hpp"
#include "auth/state.hpp"
#include "gateway_connection.hpp"
#include "runtime/runtime.hpp"

namespace quorl::test {

class OwnedParts {
 public:
  explicit OwnedParts(std::shared_ptr<auth::AuthState> account =
                          std::make_shared<auth::AuthState>(auth::IdentitySettings{}))
      : account_(std::move(account)) {}

  const app::ProgramParts& parts() const { return parts_; }
  auth::AuthState& account() const { return *account_; }
  app::ProgramState& state() const { return *state_; }

 private:
  std::shared_ptr<auth::AuthState> account_;
  std::unique_ptr<app::GatewayLink> gateway_ = app::linked_gateway_link(gateway_connection());
  std::shared_ptr<app::ProgramState> state_ =
      std::make_shared<app::ProgramState>(runtime::Runtime::global().executor());
  app::ProgramParts parts_{*account_, *gateway_, *state_};
};

}  // namespace quorl::test
