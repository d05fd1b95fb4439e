#include "gateway/client.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <stop_token>
#include <vector>

#include <grpc/grpc.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "core/env.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "http/origin.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace quorl::gateway::client {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr const char* kTarget = "quorl::gateway::client";
constexpr std::size_t kQueueCapacity = 256;
constexpr std::string_view kEndedWithoutResult =
    "The gateway closed the stream before the response was complete";

// gRPC sends only printable ASCII in text metadata; anything else would
// fail deep inside the call, so it is refused before the call is made.
bool valid_metadata_value(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E) return false;
  }
  return true;
}

// Waits until the channel is connected; the failure's description otherwise.
// Blocking. A channel moves on only while something polls it: waiting for
// its state change on a completion queue does, where reading its state in a
// loop leaves it to gRPC's backup poller, which runs every 5 s (a program
// with no gRPC server of its own then connected seconds late). The wait
// looks at the program's stop every tenth of a second, so a gateway that
// never answers does not hold the program's end.
std::optional<std::string> wait_connected(const Channel& channel, const std::string& target,
                                          std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::system_clock::now() + timeout;
  const std::stop_token stop = runtime::program_stop();
  grpc_connectivity_state state = channel->GetState(/*try_to_connect=*/true);
  while (true) {
    if (state == GRPC_CHANNEL_READY) return std::nullopt;
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      return fmt::format("failed to connect to {}", target);
    }
    if (stop.stop_requested()) return std::string("cancelled");
    const auto now = std::chrono::system_clock::now();
    if (now >= deadline) {
      return fmt::format("connection to {} timed out after {} ms", target, timeout.count());
    }
    if (channel->WaitForStateChange(state,
                                    std::min(deadline, now + std::chrono::milliseconds(100)))) {
      state = channel->GetState(/*try_to_connect=*/true);
    }
  }
}

// The roots a TLS gateway is checked against: the bundle SSL_CERT_FILE
// names, as for every HTTPS request (a company's own CA, a test's),
// otherwise gRPC's own. An unreadable bundle fails the connect rather than
// trusting more than the user asked for.
Result<grpc::SslCredentialsOptions> tls_options() {
  grpc::SslCredentialsOptions options;
  const std::optional<std::string> file = env::get("SSL_CERT_FILE");
  if (!file || file->empty()) return options;
  std::ifstream in(*file, std::ios::binary);
  std::ostringstream pem;
  if (in) pem << in.rdbuf();
  if (!in || pem.str().empty()) {
    return fail("cannot read the certificates of SSL_CERT_FILE ({})", *file);
  }
  options.pem_root_certs = pem.str();
  return options;
}

}  // namespace

std::string normalize_url(std::string_view base_url) {
  auto endpoint = parse_endpoint(base_url);
  if (!endpoint) return std::string(base_url);
  return endpoint->normalized_url;
}

std::expected<Endpoint, Error> parse_endpoint(std::string_view base_url) {
  // Plain text only where nothing leaves the machine: the HTTP client's
  // rule, so the token goes over TLS to both.
  std::string url = http::over_tls(base_url);
  auto origin = http::origin_of(url);
  if (!origin) return std::unexpected(Error("invalid gateway address").because(origin.error()));
  Endpoint endpoint;
  endpoint.host = origin->host;
  endpoint.port = origin->port;
  endpoint.target = fmt::format("{}:{}", endpoint.host, endpoint.port);
  endpoint.tls = origin->scheme == "https";
  endpoint.normalized_url = std::move(url);
  return endpoint;
}

struct Connection::State : std::enable_shared_from_this<State> {
  State(asio::any_io_executor ex, ConnectionOptions options_in)
      : executor(ex), mutex(std::move(ex)), options(options_in) {}
  const asio::any_io_executor executor;
  // Held across a lookup or creation of the channel, and by the idle end.
  runtime::AsyncMutex mutex;
  const ConnectionOptions options;
  // Under `mutex`: the channel, and whether this connection holds gRPC
  // initialised (atomic: holds_grpc() reads it from any thread).
  Channel channel;
  std::atomic<bool> holds_grpc{false};
  // The channel an idle end lets go on the pool, for the length of that step.
  Channel ending;
  std::atomic<bool> released{false};
  // Under `use_mutex`: the calls alive, and the turn of the idle wait that
  // may end gRPC (every use of the channel and every new call starts a new
  // turn).
  mutable std::mutex use_mutex;
  int calls = 0;
  std::uint64_t turn = 0;
  mutable std::mutex location_mutex;
  std::optional<Location> location;

