#pragma once
// The program's process-wide state under one owner: the runtime, the
// account, the key listeners, the session engine, the gateway link
// and the shell. main
// makes one, runs it and lets it go; the teardown ends what was started in
// the reverse order, so that nothing that speaks to the shell outlives it.
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/gateway_link.hpp"
#include "app/program_state.hpp"
#include "app/updates.hpp"
#include "auth/state.hpp"
#include "runtime/runtime.hpp"
#include "shell/instance.hpp"
#include "shell/shell.hpp"

namespace quorl::app {

class Program {
 public:
  // Builds the shell on the claimed instance. A shell that cannot be built
  // (no display) leaves the program without one: run then says why and
  // returns 1.
  explicit Program(shell::Instance instance);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Runs the desktop loop until the program is asked to end; the exit code.
  int run();

 private:
  // The key listeners' threads, joined once their stop is requested.
  struct Listeners {
    std::stop_source stop;
    std::mutex mutex;
    std::vector<std::thread> threads;
  };

  void stop_listeners();
  void wait_for_typing() const;

  // First made, last gone: every task, queue and timer below runs on it.
  std::unique_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<auth::AuthState> account_;
  std::unique_ptr<GatewayLink> gateway_;
  std::shared_ptr<ProgramState> state_ = std::make_shared<ProgramState>(runtime_->executor());
  // What the commands, the set-up step and the session's ports are handed.
  const ProgramParts parts_{*account_, *gateway_, *state_};
  std::shared_ptr<Listeners> listeners_ = std::make_shared<Listeners>();
  std::shared_ptr<Updates> updates_;
  std::unique_ptr<shell::Shell> shell_;
  std::string start_error_;
};

}  // namespace quorl::app
