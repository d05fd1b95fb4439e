// The gateway port on the gRPC client: each adapter catches what the
// client throws and answers as the port's failure (session/ports.hpp).
#include "app/gateway_port.hpp"

#include <exception>
#include <utility>

#include "runtime/runtime.hpp"

namespace quorl::app {
namespace {

using session::PcmChunk;

// The text of what the client threw, inside a catch.
std::string thrown() {
  return runtime::describe(std::current_exception());
}

class GatewayStreamAdapter final : public session::GatewayStream {
 public:
  explicit GatewayStreamAdapter(gateway::client::GatewayClient client)
      : client_(std::move(client)) {}
  asio::awaitable<Status> send_start(session::StartMessage start) override {
    co_return co_await client_.send_start(std::move(start));
  }
  asio::awaitable<Status> send_audio(PcmChunk chunk) override {
    co_return co_await client_.send_audio(std::move(chunk));
  }
  asio::awaitable<Status> send_stop() override { co_return co_await client_.send_stop(); }
  std::optional<Status> try_send_audio(PcmChunk& chunk) noexcept override {
    try {
      return client_.try_send_audio(chunk);
    } catch (...) {
      return fail(thrown());
    }
  }
  asio::awaitable<bool> wait_for_completion(std::chrono::milliseconds timeout) override {
    co_return co_await client_.wait_for_llm(timeout);
  }
  std::optional<std::string> take_final_text() noexcept override {
    return client_.take_final_text();
  }
  std::optional<std::string> take_raw_text() noexcept override { return client_.take_raw_text(); }
  std::optional<std::string> take_heard_text() noexcept override {
    return client_.take_heard_text();
  }
  std::optional<std::string> refusal() noexcept override { return client_.refusal(); }
  asio::awaitable<void> close() override {
    try {
      co_await client_.close();
    } catch (...) {
      // The call ends with the stream all the same.
    }
  }
  void cancel() noexcept override { client_.cancel(); }

 private:
  gateway::client::GatewayClient client_;
};

class GatewayAdapter final : public session::Gateway {
 public:
  GatewayAdapter(EventSink& events, gateway::client::Connection& connection)
      : events_(events), connection_(connection) {}
  asio::awaitable<Result<std::unique_ptr<session::GatewayStream>>> connect(
      std::string base_url, std::optional<std::string> token, bool agent_session) override {
    gateway::client::ConnectOptions options;
    options.stream.allow_tools = agent_session;
    auto client = co_await gateway::client::GatewayClient::connect(
        connection_, std::move(base_url), events_, std::move(token), options);
    if (!client) co_return fail(client.error().render());
    std::unique_ptr<session::GatewayStream> stream =
        std::make_unique<GatewayStreamAdapter>(std::move(*client));
    co_return stream;
  }
  std::pair<double, double> cached_location() noexcept override {
    const auto l = connection_.location();
    return {l.latitude, l.longitude};
  }

 private:
  EventSink& events_;
  gateway::client::Connection& connection_;
};

class LinkedGateway final : public GatewayLink {
 public:
  explicit LinkedGateway(std::shared_ptr<gateway::client::Connection> connection)
      : connection_(std::move(connection)) {}
  std::shared_ptr<session::Gateway> port(EventSink& events) override {
    return gateway_port(events, *connection_);
  }
  void prepare() override {}
  void release() override { connection_->release(); }

 private:
  std::shared_ptr<gateway::client::Connection> connection_;
};

}  // namespace

std::shared_ptr<session::Gateway> gateway_port(EventSink& events,
                                               gateway::client::Connection& connection) {
  return std::make_shared<GatewayAdapter>(events, connection);
}

std::unique_ptr<GatewayLink> linked_gateway_link(
    std::shared_ptr<gateway::client::Connection> connection) {
  return std::make_unique<LinkedGateway>(std::move(connection));
}

}  // namespace quorl::app
