// The agents proxy and the creator's event stream through the real
// dispatcher against the fake API service.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "block_on.hpp"

namespace {

using namespace quorl;
using namespace std::chrono_literals;
using test::ApiReply;
using test::error_envelope;
using test::ok_envelope;
using Lines = std::vector<std::string>;

// Fixture for agent_api_call: proxied builds the command's payload and ApiTest supplies call, the
// fake service and the event sink.
class AgentsApi : public test::ApiTest {
 protected:
  // An absent body becomes JSON null in the payload, not an empty string; tests add or override
  // gatewayUrl and token on the returned object.
  json::Ordered proxied(const std::string& method, const std::string& path,
                        std::optional<std::string> body = std::nullopt) {
    json::Ordered more = json::Ordered::object();
    more["method"] = method;
    more["path"] = path;
    more["body"] = body ? json::Ordered(*body) : json::Ordered();
    return keys(more);
  }
};

TEST_F(AgentsApi, OnlyPathsThatStayUnderApiAreSent) {
  const std::string refused = error_envelope("Only /api/ paths are allowed");
  // Each of these gets the same refusal: wrong letter case, no leading slash, empty, a doubled
  // slash, a prefix without its slash, dot segments written plainly or percent-encoded in any
  // case, and fragments.
  for (const char* path :
       {"/api", "/API/agents", "api/agents", "", "//api/agents", "/apix/agents",
        // Dot segments the HTTP layer would resolve, also percent-encoded.
        "/api/../x", "/api/agents/../../x", "/api/./agents", "/api/agents/..", "/api/agents/.",
        "/api/%2e%2e/x", "/api/.%2E/x", "/api/%2E/agents", "/api/agents/%2e%2e?x=1",
        // A fragment would cut the path short.
        "/api/agents#x", "/api/agents?q=1#/../x"}) {
    EXPECT_EQ(call("agent_api_call", proxied("GET", path)), refused) << path;
  }
  // No refused path reached the service at all.
  EXPECT_TRUE(fake.requests().empty());
  // Accepted as they stand: dot segments after the '?' belong to the query, "..." and "a..b" are
  // not dot segments, %2e%2e%2e is three dots, and an encoded slash stays inside one segment.
  const std::vector<std::string> sent = {"/api/",
                                         "/api/agents",
                                         "/api/agents?status=draft&next=/../x",
                                         "/api/agents/...",
                                         "/api/agents/a..b",
                                         "/api/agents/%2e%2e%2e",
                                         "/api/agents/x%2Fy"};
  for (const auto& path : sent) {
    // rfind(..., 0) == 0 is a prefix test: the answer starts as a successful envelope.
    EXPECT_EQ(call("agent_api_call", proxied("GET", path)).rfind(R"({"ok":true,)", 0), 0u) << path;
  }
  const auto seen = fake.requests();
  ASSERT_EQ(seen.size(), sent.size());
  // Targets reach the service in order and byte for byte, neither decoded nor normalised.
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(seen[i].target, sent[i]);
}

TEST_F(AgentsApi, MethodsInAnyLetterCaseAndTheRequestShape) {
  // The method is checked case-insensitively against GET, POST, PUT and DELETE, so lower-case
  // patch is still refused, and the error echoes the method as it was given.
  EXPECT_EQ(call("agent_api_call", proxied("patch", "/api/agents/1")),
            error_envelope("Unsupported method: patch"));
  // The path is tested first.
  EXPECT_EQ(call("agent_api_call", proxied("patch", "/x")),
            error_envelope("Only /api/ paths are allowed"));
  // Neither refusal reached the service.
  EXPECT_TRUE(fake.requests().empty());

  struct Case {
    const char* method;
    std::optional<std::string> body;
    const char* sent_as;
  };
  // The bodies are sent verbatim, non-ASCII included, and an empty string is sent as an empty
  // body.
  const Case cases[] = {
      {"get", std::nullopt, "GET"},
      {"post", std::string(R"({"name":"Träumer"})"), "POST"},
      {"Put", std::string(""), "PUT"},
      {"Delete", std::nullopt, "DELETE"},
  };
  // The fake answers 404 for /api/agents/7, which shows that the service's status and body come
  // back inside a successful envelope.
  for (const auto& c : cases) {
    EXPECT_EQ(call("agent_api_call", proxied(c.method, "/api/agents/7", c.body)),
              ok_envelope(R"({"status":404,"body":"{\"error\":\"Not found\"}"})"))
        << c.method;
  }
  // An absent body is an empty one.
  json::Ordered no_body = proxied("GET", "/api/agents");
  // Erased, so the key is missing altogether, not null.
  no_body.erase("body");
  EXPECT_EQ(call("agent_api_call", no_body), ok_envelope(R"({"status":200,"body":"[]"})"));

  const auto seen = fake.requests();
  // Five requests: the four cases plus the one without a body.
  ASSERT_EQ(seen.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) {
    const std::string body = cases[i].body.value_or("");
    EXPECT_EQ(seen[i].method, cases[i].sent_as);
    // Exactly these three headers, in this order; Content-Length counts bytes, e.g.
    // {"name":"Träumer"} is 18 characters but 19 bytes.
    EXPECT_EQ(seen[i].header_lines(),
              (Lines{"Authorization: Bearer tok", "Content-Type: application/json",
                     "Content-Length: " + std::to_string(body.size())}))
        << cases[i].method;
    EXPECT_EQ(seen[i].body, body);
  }
  EXPECT_EQ(seen[4].method, "GET");
  EXPECT_EQ(seen[4].header_lines(), (Lines{"Authorization: Bearer tok",
                                           "Content-Type: application/json", "Content-Length: 0"}));
}

// Any HTTP status, even 599 or 204, is a successful answer carrying status and body; the latin1
// charset turns byte E9 into é.
TEST_F(AgentsApi, EveryStatusIsAnAnswerWithItsBodyText) {
  ApiReply latin1 = ApiReply::json(599, "caf\xE9");
  latin1.content_type = "text/plain; charset=latin1";
  fake.reply("POST", "/api/agents/run", latin1);
  EXPECT_EQ(call("agent_api_call", proxied("POST", "/api/agents/run", "{}")),
            ok_envelope(R"({"status":599,"body":"café"})"));
  fake.reply("DELETE", "/api/agents/1", ApiReply::json(204, ""));
  EXPECT_EQ(call("agent_api_call", proxied("DELETE", "/api/agents/1")),
            ok_envelope(R"({"status":204,"body":""})"));

  // The same closed port is both the address in effect and the payload's gatewayUrl, so the
  // address check passes and the connection itself fails.
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(test::closed_port());
  test::ScopedEnv refusing("QUORL_GATEWAY_URL", nowhere);
  json::Ordered payload = proxied("GET", "/api/agents");
  payload["gatewayUrl"] = nowhere;
  const std::string answer = call("agent_api_call", payload);
  // Prefix test, because the rest of the connection error's text varies.
  EXPECT_EQ(answer.rfind(R"({"ok":false,"error":"HTTP request failed: Couldn't connect)", 0), 0u)
      << answer;
}

TEST_F(AgentsApi, TheTokenGoesOnlyToTheGatewayInEffect) {
  const std::string port = std::to_string(fake.port());
  // Each address differs from the one in effect, by host spelling, scheme, host, emptiness, dot
  // segments or a query and fragment. The proxy and the stream both refuse it at once with the
  // same reason.
  for (const std::string& url :
       {"http://localhost:" + port, "https://127.0.0.1:" + port,
        std::string("https://gateway.quorl.invalid/"), std::string(""),
        "http://127.0.0.1:" + port + "/../../admin", "http://127.0.0.1:" + port + "/x?y#z"}) {
    json::Ordered api = proxied("GET", "/api/agents");
    api["gatewayUrl"] = url;
    const std::string why = "the address \"" + url + "\" is not the gateway address in effect";
    EXPECT_EQ(call("agent_api_call", api), error_envelope("HTTP request failed: " + why));
    json::Ordered stream = keys(json::Ordered{{"sessionId", "s1"}});
    stream["gatewayUrl"] = url;
    EXPECT_EQ(call("creator_stream", stream), error_envelope("Connection failed: " + why));
  }
  // Waits for any stream thread, so the empty checks below are final.
  program.creator_streams.stop();
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_TRUE(events->events().empty());
}

// A CR LF in the token would add a header; it is refused before anything is sent.
TEST_F(AgentsApi, ATokenThatWouldAddAHeaderIsRefused) {
  json::Ordered api = proxied("GET", "/api/agents");
  api["token"] = "t\r\nX-Injected: yes";
  EXPECT_EQ(call("agent_api_call", api),
            error_envelope("HTTP request failed: the value of the header Authorization holds a "
                           "line break or a NUL byte"));
  // The second argument to keys carries the token here, and a bare LF is enough; the stream call
  // still answers null, and the refusal arrives as one creator-error event.
  json::Ordered stream = keys(json::Ordered{{"sessionId", "s1"}}, "t\nX-Injected: yes");
  EXPECT_EQ(call("creator_stream", stream), ok_envelope("null"));
  ASSERT_TRUE(events->wait_for_count(1));
  program.creator_streams.stop();
  ASSERT_EQ(events->events().size(), 1u);
  EXPECT_EQ(events->events()[0].first, "creator-error");
  EXPECT_EQ(events->events()[0].second,
            "Connection failed: the value of the header Authorization holds a line break or a "
            "NUL byte");
  EXPECT_TRUE(fake.requests().empty());
}

// The proxy's own limit (60 s), shortened through its limits.
TEST_F(AgentsApi, TheProxyHasATimeLimit) {
  // agent_api_call is called directly so the shortened limit can be passed; block_on runs it to
  // completion.
  services::Limits limits;
  limits.api_call = 1s;  // the cut reply's headers still arrive on a loaded machine
  ApiReply silent;
  silent.stall_before_headers = true;
  fake.reply("GET", "/api/silent", silent);
  ApiReply cut = ApiReply::json(200, R"([{"id":"a1"}])");
  cut.stall_after = 3;
  fake.reply("GET", "/api/cut", cut);
  const auto get = [&](const char* path) {
    auto r = test::block_on(agents::agent_api_call(fake.url(), "t", "GET", path, {}, limits));
    return r ? std::string("ok") : r.error();
  };
  // Silence before the headers fails as the request, while a reply that stalls after its headers
  // fails while being read.
  EXPECT_EQ(get("/api/silent").rfind("HTTP request failed: Timeout was reached", 0), 0u);
  EXPECT_EQ(get("/api/cut").rfind("Failed to read response: Timeout was reached", 0), 0u);
}

// An answer longer than the proxy takes fails the call, whether it says its
// length or never ends.
TEST_F(AgentsApi, AnAnswerLongerThanTheLimitFailsTheCall) {
  // 64 KiB is 65536 bytes, the figure in the error text below.
  services::Limits limits;
  limits.reply_bytes = 64 * 1024;
  ApiReply endless = ApiReply::json(200, std::string(1000, '['));
  endless.endless = true;
  fake.reply("GET", "/api/endless", endless);
  // A 66560-byte reply fails under "HTTP request failed", before its body is read, while the
  // endless reply fails while being read.
  fake.reply("GET", "/api/announced", ApiReply::json(200, std::string(65 * 1024, ' ')));
  const std::string too_long = "the reply is longer than the 65536 bytes this request takes";
  auto cut =
      test::block_on(agents::agent_api_call(fake.url(), "t", "GET", "/api/endless", {}, limits));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "Failed to read response: " + too_long);
  auto announced =
      test::block_on(agents::agent_api_call(fake.url(), "t", "GET", "/api/announced", {}, limits));
  ASSERT_FALSE(announced);
  EXPECT_EQ(announced.error(), "HTTP request failed: " + too_long);
}

// Calls to a slow service wait their turn, at most eight in flight, and the
// data files' commands are answered meanwhile.
TEST_F(AgentsApi, SlowCallsWaitTheirTurnAndTheDataFilesAreAnsweredMeanwhile) {
  // State shared between the fake's handler threads and the test: how many requests are held now,
  // the most held at once, and whether they may go.
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    int in_flight = 0;
    int most = 0;
    bool open = false;
  };
  // Shared, so the gate lives as long as either the handler or the test needs it.
  auto gate = std::make_shared<Gate>();
  fake.handle("GET", "/api/slow", [gate](const test::ApiRequest&) {
    std::unique_lock lock(gate->mutex);
    // Records the peak number of requests held at the same time.
    gate->most = std::max(gate->most, ++gate->in_flight);
    // Each request is held here until the test opens the gate.
    gate->cv.wait(lock, [&] { return gate->open; });
    --gate->in_flight;
    return ApiReply::json(200, "{}");
  });
  // Opens the gate on any way out of the test, an early ASSERT return included, so the blocked
  // handler threads are released before the fixture shuts down.
  struct OpenAtTheEnd {
    std::shared_ptr<Gate> gate;
    ~OpenAtTheEnd() {
      std::lock_guard lock(gate->mutex);
      gate->open = true;
      gate->cv.notify_all();
    }
  } open_at_the_end{gate};

  // Each outcome is shared with its dispatched call, which fills it in later.
  std::vector<std::shared_ptr<test::Outcome>> pending;
  for (int i = 0; i < 20; ++i) {
    pending.push_back(std::make_shared<test::Outcome>());
    auto c = test::make_call("agent_api_call", proxied("GET", "/api/slow"), pending.back());
    // Twenty calls are more than the in-flight limit allows, so the rest must queue.
    ASSERT_TRUE(app::dispatch(context(), c));
  }
  // Once the fake holds as many requests as the limit and no slot is left, the remaining calls are
  // waiting.
  ASSERT_TRUE(fake.wait_requests(app::ProgramState::kServiceCallsInFlight));
  EXPECT_EQ(program.service_calls.available(), 0u);

  // load_dictionary on an empty data directory answers "[]" while every slot is taken, so
  // data-file commands do not wait for service calls.
  test::TempDir data;
  app::Context files = context();
  files.data_dir = data.path();
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(test::call_command("load_dictionary", json::Ordered::object(), files),
            ok_envelope("[]"));
  // The elapsed time is recorded for the report, not asserted.
  RecordProperty("load_dictionary_ms_beside_20_slow_calls",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - asked)
                                      .count()));
  {
    // Opened under the lock, so no handler can miss the change between its check and its wait.
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->cv.notify_all();
  // Every call is answered as the slots free up, the queued ones included.
  for (const auto& outcome : pending) {
    EXPECT_EQ(outcome->wait(), ok_envelope(R"({"status":200,"body":"{}"})"));
  }
  // The peak equals the limit: it was reached and never passed.
  EXPECT_EQ(gate->most, static_cast<int>(app::ProgramState::kServiceCallsInFlight));
  EXPECT_EQ(fake.requests().size(), 20u);
}

// ---- the creator stream -----------------------------------------------------

class CreatorStream : public test::ApiTest {
 protected:
  // The command answers null once the stream has started; its events arrive later through the
  // event sink.
  std::string start(const std::string& session_id) {
    return call("creator_stream", keys(json::Ordered{{"sessionId", session_id}}));
  }
  // The events so far, as "name payload" lines.
  Lines seen() const {
    Lines out;
    for (const auto& [name, payload] : events->events()) {
      // An event with a null payload, such as creator-done, is its name alone.
      out.push_back(payload.is_null() ? name : name + " " + payload.get<std::string>());
    }
    return out;
  }
  // Waits for the stream threads to end, then reads the events.
  Lines all_seen() {
    // Stopping first means no event can arrive after the read.
    program.creator_streams.stop();
    return seen();
  }
  void wait_for(std::size_t count) {
    // On a timeout, the events seen so far are printed.
    ASSERT_TRUE(events->wait_for_count(count)) << testing::PrintToString(seen());
  }
};

TEST_F(CreatorStream, EachDataLineOfACompletedBlockIsOneEvent) {
  test::LogCapture log("info");
  // The fake stream for s1 lets the test send chunks and then end the reply normally.
  auto stream = fake.stream("s1");
  EXPECT_EQ(start("s1"), ok_envelope("null"));
  ASSERT_TRUE(stream->wait_connected());
  // 79 + 2 + 4 = 85 bytes, the size in the log below; the first event is 32 bytes.
  const std::string long_text = std::string(79, 'x') + "\xC3\xA9" + "tail";
  stream->send("data: {\"action\":\"message\",\"text\":\"Hi\"}\n\n");
  // Names, ids, comments and "data:" without its blank are not events.
  stream->send("event: message\ndata: a\nid: 7\n: note\ndata:x\ndata: b\n\ndata:y\n\n");
  stream->send("data: " + long_text + "\n\n");
  stream->finish();
  // Five: four data events and creator-done.
  wait_for(5);
  EXPECT_EQ(all_seen(),
            (Lines{"creator-event {\"action\":\"message\",\"text\":\"Hi\"}", "creator-event a",
                   "creator-event b", "creator-event " + long_text, "creator-done"}));
  const auto seen_requests = fake.requests();
  ASSERT_EQ(seen_requests.size(), 1u);
  EXPECT_EQ(seen_requests[0].method, "GET");
  EXPECT_EQ(seen_requests[0].target, "/api/creator/s1/stream");
  // The stream request carries only the Authorization header.
  EXPECT_EQ(seen_requests[0].header_lines(), Lines{"Authorization: Bearer tok"});
  // An agent's answers stay out of the log at info level: only their sizes.
  EXPECT_EQ(log.messages(), (Lines{"[creator_stream] connected, status: 200 OK",
                                   "[creator_stream] emitting event: <32 bytes>",
                                   "[creator_stream] emitting event: <1 bytes>",
                                   "[creator_stream] emitting event: <1 bytes>",
                                   "[creator_stream] emitting event: <85 bytes>"}));
}

// An event is emitted once its block is complete, however the chunks split lines, characters or
// line ends.
TEST_F(CreatorStream, BlocksAreReadAsTheyCompleteWhateverTheChunksAndLineEnds) {
  auto stream = fake.stream("s1");
  EXPECT_EQ(start("s1"), ok_envelope("null"));
  ASSERT_TRUE(stream->wait_connected());
  // Each step ends with a complete block, so the client has read that
  // chunk before the next one goes out: the splits are really there.
  stream->send("data: first\n\ndata: sec");
  // Only "first": "data: sec" waits for the rest of its block.
  wait_for(1);
  EXPECT_EQ(seen(), Lines{"creator-event first"});
  stream->send("ond\n");
  stream->send("\ndata: caf\xC3");
  // "ond\n" then "\n" complete "second"; "data: caf\xC3" waits for the rest of its character.
  wait_for(2);
  // A character split across chunks, CRLF framing with its "\r" and "\n"
  // in different chunks, and CR alone.
  stream->send("\xA9\n\ndata: crlf\r\n\r\ndata: split\r");
  // "café" and "crlf" are complete, while "split\r" waits, since the "\r" may be the start of a
  // CRLF.
  wait_for(4);
  // "\n\r\n" ends "split" and its block; "\r\r" ends "cr" with a CR-only blank line; a last line
  // without its blank line is dropped at the end. Seven: six events and done.
  stream->send("\n\r\ndata: cr\r\rdata: last without its blank line\n");
  stream->finish();
  wait_for(7);
  EXPECT_EQ(all_seen(), (Lines{"creator-event first", "creator-event second",
                               "creator-event caf\xC3\xA9", "creator-event crlf",
                               "creator-event split", "creator-event cr", "creator-done"}));
}

// A non-2xx status is one creator-error holding the whole body, joined across chunks, with no
// creator-done.
TEST_F(CreatorStream, ARefusalIsOneErrorAndNoDone) {
  test::LogCapture log("info");
  auto stream = fake.stream("s1", 401);
  EXPECT_EQ(start("s1"), ok_envelope("null"));
  ASSERT_TRUE(stream->wait_connected());
  stream->send("{\"error\":\"token ");
  stream->send("expired\"}");
  stream->finish();
  wait_for(1);
  EXPECT_EQ(all_seen(), Lines{"creator-error HTTP 401: {\"error\":\"token expired\"}"});
  EXPECT_EQ(log.messages(), Lines{"[creator_stream] connected, status: 401 Unauthorized"});
}

// The cut drops the unfinished block and gives an error and then done; the warning log carries the
// same cause.
TEST_F(CreatorStream, AStreamCutInTheMiddleEndsWithAnErrorAndDone) {
  test::LogCapture log("warn");
  auto stream = fake.stream("s1");
  EXPECT_EQ(start("s1"), ok_envelope("null"));
  ASSERT_TRUE(stream->wait_connected());
  stream->send("data: before\n\ndata: unfinished");
  wait_for(1);
  stream->destroy();
  wait_for(3);
  const Lines got = all_seen();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "creator-event before");
  EXPECT_EQ(got[1].rfind("creator-error Stream error: ", 0), 0u) << got[1];
  EXPECT_EQ(got[2], "creator-done");
  // The cause's wording is taken from the event, so the test does not fix it.
  const std::string cause = got[1].substr(std::string("creator-error Stream error: ").size());
  EXPECT_EQ(log.messages(), Lines{"creator stream chunk error: " + cause});
}