  void call_started() {
    std::lock_guard lock(use_mutex);
    ++calls;
    ++turn;
  }

  void call_ended() {
    {
      std::lock_guard lock(use_mutex);
      --calls;
    }
    idle_from_now();
  }

  // Starts the idle wait anew, unless a call is alive: it starts one when
  // it ends.
  void idle_from_now() {
    std::uint64_t idle_turn = 0;
    {
      std::lock_guard lock(use_mutex);
      if (calls > 0) return;
      idle_turn = ++turn;
    }
    if (released.load()) return;
    runtime::spawn(executor, end_when_idle(shared_from_this(), idle_turn), "gateway idle end",
                   kTarget);
  }

  // Ends the channel and gRPC when no call or use came after the last call
  // within the idle end.
  static asio::awaitable<void> end_when_idle(std::shared_ptr<State> self, std::uint64_t idle_turn) {
    co_await runtime::sleep_for(self->options.idle_end);
    auto guard = co_await self->mutex.lock();
    Channel channel;
    {
      // The release at the connection's end takes the channel under the
      // same lock, so the two never let one channel go twice.
      std::lock_guard lock(self->use_mutex);
      if (self->turn != idle_turn || self->calls > 0) co_return;
      if (self->released.load() || !self->holds_grpc) co_return;
      channel = std::exchange(self->channel, nullptr);
      // Said before the flag falls, so that whoever sees it fallen also
      // finds the line in the log.
      QLOG_INFO(kTarget, "No call for {} ms: the gateway connection and gRPC end until the next",
                self->options.idle_end.count());
      self->holds_grpc = false;
    }
    // Letting the channel go joins the threads of gRPC's callback queue,
    // and the last hold's end joins gRPC's own: neither on a runtime worker.
    // A connect that comes meanwhile initialises gRPC again on the pool;
    // gRPC's own lock orders that after this end.
    // The channel waits in the state, which this task keeps alive, so that
    // the pool's step owns nothing that its copies could let go.
    self->ending = std::move(channel);
    co_await runtime::run_blocking([state = self.get()] {
      std::exchange(state->ending, nullptr).reset();
      grpc_shutdown();
    });
  }
};

Connection::Connection(asio::any_io_executor executor, ConnectionOptions options)
    : state_(std::make_shared<State>(std::move(executor), options)) {}

Connection::~Connection() {
  release();
}

void Connection::release() {
  Channel channel;
  bool held = false;
  {
    // An idle end may be under way on the pool: it takes the channel under
    // this lock too, and finds it released.
    std::lock_guard lock(state_->use_mutex);
    if (state_->released.exchange(true)) return;
    channel = std::exchange(state_->channel, nullptr);
    held = state_->holds_grpc.exchange(false);
  }
  channel.reset();
  if (held) grpc_shutdown();
}

Connection::CallLease Connection::lease_call() {
  state_->call_started();
  return std::shared_ptr<void>(nullptr, [state = state_](void*) { state->call_ended(); });
}

bool Connection::holds_grpc() const {
  return state_->holds_grpc;
}

asio::awaitable<std::expected<Channel, Error>> Connection::channel(std::string base_url,
                                                                   ChannelOptions options) {
  auto guard = co_await state_->mutex.lock();
  auto channel = co_await cached_or_new(std::move(base_url), options);
  // Every use, failed or not, starts the idle wait anew; a call on the
  // channel holds it off until the call ends.
  state_->idle_from_now();
  co_return channel;
}

