/*
 * Tests for the gateway client, run against a scripted in-process gRPC gateway: address parsing,
 * the exact request bytes that reach the gateway, the events the recorder collects and the log
 * lines written. Every session goes through one process-wide Connection that caches its channel,
 * so the fixture clears it before and after each test, and the standalone tests clear it
 * themselves. Otherwise a channel cached by one test would serve the next. Coroutines are run to
 * completion with block_on. Each FakeGateway takes scripts pushed before connecting, one per call,
 * which decide when it reads requests, answers, refuses or finishes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>

#include "block_on.hpp"
#include "fake_gateway/fake_gateway.hpp"
#include "fake_http/test_tls.hpp"
#include "gateway/client.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "test_support.hpp"

namespace quorl::gateway::client {
namespace {

// One connection for the whole test process, as the program has one.
Connection& connection() {
  // The pointer is never deleted, so the Connection stays alive until process exit whatever order
  // static objects are destroyed in.
  static auto* made = new Connection(runtime::Runtime::global().executor());
  return *made;
}

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test::block_on;
using test::FakeGateway;
using test::Script;
namespace responses = test::responses;

// Serialized requests let expected sequences be compared byte for byte with what the gateway
// recorded.
std::string bytes_of(const pb::AudioRequest& request) {
  return request.SerializeAsString();
}

// Only loopback hosts keep plain http: localhost in any case, any 127.x.y.z, and [::1]. Every
// other http host is rewritten to https, including localhost with a trailing dot, subdomains of
// localhost, and "localhost" in a path. Any other scheme, a missing scheme, a space or an empty
// string gives no endpoint.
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
      {"http://localhost.:50051/", "https://localhost.:50051/", true},
      {"http://grpc.localhost:50051/", "https://grpc.localhost:50051/", true},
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
    // For an unusable address, normalize_url hands back the input unchanged rather than failing.
    if (c.normalized == nullptr) {
      EXPECT_FALSE(endpoint) << c.url;
      EXPECT_EQ(normalize_url(c.url), c.url);
      continue;
    }
    // gtest evaluates the streamed message only when the assertion fails, so error() is called
    // only on an empty endpoint.
    ASSERT_TRUE(endpoint) << c.url << ": " << endpoint.error().render();
    EXPECT_EQ(normalize_url(c.url), c.normalized) << c.url;
    EXPECT_EQ(endpoint->tls, c.tls) << c.url;
  }
  // The target is host:port with IPv6 brackets kept. When the address names no port, https
  // defaults to 443.
  auto ipv6 = parse_endpoint("http://[::1]:9000/");
  ASSERT_TRUE(ipv6);
  EXPECT_EQ(ipv6->target, "[::1]:9000");
  auto defaulted = parse_endpoint("https://gateway.example.com/");
  ASSERT_TRUE(defaulted);
  EXPECT_EQ(defaulted->target, "gateway.example.com:443");
  // Reached over TLS, an http address goes to https's port, as every HTTPS
  // request to it does.
  auto upgraded = parse_endpoint("http://gateway.example.com/");
  ASSERT_TRUE(upgraded);
  EXPECT_EQ(upgraded->target, "gateway.example.com:443");
}

// Members are declared with the log capture first, so it is destroyed last, after the gateway and
// the recorder have shut down.
class GatewayClientTest : public ::testing::Test {
 protected:
  void SetUp() override { block_on(connection().clear()); }
  void TearDown() override { block_on(connection().clear()); }

  // allow_tools decides whether tool requests from the gateway may run local tools. A 5 s connect
  // timeout keeps a stuck connect from hanging a test.
  ConnectOptions options(bool agent = false) {
    ConnectOptions o;
    o.channel.connect_timeout = 5s;
    o.stream.allow_tools = agent;
    return o;
  }

  // Every fixture session uses the shared connection and reports to the fixture's recorder.
  std::expected<GatewayClient, Error> connect(const std::string& url,
                                              std::optional<std::string> token, ConnectOptions o) {
    return block_on(
        GatewayClient::connect(connection(), url, recorder, std::move(token), std::move(o)));
  }

  // Each payload is read as a string, in the order the events were recorded.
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
  // The gateway answers nothing until the stop arrives, so every request is sent before any
  // response comes back.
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
    // Each chunk is built with an explicit length of 2, so its bytes are taken exactly as written.
    for (const char* pcm : {"\x01\x02", "\x03\x04", "\x05\x06"}) {
      std::string chunk(pcm, 2);
      const Status sent = co_await client->send_audio(std::move(chunk));
      EXPECT_TRUE(sent);
    }
    const Status stopped = co_await client->send_stop();
    EXPECT_TRUE(stopped);
    // wait_for_llm becomes true once the LLM_COMPLETE event arrives.
    const bool done = co_await client->wait_for_llm(20s);
    EXPECT_TRUE(done);
  }());
  // take_final_text hands the final text out once; a second call finds nothing. The raw text is
  // the second argument of final_transcript.
  EXPECT_EQ(client->take_final_text(), "hello world");
  EXPECT_EQ(client->take_final_text(), std::nullopt);
  EXPECT_EQ(client->take_raw_text(), "hello wrld");
  block_on(client->close());
  EXPECT_TRUE(block_on(client->wait_finished(20s)));

  ASSERT_EQ(gateway.call_count(), 1u);
  const auto call = gateway.call(0);
  // The token is sent as the authorization value exactly as given, with nothing added.
  EXPECT_EQ(call.method, "/gateway.SpeechGateway/StreamingSpeech");
  EXPECT_EQ(call.metadata_value("authorization"), "tok-123");
  EXPECT_TRUE(call.half_closed);
  std::vector<std::string> sent;
  for (const auto& r : call.requests) sent.push_back(r.bytes);
  // The expected requests are the start, one request per audio chunk, and the stop. They are
  // compared as exact bytes, so any change in how requests are encoded shows up here.
  const std::vector<std::string> expected = {
      bytes_of(protocol::start_request(StartMessage{})),
      std::string("\x12\x04\x0a\x02\x01\x02", 6),
      std::string("\x12\x06\x0a\x02\x03\x04\x10\x01", 8),
      std::string("\x12\x06\x0a\x02\x05\x06\x10\x02", 8),
      std::string("\x1a\x00", 2),
  };
  EXPECT_EQ(sent, expected);
  // Non-decreasing arrival times show the requests reached the gateway in the order they were
  // sent.
  for (std::size_t i = 1; i < call.requests.size(); ++i) {
    EXPECT_LE(call.requests[i - 1].arrived, call.requests[i].arrived);
  }

  // The interim transcript "hello" produces no event. Only the two gateway events and the final
  // text reach the recorder.
  EXPECT_EQ(recorder.names(),
            (std::vector<std::string>{"gateway-event", "final-text", "gateway-event"}));
  EXPECT_EQ(event_texts("gateway-event"),
            (std::vector<std::string>{"LLMPROCESSING", "LLMCOMPLETE"}));
  EXPECT_EQ(event_texts("final-text"), std::vector<std::string>{"hello world"});
  // Each line is checked for presence only, not for its position.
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

// The second session names another gateway and an empty token. The cached channel still carries
// its call to the first gateway.
TEST_F(GatewayClientTest, LaterSessionsReuseTheChannelWhateverAddressTheyName) {
  FakeGateway other;
  for (int session = 0; session < 2; ++session) {
    auto client = connect(session == 0 ? gateway.url() : other.url(),
                          session == 0 ? std::nullopt : std::optional<std::string>(""), options());
    ASSERT_TRUE(client) << client.error().render();
    block_on(client->close());
    EXPECT_TRUE(block_on(client->wait_finished(20s)));
  }
  ASSERT_EQ(gateway.call_count(), 2u);
  EXPECT_EQ(other.call_count(), 0u);
  // Equal peers mean both calls travelled over the same transport connection.
  EXPECT_EQ(gateway.call(0).peer, gateway.call(1).peer);  // one connection
  // Without a token no authorization entry is sent at all; an empty token sends one with an empty
  // value.
  EXPECT_FALSE(gateway.call(0).metadata_value("authorization"));
  EXPECT_EQ(gateway.call(1).metadata_value("authorization"), "");
  EXPECT_TRUE(logs.contains("Reusing cached gRPC channel"));
}

// What a session sends first: the start message and two chunks.
Status send_opening(GatewayClient& client) {
  return block_on([&]() -> asio::awaitable<Status> {
    const StartMessage start;
    Status sent = co_await client.send_start(start);
    for (const char* pcm : {"\x01\x02", "\x03\x04"}) {
      if (!sent) break;
      std::string chunk(pcm, 2);
      sent = co_await client.send_audio(std::move(chunk));
    }
    co_return sent;
  }());
}

std::vector<std::string> request_bytes(const test::RecordedCall& call) {
  std::vector<std::string> out;
  for (const auto& r : call.requests) out.push_back(r.bytes);
  return out;
}

// The first call is refused as UNAVAILABLE. The client opens a new connection, which is why the
// peers differ, and replays the start and both chunks; the second script waits for exactly those
// three requests. A retried refusal leaves refusal() empty and sends no error to the pages.
TEST_F(GatewayClientTest, ARefusedCallIsMadeOnceMoreOnAFreshConnectionWithEverythingSentSoFar) {
  gateway.push_script(Script::refuse(grpc::Status(grpc::StatusCode::UNAVAILABLE, "warming up")));
  gateway.push_script(
      Script().wait_for_requests(3).send(responses::event(pb::EVENT_TYPE_LLM_COMPLETE)));
  auto client = connect(gateway.url(), "t", options());
  ASSERT_TRUE(client) << client.error().render();
  ASSERT_TRUE(send_opening(*client));
  EXPECT_TRUE(block_on(client->wait_for_llm(20s)));
  EXPECT_EQ(client->refusal(), std::nullopt);
  block_on(client->close());
  ASSERT_EQ(gateway.call_count(), 2u);
  EXPECT_NE(gateway.call(0).peer, gateway.call(1).peer);
  EXPECT_EQ(gateway.call(1).metadata_value("authorization"), "t");
  const std::vector<std::string> opening = {
      bytes_of(protocol::start_request(StartMessage{})),
      std::string("\x12\x04\x0a\x02\x01\x02", 6),
      std::string("\x12\x06\x0a\x02\x03\x04\x10\x01", 8),
  };
  EXPECT_EQ(request_bytes(gateway.call(1)), opening);
  // A refusal is logged with the status code's description, followed by the quoted message.
  EXPECT_TRUE(logs.contains(
      "Streaming failed, reconnecting: code: 'The service is currently unavailable', message: "
      "\"warming up\""));
  EXPECT_TRUE(recorder.names() == std::vector<std::string>{"gateway-event"});
}

// When the retry is refused too, the second refusal's status becomes refusal(), the wait ends
// early and false, and later sends fail with "channel closed".
TEST_F(GatewayClientTest, ASecondRefusalIsTheCallsOutcome) {
  gateway.push_script(Script::refuse(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no")));
  gateway.push_script(Script::refuse(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "bad token")));
  auto client = connect(gateway.url(), "t", options());
  ASSERT_TRUE(client) << client.error().render();
  const Status opened = send_opening(*client);
  // The wait ends when the call is given up, long before its time.
  EXPECT_FALSE(block_on(client->wait_for_llm(120s), 60s));
  ASSERT_TRUE(client->refusal());
  EXPECT_EQ(*client->refusal(),
            "code: 'The request does not have valid authentication credentials', message: \"bad "
            "token\"");
  const Status sent = block_on(client->send_stop());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "channel closed");
  (void)opened;  // queued before the refusal, or refused with it
  EXPECT_TRUE(block_on(client->wait_finished(20s)));
  EXPECT_EQ(gateway.call_count(), 2u);
  // The session reports a refusal itself, as a failed connect.
  EXPECT_TRUE(recorder.names().empty());
}

// A refused connection is reported as a transport error naming the target, and no channel is
// cached, so the log never shows one both created and established.
TEST_F(GatewayClientTest, UnreachableAndSilentServersFailTheConnect) {
  const int port = test::unused_port();
  auto refused = connect("http://127.0.0.1:" + std::to_string(port), "t", options());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().render(),
            "transport error: failed to connect to 127.0.0.1:" + std::to_string(port));
  EXPECT_FALSE(logs.contains("Creating new gRPC channel") &&
               logs.contains("gRPC channel established"));

  // The listener accepts connections but never answers, so connect fails once the 300 ms
  // connect_timeout runs out, and the error reports that figure.
  test::SilentListener silent;
  auto o = options();
  o.channel.connect_timeout = 300ms;
  auto timed_out = connect(silent.url(), "t", o);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().render(),
            "transport error: connection to 127.0.0.1:" + std::to_string(silent.port()) +
                " timed out after 300 ms");
  // Connect failures are not retried the way a refused call is, so no reconnect line may appear.
  for (const auto& m : logs.messages()) EXPECT_EQ(m.find("reconnecting"), std::string::npos) << m;

  // Nothing was cached: the next session connects afresh.
  auto client = connect(gateway.url(), "t", options());
  EXPECT_TRUE(client);
}

// Like gRPC servers written with Python's or Go's libraries: nothing, not
// even the response headers, before the first message.
TEST(GatewayHeaders, AGatewayThatAnswersOnlyAfterTheStopGetsTheRequestsAtOnce) {
  // Not a fixture test, so it clears the shared connection itself at both ends.
  block_on(connection().clear());
  test::EventRecorder recorder;
  FakeGateway::Options late;
  late.headers = FakeGateway::Headers::WithFirstMessage;
  FakeGateway gateway(late);
  gateway.push_script(Script()
                          .wait_for_stop()
                          .send(responses::final_transcript("heard you"))
                          .send(responses::event(pb::EVENT_TYPE_LLM_COMPLETE)));
  auto client = block_on(GatewayClient::connect(connection(), gateway.url(), recorder, "t", {}));
  ASSERT_TRUE(client) << client.error().render();
  ASSERT_TRUE(send_opening(*client));
  // The three requests must reach the gateway before the stop is sent and before any header has
  // come back, so the client does not hold its requests while waiting for headers.
  ASSERT_TRUE(gateway.wait_until(
      [&] { return gateway.call_count() == 1 && gateway.call(0).requests.size() == 3; }));
  EXPECT_TRUE(block_on(client->send_stop()));
  EXPECT_TRUE(block_on(client->wait_for_llm(20s)));
  EXPECT_EQ(client->take_final_text(), "heard you");
  block_on(client->close());
  EXPECT_TRUE(block_on(client->wait_finished(20s)));
  EXPECT_EQ(gateway.call_count(), 1u);
  block_on(connection().clear());
}

// A newline is not allowed in a metadata value. The failure is logged on the reconnect path, yet
// connect still returns the error, and no call reaches the gateway.
TEST_F(GatewayClientTest, ATokenWithAControlByteIsRefusedBeforeAnyCall) {
  auto client = connect(gateway.url(), "abc\ndef", options());
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().render(), "failed to parse metadata value");
  EXPECT_TRUE(logs.contains("Streaming failed, reconnecting: failed to parse metadata value"));
  EXPECT_EQ(gateway.call_count(), 0u);
}

// llm_complete() records a completion that arrives before anyone waits, so a 1 ms wait returns
// true at once without logging a timeout.
TEST_F(GatewayClientTest, ACompletionThatCameEarlyAnswersAtOnce) {
  gateway.push_script(Script().send(responses::event(pb::EVENT_TYPE_LLM_COMPLETE)));
  auto client = connect(gateway.url(), "t", options());
  ASSERT_TRUE(client);
  ASSERT_TRUE(gateway.wait_until([&] { return client->llm_complete(); }));
  EXPECT_TRUE(block_on(client->wait_for_llm(1ms)));
  EXPECT_FALSE(logs.contains("Timed out waiting for LLM response"));
}

// No script is pushed, so the gateway never completes the call and only the timeout or a cancel
// can end a wait.
TEST_F(GatewayClientTest, WaitsEndByTimeOutOrCancel) {
  auto client = connect(gateway.url(), "t", options());
  ASSERT_TRUE(client);
  EXPECT_FALSE(block_on(client->wait_for_llm(50ms)));
  EXPECT_TRUE(logs.contains("Timed out waiting for LLM response"));

  // notify() runs before wait(), so the test depends on Notify keeping the notification until it
  // is waited on.
  runtime::Notify cancel(runtime::Runtime::global().executor());
  cancel.notify();
  const auto outcome = block_on([&]() -> asio::awaitable<std::size_t> {
    // The || operator yields a variant whose index names the operand that finished first. Here the
    // cancel wins (index 1), and the hour-long wait is abandoned instead of awaited.
    auto first = co_await (client->wait_for_llm(std::chrono::hours(1)) || cancel.wait());
    co_return first.index();
  }());
  EXPECT_EQ(outcome, 1u);
}

// Each case ends the stream without LLM_COMPLETE. The wait must end false well before its 120 s,
// exactly one gateway-error reaches the pages, a matching log line appears, and later sends fail.
TEST_F(GatewayClientTest, AStreamThatEndsEarlyWakesTheWaitAndTellsThePages) {
  struct Case {
    const char* name;
    Script script;
    std::string gateway_error;
    std::string log_line;
    bool undecodable = false;  // the client ends the call itself
  };
  std::vector<Case> cases;
  cases.push_back({"ended normally", Script().send(responses::final_transcript("partial")).finish(),
                   "The gateway closed the stream before the response was complete",
                   "gRPC stream closed by server"});
  cases.push_back({"ended with an error status",
                   Script().finish(grpc::Status(grpc::StatusCode::INTERNAL, "boom")),
                   "code: 'Internal error', message: \"boom\"",
                   "gRPC stream error: code: 'Internal error', message: \"boom\""});
  cases.push_back(
      {"an undecodable message", Script().send_raw(std::string("\x0a\x02\x10\x01", 4)),
       "code: 'Internal error', message: \"failed to decode Protobuf message: invalid wire type "
       "for field 2 (Transcript.text)\"",
       "gRPC stream error: code: 'Internal error', message: \"failed to decode Protobuf message: "
       "invalid wire type for field 2 (Transcript.text)\"",
       true});
  cases.push_back({"invalid UTF-8 in a text",
                   Script().send_raw(std::string("\x0a\x03\x12\x01\xff", 5)),
                   "code: 'Internal error', message: \"failed to decode Protobuf message\"",
                   "gRPC stream error: code: 'Internal error', message: \"failed to decode "
                   "Protobuf message\"",
                   true});
  cases.push_back({"bytes that are no message", Script().send_raw(std::string("\x0a\x05\x08", 3)),
                   "code: 'Internal error', message: \"failed to decode Protobuf message\"",
                   "gRPC stream error: code: 'Internal error'", true});
  // 5 MiB of text exceeds gRPC's default 4 MiB receive limit, so the stream ends with
  // RESOURCE_EXHAUSTED.
  pb::SpeechResponse huge = responses::final_transcript(std::string(5 * 1024 * 1024, 'x'));
  cases.push_back({"a message over 4 MiB", Script().send(huge),
                   "code: 'Some resource has been exhausted'", "gRPC stream error: "});

  // Each case gets a fresh recorder and a debug-level capture, so only that case's events and
  // lines are counted. Its script is moved out because each case runs once.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::EventRecorder events;
    test::LogCapture log("debug");
    gateway.push_script(std::move(c.script));
    auto client =
        block_on(GatewayClient::connect(connection(), gateway.url(), events, "t", options()));
    ASSERT_TRUE(client);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(block_on(client->wait_for_llm(120s)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    EXPECT_TRUE(block_on(client->wait_finished(20s)));
    EXPECT_FALSE(client->llm_complete());

    std::vector<std::string> errors;
    for (const auto& [name, payload] : events.events()) {
      if (name == "gateway-error") errors.push_back(payload.get<std::string>());
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with(c.gateway_error)) << errors[0];
    bool logged = false;
    for (const auto& m : log.messages()) logged = logged || m.starts_with(c.log_line);
    EXPECT_TRUE(logged) << c.log_line;

    // Nothing more can be sent on an ended call.
    const Status sent = block_on(client->send_audio(std::string(2, '\0')));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "channel closed");
    // The call for this case is the one recorded last.
    const std::size_t index = gateway.call_count() - 1;
    if (c.undecodable) {
      // The call is cancelled, and the log says why.
      EXPECT_TRUE(gateway.wait_until([&] { return gateway.call(index).cancelled; }));
      bool why = false;
      for (const auto& m : log.messages()) {
        why = why || m.starts_with("Cancelling the call: a response of ");
      }
      EXPECT_TRUE(why);
    }
  }
}

// A session that closes the stream itself sends no events. A send after the close reports success,
// and no request reaches the gateway.
TEST_F(GatewayClientTest, AStreamClosedByTheSessionStaysQuiet) {
  auto client = connect(gateway.url(), "t", options());
  ASSERT_TRUE(client);
  EXPECT_FALSE(block_on(client->wait_for_llm(10ms)));
  block_on(client->close());
  EXPECT_TRUE(block_on(client->wait_finished(20s)));
  // A send after close is dropped without an error.
  EXPECT_TRUE(block_on(client->send_stop()));
  EXPECT_TRUE(recorder.names().empty());
  EXPECT_EQ(gateway.call(0).requests.size(), 0u);
}

// With the gateway reading nothing, 600 chunks of 64 KiB (37.5 MiB) are far more than the
// 256-entry queue and the transport window can hold, so the sender stalls.
TEST_F(GatewayClientTest, AFullQueueHoldsTheSenderBackAndCloseStillReturns) {
  Script deaf;
  deaf.read_requests = false;
  gateway.push_script(deaf);
  auto client = connect(gateway.url(), "t", options());
  ASSERT_TRUE(client);
  constexpr int kChunks = 600;
  std::atomic<int> sent{0};
  std::atomic<bool> done{false};
  // Parameters, not captures: the task outlives this statement.
  auto sender = [](GatewayClient* c, std::atomic<int>* count,
                   std::atomic<bool>* finished) -> asio::awaitable<void> {
    for (int i = 0; i < kChunks; ++i) {
      std::string chunk(64 * 1024, 'x');
      const Status status = co_await c->send_audio(std::move(chunk));
      if (!status) break;
      ++*count;
    }
    *finished = true;
  };
  // &*client points into the expected, which lives until the test ends, after both close and
  // cancel.
  runtime::spawn(runtime::Runtime::global().executor(), sender(&*client, &sent, &done), "sender");
  // The gateway reads nothing: the sends stop well before the end, once
  // the queue of 256 and the transport's window are full.
  ASSERT_TRUE(gateway.wait_until([&] { return sent.load() >= 256; }));
  // Polls until two readings 300 ms apart agree, so the count is taken only once the sender has
  // stalled.
  int before = -1;
  while (before != sent.load()) {
    before = sent.load();
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_LT(sent.load(), kChunks);
  EXPECT_FALSE(done.load());
  block_on(client->close(), 20s);
  // After close, the sender's pending send returns and the loop runs to its end.
  EXPECT_TRUE(gateway.wait_until([&] { return done.load(); }));

  // The gateway still reads nothing, so the call stays open until the
  // session ends it; then the gateway hears of it, and the pages do not.
  EXPECT_FALSE(gateway.call(0).cancelled);
  client->cancel();
  EXPECT_TRUE(block_on(client->wait_finished(20s)));
  EXPECT_TRUE(gateway.wait_until([&] { return gateway.call(0).cancelled; }));
  EXPECT_TRUE(recorder.names().empty());
}

// The mutex guards ran, because tool calls may run on different runtime threads.
struct ToolLog {
  std::mutex mutex;
  std::vector<std::string> ran;
};

// The slow tool finishes only after the fast one's result has reached the gateway, so the results
// arrive as b then a, and each carries its own request id. An answer with an error has an empty
// result, and the reverse.
TEST_F(GatewayClientTest, AgentToolsRunConcurrentlyAndTheirResultsCarryTheRequestIds) {
  gateway.push_script(Script()
                          .send(responses::tool_request("a", "slow", "{\"n\":1}"))
                          .send(responses::tool_request("b", "fast", "{}"))
                          .wait_for_tool_results(2)
                          .send(responses::event(pb::EVENT_TYPE_LLM_COMPLETE)));
  ToolLog tools;
  auto o = options(/*agent=*/true);
  o.stream.tools = [&](std::string name,
                       std::string args) -> asio::awaitable<local_tools::ToolAnswer> {
    {
      std::lock_guard lock(tools.mutex);
      tools.ran.push_back(name + " " + args);
    }
    if (name == "slow") {
      // Finishes only once the later request's result has reached the
      // gateway: the tools run side by side.
      while (gateway.call(0).count(pb::AudioRequest::kToolExecutionResult) == 0) {
        co_await runtime::sleep_for(5ms);
      }
      co_return local_tools::ToolAnswer{"slow done", ""};
    }
    co_return local_tools::ToolAnswer{"", "fast failed"};
  };
  auto client = connect(gateway.url(), "t", o);
  ASSERT_TRUE(client);
  EXPECT_TRUE(block_on(client->wait_for_llm(20s)));

  const auto call = gateway.call(0);
  std::vector<pb::ToolExecutionResult> results;
  for (const auto& r : call.requests) {
    if (r.message.has_tool_execution_result()) results.push_back(r.message.tool_execution_result());
  }
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].request_id(), "b");
  EXPECT_EQ(results[0].result(), "");
  EXPECT_EQ(results[0].error(), "fast failed");
  EXPECT_EQ(results[1].request_id(), "a");
  EXPECT_EQ(results[1].result(), "slow done");
  EXPECT_EQ(results[1].error(), "");
  EXPECT_TRUE(logs.contains("Received tool execution request: slow (a)"));
  // result_len=9 is the length of "slow done", and error=none stands for an empty error.
  EXPECT_TRUE(logs.contains("Local tool slow completed: result_len=9 error=none"));
  EXPECT_TRUE(logs.contains("Local tool fast completed: result_len=0 error=fast failed"));
  std::lock_guard lock(tools.mutex);
  EXPECT_EQ(tools.ran.size(), 2u);
}

