#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>

#include "block_on.hpp"
#include "fake_gateway/fake_gateway.hpp"
#include "gateway/client.hpp"
#include "runtime/channel.hpp"
#include "test_support.hpp"

namespace quorl::gateway::client {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test::block_on;
using test::FakeGateway;
using test::Script;
namespace responses = test::responses;

std::string bytes_of(const pb::AudioRequest& request) {
  return request.SerializeAsString();
}

TEST(GatewayAddress, PlainTextOnlyForLoopbackHosts) {
  struct Case {
    const char* url;
    const char* normalized;  // nullptr: not a usable address
    bool tls;
  };
  const std::vector<Case> cases = {
      {"http://gateway.example.com/", "https://gateway.example.com/", true},
      {"http://localhost:50051", "http://localhost:50051", false},
      {"http://LocalHost:50051/", "http://LocalHost:50051/", false},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/", false},
      {"http://127.9.8.7/", "http://127.9.8.7/", false},
      {"http://[::1]:9000/", "http://[::1]:9000/", false},
      {"http://mylocalhost.com/", "https://mylocalhost.com/", true},
      {"http://localhost.example.com/", "https://localhost.example.com/", true},
      {"http://example.com/localhost", "https://example.com/localhost", true},
      {"http://127.0.0.1.nip.example/", "https://127.0.0.1.nip.example/", true},
      {"http://10.0.0.1/", "https://10.0.0.1/", true},
      {"HTTP://gateway.example.com", "https://gateway.example.com", true},
      {"HTTP://LOCALHOST:1", "HTTP://LOCALHOST:1", false},
      {"https://localhost:1/", "https://localhost:1/", true},
      {"https://gateway.example.com/", "https://gateway.example.com/", true},
      {"ftp://gateway.example.com/", nullptr, true},
      {"gateway.example.com:443", nullptr, true},
      {"http://exa mple.com/", nullptr, true},
      {"", nullptr, true},
  };
  for (const auto& c : cases) {
    auto endpoint = parse_endpoint(c.url);
    if (c.normalized == nullptr) {
      EXPECT_FALSE(endpoint) << c.url;
      EXPECT_EQ(normalize_url(c.url), c.url);
      continue;
    }
    ASSERT_TRUE(endpoint) << c.url << ": " << endpoint.error().render();
    EXPECT_EQ(normalize_url(c.url), c.normalized) << c.url;
    EXPECT_EQ(endpoint->tls, c.tls) << c.url;
  }
  auto ipv6 = parse_endpoint("http://[::1]:9000/");
  ASSERT_TRUE(ipv6);
  EXPECT_EQ(ipv6->target, "[::1]:9000");
  auto defaulted = parse_endpoint("https://gateway.example.com/");
  ASSERT_TRUE(defaulted);
  EXPECT_EQ(defaulted->target, "gateway.example.com:443");
}

class GatewayClientTest : public ::testing::Test {
 protected:
  void SetUp() override { block_on(clear_cached_channel()); }
  void TearDown() override { block_on(clear_cached_channel()); }

  ConnectOptions options(bool agent = false) {
    ConnectOptions o;
    o.channel.connect_timeout = 5s;
    o.stream.allow_tools = agent;
    o.stream.start_timeout = 5s;
    return o;
  }

  std::expected<GatewayClient, Error> connect(const std::string& url,
                                              std::optional<std::string> token, ConnectOptions o) {
    return block_on(GatewayClient::connect(url, recorder, std::move(token), std::move(o)));
  }

  std::vector<std::string> event_texts(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [n, payload] : recorder.events()) {
      if (n == name) out.push_back(payload.get<std::string>());
    }
    return out;
  }

  test::LogCapture logs{"trace"};
  test::EventRecorder recorder;
  FakeGateway gateway;
};

TEST_F(GatewayClientTest, MainRoadFromStartToCompletion) {
  gateway.push_script(Script()
                          .wait_for_stop()
                          .send(responses::event(pb::EVENT_TYPE_LLM_PROCESSING))
                          .send(responses::transcript("hello", false, false))
                          .send(responses::final_transcript("hello world", "hello wrld"))
                          .send(responses::event(pb::EVENT_TYPE_LLM_COMPLETE)));

  auto client = connect(gateway.url(), "tok-123", options());
  ASSERT_TRUE(client) << client.error().render();
  block_on([&]() -> asio::awaitable<void> {
    const StartMessage start;
    const Status started = co_await client->send_start(start);
    EXPECT_TRUE(started);
    for (const char* pcm : {"\x01\x02", "\x03\x04", "\x05\x06"}) {
      std::string chunk(pcm, 2);
      const Status sent = co_await client->send_audio(std::move(chunk));
      EXPECT_TRUE(sent);
    }
    const Status stopped = co_await client->send_stop();
    EXPECT_TRUE(stopped);
    const bool done = co_await client->wait_for_llm(20s);
    EXPECT_TRUE(done);
  }());
  EXPECT_EQ(client->take_final_text(), "hello world");
  EXPECT_EQ(client->take_final_text(), std::nullopt);
  EXPECT_EQ(client->take_raw_text(), "hello wrld");
  block_on(client->close());
  EXPECT_TRUE(block_on(client->wait_finished(20s)));

  ASSERT_EQ(gateway.call_count(), 1u);
  const auto call = gateway.call(0);
  EXPECT_EQ(call.method, "/gateway.SpeechGateway/StreamingSpeech");
  EXPECT_EQ(call.metadata_value("authorization"), "tok-123");
  EXPECT_TRUE(call.half_closed);
  std::vector<std::string> sent;
  for (const auto& r : call.requests) sent.push_back(r.bytes);
  const std::vector<std::string> expected = {
      bytes_of(protocol::start_request(StartMessage{})),
      std::string("\x12\x04\x0a\x02\x01\x02", 6),
      std::string("\x12\x06\x0a\x02\x03\x04\x10\x01", 8),
      std::string("\x12\x06\x0a\x02\x05\x06\x10\x02", 8),
      std::string("\x1a\x00", 2),
  };
  EXPECT_EQ(sent, expected);
  for (std::size_t i = 1; i < call.requests.size(); ++i) {
    EXPECT_LE(call.requests[i - 1].arrived, call.requests[i].arrived);
  }

  EXPECT_EQ(recorder.names(),
            (std::vector<std::string>{"gateway-event", "final-text", "gateway-event"}));
  EXPECT_EQ(event_texts("gateway-event"),
            (std::vector<std::string>{"LLMPROCESSING", "LLMCOMPLETE"}));
  EXPECT_EQ(event_texts("final-text"), std::vector<std::string>{"hello world"});
  const std::vector<std::string> lines = {
      "Creating new gRPC channel",
      "Connecting to gateway via gRPC: " + gateway.url(),
      "gRPC channel established",
      "Starting streaming call",
      "Connected to gateway via gRPC",
      "Sent start message",
      "Sent stop message - LLM processing will begin",
      "LLM response received, closing connection",
      "gRPC stream closed by server",
      "Receive loop ended",
  };
  for (const auto& line : lines) EXPECT_TRUE(logs.contains(line)) << line;
}

}  // namespace
}  // namespace quorl::gateway::client
