// Sessions with the program's gateway client against a gateway that reads
// the start message and then nothing more, over a small flow-control
// window, as a dead network path looks: once the call's queue is full no
// audio can go out. Every way a session ends must still end it, and the
// call with it. The other ports are the session tests' fakes; the
// microphone delivers a second of audio every 5 ms, so the queue fills in
// moments once the session streams.
#include <gtest/gtest.h>

#include "app/gateway_port.hpp"
#include "app/session_wiring.hpp"
#include "fake_gateway/fake_gateway.hpp"
#include "fakes.hpp"
#include "gateway/client.hpp"
#include "gateway_connection.hpp"
#include "runtime/runtime.hpp"
#include "test_support.hpp"

namespace quorl::session::test {
namespace {

using Server = quorl::test::FakeGateway;
using quorl::test::Script;
namespace responses = quorl::test::responses;

constexpr const char* kStreaming = "Gateway connected and audio flushed - session fully active";
constexpr const char* kQueueFull = "The gateway is not keeping up: 256 requests wait to go out";
const std::string kNotReceiving =
    "gateway-error \"Quorl's service stopped taking the recording. Please try again.\"";

Server::Options small_window() {
  Server::Options options;
  options.stream_window = 1024;
  return options;
}

class StalledGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    block_on(quorl::test::gateway_connection()->clear());
    server.push_script(Script().stop_reading_after(1));
  }
  void TearDown() override { block_on(quorl::test::gateway_connection()->clear()); }

  std::unique_ptr<Rig> make_rig(Timings timings = fast_timings()) {
    auto rig = std::make_unique<Rig>(timings, true, [&](Ports& ports) {
      ports.gateway = app::gateway_port(*ports.events, *quorl::test::gateway_connection());
      ports.gateway_url = [url = server.url()] { return url; };
    });
    rig->capture->chunk_bytes = 32000;
    rig->capture->period = 5ms;
    return rig;
  }

  // The session streams, and the key is held past the point where the
  // call's queue is full.
  ::testing::AssertionResult queue_filled() {
    if (!wait_until([&] { return log.contains(kStreaming); }, 30s)) {
      return ::testing::AssertionFailure() << "the session never streamed";
    }
    if (!wait_until([&] { return log.contains(kQueueFull); }, 30s)) {
      return ::testing::AssertionFailure() << "the queue never filled";
    }
    return ::testing::AssertionSuccess();
  }

  // The session let go of the microphone and ended, and so did its call.
  void expect_ended(Rig& rig, int not_receiving_errors) {
    EXPECT_TRUE(wait_until([&] { return rig.capture->capture(1)->stopped.load(); }));
    ASSERT_TRUE(rig.wait_idle(20s)) << ::testing::PrintToString(rig.events->lines());
    EXPECT_TRUE(server.wait_until([&] { return server.call(0).cancelled; }));
    EXPECT_EQ(rig.count(kNotReceiving), not_receiving_errors)
        << ::testing::PrintToString(rig.events->lines());
    const auto call = server.call(0);
    ASSERT_EQ(call.requests.size(), 1u);
    EXPECT_TRUE(call.requests[0].message.has_start_request());
  }

  quorl::test::LogCapture log{"info"};
  Server server{small_window()};
};

TEST_F(StalledGateway, ReleasingTheKeyEndsTheSession) {
  auto rig = make_rig();
  rig->keys->press('D');
  ASSERT_TRUE(queue_filled());
  rig->keys->release('D');
  expect_ended(*rig, 1);
  EXPECT_TRUE(log.contains("Stop signal received"));
}

TEST_F(StalledGateway, TheTraysStopEndsTheSession) {
  auto rig = make_rig();
  rig->keys->press('D');  // and held
  ASSERT_TRUE(queue_filled());
  rig->engine->stop_request();
  expect_ended(*rig, 1);
}

TEST_F(StalledGateway, TheSafetyLimitEndsTheSession) {
  auto timings = fast_timings();
  // The limit must come after the queue is full, which takes 257 sends of
  // the streaming loop: in the sanitizer build on a loaded machine that
  // took longer than 2 s, and the limit ended the session before the queue
  // it is meant to cut short was full.
  timings.safety_stop = 10s;
  auto rig = make_rig(timings);
  rig->keys->press('D');  // and never released
  ASSERT_TRUE(queue_filled());
  expect_ended(*rig, 1);
  EXPECT_TRUE(log.contains(
      "Session safety timeout reached (120s) - auto-stopping. The key's release may not have "
      "reached Quorl."));
}