// gatewayUrl differs from the address in effect only by a trailing slash and is accepted; the
// failed connection is one error with no done.
TEST_F(CreatorStream, NoConnectionIsAConnectionFailureWithoutDone) {
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(test::closed_port());
  test::ScopedEnv refusing("QUORL_GATEWAY_URL", nowhere);
  json::Ordered payload = keys(json::Ordered{{"sessionId", "s1"}});
  payload["gatewayUrl"] = nowhere + "/";
  EXPECT_EQ(call("creator_stream", payload), ok_envelope("null"));
  wait_for(1);
  const Lines got = all_seen();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rfind("creator-error Connection failed: Couldn't connect", 0), 0u) << got[0];
}

// Starting a second stream closes the first, which ends with neither error nor done; its late data
// never reaches the events.
TEST_F(CreatorStream, ANewStreamEndsTheOldOneQuietly) {
  auto old_stream = fake.stream("old");
  auto new_stream = fake.stream("new");
  EXPECT_EQ(start("old"), ok_envelope("null"));
  ASSERT_TRUE(old_stream->wait_connected());
  old_stream->send("data: from the old chat\n\n");
  wait_for(1);
  EXPECT_EQ(start("new"), ok_envelope("null"));
  // The old transfer is closed, not left running beside the new one.
  EXPECT_TRUE(old_stream->wait_closed_by_client());
  old_stream->send("data: late\n\n");
  old_stream->finish();
  ASSERT_TRUE(new_stream->wait_connected());
  new_stream->send("data: from the new chat\n\n");
  new_stream->finish();
  // Three: one event from each stream and a single done.
  wait_for(3);
  EXPECT_EQ(all_seen(), (Lines{"creator-event from the old chat", "creator-event from the new chat",
                               "creator-done"}));
}

