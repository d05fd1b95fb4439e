#pragma once
// The single-instance hand-over over the session bus. The claim is made
// first thing at start, before the log file is opened, so that a second
// launch hands over to the running instance and leaves its log alone.
#include <memory>
#include <string>

namespace quorl::shell {

class Instance {
 public:
  enum class Role {
    Primary,    // this process owns the application's bus name
    Remote,     // another process does: hand over and end
    Unclaimed,  // no session bus: run without the hand-over
  };

  // Registers the application identifier on the session bus.
  static Instance claim(const std::string& app_id);
  // An instance that does not take part in the hand-over (tests).
  static Instance unclaimed(const std::string& app_id);

  Instance(Instance&&) noexcept;
  Instance& operator=(Instance&&) noexcept;
  ~Instance();

  Role role() const;
  // Why the claim failed, for Unclaimed.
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

}  // namespace quorl::shell