// With agent tools allowed and no custom tools set, the built-in tools answer: get_weather without
// a location returns an error, and a name outside the built-in set is reported as unknown.
TEST_F(GatewayClientTest, TheBuiltInToolsAnswerAgentRequests) {
  gateway.push_script(Script()
                          .send(responses::tool_request("w", "get_weather", "{}"))
                          .send(responses::tool_request("u", "Open_URL", "{}"))
                          .wait_for_tool_results(2)
                          .send(responses::event(pb::EVENT_TYPE_LLM_COMPLETE)));
  auto client = connect(gateway.url(), "t", options(/*agent=*/true));
  ASSERT_TRUE(client);
  EXPECT_TRUE(block_on(client->wait_for_llm(20s)));
  std::map<std::string, std::string> errors;
  for (const auto& r : gateway.call(0).requests) {
    if (r.message.has_tool_execution_result()) {
      errors[r.message.tool_execution_result().request_id()] =
          r.message.tool_execution_result().error();
    }
  }
  EXPECT_EQ(errors["w"], "Location is required");
  EXPECT_EQ(errors["u"], "Unknown local tool: Open_URL");
}

// Outside an agent session the custom tool never runs. The gateway still gets exactly one result
// for t1, with an empty result and the kToolsRefused error.
TEST_F(GatewayClientTest, ToolRequestsOutsideAgentSessionsRunNothing) {
  gateway.push_script(
      Script()
          .send(responses::tool_request("t1", "get_weather", "{\"location\":\"x\"}"))
          .wait_for_tool_results(1)
          .send(responses::event(pb::EVENT_TYPE_LLM_COMPLETE)));
  std::atomic<int> ran{0};
  auto o = options(/*agent=*/false);
  o.stream.tools = [&](std::string, std::string) -> asio::awaitable<local_tools::ToolAnswer> {
    ++ran;
    co_return local_tools::ToolAnswer{"ran", ""};
  };
  auto client = connect(gateway.url(), "t", o);
  ASSERT_TRUE(client);
  EXPECT_TRUE(block_on(client->wait_for_llm(20s)));
  EXPECT_EQ(ran.load(), 0);
  const auto call = gateway.call(0);
  ASSERT_EQ(call.count(pb::AudioRequest::kToolExecutionResult), 1u);
  for (const auto& r : call.requests) {
    if (!r.message.has_tool_execution_result()) continue;
    EXPECT_EQ(r.message.tool_execution_result().request_id(), "t1");
    EXPECT_EQ(r.message.tool_execution_result().result(), "");
    EXPECT_EQ(r.message.tool_execution_result().error(), std::string(kToolsRefused));
  }
}

