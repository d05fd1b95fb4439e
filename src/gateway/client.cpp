#include "gateway/client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <deque>
#include <variant>

#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "core/log.hpp"
#include "core/text.hpp"
#include "gateway.grpc.pb.h"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

namespace quorl::gateway::client {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr const char* kTarget = "quorl::gateway::client";
constexpr std::size_t kQueueCapacity = 256;
constexpr std::string_view kEndedWithoutResult =
    "The gateway closed the stream before the response was complete";

[[noreturn]] void throw_cancelled() {
  throw asio::system_error(asio::error::operation_aborted, "cancelled");
}

// A wake-up that is remembered when nobody waits. wait() ends early (by
// throwing) when the waiting coroutine is cancelled.
class Bell {
 public:
  Bell() : channel_(runtime::Runtime::global().executor(), 1) {}
  void ring() { channel_.try_send(asio::error_code{}, 0); }
  asio::awaitable<void> wait() {
    auto [ec, unused] =
        co_await channel_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) throw_cancelled();
  }

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, int)> channel_;
};

// An asynchronous mutex: holders may suspend while they hold it, waiters
// suspend instead of blocking a thread.
class AsyncMutex {
 public:
  class Guard {
   public:
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr) owner_->token_.try_send(asio::error_code{}, 0);
    }

   private:
    AsyncMutex* owner_;
  };

  AsyncMutex() : token_(runtime::Runtime::global().executor(), 1) {
    token_.try_send(asio::error_code{}, 0);
  }

  asio::awaitable<Guard> lock() {
    auto [ec, unused] =
        co_await token_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) throw_cancelled();
    co_return Guard(this);
  }

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, int)> token_;
};

struct ChannelCache {
  AsyncMutex mutex;
  Channel channel;
};

// Never destroyed: the channel lives as long as the process. The gRPC
// library stays initialised with it, so dropping a channel for a reconnect
// never shuts the whole library down (and waits for its threads) between
// two channels.
ChannelCache& channel_cache() {
  static auto* cache = [] {
    grpc_init();
    return new ChannelCache();
  }();
  return *cache;
}

// gRPC sends only printable ASCII in text metadata; anything else would
// fail deep inside the call, so it is refused before the call is made.
bool valid_metadata_value(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E) return false;
  }
  return true;
}

std::string url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

// Waits until the channel is connected; the failure's description otherwise.
// Blocking. A channel moves on only while something polls it: waiting for
// its state change on a completion queue does, where reading its state in a
// loop leaves it to gRPC's backup poller, which runs every 5 s (a program
// with no gRPC server of its own then connected seconds late).
std::optional<std::string> wait_connected(const Channel& channel, const std::string& target,
                                          std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::system_clock::now() + timeout;
  grpc_connectivity_state state = channel->GetState(/*try_to_connect=*/true);
  while (true) {
    if (state == GRPC_CHANNEL_READY) return std::nullopt;
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      return fmt::format("failed to connect to {}", target);
    }
    if (!channel->WaitForStateChange(state, deadline)) {
      return fmt::format("connection to {} timed out after {} ms", target, timeout.count());
    }
    state = channel->GetState(/*try_to_connect=*/true);
  }
}

}  // namespace

std::string normalize_url(std::string_view base_url) {
  auto endpoint = parse_endpoint(base_url);
  if (!endpoint) return std::string(base_url);
  return endpoint->normalized_url;
}

bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (text::ascii_iequals(host, "localhost") || text::ascii_iequals(host, "localhost.")) {
    return true;
  }
  const std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

