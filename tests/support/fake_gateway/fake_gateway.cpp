/*
 * Runs an in-process gRPC speech gateway for tests: a callback generic service makes one
 * CallReactor per incoming call, which records the method, peer, metadata and each request, while
 * a thread of its own plays that call's Script, taken from the queue in arrival order or copied
 * from the default. Reactor callbacks, script threads and test-side waits share the State's one
 * mutex and one condition variable, `changed`, which is notified after every recorded change. The
 * destructor sets `stopping` so waiting scripts end their calls, shuts the server down and joins
 * every script thread. A listener that never answers, a free-port helper and builders for
 * SpeechResponse messages complete the file.
 */
#include "fake_gateway/fake_gateway.hpp"

#include "loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <grpc/grpc.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

namespace quorl::test {

// With a repeated key, std::multimap::find may return any of its values, not a chosen one.
std::optional<std::string> RecordedCall::metadata_value(const std::string& key) const {
  const auto it = metadata.find(key);
  if (it == metadata.end()) return std::nullopt;
  return it->second;
}

// Compares each recorded request's oneof case with kind, so a request that set none of the oneof's
// fields is never counted.
std::size_t RecordedCall::count(pb::AudioRequest::RequestCase kind) const {
  std::size_t n = 0;
  for (const auto& r : requests) n += r.message.request_case() == kind ? 1 : 0;
  return n;
}

// The response is serialized here, so the script holds bytes and later changes to the message have
// no effect.
Script& Script::send(pb::SpeechResponse response) {
  steps.emplace_back(Send{response.SerializeAsString()});
  return *this;
}

Script& Script::send_raw(std::string bytes) {
  steps.emplace_back(Send{std::move(bytes)});
  return *this;
}

Script& Script::wait_for(Predicate predicate) {
  steps.emplace_back(Wait{std::move(predicate)});
  return *this;
}

// Counts every recorded request, whatever its kind.
Script& Script::wait_for_requests(std::size_t count) {
  return wait_for([count](const RecordedCall& c) { return c.requests.size() >= count; });
}

// Satisfied as soon as one stop request has been recorded.
Script& Script::wait_for_stop() {
  return wait_for(
      [](const RecordedCall& c) { return c.count(pb::AudioRequest::kStopRequest) > 0; });
}

Script& Script::wait_for_tool_results(std::size_t count) {
  return wait_for([count](const RecordedCall& c) {
    return c.count(pb::AudioRequest::kToolExecutionResult) >= count;
  });
}

Script& Script::wait_for_half_close() {
  return wait_for([](const RecordedCall& c) { return c.half_closed; });
}

Script& Script::sleep(std::chrono::milliseconds duration) {
  steps.emplace_back(Sleep{duration});
  return *this;
}

// Only sets the limit; the reactor applies it only when read_requests is true, and a limit of 0
// starts no read at all, like read_requests = false.
Script& Script::stop_reading_after(std::size_t count) {
  read_limit = count;
  return *this;
}

Script& Script::finish(grpc::Status status) {
  steps.emplace_back(Finish{std::move(status)});
  return *this;
}

// With headers off and Finish as the only step, the status goes out with no initial metadata
// before it.
Script Script::refuse(grpc::Status status) {
  Script script;
  script.headers = false;
  script.finish(std::move(status));
  return script;
}

// The predicate is never true, so the script thread waits until the call is cancelled or the
// gateway stops, and only then ends the call.
Script Script::silent() {
  Script script;
  script.headers = false;
  script.wait_for([](const RecordedCall&) { return false; });
  return script;
}

// Shared through shared_ptr by the gateway, the service and every reactor, so a reactor still
// finishing after the gateway has begun to shut down keeps it alive.
struct FakeGateway::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::shared_ptr<RecordedCall>> calls;
  std::deque<Script> scripts;
  Script default_script;
  FakeGateway::Headers headers = FakeGateway::Headers::AtOnce;
  std::vector<std::thread> threads;
  bool stopping = false;
};