// A gateway must not fill the disk through the log: what it sends is cut
// in log lines, with its length beside it.
TEST_F(GatewayClientTest, LongTextsFromTheGatewayAreCutInTheLog) {
  // 3 * 1024 * 1024 = 3145728, the byte count shown beside the name after it is cut to 300
  // characters.
  const std::string name(3 * 1024 * 1024, 'n');
  gateway.push_script(Script()
                          .send(responses::tool_request(std::string(5000, 'i'), name, "{}"))
                          .wait_for_tool_results(1)
                          .send(responses::error(2, std::string(100000, 'm')))
                          .send(responses::event(pb::EVENT_TYPE_LLM_COMPLETE)));
  // Agent tools are off, so the tool request is refused, and the refusal's log line is cut as
  // well.
  auto client = connect(gateway.url(), "t", options(/*agent=*/false));
  ASSERT_TRUE(client);
  EXPECT_TRUE(block_on(client->wait_for_llm(20s)));
  std::size_t longest = 0;
  for (const auto& m : logs.messages()) longest = std::max(longest, m.size());
  EXPECT_LT(longest, 1000u);
  EXPECT_TRUE(logs.contains("Refused local tool " + std::string(300, 'n') +
                            "... (3145728 bytes) outside an agent session"));
  EXPECT_TRUE(logs.contains("Received tool execution request: " + std::string(300, 'n') +
                            "... (3145728 bytes) (" + std::string(300, 'i') + "... (5000 bytes))"));
  // The pages get a sentence; the service's text is the log's, cut.
  EXPECT_TRUE(std::ranges::any_of(logs.messages(), [](const std::string& m) {
    return m.starts_with("Gateway error: RateLimited: mmm") && m.ends_with(" (100013 bytes)");
  }));
  EXPECT_EQ(event_texts("gateway-error"),
            std::vector<std::string>{
                "You have reached Quorl's limit for now. Try again in a little while."});
}