asio::awaitable<std::expected<Channel, Error>> Connection::cached_or_new(std::string base_url,
                                                                         ChannelOptions options) {
  auto& cache = *state_;
  if (cache.channel) {
    QLOG_DEBUG(kTarget, "Reusing cached gRPC channel");
    co_return cache.channel;
  }
  QLOG_INFO(kTarget, "Creating new gRPC channel");
  QLOG_INFO(kTarget, "Connecting to gateway via gRPC: {}", normalize_url(base_url));
  auto endpoint = parse_endpoint(base_url);
  if (!endpoint) co_return std::unexpected(endpoint.error());

  // gRPC's start makes its threads and may wait for the end of the one
  // before: on the pool, like the connect itself.
  const auto began = std::chrono::steady_clock::now();
  auto started_grpc = std::make_shared<std::chrono::steady_clock::duration>();
  auto create = [state = state_, endpoint = *endpoint, timeout = options.connect_timeout,
                 started_grpc]() -> std::expected<Channel, Error> {
    if (!state->holds_grpc) {
      const auto before = std::chrono::steady_clock::now();
      grpc_init();
      state->holds_grpc = true;
      *started_grpc = std::chrono::steady_clock::now() - before;
    }
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(protocol::kMaxReceiveMessageBytes);
    // A new channel must mean a new connection, never one shared with an
    // earlier channel to the same address.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    std::shared_ptr<grpc::ChannelCredentials> credentials;
    if (endpoint.tls) {
      auto tls = tls_options();
      if (!tls) return std::unexpected(Error("transport error").because(tls.error()));
      credentials = grpc::SslCredentials(*tls);
    } else {
      credentials = grpc::InsecureChannelCredentials();
    }
    if (!credentials) return std::unexpected(Error("transport error").because("TLS set-up failed"));
    Channel channel = grpc::CreateCustomChannel(endpoint.target, credentials, args);
    if (!channel) return std::unexpected(Error("transport error").because("no channel"));
    const std::optional<std::string> failure = wait_connected(channel, endpoint.target, timeout);
    if (failure) return std::unexpected(Error("transport error").because(*failure));
    return channel;
  };
  auto made = co_await runtime::run_network(std::move(create));
  if (!made) co_return std::unexpected(std::move(made.error()));
  const auto whole_ms = [](std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  QLOG_INFO(kTarget, "gRPC channel established");
  QLOG_INFO(kTarget, "The connect took {} ms, gRPC's own start {} ms of them",
            whole_ms(std::chrono::steady_clock::now() - began), whole_ms(*started_grpc));
  cache.channel = *made;
  co_return cache.channel;
}

asio::awaitable<Channel> Connection::take_channel() {
  auto guard = co_await state_->mutex.lock();
  co_return std::exchange(state_->channel, nullptr);
}

asio::awaitable<void> Connection::clear() {
  co_await take_channel();
}

Location Connection::location() const {
  std::lock_guard lock(state_->location_mutex);
  return state_->location.value_or(Location{});
}

bool handle_response(const pb::SpeechResponse& response, EventSink& sink, ResponseState& state) {
  const protocol::ResponseEffect effect = protocol::effect_of(response);
  {
    std::lock_guard lock(state.mutex);
    if (effect.final_text) state.final_text = effect.final_text;
    if (effect.raw_text) state.raw_text = effect.raw_text;
    if (effect.heard) state.heard = effect.heard;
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
    QLOG_ERROR(kTarget, "Gateway error: {}", log::outside(*effect.error_text));
    sink.emit("gateway-error", json::Ordered(effect.error_sentence.value_or(*effect.error_text)));
  }
  return effect.llm_complete;
}

namespace detail {

class Call;

// What the attempts of one session's call share: the queue of requests, the
// texts and signals the session reads, and the way back to the gateway for
// the one new call after a refusal.
struct Stream : std::enable_shared_from_this<Stream> {
  Stream(asio::any_io_executor ex, EventSink& sink_in, StreamOptions options_in)
      : executor(ex),
        sink(sink_in),
        options(std::move(options_in)),
        requests(kQueueCapacity, ex),
        done_bell(ex),
        finished_bell(ex) {}

  // The connection outlives every call's writer: the program releases it
  // only once the runtime's tasks have ended.
  struct Reconnect {
    Connection* connection;
    std::string base_url;
    ChannelOptions channel;
  };

  const asio::any_io_executor executor;
  EventSink& sink;
  const StreamOptions options;
  std::optional<std::string> token;
  // The connection whose channels carry the calls (none for a channel
  // handed in): each call holds off its idle end.
  Connection* connection = nullptr;
  std::optional<Reconnect> reconnect;
  runtime::BoundedChannel<pb::AudioRequest> requests;
  ResponseState texts;
  std::atomic<bool> llm_complete{false};
  std::atomic<bool> ended_early{false};
  std::atomic<bool> finished{false};
  std::atomic<std::uint64_t> audio_sequence{0};
  // close() or cancel(): what follows is the session's doing.
  std::atomic<bool> closed_by_session{false};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> warned_full{false};
  runtime::Notify done_bell;
  runtime::Notify finished_bell;

  // Queues one request; see GatewayClient's sends.
  asio::awaitable<Status> send(pb::AudioRequest request) {
    if (requests.size() >= kQueueCapacity && !warned_full.exchange(true)) {
      QLOG_WARN(kTarget, "The gateway is not keeping up: {} requests wait to go out",
                kQueueCapacity);
    }
    const bool queued = co_await requests.send(std::move(request));
    co_return queued ? Status{} : after_close();
  }

  // send without the wait: none when the queue is full, the request then
  // left as it was.
  std::optional<Status> try_send(pb::AudioRequest& request) {
    switch (requests.try_send(request)) {
      case runtime::BoundedChannel<pb::AudioRequest>::Offer::queued:
        return Status{};
      case runtime::BoundedChannel<pb::AudioRequest>::Offer::full:
        return std::nullopt;
      case runtime::BoundedChannel<pb::AudioRequest>::Offer::closed:
        break;
    }
    return after_close();
  }

  // What a send into the closed queue answers.
  Status after_close() const {
    if (closed_by_session.load()) return Status{};
    return fail("channel closed");
  }

  // A new call on the channel, already started.
  std::shared_ptr<Call> open_call(const Channel& channel);

  void cancel();

  // From a gRPC thread, one response at a time.
  void on_response(const pb::SpeechResponse& response) {
    if (response.response_case() == pb::SpeechResponse::kToolExecutionRequest) {
      const auto& request = response.tool_execution_request();
      QLOG_INFO(kTarget, "Received tool execution request: {} ({})",
                log::outside(request.tool_name()), log::outside(request.request_id()));
      runtime::spawn(executor,
                     run_tool(shared_from_this(), request.tool_name(), request.arguments_json(),
                              request.request_id()),
                     "tool", kTarget);
    } else if (handle_response(response, sink, texts)) {
      QLOG_INFO(kTarget, "LLM response received, closing connection");
      llm_complete.exchange(true);
      done_bell.notify();
    }
  }

  // The call is over: nothing more can be sent, and waits end.
  void end(std::optional<std::string> refused) {
    {
      std::lock_guard lock(mutex_);
      refusal_ = std::move(refused);
      current_.reset();
    }
    requests.close();
    if (!llm_complete.load()) ended_early.store(true);
    done_bell.notify();
    finished.store(true);
    finished_bell.notify();
  }

  std::optional<std::string> refusal() const {
    std::lock_guard lock(mutex_);
    return refusal_;
  }

 private:
  static asio::awaitable<void> run_tool(std::shared_ptr<Stream> stream, std::string name,
                                        std::string arguments, std::string request_id) {
    local_tools::ToolAnswer answer;
    if (!stream->options.allow_tools) {
      QLOG_WARN(kTarget, "Refused local tool {} outside an agent session", log::outside(name));
      answer.error = std::string(kToolsRefused);
    } else {
      if (stream->options.tools) {
        answer = co_await stream->options.tools(name, arguments);
      } else {
        answer = co_await local_tools::execute_local_tool(name, arguments);
      }
      QLOG_INFO(kTarget, "Local tool {} completed: result_len={} error={}", log::outside(name),
                answer.result.size(), answer.error.empty() ? "none" : log::outside(answer.error));
    }
    const Status sent = co_await stream->send(protocol::tool_result(
        std::move(request_id), std::move(answer.result), std::move(answer.error)));
    if (!sent) QLOG_ERROR(kTarget, "Failed to send tool result: {}", sent.error());
  }

  mutable std::mutex mutex_;
  std::weak_ptr<Call> current_;
  std::optional<std::string> refusal_;
};

// One StreamingSpeech call on the channel, its reactions turned into
// awaitable steps for the writer: write() ends when gRPC has taken the
// message (OnWriteDone), writes_done() when the outgoing half is closed.
// Reads are handled as they arrive. Messages travel as bytes, so that a
// response protobuf refuses is seen, and the call ended, here.
class Call final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>,
                   public std::enable_shared_from_this<Call> {
 public:
  explicit Call(std::shared_ptr<Stream> stream)
      : done(stream->executor), stream_(std::move(stream)) {}

  void begin(const Channel& channel, Connection::CallLease lease) {
    lease_ = std::move(lease);
    stub_ = std::make_unique<grpc::GenericStub>(channel);
    stub_->PrepareBidiStreamingCall(&context_, std::string(protocol::kStreamingSpeechPath),
                                    grpc::StubOptions(), this);
    self_ = shared_from_this();
    // Writes are started from outside the reactions, so the call must not
    // finish before the writer says so (release()).
    AddHold();
    StartRead(&read_buffer_);
    StartCall();
  }

  grpc::ClientContext& context() { return context_; }

  // Hands the message to gRPC and returns at once; written() tells how it
  // went. One write at a time: the one before must have been waited for.
  void start_write(const grpc::ByteBuffer& message) {
    auto written = std::make_shared<runtime::OneShot<bool>>(stream_->executor);
    {
      std::lock_guard lock(mutex_);
      write_buffer_ = message;
      step_ = written;
      writing_ = written;
    }
    StartWrite(&write_buffer_);
  }

  // Waits for the write in flight, if any: false when the call has ended
  // and its message did not go. A write long done costs no wait, so the
  // writer that looks only before its next write wakes once a message
  // instead of twice.
  asio::awaitable<bool> written() {
    std::shared_ptr<runtime::OneShot<bool>> writing;
    {
      std::lock_guard lock(mutex_);
      writing = std::move(writing_);
    }
    if (!writing) co_return true;
    const std::optional<bool> ok = co_await writing->receive();
    co_return ok.value_or(false);
  }

  // False when the call has ended and the message did not go.
  asio::awaitable<bool> write(const grpc::ByteBuffer& message) {
    const bool before = co_await written();
    if (!before) co_return false;
    start_write(message);
    const bool ok = co_await written();
    co_return ok;
  }

  asio::awaitable<void> writes_done() {
    auto closed = std::make_shared<runtime::OneShot<bool>>(stream_->executor);
    {
      std::lock_guard lock(mutex_);
      step_ = closed;
    }
    StartWritesDone();
    co_await closed->receive();
  }

  // The writer is done with the call: gRPC may now finish it.
  void release() {
    bool release = false;
    {
      std::lock_guard lock(mutex_);
      release = !released_;
      released_ = true;
    }
    if (release) RemoveHold();
  }

  void cancel() { context_.TryCancel(); }

  // The gateway has answered: headers, or a first message that carried them.
  bool answered() const { return answered_.load(); }
  bool read_side_ended() const { return read_ended_.load(); }
  std::optional<std::string> decode_error() const {
    std::lock_guard lock(mutex_);
    return decode_error_;
  }

  runtime::OneShot<grpc::Status> done;

  void OnReadInitialMetadataDone(bool ok) override {
    if (ok) answered_.store(true);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      end_of_reading();
      return;
    }
    answered_.store(true);
    std::vector<grpc::Slice> slices;
    std::string bytes;
    if (read_buffer_.Dump(&slices).ok()) {
      for (const auto& slice : slices) {
        bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
      }
    }
    auto response = protocol::decode_response(bytes);
    if (!response) {
      QLOG_ERROR(kTarget, "Cancelling the call: a response of {} bytes cannot be decoded ({})",
                 bytes.size(), response.error());
      {
        std::lock_guard lock(mutex_);
        decode_error_ = response.error();
      }
      context_.TryCancel();
      end_of_reading();
      return;
    }
    stream_->on_response(*response);
    StartRead(&read_buffer_);
  }

  void OnWriteDone(bool ok) override { complete_step(ok); }
  void OnWritesDoneDone(bool ok) override { complete_step(ok); }

  void OnDone(const grpc::Status& status) override {
    done.send(status);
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
  void complete_step(bool ok) {
    std::shared_ptr<runtime::OneShot<bool>> step;
    {
      std::lock_guard lock(mutex_);
      step = std::move(step_);
    }
    if (step) step->send(ok);
  }

  void end_of_reading() {
    read_ended_.store(true);
    // The writer waits on the queue alone.
    stream_->requests.wake_receiver();
  }

  // Goes last: the call's end, for the connection, is when nothing of it
  // holds the channel any more.
  Connection::CallLease lease_;
  std::shared_ptr<Stream> stream_;
  std::unique_ptr<grpc::GenericStub> stub_;
  grpc::ClientContext context_;
  mutable std::mutex mutex_;
  grpc::ByteBuffer read_buffer_;
  grpc::ByteBuffer write_buffer_;
  std::shared_ptr<runtime::OneShot<bool>> step_;
  // The write in flight, until written() takes it.
  std::shared_ptr<runtime::OneShot<bool>> writing_;
  bool released_ = false;
  std::atomic<bool> answered_{false};
  std::atomic<bool> read_ended_{false};
  std::optional<std::string> decode_error_;
  std::shared_ptr<Call> self_;
};

std::shared_ptr<Call> Stream::open_call(const Channel& channel) {
  auto call = std::make_shared<Call>(shared_from_this());
  if (token) call->context().AddMetadata("authorization", *token);
  bool cancel_now = false;
  {
    std::lock_guard lock(mutex_);
    current_ = call;
    cancel_now = cancelled.load();
  }
  call->begin(channel, connection != nullptr ? connection->lease_call() : nullptr);
  if (cancel_now) call->cancel();
  return call;
}

void Stream::cancel() {
  closed_by_session.store(true);
  cancelled.store(true);
  requests.close();
  std::shared_ptr<Call> call;
  {
    std::lock_guard lock(mutex_);
    call = current_.lock();
  }
  if (call) call->cancel();
}

}  // namespace detail

namespace {

using detail::Call;
using detail::Stream;

grpc::ByteBuffer serialize(const pb::AudioRequest& request) {
  grpc::ByteBuffer buffer;
  bool own = false;
  const grpc::Status status =
      grpc::SerializationTraits<pb::AudioRequest>::Serialize(request, &buffer, &own);
  if (!status.ok()) QLOG_ERROR(kTarget, "Cannot encode a request: {}", status.error_message());
  return buffer;
}

// Writes to the call what it has not yet carried: first the requests kept
// for a new call, then the queue, until the queue is closed and empty (the
// outgoing half is then closed) or the call can take no more. A request
// from the queue goes to gRPC and the writer waits for the queue again at
// once: how the write went is looked at before the next one, by when it is
// usually long done. Returns with no write in flight.
asio::awaitable<void> feed(Stream& stream, Call& call, std::vector<grpc::ByteBuffer>& unanswered) {
  for (const auto& message : unanswered) {
    const bool written = co_await call.write(message);
    if (!written) co_return;
  }
  while (true) {
    if (call.read_side_ended() || stream.cancelled.load()) break;
    if (auto request = stream.requests.try_receive()) {
      grpc::ByteBuffer message = serialize(*request);
      // Until the gateway answers, a refusal may still send everything to a
      // new call: keep it (the buffer shares its bytes), and with it what
      // was taken from the queue when the write before failed.
      if (call.answered()) {
        unanswered.clear();
      } else {
        unanswered.push_back(message);
      }
      const bool before = co_await call.written();
      if (!before) co_return;
      call.start_write(message);
      continue;
    }
    if (stream.requests.finished()) {
      const bool before = co_await call.written();
      if (!before) co_return;
      co_await call.writes_done();
      co_return;
    }
    // The end of reading wakes this wait too.
    co_await stream.requests.wait_ready_or_woken();
  }
  co_await call.written();
}

// The one new call after a refusal, on a fresh channel.
asio::awaitable<std::expected<std::shared_ptr<Call>, Error>> reopen(Stream& stream) {
  // The old channel goes only once the new one carries a call: gRPC keeps
  // one completion queue for all callback calls of the process, and letting
  // its last user go only to build it again at once is a path on which
  // gRPC 1.51 has been seen to free memory twice.
  Connection& connection = *stream.reconnect->connection;
  Channel retired = co_await connection.take_channel();
  auto channel = co_await connection.channel(stream.reconnect->base_url, stream.reconnect->channel);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  QLOG_INFO(kTarget, "Starting streaming call");
  auto call = stream.open_call(*channel);
  retired.reset();
  co_return call;
}

// The call has ended after the gateway answered it, or by the session.
void report_end(Stream& stream, const Call& call, const grpc::Status& status) {
  const std::optional<std::string> decode_error = call.decode_error();
  const grpc::Status effective =
      decode_error ? grpc::Status(grpc::StatusCode::INTERNAL, *decode_error) : status;
  const std::string text = protocol::render_status(effective);
  const bool by_session = stream.closed_by_session.load();
  if (stream.cancelled.load()) {
    QLOG_DEBUG(kTarget, "gRPC stream ended by the session: {}", log::outside(text));
  } else if (effective.ok()) {
    QLOG_INFO(kTarget, "gRPC stream closed by server");
  } else if (stream.llm_complete.load()) {
    QLOG_DEBUG(kTarget, "gRPC stream closed after LLM complete: {}", log::outside(text));
  } else {
    QLOG_ERROR(kTarget, "gRPC stream error: {}", log::outside(text));
  }
  QLOG_DEBUG(kTarget, "Receive loop ended");
  if (!stream.llm_complete.load() && !by_session) {
    // Nothing more can arrive: the session's wait ends now, and the pages
    // learn why.
    stream.sink.emit("gateway-error",
                     json::Ordered(effective.ok() ? std::string(kEndedWithoutResult) : text));
  }
  stream.end(std::nullopt);
}

// The one writer of a session's call: drains the queue into the call, and
// when the gateway refuses the call, opens the one new call and gives it
// everything again.
asio::awaitable<void> run_writer(std::shared_ptr<Stream> stream, std::shared_ptr<Call> call) {
  std::vector<grpc::ByteBuffer> unanswered;
  bool reopened = !stream->reconnect.has_value();
  while (true) {
    co_await feed(*stream, *call, unanswered);
    call->release();
    const std::optional<grpc::Status> ended = co_await call->done.receive();
    const grpc::Status status =
        ended.value_or(grpc::Status(grpc::StatusCode::UNKNOWN, "the call ended without a status"));
    // A session that has closed or cancelled its call waits for nothing
    // more: a refusal then is the call's end, never a reason to call again.
    if (call->answered() || stream->closed_by_session.load()) {
      report_end(*stream, *call, status);
      co_return;
    }
    const std::string refused = protocol::render_status(
        status.ok() ? grpc::Status(grpc::StatusCode::UNKNOWN,
                                   "the gateway ended the call before accepting it")
                    : status);
    if (reopened) {
      stream->end(refused);
      co_return;
    }
    reopened = true;
    QLOG_WARN(kTarget, "Streaming failed, reconnecting: {}", log::outside(refused));
    auto next = co_await reopen(*stream);
    if (!next) {
      stream->end(next.error().render());
      co_return;
    }
    call = std::move(*next);
  }
}

}  // namespace

GatewayClient::GatewayClient(std::shared_ptr<detail::Stream> stream) : stream_(std::move(stream)) {}
GatewayClient::GatewayClient(GatewayClient&&) noexcept = default;
GatewayClient& GatewayClient::operator=(GatewayClient&& other) noexcept {
  if (this != &other) {
    if (stream_) {
      stream_->closed_by_session.store(true);
      stream_->requests.close();
    }
    stream_ = std::move(other.stream_);
  }
  return *this;
}

GatewayClient::~GatewayClient() {
  if (stream_) {
    stream_->closed_by_session.store(true);
    stream_->requests.close();
  }
}

namespace {

// A new stream with its first call started and its writer running.
std::expected<std::shared_ptr<Stream>, Error> open_stream(
    asio::any_io_executor ex, const Channel& channel, EventSink& sink,
    std::optional<std::string> token, StreamOptions options, Connection* connection,
    std::optional<Stream::Reconnect> reconnect) {
  QLOG_INFO(kTarget, "Starting streaming call");
  if (token && !valid_metadata_value(*token)) {
    return std::unexpected(Error("failed to parse metadata value"));
  }
  auto stream = std::make_shared<Stream>(std::move(ex), sink, std::move(options));
  stream->token = std::move(token);
  stream->connection = connection;
  stream->reconnect = std::move(reconnect);
  auto call = stream->open_call(channel);
  runtime::spawn(stream->executor, run_writer(stream, std::move(call)), "gateway writer", kTarget);
  QLOG_INFO(kTarget, "Connected to gateway via gRPC");
  return stream;
}

}  // namespace

asio::awaitable<std::expected<GatewayClient, Error>> GatewayClient::start_stream(
    Channel channel, EventSink& sink, std::optional<std::string> token, StreamOptions options) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto stream =
      open_stream(ex, channel, sink, std::move(token), std::move(options), nullptr, std::nullopt);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  co_return GatewayClient(std::move(*stream));
}

