// The entries of the program's gateway client library (see
// app/gateway_link.hpp): its version, which must be the program's, and its
// link.
#include "app/gateway_port.hpp"
#include "quorl/build_config.hpp"

extern "C" [[gnu::visibility("default")]] const char* quorl_gateway_version() noexcept {
  return quorl::build::kVersion;
}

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
