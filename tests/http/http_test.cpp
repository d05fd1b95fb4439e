/*
 * Tests the http layer's blocking, coroutine, streamed and byte-wise requests against servers
 * started on this machine: httplib servers wrapped by FakeHttpServer, and FakeApi, which records
 * raw requests and can stall, drip or send without end. Error strings are asserted exactly or by
 * prefix, since callers show them. The second half checks pure helpers: percent-encoding, URL
 * joining, status texts, body character sets, origins, the http-to-TLS rewrite, scheme checks, and
 * lossy UTF-8 decoding in one call or as a stream. Coroutine forms run through test::block_on;
 * cancellation tests use std::stop_source tokens and a private runtime::Runtime.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "block_on.hpp"
#include "core/text.hpp"
#include "core/utf8_stream.hpp"
#include "fake_api/fake_api.hpp"
#include "fake_gateway/fake_gateway.hpp"
#include "fake_http/fake_http.hpp"
#include "fake_http/test_tls.hpp"
#include "http/http.hpp"
#include "http/origin.hpp"
#include "runtime/runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include "test_support.hpp"

namespace quorl::http {
namespace {

using namespace std::chrono_literals;

// Sets only the url and a 10 second timeout. Every other field keeps its default, which sends a
// GET, as the request FakeApi records later shows.
Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  r.timeout = 10s;
  return r;
}

// Any status the server answers with, 201 or 404, is a successful Result; only ok() tells them
// apart. header looks names up regardless of case: "x-answer" finds "X-Answer".
TEST(Http, AnswersOfAnyStatusAreResponses) {
  test::FakeHttpServer fake;
  fake.server().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    res.set_header("X-Answer", "forty two");
    res.set_content("hi", "text/plain");
  });
  auto hello = perform(get(fake.url() + "/hello"));
  ASSERT_TRUE(hello) << hello.error();
  EXPECT_EQ(hello->status, 201);
  EXPECT_TRUE(hello->ok());
  EXPECT_EQ(hello->body, "hi");
  EXPECT_EQ(hello->header("x-answer"), "forty two");

  auto missing = test::block_on(fetch(get(fake.url() + "/missing")));
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->status, 404);
  EXPECT_FALSE(missing->ok());
}

// The echo joins method, Content-Type, Authorization and body with "|", and an absent header
// echoes as empty. The body holds a NUL, hence the explicit 9-byte length, and the 31-byte prefix
// "POST|application/json|Bearer t|" plus those 9 bytes gives the expected 40. A POST without a
// body sends no Content-Type, giving "POST|||".
TEST(Http, MethodsBodiesAndHeadersGoOutAsGiven) {
  test::FakeHttpServer fake;
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + "|" + req.get_header_value("Content-Type") + "|" +
                        req.get_header_value("Authorization") + "|" + req.body,
                    "text/plain");
  };
  fake.server().Post("/echo", echo);
  fake.server().Put("/echo", echo);
  fake.server().Delete("/echo", echo);

  Request post = get(fake.url() + "/echo");
  post.method = "POST";
  post.headers = {{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}};
  post.body = std::string("{\"a\":1}\0z", 9);
  auto posted = perform(post);
  ASSERT_TRUE(posted) << posted.error();
  EXPECT_EQ(posted->body, std::string("POST|application/json|Bearer t|{\"a\":1}\0z", 40));

  Request empty_post = get(fake.url() + "/echo");
  empty_post.method = "POST";
  auto empty = perform(empty_post);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body, "POST|||");

  Request put = get(fake.url() + "/echo");
  put.method = "PUT";
  put.body = "x";
  EXPECT_EQ(perform(put)->body, "PUT|||x");

  Request del = get(fake.url() + "/echo");
  del.method = "DELETE";
  EXPECT_EQ(perform(del)->body, "DELETE|||");
}

// Non-web schemes are refused before any connection, and a redirect to file: is refused even when
// redirects are followed. Without follow_redirects the 302 comes back as the response; with it,
// the request ends at /here.
TEST(Http, OnlyHttpAndHttpsAreSpoken) {
  test::FakeHttpServer fake;
  fake.server().Get("/away", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/hostname");
  });
  fake.server().Get("/moved", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(fake.url() + "/here");
  });
  fake.server().Get("/here", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("arrived", "text/plain");
  });

  for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1:1/", "gopher://127.0.0.1/"}) {
    auto refused = perform(get(url));
    ASSERT_FALSE(refused) << url;
    EXPECT_TRUE(refused.error().starts_with("Unsupported protocol")) << refused.error();
  }
  Request follow = get(fake.url() + "/away");
  follow.follow_redirects = true;
  auto away = perform(follow);
  ASSERT_FALSE(away);
  EXPECT_TRUE(away.error().starts_with("Unsupported protocol")) << away.error();

  auto not_followed = perform(get(fake.url() + "/moved"));
  ASSERT_TRUE(not_followed);
  EXPECT_EQ(not_followed->status, 302);
  follow.url = fake.url() + "/moved";
  auto followed = perform(follow);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "arrived");
}

// A port with no listener fails to connect. A handler that sleeps 600ms against a 150ms timeout
// fails with the timeout text rather than returning late.
TEST(Http, UnreachableAndSlowServersFail) {
  auto refused = perform(get("http://127.0.0.1:" + std::to_string(test::unused_port()) + "/"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Couldn't connect to server")) << refused.error();

  test::FakeHttpServer fake;
  fake.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(600ms);
    res.set_content("late", "text/plain");
  });
  Request slow = get(fake.url() + "/slow");
  slow.timeout = 150ms;
  auto timed_out = perform(slow);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().starts_with("Timeout was reached")) << timed_out.error();
}

// Serves the given pieces as separate chunks.
void serve_pieces(test::FakeHttpServer& fake, std::vector<std::string> pieces,
                  std::chrono::milliseconds gap = 0ms) {
  // next sits in a shared_ptr because the provider lambda is not mutable, so a plain captured
  // counter could not advance between calls. Each call sends one piece, after the optional gap,
  // and a false from sink.write ends the provider. Once all pieces are out, done() ends the
  // chunked body.
  fake.server().Get("/stream", [pieces, gap](const httplib::Request&, httplib::Response& res) {
    auto next = std::make_shared<std::size_t>(0);
    res.set_chunked_content_provider("text/plain",
                                     [pieces, gap, next](std::size_t, httplib::DataSink& sink) {
                                       if (*next == pieces.size()) {
                                         sink.done();
                                         return true;
                                       }
                                       if (gap > 0ms) std::this_thread::sleep_for(gap);
                                       const std::string& piece = pieces[(*next)++];
                                       return sink.write(piece.data(), piece.size());
                                     });
  });
}

// The pieces split characters across chunks: "\xC3" + "\xA9llo " rejoins to é, and "\xE2\x82" +
// "\xAC" rejoins to €. The lone "\xFF" and the cut-off "\xF0\x9F" at the end each become U+FFFD.
// The response callback runs first, before any text, with the 200 status.
TEST(Http, StreamedBodiesArriveAsWholeCharacters) {
  test::FakeHttpServer fake;
  serve_pieces(fake, {"h", "\xC3", "\xA9llo ", "\xE2\x82", "\xAC", " \xFF!", "\xF0\x9F"});
  std::vector<std::string> pieces;
  long status_seen = 0;
  auto outcome = perform_streamed(
      get(fake.url() + "/stream"),
      [&](std::string_view text) {
        pieces.emplace_back(text);
        return true;
      },
      [&](const Response& response) {
        EXPECT_TRUE(pieces.empty());
        status_seen = response.status;
      });
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(status_seen, 200);
  EXPECT_EQ(outcome->status, 200);
  std::string joined;
  for (const auto& p : pieces) {
    EXPECT_TRUE(text::is_valid_utf8(p)) << p;
    joined += p;
  }
  // The lone bytes become U+FFFD, the cut-off character at the end too.
  EXPECT_EQ(joined, "h\xC3\xA9llo \xE2\x82\xAC \xEF\xBF\xBD!\xEF\xBF\xBD");
}

// A text callback that returns false ends the stream at once as a success, after one call out of
// 200 pieces. In the second half the canceller waits for the first piece and then stops the token.
// The 60s timeout leaves the cancel as the only thing that can end it, with "cancelled" before all
// 200 pieces arrive.
TEST(Http, AStreamEndsWhenTheCallerHasEnoughOrCancels) {
  test::FakeHttpServer fake;
  std::vector<std::string> endless(200, "tick ");
  serve_pieces(fake, endless, 20ms);
  int calls = 0;
  auto stopped = perform_streamed(get(fake.url() + "/stream"), [&](std::string_view) {
    ++calls;
    return false;
  });
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(calls, 1);

  std::stop_source source;
  Request cancellable = get(fake.url() + "/stream");
  cancellable.timeout = 60s;
  cancellable.cancel = source.get_token();
  std::atomic<int> seen{0};
  std::thread canceller([&] {
    while (seen.load() == 0) std::this_thread::sleep_for(5ms);
    source.request_stop();
  });
  auto cancelled = perform_streamed(cancellable, [&](std::string_view) {
    ++seen;
    return true;
  });
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "cancelled");
  EXPECT_LT(seen.load(), 200);
}

TEST(Http, CertificatesAreAlwaysVerified) {
  const test::TestCertificates certs = test::TestCertificates::create();
  httplib::SSLServer server(certs.server_cert.c_str(), certs.server_key.c_str());
  ASSERT_TRUE(server.is_valid());
  server.Get("/secure", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secret", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  test::wait_until_running(server);

  Request request = get("https://localhost:" + std::to_string(port) + "/secure");
  auto untrusted = perform(request);
  EXPECT_FALSE(untrusted);

  request.ca_file = certs.ca_cert;
  auto trusted = perform(request);
  ASSERT_TRUE(trusted) << trusted.error();
  EXPECT_EQ(trusted->body, "secret");

  // The certificate names localhost and 127.0.0.1, nothing else.
  request.url = "https://127.0.0.2:" + std::to_string(port) + "/secure";
  EXPECT_FALSE(perform(request));

  server.stop();
  thread.join();
}

// Unreserved characters pass unchanged; every other byte becomes %XX in upper-case hex, one byte
// at a time, so ã (C3 A3) gives %C3%A3, NUL gives %00, and empty stays empty. join leaves exactly
// one slash between base and path, however many either side brings.
TEST(Http, PercentEncodingAndJoining) {
  EXPECT_EQ(percent_encode("S\xC3\xA3o Paulo"), "S%C3%A3o%20Paulo");
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode("/?#&=+%"), "%2F%3F%23%26%3D%2B%25");
  EXPECT_EQ(percent_encode(std::string("\0\xff", 2)), "%00%FF");
  EXPECT_EQ(percent_encode(""), "");
  EXPECT_EQ(join("https://x.example//", "/v1/a"), "https://x.example/v1/a");
  EXPECT_EQ(join("https://x.example", "/v1/a"), "https://x.example/v1/a");
}

// FakeApi records the header lines exactly as received. A bare POST carries only Authorization and
// Content-Length: 0. The 2 MiB body (2 << 20 = 2097152 bytes) adds only Content-Type and its
// length, with no Expect line. A GET carries no Content-Length, and its already-encoded query %2F
// is passed through untouched.
TEST(Http, RequestsCarryNothingCurlWouldAddOfItsOwn) {
  test::FakeApi fake;
  Request bare = get(fake.url() + "/bare");
  bare.method = "POST";
  bare.headers = {{"Authorization", "Bearer t"}};
  ASSERT_TRUE(perform(bare));

  // Large enough that curl would otherwise wait for "100 Continue".
  Request large = bare;
  large.headers.emplace_back("Content-Type", "application/json");
  large.body = std::string(2 << 20, 'x');
  ASSERT_TRUE(perform(large));

  Request fetch_it = get(fake.url() + "/plain?a=%2F&b=c");
  fetch_it.headers = {{"Authorization", "Bearer t"}};
  ASSERT_TRUE(perform(fetch_it));

  const auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].header_lines(),
            (std::vector<std::string>{"Authorization: Bearer t", "Content-Length: 0"}));
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[1].header_lines(),
            (std::vector<std::string>{"Authorization: Bearer t", "Content-Type: application/json",
                                      "Content-Length: 2097152"}));
  EXPECT_EQ(seen[1].body.size(), 2u << 20);
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].target, "/plain?a=%2F&b=c");
  EXPECT_EQ(seen[2].header_lines(), (std::vector<std::string>{"Authorization: Bearer t"}));
}

// A CR, an LF, a lone CR or a NUL in a header value is refused with the same message by perform
// and perform_streamed. The NUL case needs its 17-byte length to keep the bytes after the NUL.
// Names that are empty, hold a colon, hold a line break or hold a NUL are refused as well. No
// refused request reaches the server.
TEST(Http, HeadersThatWouldSplitAreRefusedBeforeAnythingIsSent) {
  test::FakeApi fake;
  const std::string refused =
      "the value of the header Authorization holds a line break or a NUL byte";
  for (const std::string& token :
       {std::string("t\r\nX-Injected: yes"), std::string("t\nX-Injected: yes"),
        std::string("t\rX-Injected: yes"), std::string("t\0X-Injected: yes", 17)}) {
    Request request = get(fake.url() + "/x");
    request.headers = {{"Authorization", "Bearer " + token}};
    auto outcome = perform(request);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), refused);
    auto streamed = perform_streamed(request, [](std::string_view) { return true; });
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error(), refused);
  }
  for (const std::string& name : {std::string("X-A\r\nX-Injected"), std::string(""),
                                  std::string("X-A: b"), std::string("X\0", 2)}) {
    Request request = get(fake.url() + "/x");
    request.headers = {{name, "v"}};
    auto outcome = perform(request);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(),
              "a header's name is empty or holds a colon, a line break or a NUL byte");
  }
  EXPECT_TRUE(fake.requests().empty());

  // Tabs and bytes beyond ASCII stay allowed.
  Request fine = get(fake.url() + "/x");
  fine.headers = {{"Authorization", "Bearer a\tb\xC3\xA9"}};
  ASSERT_TRUE(perform(fine));
  const auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header_lines(),
            (std::vector<std::string>{"Authorization: Bearer a\tb\xC3\xA9"}));
}

TEST(Http, AddressesWithoutAWebSchemeAreNotGuessed) {
  test::FakeApi fake;
  const std::string host_only = "127.0.0.1:" + std::to_string(fake.port()) + "/x";
  for (const std::string& url : {host_only, std::string("www.example.com/"), std::string(""),
                                 std::string(" http://127.0.0.1/")}) {
    auto refused = perform(get(url));
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error(),
              "Unsupported protocol: the address does not begin with http:// or https://");
  }
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_TRUE(perform(get("HTTP://127.0.0.1:" + std::to_string(fake.port()) + "/x")));
}

// stall_after = 5 lets exactly the 5 bytes {"url through before the fake stalls. exchange keeps
// the 200 status and the partial body and reports the timeout in body_error, while perform treats
// the same exchange as a failure. When not even headers arrive, fetch_reply has no reply to keep
// and fails with the timeout.
TEST(Http, AnExchangeKeepsTheReplyWhenItsBodyFails) {
  test::FakeApi fake;
  test::ApiReply stalled = test::ApiReply::json(200, R"({"url":"https://x.example/"})");
  stalled.stall_after = 5;
  fake.reply("GET", "/half", stalled);
  test::ApiReply silent;
  silent.stall_before_headers = true;
  fake.reply("GET", "/silent", silent);

  Request half = get(fake.url() + "/half");
  half.timeout = 300ms;
  auto reply = exchange(half);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->response.status, 200);
  EXPECT_EQ(reply->response.body, R"({"url)");
  ASSERT_TRUE(reply->body_error);
  EXPECT_TRUE(reply->body_error->starts_with("Timeout was reached")) << *reply->body_error;
  // perform takes a cut body for a failure.
  EXPECT_FALSE(perform(half));

  Request none = get(fake.url() + "/silent");
  none.timeout = 300ms;
  auto no_reply = test::block_on(fetch_reply(none));
  ASSERT_FALSE(no_reply);
  EXPECT_TRUE(no_reply.error().starts_with("Timeout was reached")) << no_reply.error();
}

// Every request takes a bounded body: a server that never stops sending
// ends the request once the limit has passed, whether it says how long the
// body is or not.
TEST(Http, BodiesLongerThanTheRequestTakesFailIt) {
  // With max_body at 64 * 1024 = 65536, both an unannounced endless body and an announced 300 KiB
  // one fail with the same text. perform_bytes hands over at most 65536 bytes before failing. A
  // body of exactly 65536 passes, so the limit is inclusive. kDefaultMaxBody applies when no limit
  // is set, and endless headers stop at 262144 bytes.
  test::FakeApi fake;
  test::ApiReply endless = test::ApiReply::text(200, std::string(4096, 'e'));
  endless.endless = true;
  fake.reply("GET", "/endless", endless);
  fake.reply("GET", "/announced", test::ApiReply::text(200, std::string(300 * 1024, 'a')));
  fake.reply("GET", "/fits", test::ApiReply::text(200, std::string(64 * 1024, 'f')));
  test::ApiReply headers = test::ApiReply::text(200, std::string(100, 'h'));
  headers.endless_headers = true;
  fake.reply("GET", "/headers", headers);

  const std::string too_long = "the reply is longer than the 65536 bytes this request takes";
  for (const char* path : {"/endless", "/announced"}) {
    Request request = get(fake.url() + path);
    request.max_body = 64 * 1024;
    auto whole = perform(request);
    ASSERT_FALSE(whole) << path;
    EXPECT_EQ(whole.error(), too_long) << path;
    std::size_t streamed = 0;
    auto pieces = perform_bytes(request, [&](std::string_view bytes) {
      streamed += bytes.size();
      return true;
    });
    ASSERT_FALSE(pieces) << path;
    EXPECT_EQ(pieces.error(), too_long) << path;
    EXPECT_LE(streamed, 64u * 1024) << path;
  }
  // An exchange keeps the status of an endless reply and says why its body
  // stopped.
  Request endless_exchange = get(fake.url() + "/endless");
  endless_exchange.max_body = 64 * 1024;
  auto reply = exchange(endless_exchange);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->response.status, 200);
  EXPECT_EQ(reply->body_error, too_long);
  EXPECT_LE(reply->response.body.size(), 64u * 1024);

  // Exactly the limit is still taken, and the default limit holds too.
  Request fits = get(fake.url() + "/fits");
  fits.max_body = 64 * 1024;
  auto fitting = perform(fits);
  ASSERT_TRUE(fitting) << fitting.error();
  EXPECT_EQ(fitting->body.size(), 64u * 1024);
  auto by_default = perform(get(fake.url() + "/endless"));
  ASSERT_FALSE(by_default);
  EXPECT_EQ(
      by_default.error(),
      fmt::format("the reply is longer than the {} bytes this request takes", kDefaultMaxBody));

  auto endless_headers = perform(get(fake.url() + "/headers"));
  ASSERT_FALSE(endless_headers);
  EXPECT_EQ(endless_headers.error(), "the reply's headers are longer than 262144 bytes");
}

// A body that comes a byte at a time is ended by the time limit of the whole
// request, not kept alive by every byte.
TEST(Http, ADrippingBodyEndsWithTheRequestsTimeLimit) {
  // The fake keeps sending, one piece every 10ms, without end. The 500ms limit covers the whole
  // request, so it ends with the timeout even though bytes kept arriving, and at least one byte
  // reached the callback.
  test::FakeApi fake;
  test::ApiReply drip = test::ApiReply::text(200, "slow");
  drip.endless = true;
  drip.drip = 10ms;
  fake.reply("GET", "/drip", drip);
  Request request = get(fake.url() + "/drip");
  request.timeout = 500ms;
  std::size_t bytes = 0;
  auto outcome = perform_bytes(request, [&](std::string_view piece) {
    bytes += piece.size();
    return true;
  });
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with("Timeout was reached")) << outcome.error();
  EXPECT_GT(bytes, 0u);
}

// A cancel ends a request at once, also one whose server keeps silent, and
// the program's stop ends every request in flight when its runtime shuts
// down.
TEST(Http, ACancelOrTheProgramsStopEndsARequestAtOnce) {
  // The canceller stops the token only once the server has the request, so this cancel interrupts
  // a request that is waiting on headers and would otherwise wait out 10 minutes.
  test::FakeApi fake;
  test::ApiReply silent;
  silent.stall_before_headers = true;
  fake.reply("GET", "/silent", silent);
  Request request = get(fake.url() + "/silent");
  request.timeout = std::chrono::minutes(10);

  std::stop_source cancel;
  request.cancel = cancel.get_token();
  std::thread canceller([&] {
    ASSERT_TRUE(fake.wait_requests(1));
    cancel.request_stop();
  });
  auto cancelled = perform(request);
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "cancelled");
  // A cancel that came before the request sends nothing.
  auto late = perform(request);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "cancelled");
  // One recorded request: the second perform saw its token already stopped and sent nothing.
  EXPECT_EQ(fake.requests().size(), 1u);

  // A private runtime is installed and the request is posted to its network pool with no cancel
  // token of its own. Only the runtime's shutdown can end it, and the result is "cancelled". The
  // outcome is written under the mutex because it is set on a pool thread.
  runtime::Runtime program(1, 1, 2);
  program.install();
  request.cancel = {};
  std::optional<Result<Response>> outcome;
  std::mutex mutex;
  asio::post(program.network_pool(), [&] {
    auto answer = perform(request);
    std::lock_guard lock(mutex);
    outcome = std::move(answer);
  });
  ASSERT_TRUE(fake.wait_requests(2));
  // Joins the network pool: it returns once the request has ended.
  program.shutdown();
  runtime::Runtime::uninstall(&program);
  std::lock_guard lock(mutex);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error(), "cancelled");
}

// Requests wait on the network pool: however many hang on a silent server,
// the blocking pool stays free for the data files and the desktop.
TEST(Http, SilentServersLeaveTheBlockingPoolFree) {
  // Launches kNetworkThreads + 4 coroutines, each hanging on a silent server, from the global task
  // executor. Once at least kNetworkThreads requests have reached the server, run_blocking must
  // still return 42. A shared cancel then ends them all, and every coroutine counts itself only
  // when its error is "cancelled", so ended reaching hanging proves each one ended that way.
  test::FakeApi fake;
  test::ApiReply silent;
  silent.stall_before_headers = true;
  fake.reply("GET", "/silent", silent);
  std::stop_source cancel;
  const std::size_t hanging = runtime::Runtime::kNetworkThreads + 4;
  std::atomic<std::size_t> ended{0};
  for (std::size_t i = 0; i < hanging; ++i) {
    Request request = get(fake.url() + "/silent");
    request.timeout = std::chrono::minutes(10);
    request.cancel = cancel.get_token();
    asio::co_spawn(
        runtime::Runtime::global().task_executor(),
        [](Request r, std::atomic<std::size_t>& done) -> asio::awaitable<void> {
          auto outcome = co_await fetch(std::move(r));
          if (!outcome && outcome.error() == "cancelled") ++done;
        }(std::move(request), ended),
        asio::detached);
  }
  ASSERT_TRUE(fake.wait_requests(runtime::Runtime::kNetworkThreads));
  const int answer = test::block_on(runtime::run_blocking([] { return 42; }));
  EXPECT_EQ(answer, 42);
  cancel.request_stop();
  EXPECT_TRUE(test::wait_until([&] { return ended.load() == hanging; }, 60s));
}

TEST(Http, StatusTextsAndBodyCharacterSets) {
  const std::vector<std::pair<long, std::string>> statuses = {
      {200, "200 OK"},
      {204, "204 No Content"},
      {400, "400 Bad Request"},
      {401, "401 Unauthorized"},
      {404, "404 Not Found"},
      {418, "418 I'm a teapot"},
      {500, "500 Internal Server Error"},
      {599, "599 <unknown status code>"},
      {299, "299 <unknown status code>"},
  };
  // Known codes get their reason phrase; any other code, even 299 or 599 inside known ranges, gets
  // "<unknown status code>".
  for (const auto& [status, text] : statuses) EXPECT_EQ(status_text(status), text);

  // body_text decodes by the Content-Type charset. Without one, or with an unknown one, bytes are
  // read as UTF-8 with bad bytes replaced. ISO-8859-1 E9 becomes é, and quoted windows-1252 0x80
  // becomes €. A trailing cut-off byte under utf-8 or us-ascii becomes U+FFFD.
  const auto body = [](std::string content_type, std::string bytes) {
    Response r;
    if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::move(content_type));
    r.body = std::move(bytes);
    return body_text(r);
  };
  EXPECT_EQ(body("", "caf\xC3\xA9 \xFF"), "caf\xC3\xA9 \xEF\xBF\xBD");
  EXPECT_EQ(body("text/plain; charset=ISO-8859-1", "caf\xE9"), "caf\xC3\xA9");
  EXPECT_EQ(body("text/plain;charset=\"windows-1252\"", "\x80"), "\xE2\x82\xAC");
  EXPECT_EQ(body("text/html; charset=utf-8", "\xC3\xA9\xC3"), "\xC3\xA9\xEF\xBF\xBD");
  EXPECT_EQ(body("text/plain; charset=no-such-set", "\xC3\xA9"), "\xC3\xA9");
  // The literal is split as "a\xC3" "b" because a hex escape takes every hex digit that follows
  // it, and "\xC3b" would be read as one escape.
  EXPECT_EQ(body("text/plain; charset=us-ascii",
                 "a\xC3"
                 "b"),
            "a\xEF\xBF\xBD"
            "b");
}

// origin_of lower-cases scheme and host, supplies port 443 or 80 when none is given, keeps IPv6
// brackets and drops userinfo. It yields nothing for an empty string, a missing or non-web scheme,
// an empty host, a bare path, or a port above 65535.
TEST(Http, OriginsCompareSchemeHostAndPort) {
  const auto origin = [](std::string_view url) { return origin_of(url); };
  EXPECT_EQ(origin("https://Gw.Example.com/"), (Origin{"https", "gw.example.com", 443}));
  EXPECT_EQ(origin("HTTPS://gw.example.com:443/api?x=1"), (Origin{"https", "gw.example.com", 443}));
  EXPECT_EQ(origin("http://127.0.0.1:8080"), (Origin{"http", "127.0.0.1", 8080}));
  EXPECT_EQ(origin("http://[::1]/"), (Origin{"http", "[::1]", 80}));
  EXPECT_EQ(origin("http://user@gw.example/"), (Origin{"http", "gw.example", 80}));
  for (const char* bad : {"", "gw.example.com", "ftp://gw.example/", "file:///etc/passwd",
                          "https://", "/api/agents", "https://gw.example:99999/"}) {
    EXPECT_FALSE(origin(bad)) << bad;
  }
}

// Plain http only where nothing leaves the machine; every other host is
// reached with TLS, on https's port when the address names none.
TEST(Http, PlainHttpOnlyToThisMachine) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"http://gateway.example/", "https://gateway.example/"},
      {"HTTP://gateway.example:8080/api?x=1", "https://gateway.example:8080/api?x=1"},
      {"http://10.0.0.1/", "https://10.0.0.1/"},
      {"http://127.0.0.1.nip.example/", "https://127.0.0.1.nip.example/"},
      {"http://example.com/localhost", "https://example.com/localhost"},
      // Names the resolver hands to the name server, whose answer may be
      // anywhere.
      {"http://localhost./", "https://localhost./"},
      {"http://LOCALHOST.:8080/x", "https://LOCALHOST.:8080/x"},
      {"http://foo.localhost/", "https://foo.localhost/"},
      {"http://localhost.localdomain/", "https://localhost.localdomain/"},
      {"http://127.0.0.1./", "https://127.0.0.1./"},
      {"http://0.0.0.0/", "https://0.0.0.0/"},
      {"http://127.0.0.1:9/", "http://127.0.0.1:9/"},
      {"http://127.8.9.10/", "http://127.8.9.10/"},
      {"http://LocalHost:1/", "http://LocalHost:1/"},
      {"http://[::1]:9000/", "http://[::1]:9000/"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:127.0.0.1]/"},
      {"https://gateway.example/", "https://gateway.example/"},
      {"not an address", "not an address"},
  };
  for (const auto& [url, reached] : cases) EXPECT_EQ(over_tls(url), reached) << url;
  // The rewritten address takes https's port 443 when none was named.
  EXPECT_EQ(origin_of(over_tls("http://gateway.example/")),
            (Origin{"https", "gateway.example", 443}));

  // This machine's own servers are still spoken to in plain text.
  test::FakeHttpServer server;
  // A plain http request to the local fake server reaches it exactly once, so a loopback address
  // is spoken to without TLS.
  std::atomic<int> served{0};
  server.server().Get("/x", [&](const httplib::Request&, httplib::Response& res) {
    ++served;
    res.set_content("ok", "text/plain");
  });
  Request direct;
  direct.url = server.url() + "/x";
  ASSERT_TRUE(perform(direct));
  EXPECT_EQ(served.load(), 1);
}

TEST(Http, ABareOriginHasNothingAfterItsPort) {
  for (const char* good :
       {"https://gw.example", "https://gw.example/", "HTTP://127.0.0.1:8//", "http://[::1]:9/"}) {
    EXPECT_TRUE(bare_origin(good)) << good;
  }
  EXPECT_EQ(bare_origin("https://GW.example:443/"), (Origin{"https", "gw.example", 443}));
  for (const char* bad :
       {"https://gw.example/../../admin", "https://gw.example/api", "https://gw.example?",
        "https://gw.example/?x=1", "https://gw.example#f", "https://gw.example/#",
        "https://gw.example\\..\\admin", "https://user:pw@gw.example/", "https://@gw.example/",
        "https:/gw.example/", "gw.example", "", "ftp://gw.example/"}) {
    // Any path segment, a query or fragment marker even when empty, a backslash, userinfo even
    // when empty, a single slash after the scheme, a missing scheme or a non-web scheme makes
    // bare_origin yield nothing.
    EXPECT_FALSE(bare_origin(bad)) << bad;
  }
}

TEST(Http, OpenersTakeOnlyTheSchemesTheyAllow) {
  const std::string web_only = "only http and https addresses can be opened";
  const std::string web_or_mail = "only http, https and mailto addresses can be opened";
  const std::string no_slashes = "not a valid web address";
  struct Case {
    std::string url;
    // An empty exact means the address is allowed under Exact with http and https.
    std::string exact;     // error with {"http", "https"}, exact; empty: allowed
    std::string any_case;  // error with {"http", "https", "mailto"}, any case
  };
  const Case cases[] = {
      {"https://quorl.example/a b?q=1", "", ""},
      {"http://127.0.0.1:8080/", "", ""},
      {"HTTPS://Example.org", web_only, ""},
      {"Http://example.org", web_only, ""},
      {"mailto:help@quorl.example", web_only, ""},
      {"MailTo:help@quorl.example", web_only, ""},
      {"https:/one-slash", no_slashes, no_slashes},
      {"http:", no_slashes, no_slashes},
      {"ftp://example.com", web_only, web_or_mail},
      {"javascript:alert(1)", web_only, web_or_mail},
      {"file:///etc/passwd", web_only, web_or_mail},
      {"/usr/bin/xterm", web_only, web_or_mail},
      {"-h", web_only, web_or_mail},
      {"", web_only, web_or_mail},
      {"https", web_only, web_or_mail},
      {" https://example.org", web_only, web_or_mail},
  };
  for (const auto& c : cases) {
    const auto exact = check_scheme(c.url, {"http", "https"}, SchemeCase::Exact);
    EXPECT_EQ(exact ? "" : exact.error(), c.exact) << c.url;
    const auto any = check_scheme(c.url, {"http", "https", "mailto"}, SchemeCase::Any);
    EXPECT_EQ(any ? "" : any.error(), c.any_case) << c.url;
  }
}

TEST(Utf8Lossy, InvalidSequencesBecomeReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82"
       "A",
       r + "A"},
      {"\xED\xA0\x80", r + r + r},  // a surrogate
      {"\xC0\xAF", r + r},          // an overlong form
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\xF0\x9F\x98", r},
      {"\x80\x80", r + r},
  };
  // One U+FFFD per byte that cannot start or continue a valid character: the surrogate ED A0 80
  // gives three, overlong C0 AF two, F4 90 80 80 (above U+10FFFF) four, and each lone continuation
  // byte one. A valid but cut-off start such as F0 9F 98 gives a single one, and "\xE2\x82" before
  // "A" gives one followed by A.
  for (const auto& [in, out] : cases) EXPECT_EQ(text::decode_utf8_lossy(in), out);

  text::Utf8StreamDecoder decoder;
  std::string joined;
  // Fed one byte at a time, the stream decoder returns only valid UTF-8, holding a partial
  // character until it completes or cannot, so € and the emoji come out whole and the lone FF
  // becomes U+FFFD.
  for (const char c : std::string("\xE2\x82\xAC-\xF0\x9F\x98\x80\xFF")) {
    const std::string piece = decoder.feed(std::string_view(&c, 1));
    EXPECT_TRUE(text::is_valid_utf8(piece));
    joined += piece;
  }
  EXPECT_EQ(joined, "\xE2\x82\xAC-\xF0\x9F\x98\x80" + r);
  // An incomplete start byte is held back and yields nothing; finish flushes it as one U+FFFD.
  EXPECT_EQ(decoder.feed("\xC3"), "");
  EXPECT_EQ(decoder.finish(), r);
}

}  // namespace
}  // namespace quorl::http
