#pragma once
// The program's side of the speech gateway call: one gRPC channel for the
// whole program (its Connection) and one bidirectional StreamingSpeech call
// per voice session.
//
// How a session drives it (all from a coroutine on the runtime):
//
//   client::ConnectOptions options;
//   options.stream.allow_tools = is_agent_session;   // tools run only then
//   auto client = co_await client::GatewayClient::connect(
//       connection, settings::gateway_url(), sink, token /* optional */, options);
//   if (!client) -> client.error().render() is the session's error text
//   co_await client->send_start(start);              // protocol::StartMessage
//   co_await client->send_audio(chunk);              // once per PCM chunk
//   co_await client->send_stop();
//   bool done = co_await client->wait_for_llm(10s);  // race it with a cancel
//   if (done) { client->take_final_text(); client->take_raw_text(); }
//   if (auto refused = client->refusal()) -> the session's error text
//   co_await client->close();
//
// The call is open as soon as connect returns: the start message and the
// audio go out at once, before the gateway answers anything (many gateways
// send their response headers only with their first message). A gateway
// that refuses the call (it ends it before answering) is asked once more on
// a fresh channel, with everything sent so far sent again; when that fails
// too, refusal() says why, sends fail and the wait ends.
//
// One writer per call drains the queue of 256 requests into gRPC, one write
// at a time; the sends wait for room in it. A send is an Asio operation that
// honours cancellation and queues nothing when cancelled, so
// `co_await (client->send_audio(pcm) || stop.wait())` lets a session get
// past a gateway that stopped reading; cancel() then ends the call.
//
// Meanwhile the call's receiving side emits "final-text" (once per call),
// "gateway-event" and "gateway-error" to the sink, wakes wait_for_llm on the
// completion event, and answers the gateway's tool requests. When the call
// ends before the completion event (and before close), the wait ends at once
// with false and the pages get "gateway-error". A response that cannot be
// decoded ends the call (logged, with the reason).
//
// Every wait here is an Asio operation that honours cancellation, so
// `co_await (client->wait_for_llm(t) || cancel.receive())` stops waiting as
// soon as the cancel arrives.
//
// The sink is used from gRPC's threads until the call has ended (which can
// be after the client is gone): hand in one that lives as long as the
// program. The start message's location comes from Connection::location().
// Awaited arguments and conditions are named values: see "g++ 12 and
// coroutines" in docs/architecture.md.
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/events.hpp"
#include "core/pcm.hpp"
#include "core/result.hpp"
#include "gateway/local_tools.hpp"
#include "gateway/protocol.hpp"

namespace grpc {
class Channel;
}

namespace quorl::gateway::client {

using protocol::Location;
using protocol::StartMessage;

// The gateway base address to connect to: "http://" becomes "https://"
// unless the host is a loopback address or "localhost" (the scheme is read
// in any letter case); anything else comes back unchanged
// (http::over_tls, the rule of every request).
std::string normalize_url(std::string_view base_url);

// Where a base address leads: plain text only for http to a loopback host.
// The address is read by the HTTP module's parser.
struct Endpoint {
  std::string normalized_url;
  std::string host;  // as in the address, IPv6 in brackets
  int port = 0;
  std::string target;  // "host:port", for the channel
  bool tls = true;
};
std::expected<Endpoint, Error> parse_endpoint(std::string_view base_url);

struct ChannelOptions {
  // Bounds the connection attempt when a channel is created.
  std::chrono::milliseconds connect_timeout{10000};
};

// The gateway may ask for local tools; this runs them.
using ToolExecutor = std::function<asio::awaitable<local_tools::ToolAnswer>(
    std::string tool_name, std::string arguments_json)>;

inline constexpr std::string_view kToolsRefused =
    "Local tools are only available in agent sessions";

struct StreamOptions {
  // True for agent sessions only; in any other stream a tool request is
  // answered with kToolsRefused and nothing runs.
  bool allow_tools = false;
  // Empty: local_tools::execute_local_tool with its default settings.
  ToolExecutor tools;
};

struct ConnectOptions {
  ChannelOptions channel;
  StreamOptions stream;
};

using Channel = std::shared_ptr<grpc::Channel>;

struct ConnectionOptions {
  // How long gRPC stays up once the last call on the channel has ended. An
  // initialised gRPC wakes the process about 25 times a second (its timer
  // threads, the seven threads of its callback queue on this many cores),
  // so a program that waits for the next key press ends it: after 10 s a
  // dictation that follows at once (the next sentence, a correction) still
  // finds the channel, and the program rests within seconds of the last
  // one. A later session connects anew while its audio is buffered from
  // the press.
  std::chrono::milliseconds idle_end{10000};
};

// The program's way to the gateway: one channel, created (and connected) on
// first use and reused whatever address later calls name, until cleared or
// until it has carried no call for the idle end; and the location that
// start messages carry. gRPC is initialised with the first channel and held
// until the idle end (or the release), so that dropping a channel for a
// reconnect never shuts the whole library down (and waits for its threads)
// between two channels. It must outlive the calls made through it.
class Connection {
 public:
  // Its lock's waits and the idle end run on the executor.
  explicit Connection(asio::any_io_executor executor, ConnectionOptions options = {});
  // Releases.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  asio::awaitable<std::expected<Channel, Error>> channel(std::string base_url,
                                                         ChannelOptions options = {});
  // Empties the cache and hands over what it held.
  asio::awaitable<Channel> take_channel();
  asio::awaitable<void> clear();

