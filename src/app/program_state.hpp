#pragma once
// What the program owns for its commands, its set-up step and the session's
// ports, besides the runtime, the account, the gateway link and the
// shell, and the parts of the program they are all handed (ProgramParts).
// The program ends each part in its own place of the teardown
// (app/program.cpp).
#include <cstddef>
#include <memory>
#include <mutex>

#include <asio/any_io_executor.hpp>

#include "app/prereq.hpp"
#include "core/key_value_store.hpp"
#include "hotkey/action.hpp"
#include "hotkey/state.hpp"
#include "runtime/sync.hpp"
#include "services/agents.hpp"
#include "session/engine.hpp"
#include "session/screen_context.hpp"

namespace quorl::shell {
class Shell;
}
namespace quorl::auth {
class AuthState;
}
namespace quorl::app {
class GatewayLink;
}

namespace quorl::app {

struct ProgramParts;

// The program's one session engine: made by the set-up step, empty before it.
class EngineSlot {
 public:
  std::shared_ptr<session::SessionEngine> get() const;
  // Makes the engine for this shell when there is none yet, on the program's
  // parts (its wand start reading their screen-context choice); the one
  // there is.
  std::shared_ptr<session::SessionEngine> start(shell::Shell& app, const ProgramParts& parts);
  // Hands the engine over to the caller and leaves none: the engine speaks
  // to the shell it was made for, so it goes before that shell; the next
  // start makes one for the shell it is given.
  std::shared_ptr<session::SessionEngine> release();

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<session::SessionEngine> engine_;
};

struct ProgramState {
  explicit ProgramState(asio::any_io_executor runtime);

  // The program's runtime, on which its queues and tasks run.
  const asio::any_io_executor executor;
  EngineSlot engine;
  PrereqReport prereq;
  agents::CreatorStreams creator_streams;
  const std::shared_ptr<session::ScreenContext> screen_context =
      std::make_shared<session::ScreenContext>();
  // What the key listeners share with the commands and the session; its
  // actions go to `actions`, which the set-up step hands to the engine's
  // action loop once.
  hotkey::Hotkeys hotkeys;
  hotkey::ActionReceiver actions;
  // The pages' calls to the product's API service (connections and the
  // agents proxy) that may be in flight at once; the others wait for their
  // turn, so a slow service never takes every thread of the network pool.
  static constexpr std::size_t kServiceCallsInFlight = 8;
  runtime::Semaphore service_calls{executor, kServiceCallsInFlight};
  // The key-value stores of the data directory ("auth.json" holds the
  // sign-in record), each read once for this program.
  datafile::KeyValueStores stores;
};

// What the program hands its command dispatcher, its set-up step and the
// session's ports, typed: made once by app::Program from what it owns (a
// test makes its own), each part outliving the shell it is handed with.
struct ProgramParts {
  auth::AuthState& account;
  GatewayLink& gateway;
  ProgramState& state;
};

}  // namespace quorl::app
