#pragma once
// The program's way to the speech gateway as the session engine sees it,
// kept apart from the gRPC client behind it. The program itself opens that
// client from a module it carries inside its own file, when the first
// session connects or a while after the start, whichever comes first: gRPC,
// protobuf and the thirty libraries they link are then no part of what the
// program loads before its first window. Test programs link the client in.
#include <memory>

#include <asio/any_io_executor.hpp>

#include "core/events.hpp"
#include "session/ports.hpp"

namespace quorl::app {

class GatewayLink {
 public:
  virtual ~GatewayLink() = default;
  // The session engine's port: every call it opens sends its events to the
  // sink, which outlives the link.
  virtual std::shared_ptr<session::Gateway> port(EventSink& events) = 0;
  // Has the client ready for the first session (the module opened), off
  // the calling thread; nothing when it is.
  virtual void prepare() = 0;
  // The program's end, once no task runs: gRPC shuts down here, on the
  // calling thread (see gateway::client::Connection::release).
  virtual void release() = 0;
};

// The program's link: the client in the program's module, opened when first
// needed; its connection's waits run on the executor.
std::unique_ptr<GatewayLink> loaded_gateway_link(asio::any_io_executor executor);

}  // namespace quorl::app
