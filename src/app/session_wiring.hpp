#pragma once
// The voice session engine's ports, filled with the program's real modules.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "audio/capture.hpp"
#include "core/result.hpp"
#include "session/engine.hpp"
#include "session/ports.hpp"
#include "shell/shell.hpp"

namespace quorl::app {

struct ProgramParts;

// Every port on the real modules: the shell's windows and events, the
// program's gateway connection, account and key listeners.
session::Ports session_ports(shell::Shell& app, const ProgramParts& parts);

// The module calls behind four of the ports; a test hands in one that
// fails or throws to see what the port answers.
using CaptureStart = std::function<audio::capture::Capture(std::uint64_t generation)>;
using FocusQuery = std::function<session::FocusCheck()>;
using Typist = std::function<Status(const std::string& text, std::optional<bool> terminal_hint,
                                    std::chrono::steady_clock::time_point start_at)>;
using ScreenCapture = std::function<Result<std::vector<std::uint8_t>>()>;

// The ports that need no shell, each on its real module (none given: the
// program's own call); the gateway's is app/gateway_port.hpp's.
// The capture's channels are built on the executor.
std::shared_ptr<session::Capture> capture_port(asio::any_io_executor executor,
                                               CaptureStart start = {});
std::shared_ptr<session::Focus> focus_port(FocusQuery query = {});
std::shared_ptr<session::Injector> injector_port(Typist typist = {});
std::shared_ptr<session::Selection> selection_port();
std::shared_ptr<session::Screenshot> screenshot_port(ScreenCapture capture = {});

}  // namespace quorl::app