std::expected<Endpoint, Error> parse_endpoint(std::string_view base_url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url) return std::unexpected(Error("invalid gateway address").because("out of memory"));
  const std::string text(base_url);
  const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0);
  if (rc != CURLUE_OK) {
    return std::unexpected(Error("invalid gateway address").because(curl_url_strerror(rc)));
  }
  const std::string scheme = url_part(url.get(), CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") {
    return std::unexpected(
        Error("invalid gateway address").because(fmt::format("unsupported scheme '{}'", scheme)));
  }
  Endpoint endpoint;
  endpoint.host = url_part(url.get(), CURLUPART_HOST);
  if (endpoint.host.empty()) {
    return std::unexpected(Error("invalid gateway address").because("no host"));
  }
  const std::string port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  endpoint.port = std::atoi(port.c_str());
  endpoint.target = fmt::format("{}:{}", endpoint.host, endpoint.port);
  // Plain text only where nothing leaves the machine.
  endpoint.tls = scheme == "https" || !is_loopback_host(endpoint.host);
  endpoint.normalized_url = text;
  if (scheme == "http" && endpoint.tls && text.size() >= 7 &&
      text::ascii_iequals(std::string_view(text).substr(0, 7), "http://")) {
    endpoint.normalized_url = "https://" + text.substr(7);
  }
  return endpoint;
}

asio::awaitable<std::expected<Channel, Error>> get_or_create_channel(std::string base_url,
                                                                     ChannelOptions options) {
  auto& cache = channel_cache();
  auto guard = co_await cache.mutex.lock();
  if (cache.channel) {
    QLOG_DEBUG(kTarget, "Reusing cached gRPC channel");
    co_return cache.channel;
  }
  QLOG_INFO(kTarget, "Creating new gRPC channel");
  QLOG_INFO(kTarget, "Connecting to gateway via gRPC: {}", normalize_url(base_url));
  auto endpoint = parse_endpoint(base_url);
  if (!endpoint) co_return std::unexpected(endpoint.error());

  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(protocol::kMaxReceiveMessageBytes);
  // A new channel must mean a new connection, never one shared with an
  // earlier channel to the same address.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::shared_ptr<grpc::ChannelCredentials> credentials =
      endpoint->tls ? grpc::SslCredentials(grpc::SslCredentialsOptions())
                    : grpc::InsecureChannelCredentials();
  if (!credentials) {
    co_return std::unexpected(Error("transport error").because("TLS set-up failed"));
  }
  Channel channel = grpc::CreateCustomChannel(endpoint->target, credentials, args);
  if (!channel) co_return std::unexpected(Error("transport error").because("no channel"));
  auto wait = [channel, target = endpoint->target, timeout = options.connect_timeout] {
    return wait_connected(channel, target, timeout);
  };
  const std::optional<std::string> failure = co_await runtime::run_blocking(std::move(wait));
  if (failure) co_return std::unexpected(Error("transport error").because(*failure));
  QLOG_INFO(kTarget, "gRPC channel established");
  cache.channel = channel;
  co_return channel;
}

namespace {

// Empties the cache and hands over what it held.
asio::awaitable<Channel> take_cached_channel() {
  auto& cache = channel_cache();
  auto guard = co_await cache.mutex.lock();
  co_return std::exchange(cache.channel, nullptr);
}

}  // namespace

asio::awaitable<void> clear_cached_channel() {
  co_await take_cached_channel();
}

Location get_cached_location() {
  static std::mutex mutex;
  static std::optional<Location> location;
  std::lock_guard lock(mutex);
  return location.value_or(Location{});
}

bool handle_response(const pb::SpeechResponse& response, EventSink& sink, ResponseState& state) {
  const protocol::ResponseEffect effect = protocol::effect_of(response);
  {
    std::lock_guard lock(state.mutex);
    if (effect.final_text) state.final_text = effect.final_text;
    if (effect.raw_text) state.raw_text = effect.raw_text;
  }
  if (effect.final_ready) {
    const bool already = state.final_text_emitted.exchange(true);
    if (!already && effect.final_text) sink.emit("final-text", json::Ordered(*effect.final_text));
  }
  if (effect.event_name) {
    QLOG_DEBUG(kTarget, "Gateway event: {}", *effect.event_name);
    sink.emit("gateway-event", json::Ordered(*effect.event_name));
  }
  if (effect.error_text) {
    QLOG_ERROR(kTarget, "Gateway error: {}", *effect.error_text);
    sink.emit("gateway-error", json::Ordered(*effect.error_text));
  }
  return effect.llm_complete;
}