// The tool is held on release until after close. Its late answer must not be sent, and dropping it
// must log no send failure.
TEST_F(GatewayClientTest, AToolResultReadyAfterCloseIsDropped) {
  gateway.push_script(Script().send(responses::tool_request("late", "slow", "{}")));
  runtime::Notify release(runtime::Runtime::global().executor());
  std::atomic<bool> started{false};
  std::atomic<bool> answered{false};
  auto o = options(/*agent=*/true);
  o.stream.tools = [&](std::string, std::string) -> asio::awaitable<local_tools::ToolAnswer> {
    started = true;
    co_await release.wait();
    answered = true;
    co_return local_tools::ToolAnswer{"too late", ""};
  };
  auto client = connect(gateway.url(), "t", o);
  ASSERT_TRUE(client);
  ASSERT_TRUE(gateway.wait_until([&] { return started.load(); }));
  block_on(client->close());
  release.notify();
  ASSERT_TRUE(gateway.wait_until([&] { return answered.load(); }));
  EXPECT_TRUE(block_on(client->wait_finished(20s)));
  EXPECT_EQ(gateway.call(0).count(pb::AudioRequest::kToolExecutionResult), 0u);
  EXPECT_FALSE(logs.contains("Failed to send tool result: channel closed"));
}

// The only test in this program that opens TLS channels: gRPC reads its
// roots once per process, from the file named here.
TEST(GatewayTls, HttpsAddressesSpeakTlsAndVerifyTheGateway) {
  block_on(connection().clear());
  // Made once: later repetitions of this test meet the roots already read.
  static const auto certs = test::TestCertificates::create();
  static const auto rogue = test::TestCertificates::create();
  test::ScopedEnv roots("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", certs.ca_cert);
  test::ScopedEnv no_bundle("SSL_CERT_FILE", std::nullopt);
  test::EventRecorder recorder;
  ConnectOptions o;
  o.channel.connect_timeout = 5s;

  FakeGateway gateway(FakeGateway::Tls{certs.server_cert, certs.server_key});
  auto client =
      block_on(GatewayClient::connect(connection(), gateway.url(), recorder, "secret", o));
  ASSERT_TRUE(client) << client.error().render();
  block_on(client->close());
  EXPECT_TRUE(block_on(client->wait_finished(20s)));
  ASSERT_EQ(gateway.call_count(), 1u);
  EXPECT_EQ(gateway.call(0).metadata_value("authorization"), "secret");
  block_on(connection().clear());

  // Plain text to a TLS gateway goes nowhere.
  auto plain = block_on(GatewayClient::connect(
      connection(), "http://127.0.0.1:" + std::to_string(gateway.port()), recorder, "secret", o));
  EXPECT_FALSE(plain);
  block_on(connection().clear());

  // A gateway whose certificate the roots do not vouch for is refused.
  FakeGateway impostor(FakeGateway::Tls{rogue.server_cert, rogue.server_key});
  auto refused =
      block_on(GatewayClient::connect(connection(), impostor.url(), recorder, "secret", o));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().render().starts_with("transport error")) << refused.error().render();
  // A certificate the roots do not vouch for fails the handshake, so no call is recorded.
  EXPECT_EQ(impostor.call_count(), 0u);
  block_on(connection().clear());
}