  // Held by each call on a channel of this connection, from its start to
  // its end: the idle end counts from the last one's end.
  using CallLease = std::shared_ptr<void>;
  CallLease lease_call();

  // Whether the connection holds gRPC initialised now (a channel, or the
  // idle wait after its last call).
  bool holds_grpc() const;

  // The program's end, once no task runs: drops the cached channel and the
  // hold on gRPC, so that gRPC shuts down here (on the calling thread)
  // rather than meet its own threads while the process exits. A call still
  // alive keeps gRPC up until it ends.
  void release();

  // The location sent in start messages: nothing fills it on this platform,
  // so it is (0, 0).
  Location location() const;

 private:
  // Under the lock.
  asio::awaitable<std::expected<Channel, Error>> cached_or_new(std::string base_url,
                                                               ChannelOptions options);
  struct State;
  std::shared_ptr<State> state_;
};

// The texts of one call, filled by its receiving side.
struct ResponseState {
  std::mutex mutex;
  std::optional<std::string> final_text;
  std::optional<std::string> raw_text;
  std::optional<std::string> heard;
  std::atomic<bool> final_text_emitted{false};
};

// Applies one received response: stores the final and raw text, emits
// "final-text" (the first final of the call only), "gateway-event" and
// "gateway-error". True when it is the completion event.
bool handle_response(const pb::SpeechResponse& response, EventSink& sink, ResponseState& state);

namespace detail {
struct Stream;
}

class GatewayClient {
 public:
  // Opens the call on the channel; its requests can go out at once. The
  // token, when given, goes out unchanged as "authorization" metadata. Only
  // a token gRPC cannot send fails here; a refusal shows later (refusal()).
  static asio::awaitable<std::expected<GatewayClient, Error>> start_stream(
      Channel channel, EventSink& sink, std::optional<std::string> token,
      StreamOptions options = {});

  // The connection's channel, then start_stream. When the gateway refuses
  // the call, one more call on a fresh channel, which carries again what the
  // first one was given.
  static asio::awaitable<std::expected<GatewayClient, Error>> connect(
      Connection& connection, std::string base_url, EventSink& sink,
      std::optional<std::string> token, ConnectOptions options = {});

  GatewayClient(GatewayClient&&) noexcept;
  GatewayClient& operator=(GatewayClient&&) noexcept;
  // Ends the outgoing half like close() does.
  ~GatewayClient();

  // Each send waits for room in the call's queue of 256 messages; a send
  // cancelled while it waits queues nothing. After close() or cancel() the
  // message is dropped and the send succeeds; once the call has ended it
  // fails with "channel closed".
  asio::awaitable<Status> send_start(StartMessage start);
  asio::awaitable<Status> send_audio(core::PcmChunk pcm);
  asio::awaitable<Status> send_stop();
  // send_audio without the wait: none when the queue is full (the chunk is
  // left as it was, and its number unused), else what send_audio answers.
  // Audio comes from one session at a time, one chunk after the other.
  std::optional<Status> try_send_audio(core::PcmChunk& pcm);

  // True when the completion event has arrived or arrives within the time;
  // false after it, and at once when the call ended without it.
  asio::awaitable<bool> wait_for_llm(std::chrono::milliseconds timeout);
  bool llm_complete() const;

  // The stored text, removed; none when nothing is stored.
  std::optional<std::string> take_final_text();
  std::optional<std::string> take_raw_text();
  // The words of the latest transcript (raw where given), removed.
  std::optional<std::string> take_heard_text();

  // Why the call never came about: the gateway refused it, also on the one
  // new call (the rendered status), or the new channel failed. None while
  // the call may still be answered, or once it was.
  std::optional<std::string> refusal() const;

  // Ends the outgoing half of the call; results of tools still running are
  // dropped. The gateway then ends the call.
  asio::awaitable<void> close();

  // Ends the call at once: what is still queued is dropped, the gateway is
  // told the call was cancelled, and the pages hear nothing of it.
  void cancel();

  // True once the call has ended, within the time given.
  asio::awaitable<bool> wait_finished(std::chrono::milliseconds timeout);

 private:
  explicit GatewayClient(std::shared_ptr<detail::Stream> stream);
  std::shared_ptr<detail::Stream> stream_;
};

}  // namespace quorl::gateway::client