namespace {

// A failed Dump yields an empty string, which the caller then parses as an empty message.
std::string to_bytes(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// One call: the reactor records what arrives; a script thread plays the
// script. The thread never touches the reactor after it has called Finish.
class CallReactor final : public grpc::ServerGenericBidiReactor {
 public:
  // reads_left_ is 0 when reading is off, the limit when one is set, and empty (no limit)
  // otherwise; with a limit of 3 the third OnReadDone counts it down to 0 and starts no further
  // read.
  CallReactor(std::shared_ptr<FakeGateway::State> state, std::shared_ptr<RecordedCall> record,
              Script script)
      : state_(std::move(state)), record_(std::move(record)) {
    reads_left_ = script.read_requests ? script.read_limit : std::optional<std::size_t>(0);
    if (reads_left_ != std::optional<std::size_t>(0)) StartRead(&read_buffer_);
    // Headers go out here only when both the script and the gateway allow it; otherwise gRPC sends
    // them with the first write, or Finish sends the status alone.
    if (script.headers && state_->headers == FakeGateway::Headers::AtOnce) {
      StartSendInitialMetadata();
    }
    std::lock_guard lock(state_->mutex);
    // Registered under the mutex so the destructor's swap sees it and joins it; the thread
    // captures this, and play touches nothing after calling Finish, so OnDone may then delete the
    // reactor.
    state_->threads.emplace_back([this, script = std::move(script)] { play(script); });
  }

  // ok false means the client ended its outgoing half (or the call ended), which is recorded as
  // half_closed; notifying after unlocking wakes script steps and test waits.
  void OnReadDone(bool ok) override {
    {
      std::lock_guard lock(state_->mutex);
      if (ok) {
        RecordedRequest request;
        // bytes keep exactly what arrived, whatever the parse of it yields.
        request.bytes = to_bytes(read_buffer_);
        request.message.ParseFromString(request.bytes);
        request.arrived = std::chrono::steady_clock::now();
        record_->requests.push_back(std::move(request));
      } else {
        record_->half_closed = true;
      }
    }
    state_->changed.notify_all();
    if (!ok) return;
    if (reads_left_ && --*reads_left_ == 0) return;
    StartRead(&read_buffer_);
  }

  // Wakes play, which waits on write_done_ for each Send; ok false means the message could not go
  // out, and play then stops sending.
  void OnWriteDone(bool ok) override {
    {
      std::lock_guard lock(state_->mutex);
      write_done_ = true;
      write_ok_ = ok;
    }
    state_->changed.notify_all();
  }

  // Makes over() true, which ends every step play may be waiting in.
  void OnCancel() override {
    {
      std::lock_guard lock(state_->mutex);
      record_->cancelled = true;
    }
    state_->changed.notify_all();
  }

  // The last callback for the call; the record is shared, so it keeps finished after the reactor
  // deletes itself.
  void OnDone() override {
    {
      std::lock_guard lock(state_->mutex);
      record_->finished = true;
    }
    state_->changed.notify_all();
    delete this;
  }

 private:
  // With the state mutex held: the call cannot go on.
  bool over() const { return record_->cancelled || state_->stopping; }

  // Only one write is in flight at a time, since write_buffer_ must stay alive until OnWriteDone;
  // each Send waits for that before the next step.
  void play(const Script& script) {
    for (const auto& step : script.steps) {
      if (const auto* send = std::get_if<Script::Send>(&step)) {
        grpc::Slice slice(send->bytes);
        write_buffer_ = grpc::ByteBuffer(&slice, 1);
        {
          std::lock_guard lock(state_->mutex);
          // Once the call is cancelled or the gateway is stopping, no write is started and the
          // script is abandoned.
          if (over()) break;
          write_done_ = false;
        }
        StartWrite(&write_buffer_);
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, [&] { return write_done_; });
        if (!write_ok_) break;
      } else if (const auto* wait = std::get_if<Script::Wait>(&step)) {
        std::unique_lock lock(state_->mutex);
        // The predicate runs under the state mutex with the live record, on every notification.
        state_->changed.wait(lock, [&] { return over() || wait->predicate(*record_); });
        if (over()) break;
      } else if (const auto* pause = std::get_if<Script::Sleep>(&step)) {
        std::unique_lock lock(state_->mutex);
        // A pause, cut short when the call is cancelled or the gateway is stopping.
        state_->changed.wait_for(lock, pause->duration, [&] { return over(); });
        if (over()) break;
      } else if (const auto* finish = std::get_if<Script::Finish>(&step)) {
        // Returns at once, so steps after a Finish are never played.
        Finish(finish->status);
        return;
      }
    }
    {
      // Reached when the steps ran out or were broken off; Finish is still called so gRPC can
      // complete the call and deliver OnDone.
      std::unique_lock lock(state_->mutex);
      state_->changed.wait(lock, [&] { return over() || record_->half_closed; });
    }
    Finish(grpc::Status::OK);
  }

  std::shared_ptr<FakeGateway::State> state_;
  std::shared_ptr<RecordedCall> record_;
  grpc::ByteBuffer read_buffer_;
  grpc::ByteBuffer write_buffer_;
  bool write_done_ = false;
  bool write_ok_ = false;
  std::optional<std::size_t> reads_left_;  // none: no limit
};

}  // namespace