// A bundle named by SSL_CERT_FILE is what HTTPS requests trust, and the
// gateway's channel trusts it too, in place of gRPC's own roots.
TEST(GatewayTls, TheBundleOfSslCertFileVouchesForTheGateway) {
  block_on(connection().clear());
  const auto own = test::TestCertificates::create();
  const auto other = test::TestCertificates::create();
  test::EventRecorder recorder;
  ConnectOptions o;
  o.channel.connect_timeout = 5s;
  FakeGateway gateway(FakeGateway::Tls{own.server_cert, own.server_key});
  const auto connect = [&](std::optional<std::string> bundle) {
    test::ScopedEnv roots("SSL_CERT_FILE", std::move(bundle));
    auto client =
        block_on(GatewayClient::connect(connection(), gateway.url(), recorder, "secret", o));
    if (client) {
      block_on(client->close());
      EXPECT_TRUE(block_on(client->wait_finished(20s)));
    }
    block_on(connection().clear());
    return client ? std::string() : client.error().render();
  };

  EXPECT_EQ(connect(own.ca_cert), "");
  ASSERT_EQ(gateway.call_count(), 1u);
  EXPECT_EQ(gateway.call(0).metadata_value("authorization"), "secret");

  const std::string distrusted = connect(other.ca_cert);
  EXPECT_TRUE(distrusted.starts_with("transport error")) << distrusted;
  const std::string missing = own.ca_cert + ".missing";
  EXPECT_EQ(connect(missing),
            "transport error: cannot read the certificates of SSL_CERT_FILE (" + missing + ")");
  // Neither the distrusted bundle nor the missing file lets a call through, so the count stays at
  // one.
  EXPECT_EQ(gateway.call_count(), 1u);
}

}  // namespace
}  // namespace quorl::gateway::client