asio::awaitable<std::expected<GatewayClient, Error>> GatewayClient::connect(
    Connection& connection, std::string base_url, EventSink& sink, std::optional<std::string> token,
    ConnectOptions options) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto channel = co_await connection.channel(base_url, options.channel);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  Stream::Reconnect reconnect{&connection, base_url, options.channel};
  auto first = open_stream(ex, *channel, sink, token, options.stream, &connection, reconnect);
  if (first) co_return GatewayClient(std::move(*first));
  QLOG_WARN(kTarget, "Streaming failed, reconnecting: {}", first.error().message);
  Channel retired = co_await connection.take_channel();
  channel = co_await connection.channel(base_url, options.channel);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  auto second = open_stream(ex, *channel, sink, token, options.stream, &connection, std::nullopt);
  retired.reset();
  if (!second) co_return std::unexpected(std::move(second.error()));
  co_return GatewayClient(std::move(*second));
}

asio::awaitable<Status> GatewayClient::send_start(StartMessage start) {
  if (!start.screenshot_jpeg.empty()) {
    QLOG_INFO(kTarget, "Sending start with screenshot: {} bytes", start.screenshot_jpeg.size());
  }
  if (start.location.latitude != 0.0 || start.location.longitude != 0.0) {
    QLOG_INFO(kTarget, "Sending start with location: ({}, {})", start.location.latitude,
              start.location.longitude);
  }
  const Status sent = co_await stream_->send(protocol::start_request(start));
  if (!sent) co_return sent;
  QLOG_DEBUG(kTarget, "Sent start message");
  co_return Status{};
}