namespace detail {

// One StreamingSpeech call. Writes come from the session and the tool
// tasks through a bounded queue; reads are handled one at a time as they
// arrive. The call keeps itself alive until gRPC reports it done.
class Call final : public grpc::ClientBidiReactor<pb::AudioRequest, pb::SpeechResponse>,
                   public std::enable_shared_from_this<Call> {
 public:
  enum class Sent { Queued, Dropped, Closed };

  Call(EventSink& sink_in, StreamOptions options_in)
      : sink(sink_in), options(std::move(options_in)) {}

  void begin(const Channel& channel) {
    stub_ = pb::SpeechGateway::NewStub(channel);
    stub_->async()->StreamingSpeech(&context, this);
    self_ = shared_from_this();
    // Writes are started from outside the reactions, so the call must not
    // finish before the writing side says so.
    AddHold();
    StartRead(&response_);
    StartCall();
  }

  // Queues a message, waiting for room while holding the sending side.
  asio::awaitable<Sent> send(pb::AudioRequest request) {
    auto guard = co_await sender.lock();
    while (true) {
      Action action = Action::None;
      {
        std::lock_guard lock(mutex_);
        if (sender_taken_) co_return Sent::Dropped;
        if (receiver_gone_) co_return Sent::Closed;
        if (queue_.size() < kQueueCapacity) {
          queue_.push_back(std::move(request));
          action = next_action_locked();
        } else if (closing_) {
          // close() is waiting for this send: it gives up its place
          // rather than wait for a gateway that may never read again.
          co_return Sent::Dropped;
        } else {
          action = Action::Wait;
        }
      }
      if (action != Action::Wait) {
        act(action);
        co_return Sent::Queued;
      }
      co_await room_.wait();
    }
  }

  // The sending end is taken away: what is queued still goes out, then the
  // outgoing half ends.
  void end_writes() {
    Action action = Action::None;
    {
      std::lock_guard lock(mutex_);
      sender_taken_ = true;
      action = next_action_locked();
    }
    act(action);
  }

  // close() has been asked for: a send that would wait for room drops its
  // message instead.
  void begin_close() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    room_.ring();
  }

  // The starter gave up on this call: cancel it without telling anyone.
  void abandon() {
    {
      std::lock_guard lock(mutex_);
      abandoned_ = true;
      sender_taken_ = true;
    }
    context.TryCancel();
  }

  grpc::ClientContext context;
  EventSink& sink;
  const StreamOptions options;
  ResponseState texts;
  std::atomic<bool> llm_complete{false};
  std::atomic<bool> ended_early{false};
  std::atomic<bool> finished{false};
  std::atomic<std::uint64_t> audio_sequence{0};
  Bell done_bell;
  Bell finished_bell;
  runtime::OneShot<grpc::Status> started;
  AsyncMutex sender;

  void OnReadInitialMetadataDone(bool ok) override {
    if (!ok) return;  // the final status follows in OnDone
    {
      std::lock_guard lock(mutex_);
      headers_ = true;
    }
    started.send(grpc::Status::OK);
  }

  void OnReadDone(bool ok) override {
    bool abandoned = false;
    {
      std::lock_guard lock(mutex_);
      abandoned = abandoned_;
    }
    if (!ok || abandoned) {
      read_side_ended();
      return;
    }
    if (auto checked = protocol::check_wire_types(response_); !checked) {
      {
        std::lock_guard lock(mutex_);
        decode_error_ = "failed to decode Protobuf message: " + checked.error();
      }
      context.TryCancel();
      read_side_ended();
      return;
    }
    if (response_.response_case() == pb::SpeechResponse::kToolExecutionRequest) {
      const auto& request = response_.tool_execution_request();
      QLOG_INFO(kTarget, "Received tool execution request: {} ({})", request.tool_name(),
                request.request_id());
      runtime::spawn(run_tool(shared_from_this(), request.tool_name(), request.arguments_json(),
                              request.request_id()),
                     "tool", kTarget);
    } else if (handle_response(response_, sink, texts)) {
      QLOG_INFO(kTarget, "LLM response received, closing connection");
      llm_complete.exchange(true);
      done_bell.ring();
    }
    response_.Clear();
    StartRead(&response_);
  }