TEST_F(StalledGateway, ANewSessionTakesOverAtOnce) {
  server.push_script(Script()
                         .wait_for_stop()
                         .send(responses::final_transcript("the second one"))
                         .send(responses::event(gateway::pb::EVENT_TYPE_LLM_COMPLETE)));
  auto rig = make_rig();
  rig->keys->press('D');  // and held
  ASSERT_TRUE(queue_filled());
  ASSERT_TRUE(block_on(rig->engine->start_session()).has_value());
  // The old session's call is gone before the new one has even streamed.
  EXPECT_TRUE(server.wait_until([&] { return server.call(0).cancelled; }));
  EXPECT_TRUE(wait_until([&] { return rig->capture->capture(1)->stopped.load(); }));
  ASSERT_TRUE(server.wait_until([&] {
    return server.call_count() == 2 &&
           server.call(1).count(gateway::pb::AudioRequest::kAudioChunk) > 0;
  }));
  block_on(rig->engine->stop_session());
  ASSERT_TRUE(rig->wait_idle(20s)) << ::testing::PrintToString(rig->events->lines());
  EXPECT_EQ(rig->events->payloads_of("result-text"), std::vector<std::string>{"the second one"});
  // The superseded session said nothing.
  EXPECT_EQ(rig->count(kNotReceiving), 0);
  EXPECT_EQ(rig->events->payloads_of("gateway-error"), std::vector<std::string>{});
}

// After a while without a session the connection and gRPC end; the next
// press connects anew while its audio waits, and the gateway gets all of
// it, from the first chunk on, in order.
TEST(GatewayAtRest, TheFirstSessionAfterGrpcEndedReachesTheGatewayWithAllItsAudio) {
  quorl::test::LogCapture log{"info"};
  Server server;
  for (int i = 0; i < 2; ++i) {
    server.push_script(Script()
                           .wait_for_stop()
                           .send(responses::final_transcript("said " + std::to_string(i)))
                           .send(responses::event(gateway::pb::EVENT_TYPE_LLM_COMPLETE)));
  }
  gateway::client::Connection connection(runtime::Runtime::global().executor(),
                                         {.idle_end = 100ms});
  Rig rig(fast_timings(), true, [&](Ports& ports) {
    ports.gateway = app::gateway_port(*ports.events, connection);
    ports.gateway_url = [url = server.url()] { return url; };
  });
  const auto session = [&](std::size_t call) {
    rig.keys->press('D');
    // Held until a good stretch of audio has gone out.
    EXPECT_TRUE(server.wait_until([&] {
      return server.call_count() > call &&
             server.call(call).count(gateway::pb::AudioRequest::kAudioChunk) >= 20;
    }));
    rig.keys->release('D');
    EXPECT_TRUE(server.wait_until([&] { return server.call(call).finished; }));
  };

  session(0);
  ASSERT_TRUE(wait_until([&] { return !connection.holds_grpc(); }));
  EXPECT_TRUE(
      log.contains("No call for 100 ms: the gateway connection and gRPC end until the next"));
  session(1);
  ASSERT_TRUE(rig.wait_idle(20s)) << ::testing::PrintToString(rig.events->lines());
  EXPECT_EQ(rig.events->payloads_of("result-text"), (std::vector<std::string>{"said 0", "said 1"}));

  const auto call = server.call(1);
  EXPECT_NE(server.call(0).peer, call.peer) << "a new connection";
  ASSERT_FALSE(call.requests.empty());
  EXPECT_TRUE(call.requests.front().message.has_start_request());
  const std::uint64_t generation = rig.capture->capture(2)->generation;
  std::uint32_t expected = 0;
  for (const auto& request : call.requests) {
    if (!request.message.has_audio_chunk()) continue;
    const auto& chunk = request.message.audio_chunk();
    EXPECT_EQ(chunk.sequence_number(), expected);
    EXPECT_EQ(chunk.pcm_data(), make_chunk(generation, expected)) << expected;
    ++expected;
  }
  EXPECT_GE(expected, 20u);
  connection.release();
}

}  // namespace
}  // namespace quorl::session::test
