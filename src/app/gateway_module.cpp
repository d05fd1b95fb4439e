// The entry of the program's gateway module (see app/gateway_link.hpp).
#include "app/gateway_port.hpp"

extern "C" [[gnu::visibility("default")]] quorl::app::GatewayLink* quorl_gateway_link_new(
    const asio::any_io_executor* executor) noexcept {
  try {
    return quorl::app::linked_gateway_link(
               std::make_shared<quorl::gateway::client::Connection>(*executor))
        .release();
  } catch (...) {
    return nullptr;
  }
}