  void OnWriteDone(bool ok) override {
    Action action = Action::None;
    {
      std::lock_guard lock(mutex_);
      write_in_flight_ = false;
      if (!ok) {
        receiver_gone_ = true;
        queue_.clear();
      }
      action = next_action_locked();
    }
    room_.ring();
    act(action);
  }

  void OnWritesDoneDone(bool /*ok*/) override {
    bool release = false;
    {
      std::lock_guard lock(mutex_);
      release = !hold_released_;
      hold_released_ = true;
    }
    if (release) RemoveHold();
  }

  void OnDone(const grpc::Status& status) override {
    bool headers = false;
    bool abandoned = false;
    bool closed_by_us = false;
    std::optional<std::string> decode_error;
    {
      std::lock_guard lock(mutex_);
      headers = headers_;
      abandoned = abandoned_;
      closed_by_us = sender_taken_;
      decode_error = decode_error_;
    }
    if (!headers || abandoned) {
      // Refused, or given up on: the starter reports it (if still there).
      started.send(status.ok() ? grpc::Status(grpc::StatusCode::UNKNOWN,
                                              "the gateway ended the call before accepting it")
                               : status);
    } else {
      const grpc::Status effective =
          decode_error ? grpc::Status(grpc::StatusCode::INTERNAL, *decode_error) : status;
      const std::string text = protocol::render_status(effective);
      if (effective.ok()) {
        QLOG_INFO(kTarget, "gRPC stream closed by server");
      } else if (llm_complete.load()) {
        QLOG_DEBUG(kTarget, "gRPC stream closed after LLM complete: {}", text);
      } else {
        QLOG_ERROR(kTarget, "gRPC stream error: {}", text);
      }
      QLOG_DEBUG(kTarget, "Receive loop ended");
      if (!llm_complete.load() && !closed_by_us) {
        // Nothing more can arrive: the session's wait ends now, and the
        // pages learn why.
        ended_early.store(true);
        sink.emit("gateway-error",
                  json::Ordered(effective.ok() ? std::string(kEndedWithoutResult) : text));
      }
      done_bell.ring();
    }
    finished.store(true);
    finished_bell.ring();
    // The call may hold the last reference to its channel, and the channel
    // the last reference to gRPC's shared callback queue, whose release
    // shuts the queue down, joins the threads that serve it and frees it.
    // This reaction runs on one of those threads, which would join itself
    // and go on polling a freed queue: the call is let go on the blocking
    // pool instead. Nothing touches members after the hand-over.
    asio::post(runtime::Runtime::global().blocking_pool(),
               [keep = std::move(self_)]() mutable { keep.reset(); });
  }

 private:
  enum class Action { None, Write, WritesDone, RemoveHold, Wait };

  static asio::awaitable<void> run_tool(std::shared_ptr<Call> call, std::string name,
                                        std::string arguments, std::string request_id) {
    local_tools::ToolAnswer answer;
    if (!call->options.allow_tools) {
      QLOG_WARN(kTarget, "Refused local tool {} outside an agent session", name);
      answer.error = std::string(kToolsRefused);
    } else {
      if (call->options.tools) {
        answer = co_await call->options.tools(name, arguments);
      } else {
        answer = co_await local_tools::execute_local_tool(name, arguments);
      }
      QLOG_INFO(kTarget, "Local tool {} completed: result_len={} error={}", name,
                answer.result.size(), answer.error.empty() ? "none" : answer.error);
    }
    const Sent sent = co_await call->send(protocol::tool_result(
        std::move(request_id), std::move(answer.result), std::move(answer.error)));
    if (sent == Sent::Closed)
      QLOG_ERROR(kTarget, "Failed to send tool result: {}", "channel closed");
  }