class FakeGatewayService final : public grpc::CallbackGenericService {
 public:
  explicit FakeGatewayService(std::shared_ptr<FakeGateway::State> state)
      : state_(std::move(state)) {}

  // The record is pushed before the reactor exists, so call_count includes calls whose script has
  // not started yet.
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    auto record = std::make_shared<RecordedCall>();
    record->method = ctx->method();
    record->peer = ctx->peer();
    // Key and value arrive as string references and are copied; repeated keys all stay in the
    // multimap.
    for (const auto& [key, value] : ctx->client_metadata()) {
      record->metadata.emplace(std::string(key.data(), key.size()),
                               std::string(value.data(), value.size()));
    }
    Script script;
    {
      std::lock_guard lock(state_->mutex);
      state_->calls.push_back(record);
      if (!state_->scripts.empty()) {
        script = std::move(state_->scripts.front());
        state_->scripts.pop_front();
      } else {
        // A copy, so the default stays in place for later calls.
        script = state_->default_script;
      }
    }
    state_->changed.notify_all();
    return new CallReactor(state_, std::move(record), std::move(script));
  }

 private:
  std::shared_ptr<FakeGateway::State> state_;
};

FakeGateway::FakeGateway() : FakeGateway(Options{}) {}

FakeGateway::FakeGateway(std::optional<Tls> tls)
    : FakeGateway([&] {
        Options options;
        options.tls = std::move(tls);
        return options;
      }()) {}

std::string to_string(FakeGateway::Headers headers) {
  return headers == FakeGateway::Headers::AtOnce ? "HeadersAtOnce" : "HeadersWithFirstMessage";
}

namespace {
// A file that cannot be opened yields an empty string.
std::string read_all(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}
}  // namespace

FakeGateway::FakeGateway(Options options)
    : state_(std::make_shared<State>()), tls_(options.tls.has_value()) {
  state_->headers = options.headers;
  const auto& tls = options.tls;
  // Keeps the gRPC library up for the whole test process: otherwise the
  // last server to go shuts it down and waits for connections still
  // closing, up to ten seconds.
  //
  // A dormant server, never destroyed, keeps gRPC's shared completion
  // queue for callback servers alive too: tearing that queue down and
  // building it again as test servers come and go is where gRPC 1.51 frees
  // memory twice.
  static const bool initialised = [] {
    grpc_init();
    static grpc::CallbackGenericService dormant_service;
    grpc::ServerBuilder keeper;
    keeper.RegisterCallbackGenericService(&dormant_service);
    static auto* dormant = keeper.BuildAndStart().release();
    (void)dormant;
    return true;
  }();
  (void)initialised;
  service_ = std::make_unique<FakeGatewayService>(state_);
  grpc::ServerBuilder builder;
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  if (tls) {
    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({read_all(tls->key_file), read_all(tls->cert_file)});
    credentials = grpc::SslServerCredentials(ssl);
  }
  // Port 0 lets the system pick; gRPC writes the chosen port into port_ during BuildAndStart, and
  // leaves it 0 when binding fails.
  builder.AddListeningPort("127.0.0.1:0", credentials, &port_);
  builder.RegisterCallbackGenericService(service_.get());
  // -1 removes the message-size limit for sending and for receiving.
  builder.SetMaxSendMessageSize(-1);
  builder.SetMaxReceiveMessageSize(-1);
  if (options.stream_window) {
    // The window is fixed by turning off the bandwidth probe that would otherwise grow it.
    builder.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, *options.stream_window);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  }
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) throw std::runtime_error("the fake gateway could not start");
}

FakeGateway::~FakeGateway() {
  {
    std::lock_guard lock(state_->mutex);
    // Set first and notified so script threads waiting in a step see over() and finish their calls
    // before Shutdown; Shutdown cancels whatever is still open after five seconds.
    state_->stopping = true;
  }
  state_->changed.notify_all();
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  server_->Wait();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    // Joined outside the mutex, because play needs it to finish.
    threads.swap(state_->threads);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  // The server is released before the service it was built with.
  server_.reset();
  service_.reset();
}

