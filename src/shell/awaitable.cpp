/*
 * Wraps the shell's queries as awaitable coroutines. Each function moves its arguments into a
 * lambda that holds the shell by reference, hands that lambda to ui::run and returns whatever the
 * awaited run yields.
 */
#include "shell/awaitable.hpp"

#include <utility>

#include "runtime/ui.hpp"

// The queries are named locals before they are awaited: see "g++ 12 and
// coroutines" in docs/architecture.md.

namespace quorl::shell::awaitable {

asio::awaitable<bool> has_window(Shell& shell, std::string label) {
  auto query = [&shell, label = std::move(label)] { return shell.has_window(label); };
  co_return co_await ui::run(std::move(query));
}

asio::awaitable<std::optional<bool>> is_focused(Shell& shell, std::string label) {
  auto query = [&shell, label = std::move(label)] { return shell.is_focused(label); };
  co_return co_await ui::run(std::move(query));
}

asio::awaitable<Status> create_window(Shell& shell, WindowSpec spec) {
  // Mutable because the captured spec is moved out into create_window rather than copied.
  auto query = [&shell, spec = std::move(spec)]() mutable {
    return shell.create_window(std::move(spec));
  };
  co_return co_await ui::run(std::move(query));
}

asio::awaitable<std::optional<Monitor>> current_monitor(Shell& shell, std::string label) {
  auto query = [&shell, label = std::move(label)] { return shell.current_monitor(label); };
  co_return co_await ui::run(std::move(query));
}

asio::awaitable<std::optional<core::WindowGeometry>> geometry(Shell& shell, std::string label) {
  auto query = [&shell, label = std::move(label)]() -> std::optional<core::WindowGeometry> {
    // Both reads happen inside the one query, so they describe the window at the same moment.
    const auto position = shell.outer_position(label);
    const auto size = shell.inner_size(label);
    // If either read is missing, the function returns none and the scale factor is never read.
    if (!position || !size) return std::nullopt;
    // The width and height are cast from int to the geometry's unsigned 32-bit fields.
    return core::WindowGeometry{position->x, position->y, static_cast<std::uint32_t>(size->width),
                                static_cast<std::uint32_t>(size->height),
                                shell.scale_factor(label)};
  };
  co_return co_await ui::run(std::move(query));
}

}  // namespace quorl::shell::awaitable