asio::awaitable<Status> GatewayClient::send_audio(core::PcmChunk pcm) {
  // The number is used up even when the chunk never goes out.
  const std::uint64_t sequence = stream_->audio_sequence.fetch_add(1);
  co_return co_await stream_->send(protocol::audio_chunk(std::move(pcm), sequence));
}

std::optional<Status> GatewayClient::try_send_audio(core::PcmChunk& pcm) {
  const std::uint64_t sequence = stream_->audio_sequence.load();
  pb::AudioRequest request = protocol::audio_chunk(std::move(pcm), sequence);
  std::optional<Status> sent = stream_->try_send(request);
  if (!sent) {
    pcm = std::move(*request.mutable_audio_chunk()->mutable_pcm_data());
    return std::nullopt;
  }
  stream_->audio_sequence.store(sequence + 1);
  return sent;
}

asio::awaitable<Status> GatewayClient::send_stop() {
  const Status sent = co_await stream_->send(protocol::stop_request());
  if (!sent) co_return sent;
  QLOG_DEBUG(kTarget, "Sent stop message - LLM processing will begin");
  co_return Status{};
}

asio::awaitable<bool> GatewayClient::wait_for_llm(std::chrono::milliseconds timeout) {
  if (stream_->llm_complete.load()) co_return true;
  if (stream_->ended_early.load()) co_return false;
  auto outcome = co_await (stream_->done_bell.wait() || runtime::sleep_for(timeout));
  if (outcome.index() == 0) co_return stream_->llm_complete.load();
  QLOG_WARN(kTarget, "Timed out waiting for LLM response");
  co_return false;
}