  // What the writing side does next; called with mutex_ held.
  Action next_action_locked() {
    if (write_in_flight_) return Action::None;
    if (receiver_gone_) {
      if (hold_released_) return Action::None;
      hold_released_ = true;
      return Action::RemoveHold;
    }
    if (!queue_.empty()) {
      in_flight_ = std::move(queue_.front());
      queue_.pop_front();
      write_in_flight_ = true;
      return Action::Write;
    }
    if (sender_taken_ && !writes_done_started_) {
      writes_done_started_ = true;
      return Action::WritesDone;
    }
    return Action::None;
  }

  // gRPC operations start outside mutex_: they may run reactions inline.
  void act(Action action) {
    switch (action) {
      case Action::Write:
        StartWrite(&in_flight_);
        break;
      case Action::WritesDone:
        StartWritesDone();
        break;
      case Action::RemoveHold:
        RemoveHold();
        break;
      case Action::None:
      case Action::Wait:
        break;
    }
  }

  void read_side_ended() {
    Action action = Action::None;
    {
      std::lock_guard lock(mutex_);
      receiver_gone_ = true;
      queue_.clear();
      action = next_action_locked();
    }
    room_.ring();
    act(action);
  }

  std::unique_ptr<pb::SpeechGateway::Stub> stub_;
  std::mutex mutex_;
  std::deque<pb::AudioRequest> queue_;
  pb::AudioRequest in_flight_;
  bool write_in_flight_ = false;
  bool sender_taken_ = false;
  bool receiver_gone_ = false;
  bool writes_done_started_ = false;
  bool hold_released_ = false;
  bool headers_ = false;
  bool abandoned_ = false;
  bool closing_ = false;
  std::optional<std::string> decode_error_;
  pb::SpeechResponse response_;
  Bell room_;
  std::shared_ptr<Call> self_;
};

}  // namespace detail

namespace {

// Cancels a call that is being started unless the start succeeded.
struct AbandonUnlessStarted {
  std::shared_ptr<detail::Call> call;
  bool started = false;
  ~AbandonUnlessStarted() {
    if (!started) call->abandon();
  }
};

Status outcome_of(detail::Call::Sent sent) {
  if (sent == detail::Call::Sent::Closed) return fail("channel closed");
  return {};
}

}  // namespace

GatewayClient::GatewayClient(std::shared_ptr<detail::Call> call) : call_(std::move(call)) {}
GatewayClient::GatewayClient(GatewayClient&&) noexcept = default;
GatewayClient& GatewayClient::operator=(GatewayClient&& other) noexcept {
  if (this != &other) {
    if (call_) call_->end_writes();
    call_ = std::move(other.call_);
  }
  return *this;
}

GatewayClient::~GatewayClient() {
  if (call_) call_->end_writes();
}

asio::awaitable<std::expected<GatewayClient, Error>> GatewayClient::start_stream(
    Channel channel, EventSink& sink, std::optional<std::string> token, StreamOptions options) {
  QLOG_INFO(kTarget, "Starting streaming call");
  if (token && !valid_metadata_value(*token)) {
    co_return std::unexpected(Error("failed to parse metadata value"));
  }
  const auto start_timeout = options.start_timeout;
  auto call = std::make_shared<detail::Call>(sink, std::move(options));
  if (token) call->context.AddMetadata("authorization", *token);
  AbandonUnlessStarted guard{call};
  call->begin(channel);

  auto outcome = co_await (call->started.receive() || runtime::sleep_for(start_timeout));
  if (outcome.index() == 1) {
    co_return std::unexpected(Error(protocol::render_status(grpc::Status(
        grpc::StatusCode::DEADLINE_EXCEEDED,
        fmt::format("the gateway did not answer the call within {} ms", start_timeout.count())))));
  }
  const std::optional<grpc::Status>& status = std::get<0>(outcome);
  if (!status) co_return std::unexpected(Error("the call ended before it started"));
  if (!status->ok()) co_return std::unexpected(Error(protocol::render_status(*status)));
  guard.started = true;
  QLOG_INFO(kTarget, "Connected to gateway via gRPC");
  co_return GatewayClient(std::move(call));
}