std::string FakeGateway::url() const {
  return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
}

// Consumed first in, first out by CreateReactor, one per call.
void FakeGateway::push_script(Script script) {
  std::lock_guard lock(state_->mutex);
  state_->scripts.push_back(std::move(script));
}

void FakeGateway::set_default_script(Script script) {
  std::lock_guard lock(state_->mutex);
  state_->default_script = std::move(script);
}

std::size_t FakeGateway::call_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls.size();
}

// Copied under the mutex so the caller reads it without racing the reactor's callbacks.
RecordedCall FakeGateway::call(std::size_t index) const {
  std::lock_guard lock(state_->mutex);
  if (index >= state_->calls.size()) throw std::out_of_range("no such call");
  return *state_->calls[index];
}

bool FakeGateway::wait_until(const std::function<bool()>& condition,
                             std::chrono::milliseconds timeout) const {
  // The condition may read the recorded state through call(), so it is
  // evaluated without the lock, on every change and at least every 10 ms.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(state_->mutex);
    // The wait is timed because a notification sent between the condition check and the lock would
    // otherwise be missed.
    state_->changed.wait_for(lock, std::chrono::milliseconds(10));
  }
  return true;
}

bool FakeGateway::wait_for_calls(std::size_t count, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return call_count() >= count; }, timeout);
}

bool FakeGateway::wait_for_call_end(std::size_t index, std::chrono::milliseconds timeout) const {
  // Checking call_count first keeps call() from throwing out_of_range for a call that has not
  // arrived.
  return wait_until([&] { return call_count() > index && call(index).finished; }, timeout);
}

SilentListener::SilentListener() {
  const auto listener = listen_loopback(16);
  fd_ = listener.fd;
  port_ = listener.port;
  // Polls with a 20 ms timeout so stop_ is seen quickly; accepted sockets stay open and unread
  // until destruction, so clients see a connection that never answers.
  thread_ = std::thread([this] {
    while (true) {
      {
        std::lock_guard lock(mutex_);
        if (stop_) return;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
          std::lock_guard lock(mutex_);
          accepted_.push_back(client);
        }
      }
    }
  });
}

SilentListener::~SilentListener() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  // Joined before the sockets close, so accepted_ no longer changes while it is read.
  thread_.join();
  for (const int fd : accepted_) ::close(fd);
  ::close(fd_);
}

std::string SilentListener::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

// Binds to port 0 on loopback so the system assigns a port, reads it back, then closes the socket
// so nothing listens there.
int unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

namespace responses {

// Setting the transcript field selects that case of the response's oneof; the other builders do
// the same for theirs.
pb::SpeechResponse transcript(std::string text, bool is_final, bool is_processed,
                              std::string raw_text) {
  pb::SpeechResponse r;
  auto* t = r.mutable_transcript();
  t->set_text(std::move(text));
  t->set_is_final(is_final);
  t->set_is_processed(is_processed);
  t->set_raw_text(std::move(raw_text));
  return r;
}

pb::SpeechResponse final_transcript(std::string text, std::string raw_text) {
  return transcript(std::move(text), true, true, std::move(raw_text));
}

pb::SpeechResponse llm_chunk(std::string text, bool is_final, std::string full_text,
                             std::string raw_text) {
  pb::SpeechResponse r;
  auto* c = r.mutable_llm_chunk();
  c->set_text(std::move(text));
  c->set_is_final(is_final);
  c->set_full_text(std::move(full_text));
  c->set_raw_text(std::move(raw_text));
  return r;
}

// Takes a plain int and casts it to the enum as it stands, so callers can pass any number.
pb::SpeechResponse event(int type) {
  pb::SpeechResponse r;
  r.mutable_event()->set_type(static_cast<pb::EventType>(type));
  return r;
}

pb::SpeechResponse error(int code, std::string message) {
  pb::SpeechResponse r;
  r.mutable_error()->set_code(static_cast<pb::ErrorCode>(code));
  r.mutable_error()->set_message(std::move(message));
  return r;
}

pb::SpeechResponse tool_request(std::string request_id, std::string tool_name,
                                std::string arguments_json) {
  pb::SpeechResponse r;
  auto* t = r.mutable_tool_execution_request();
  t->set_request_id(std::move(request_id));
  t->set_tool_name(std::move(tool_name));
  t->set_arguments_json(std::move(arguments_json));
  return r;
}

}  // namespace responses

}  // namespace quorl::test