bool GatewayClient::llm_complete() const {
  return stream_->llm_complete.load();
}

std::optional<std::string> GatewayClient::take_final_text() {
  std::lock_guard lock(stream_->texts.mutex);
  return std::exchange(stream_->texts.final_text, std::nullopt);
}

std::optional<std::string> GatewayClient::take_raw_text() {
  std::lock_guard lock(stream_->texts.mutex);
  return std::exchange(stream_->texts.raw_text, std::nullopt);
}

std::optional<std::string> GatewayClient::take_heard_text() {
  std::lock_guard lock(stream_->texts.mutex);
  return std::exchange(stream_->texts.heard, std::nullopt);
}

std::optional<std::string> GatewayClient::refusal() const {
  return stream_->refusal();
}

asio::awaitable<void> GatewayClient::close() {
  // What is queued still goes out; a send waiting for room gives up.
  stream_->closed_by_session.store(true);
  stream_->requests.close();
  co_return;
}

void GatewayClient::cancel() {
  stream_->cancel();
}

asio::awaitable<bool> GatewayClient::wait_finished(std::chrono::milliseconds timeout) {
  if (stream_->finished.load()) co_return true;
  co_await (stream_->finished_bell.wait() || runtime::sleep_for(timeout));
  co_return stream_->finished.load();
}

}  // namespace quorl::gateway::client
