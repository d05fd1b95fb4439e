#pragma once
// The single-instance hand-over over the session bus, with a lock file as
// the second guard. The claim is made first thing at start, before the log
// file is opened, so that a second launch hands over to the running
// instance and leaves its log alone. The lock file
// (<identifier>.lock in private_runtime_dir(), holding the owner's process
// id; a lock that cannot be taken keeps this launch from starting)
// keeps a second instance from starting beside the first where the bus
// cannot tell them apart: without a session bus, or on another one.
#include <filesystem>
#include <memory>
#include <string>

#include "core/result.hpp"

namespace quorl::shell {

class Instance {
 public:
  enum class Role {
    Primary,    // this process owns the application's bus name and the lock
    Remote,     // another process owns the bus name: hand over and end
    Unclaimed,  // no session bus: run without the hand-over (the lock is ours)
    Blocked,    // another instance holds the lock and cannot be reached: end
  };

  // Registers the application identifier on the session bus and takes the
  // lock file in `lock_dir` (by default private_runtime_dir(); without one
  // the claim is Blocked, with the reason).
  static Instance claim(const std::string& app_id);
  static Instance claim(const std::string& app_id, const std::filesystem::path& lock_dir);
  // An instance that does not take part in the hand-over (tests).
  static Instance unclaimed(const std::string& app_id);

  Instance(Instance&&) noexcept;
  Instance& operator=(Instance&&) noexcept;
  ~Instance();

  Role role() const;
  // Unclaimed: why the bus claim failed. Blocked: what holds the lock, in
  // words for the user.
  const std::string& error() const;
  // Remote only: asks the running instance to show itself; returns the exit
  // code for this process (0).
  int hand_over();

  // Primary only: gives the application's name on the session bus up, and
  // returns once the bus has done so.
  void release();

  // The underlying GApplication (a GApplication*), for the shell.
  void* application() const;

 private:
  Instance();
  struct State;
  std::unique_ptr<State> state_;
};

// The running instance's action that ends it, as its tray's quit item does.
inline constexpr const char* kQuitAction = "quit";

// What asking the running instance to quit came to.
struct QuitOutcome {
  int exit_code = 0;    // for this process: 0 asked or nothing to quit, 1 not reachable
  std::string message;  // for standard error; empty when the instance was asked
};

// Asks the running instance, over the session bus, to end as its tray's
// quit item does, without ever becoming the running instance itself.
QuitOutcome ask_running_instance_to_quit(const std::string& app_id);
QuitOutcome ask_running_instance_to_quit(const std::string& app_id,
                                         const std::filesystem::path& lock_dir);

// The user's runtime folder when it is the user's alone (a real folder of
// theirs, mode 0700), else a private one of Quorl's under the user's cache
// folder; the error says why neither can be used.
Result<std::filesystem::path> private_runtime_dir();

}  // namespace quorl::shell
