#pragma once
// The shell's queries for coroutines: each runs on the GTK thread, where the
// shell answers it inline, and resumes the caller on its own executor, so no
// runtime worker waits for the GTK thread meanwhile. The blocking members of
// Shell are for plain threads only.
//
// The shell must outlive the awaiting task: the program ends its tasks
// before its shell goes (see app/program.hpp).
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/window_geometry.hpp"
#include "shell/shell.hpp"

namespace quorl::shell::awaitable {

asio::awaitable<bool> has_window(Shell& shell, std::string label);
// Whether the window has the input focus; none when it is missing.
asio::awaitable<std::optional<bool>> is_focused(Shell& shell, std::string label);
asio::awaitable<Status> create_window(Shell& shell, WindowSpec spec);
asio::awaitable<std::optional<Monitor>> current_monitor(Shell& shell, std::string label);

// A window's place in one visit to the GTK thread: its outer position, inner
// size and scale, read together.
// None when the position or the size cannot be read.
asio::awaitable<std::optional<core::WindowGeometry>> geometry(Shell& shell, std::string label);

}  // namespace quorl::shell::awaitable
