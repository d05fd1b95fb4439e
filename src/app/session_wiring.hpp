#pragma once
// The voice session engine's ports, filled with the program's real modules.
#include <memory>

#include "session/engine.hpp"
#include "session/ports.hpp"
#include "shell/shell.hpp"

namespace quorl::app {

session::Ports session_ports(shell::Shell& app);

// The program's one engine: created by the set-up step, empty before it.
std::shared_ptr<session::SessionEngine> session_engine();
std::shared_ptr<session::SessionEngine> start_session_engine(shell::Shell& app);

}  // namespace quorl::app
