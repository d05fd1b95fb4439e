#pragma once
// The gateway port on the gRPC client itself: what the program's module
// holds, and what tests link in.
#include <memory>

#include "app/gateway_link.hpp"
#include "gateway/client.hpp"

namespace quorl::app {

// A port whose calls go through the connection, which outlives it.
std::shared_ptr<session::Gateway> gateway_port(EventSink& events,
                                               gateway::client::Connection& connection);

// A link on the connection: its ports use it, its release releases it.
std::unique_ptr<GatewayLink> linked_gateway_link(
    std::shared_ptr<gateway::client::Connection> connection);

}  // namespace quorl::app

// The entry of the program's gateway module: a link on a connection of its
// own whose waits run on the executor; none when it cannot be made. The
// caller owns what it gets.
extern "C" quorl::app::GatewayLink* quorl_gateway_link_new(
    const asio::any_io_executor* executor) noexcept;