asio::awaitable<std::expected<GatewayClient, Error>> GatewayClient::connect(
    std::string base_url, EventSink& sink, std::optional<std::string> token,
    ConnectOptions options) {
  auto channel = co_await get_or_create_channel(base_url, options.channel);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  auto first = co_await start_stream(*channel, sink, token, options.stream);
  if (first) co_return std::move(first);
  QLOG_WARN(kTarget, "Streaming failed, reconnecting: {}", first.error().message);
  // The old channel goes only once the new one carries a call: gRPC keeps
  // one completion queue for all callback calls of the process, and letting
  // its last user go only to build it again at once is a path on which
  // gRPC 1.51 has been seen to free memory twice.
  Channel retired = co_await take_cached_channel();
  channel = co_await get_or_create_channel(base_url, options.channel);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  auto second = co_await start_stream(*channel, sink, token, options.stream);
  retired.reset();
  co_return second;
}

asio::awaitable<Status> GatewayClient::send_start(StartMessage start) {
  if (!start.screenshot_jpeg.empty()) {
    QLOG_INFO(kTarget, "Sending start with screenshot: {} bytes", start.screenshot_jpeg.size());
  }
  if (start.location.latitude != 0.0 || start.location.longitude != 0.0) {
    QLOG_INFO(kTarget, "Sending start with location: ({}, {})", start.location.latitude,
              start.location.longitude);
  }
  const auto sent = co_await call_->send(protocol::start_request(start));
  if (sent == detail::Call::Sent::Closed) co_return fail("channel closed");
  QLOG_DEBUG(kTarget, "Sent start message");
  co_return Status{};
}

asio::awaitable<Status> GatewayClient::send_audio(std::string pcm) {
  // The number is used up even when the chunk never goes out.
  const std::uint64_t sequence = call_->audio_sequence.fetch_add(1);
  co_return outcome_of(co_await call_->send(protocol::audio_chunk(std::move(pcm), sequence)));
}

asio::awaitable<Status> GatewayClient::send_stop() {
  const auto sent = co_await call_->send(protocol::stop_request());
  if (sent == detail::Call::Sent::Closed) co_return fail("channel closed");
  QLOG_DEBUG(kTarget, "Sent stop message - LLM processing will begin");
  co_return Status{};
}

asio::awaitable<bool> GatewayClient::wait_for_llm(std::chrono::milliseconds timeout) {
  if (call_->llm_complete.load()) co_return true;
  if (call_->ended_early.load()) co_return false;
  auto outcome = co_await (call_->done_bell.wait() || runtime::sleep_for(timeout));
  if (outcome.index() == 0) co_return call_->llm_complete.load();
  QLOG_WARN(kTarget, "Timed out waiting for LLM response");
  co_return false;
}

bool GatewayClient::llm_complete() const {
  return call_->llm_complete.load();
}

std::optional<std::string> GatewayClient::take_final_text() {
  std::lock_guard lock(call_->texts.mutex);
  return std::exchange(call_->texts.final_text, std::nullopt);
}

std::optional<std::string> GatewayClient::take_raw_text() {
  std::lock_guard lock(call_->texts.mutex);
  return std::exchange(call_->texts.raw_text, std::nullopt);
}

asio::awaitable<void> GatewayClient::close() {
  // A send in progress completes first (unless it waits for room).
  call_->begin_close();
  auto guard = co_await call_->sender.lock();
  call_->end_writes();
}

asio::awaitable<bool> GatewayClient::wait_finished(std::chrono::milliseconds timeout) {
  if (call_->finished.load()) co_return true;
  co_await (call_->finished_bell.wait() || runtime::sleep_for(timeout));
  co_return call_->finished.load();
}

}  // namespace quorl::gateway::client