// The id is percent-encoded into one segment (space %20, / %2F, ? %3F, # %23), and "." and ".."
// are refused before any request is made.
TEST_F(CreatorStream, TheSessionIdStaysOnePathSegment) {
  // The fake's own stream answer serves any id.
  EXPECT_EQ(start("a b/c?d#e"), ok_envelope("null"));
  // Two: the fake's default event and done.
  wait_for(2);
  EXPECT_EQ(all_seen(),
            (Lines{R"(creator-event {"action":"complete","text":"Done."})", "creator-done"}));
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].target, "/api/creator/a%20b%2Fc%3Fd%23e/stream");
  for (const char* dots : {".", ".."}) {
    EXPECT_EQ(start(dots),
              error_envelope(std::string("Invalid creator session id: \"") + dots + "\""));
  }
  EXPECT_EQ(fake.requests().size(), 1u);
}

// A data line that never ends is one event too long: the stream ends with
// an error, and a refusal's body reaches the page cut short.
TEST_F(CreatorStream, AnEventLongerThanTheLimitEndsTheStream) {
  test::LogCapture log("warn");
  services::Limits limits;
  // 64 KiB: the five 16 KiB pieces after "data: " make an 80 KiB line with no end, which is past
  // the limit.
  limits.event_bytes = 64 * 1024;
  auto stream = fake.stream("s1");
  // Started directly, so the shortened limits can be passed.
  ASSERT_TRUE(program.creator_streams.start(fake.url(), "t", "s1", events, limits));
  ASSERT_TRUE(stream->wait_connected());
  stream->send("data: fits\n\ndata: ");
  wait_for(1);
  const std::string piece(16 * 1024, 'z');
  for (int i = 0; i < 5; ++i) stream->send(piece);
  // Three: "fits", the error and done.
  wait_for(3);
  // The stream's reading ended: the client closed its end.
  EXPECT_TRUE(stream->wait_closed_by_client());
  const std::string error = "an event of the stream is longer than 65536 bytes";
  EXPECT_EQ(all_seen(),
            (Lines{"creator-event fits", "creator-error Stream error: " + error, "creator-done"}));
  EXPECT_EQ(log.messages(), Lines{"creator stream chunk error: " + error});

  // A 204800-byte refusal body reaches the event cut to its first 300 bytes, followed by its full
  // size.
  const std::string reason(200 * 1024, 'r');
  auto refused = fake.stream("s2", 401);
  ASSERT_TRUE(program.creator_streams.start(fake.url(), "t", "s2", events, limits));
  ASSERT_TRUE(refused->wait_connected());
  refused->send(reason);
  refused->finish();
  // The events accumulate across both streams, so the refusal is the fourth.
  wait_for(4);
  EXPECT_EQ(all_seen().back(), "creator-error HTTP 401: " + std::string(300, 'r') + "... (" +
                                   std::to_string(reason.size()) + " bytes)");
}

// The stream's own limit (660 s), shortened through its limits: before the
// answer it is a connection failure, in the body a stream error.
TEST_F(CreatorStream, TheTimeLimitBoundsTheWholeStream) {
  services::Limits limits;
  // The limit bounds the whole stream, connecting included.
  limits.stream = 1s;  // the first block still arrives on a loaded machine
  ApiReply silent;
  silent.stall_before_headers = true;
  fake.reply("GET", "/api/creator/silent/stream", silent);
  ASSERT_TRUE(program.creator_streams.start(fake.url(), "t", "silent", events, limits));
  // Waiting for the first stream's error before starting the second keeps the new start from
  // ending the old stream quietly.
  wait_for(1);
  auto stream = fake.stream("slow");
  ASSERT_TRUE(program.creator_streams.start(fake.url(), "t", "slow", events, limits));
  ASSERT_TRUE(stream->wait_connected());
  stream->send("data: one\n\n");
  // Four: the silent stream's connection failure without done, then "one", a stream error and done
  // from the slow stream.
  wait_for(4);
  const Lines got = all_seen();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].rfind("creator-error Connection failed: Timeout was reached", 0), 0u) << got[0];
  EXPECT_EQ(got[1], "creator-event one");
  EXPECT_EQ(got[2].rfind("creator-error Stream error: Timeout was reached", 0), 0u) << got[2];
  EXPECT_EQ(got[3], "creator-done");
}

}  // namespace
