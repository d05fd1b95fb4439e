/*
 * Implements every port of SessionEngine with scriptable fakes, and bundles them in Rig, which
 * builds the engine and can spawn its hotkey action loop. A test sets the public fields (gateway
 * scripts, focus results, typing statuses, delays) before acting, then reads back the per-fake
 * records and the shared Timeline. The engine calls the fakes from runtime coroutines and blocking
 * threads, and the test reads them from its own thread, so each fake guards its recorded state
 * with a mutex or atomics. The accessors stream(n) and capture(n) wait for the n-th call, so a
 * test can ask for it before the engine gets there.
 */
#pragma once
// Fakes of the session engine's ports. Each one writes what happens to it
// into one shared timeline, so a test can check the order of things across
// the gateway, the microphone, the windows, the typing and the events.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/system_error.hpp>

#include "block_on.hpp"
#include "core/json.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "session/engine.hpp"
#include "session/ports.hpp"
#include "test_support.hpp"

namespace quorl::session::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The test process's runtime, which the fakes' queues are built on.
inline asio::any_io_executor executor() {
  // The process-wide runtime, so queues, signals and spawned replies share the engine's executor.
  return runtime::Runtime::global().executor();
}

using quorl::test::block_on;
using quorl::test::wait_until;

// A locked, append-only log of strings; entries() returns a copy, so readers never hold the lock
// while they compare.
class Timeline {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  // Position of the first entry equal to `entry`, or -1.
  long index_of(const std::string& entry) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i] == entry) return static_cast<long>(i);
    }
    return -1;
  }
  // index_of returns -1 when the entry is absent, so an absent entry is never contained.
  bool contains(const std::string& entry) const { return index_of(entry) >= 0; }
  // The entries that start with the prefix, prefix removed, in order.
  std::vector<std::string> with_prefix(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& e : entries()) {
      // rfind with position 0 matches only at the start. For example, prefix "s1 " turns "s1 stop"
      // into "stop".
      if (e.rfind(prefix, 0) == 0) out.push_back(e.substr(prefix.size()));
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// Events as "event name payload" in the timeline, and structured.
class RecordingSink final : public EventSink {
 public:
  explicit RecordingSink(std::shared_ptr<Timeline> timeline) : timeline_(std::move(timeline)) {}
  // The structured event is stored first, then its timeline line "event <name> <dump>".
  void emit(std::string_view name, const json::Ordered& payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(name), payload);
    }
    timeline_->add("event " + std::string(name) + " " + payload.dump());
  }
  std::vector<std::pair<std::string, json::Ordered>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // "name payload" of every event, in order.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events()) out.push_back(name + " " + payload.dump());
    return out;
  }
  // String payloads come back without their JSON quotes and anything else as its dump, so
  // "injection-success null" yields "null".
  std::vector<std::string> payloads_of(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [n, payload] : events()) {
      if (n == name)
        out.push_back(payload.is_string() ? payload.get<std::string>() : payload.dump());
    }
    return out;
  }

 private:
  std::shared_ptr<Timeline> timeline_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, json::Ordered>> events_;
};

// ------------------------------------------------------------------ gateway

// How the fake gateway answers one call.
struct GatewayScript {
  // Delay before the connect answers; the call is already registered and logged during it.
  std::chrono::milliseconds connect_delay = 0ms;
  std::optional<std::string> connect_error;
  bool fail_start = false;
  // Counted over every send. With 2, the first two sends succeed and the third and later ones
  // fail.
  int fail_audio_after = -1;  // sends after this many chunks fail
  bool fail_stop = false;
  // Completes the call this long after the stop request, with these texts
  // (no reply: the call never completes).
  bool reply_on_stop = true;
  // The delay between the stop request and the completion event.
  std::chrono::milliseconds reply_delay = 10ms;
  // The texts the completion carries by default; the delivery tests expect exactly these.
  std::optional<std::string> final_text = "hello";
  std::optional<std::string> raw_text = "hello raw";
  // A gateway that stops reading: audio sends after this many chunks (and
  // the stop request, with block_stop) wait for room until cancel().
  int block_audio_after = -1;
  bool block_stop = false;
  // What the gateway heard before any answer (its transcripts).
  std::optional<std::string> heard;
  // The call was refused: what refusal() answers (failing sends as above).
  std::optional<std::string> refusal;
  // close() waits for this, when set: the session keeps its lock meanwhile.
  std::shared_ptr<Signal> hold_close;
};

// One call's record, shared by FakeGateway's list, its FakeStream and the reply coroutine, so it
// outlives the stream object itself.
struct StreamRecord {
  int index = 0;  // 1 for the first call
  std::optional<std::string> token;
  std::string url;
  // Guards start, audio, audio_sends and the two texts; the flags and counters beside them are
  // atomics or Signals.
  std::mutex mutex;
  std::optional<StartMessage> start;
  Clock::time_point start_time;
  std::vector<PcmChunk> audio;
  int audio_sends = 0;
  std::atomic<bool> stop_sent{false};
  Clock::time_point stop_time;
  std::atomic<bool> closed{false};
  // Fired by FakeStream::cancel; this is what a blocked send or stop waits on.
  Signal cancelled{executor()};
  std::atomic<int> blocked{0};  // sends waiting for room right now
  Signal completed{executor()};
  std::optional<std::string> final_text;
  std::optional<std::string> raw_text;

  std::vector<PcmChunk> chunks() {
    std::lock_guard lock(mutex);
    return audio;
  }
  std::optional<StartMessage> start_message() {
    std::lock_guard lock(mutex);
    return start;
  }
};

class FakeStream final : public GatewayStream {
 public:
  FakeStream(std::shared_ptr<StreamRecord> record, GatewayScript script,
             std::shared_ptr<Timeline> timeline)
      : record_(std::move(record)), script_(std::move(script)), timeline_(std::move(timeline)) {}

  asio::awaitable<Status> send_start(StartMessage message) override {
    // A failed start records nothing, so start_message() stays empty.
    if (script_.fail_start) co_return fail("channel closed");
    {
      std::lock_guard lock(record_->mutex);
      record_->start = std::move(message);
      record_->start_time = Clock::now();
    }
    timeline_->add(name() + " start");
    co_return Status{};
  }
  asio::awaitable<Status> send_audio(PcmChunk chunk) override {
    bool block = false;
    {
      std::lock_guard lock(record_->mutex);
      // The send is counted before it is judged, so failing and blocking sends count too.
      ++record_->audio_sends;
      if (script_.fail_audio_after >= 0 && record_->audio_sends > script_.fail_audio_after) {
        co_return fail("channel closed");
      }
      block = script_.block_audio_after >= 0 && record_->audio_sends > script_.block_audio_after;
    }
    // A blocked send never stores its chunk, even when it ends successfully after a cancel.
    if (block) co_return co_await wait_for_room();
    std::lock_guard lock(record_->mutex);
    record_->audio.push_back(std::move(chunk));
    co_return Status{};
  }
  // The non-waiting send. A nullopt result means "would block": the caller must fall back to
  // send_audio, which then counts and waits.
  std::optional<Status> try_send_audio(PcmChunk& chunk) noexcept override {
    std::lock_guard lock(record_->mutex);
    // The count advances only when this call decides. With block_audio_after 3, sends 1 to 3 are
    // stored and the fourth returns nullopt with the count still at 3.
    const int sends = record_->audio_sends + 1;
    if (script_.fail_audio_after >= 0 && sends > script_.fail_audio_after) {
      record_->audio_sends = sends;
      return fail("channel closed");
    }
    // A send that would wait is left to send_audio, which counts it.
    if (script_.block_audio_after >= 0 && sends > script_.block_audio_after) return std::nullopt;
    record_->audio_sends = sends;
    record_->audio.push_back(std::move(chunk));
    return Status{};
  }
  asio::awaitable<Status> send_stop() override {
    // A failed stop spawns no reply, so the call never completes.
    if (script_.fail_stop) co_return fail("channel closed");
    if (script_.block_stop) co_return co_await wait_for_room();
    // The stop time and flag are set before the timeline entry and before the reply is spawned.
    record_->stop_time = Clock::now();
    record_->stop_sent.store(true);
    timeline_->add(name() + " stop");
    if (script_.reply_on_stop) {
      // The reply holds its own copies of the record and script, so it can complete the call after
      // this stream is gone.
      runtime::spawn(executor(), reply(record_, script_), "fake gateway reply");
    }
    co_return Status{};
  }
  asio::awaitable<bool> wait_for_completion(std::chrono::milliseconds timeout) override {
    using namespace asio::experimental::awaitable_operators;
    // A completion that already happened returns at once, without starting a timer.
    if (record_->completed.fired()) co_return true;
    const Clock::duration limit = timeout;  // no converted temporary in co_await (g++ 12)
    auto which = co_await (record_->completed.wait() || runtime::sleep_for(limit));
    // After the timer wins, the signal is checked again, so a completion that fired in the
    // meantime still counts.
    co_return which.index() == 0 || record_->completed.fired();
  }
  std::optional<std::string> take_final_text() noexcept override {
    std::lock_guard lock(record_->mutex);
    // exchange hands the text out once; a second take gets nullopt.
    return std::exchange(record_->final_text, std::nullopt);
  }
  std::optional<std::string> take_raw_text() noexcept override {
    std::lock_guard lock(record_->mutex);
    return std::exchange(record_->raw_text, std::nullopt);
  }
  std::optional<std::string> take_heard_text() noexcept override {
    std::lock_guard lock(record_->mutex);
    // Taken from this stream's copy of the script, so other calls keep their own heard text.
    return std::exchange(script_.heard, std::nullopt);
  }
  std::optional<std::string> refusal() noexcept override { return script_.refusal; }
  asio::awaitable<void> close() override {
    // While held, closed stays false and no close entry is logged.
    if (script_.hold_close) co_await script_.hold_close->wait();
    record_->closed.store(true);
    timeline_->add(name() + " close");
    co_return;
  }
  void cancel() noexcept override {
    // The timeline gets a cancel entry only when fire() returns true.
    if (record_->cancelled.fire()) timeline_->add(name() + " cancel");
  }

  // The gateway's completion event with its texts.
  static void complete(StreamRecord& record, std::optional<std::string> final_text,
                       std::optional<std::string> raw_text) {
    {
      std::lock_guard lock(record.mutex);
      // The texts are stored before the signal fires, so a waiter woken by it finds them.
      record.final_text = std::move(final_text);
      record.raw_text = std::move(raw_text);
    }
    record.completed.fire();
  }

 private:
  // Timeline names are "s" followed by the call's 1-based index, for example "s1".
  std::string name() const { return "s" + std::to_string(record_->index); }
  // Room never comes: the send ends when the call is cancelled (dropped,
  // as after a cancel) or when its waiter gives up (queuing nothing).
  asio::awaitable<Status> wait_for_room() {
    // A waiter that gives up cancels this wait, which then throws.
    struct Waiting {
      // Decrements blocked when the wait ends, whether it returns or unwinds because the waiter
      // gave up.
      std::atomic<int>& count;
      ~Waiting() { --count; }
    };
    ++record_->blocked;
    const Waiting waiting{record_->blocked};
    co_await record_->cancelled.wait();
    co_return Status{};
  }
  static asio::awaitable<void> reply(std::shared_ptr<StreamRecord> record, GatewayScript script) {
    const Clock::duration delay = script.reply_delay;
    co_await runtime::sleep_for(delay);
    complete(*record, script.final_text, script.raw_text);
  }

  std::shared_ptr<StreamRecord> record_;
  GatewayScript script_;
  std::shared_ptr<Timeline> timeline_;
};

class FakeGateway final : public Gateway {
 public:
  explicit FakeGateway(std::shared_ptr<Timeline> timeline) : timeline_(std::move(timeline)) {}

  // A queued script, if any, takes precedence over this one for the next connect.
  GatewayScript script;  // for every call without a queued one
  // Queued scripts are used once each, in FIFO order, by successive connects.
  void queue_script(GatewayScript s) {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(s));
  }
  std::pair<double, double> location{0.0, 0.0};

  asio::awaitable<Result<std::unique_ptr<GatewayStream>>> connect(std::string base_url,
                                                                  std::optional<std::string> token,
                                                                  bool agent_session) override {
    (void)agent_session;
    // Each call gets its own copy of a script, so later edits to `script` do not change a call
    // already made.
    GatewayScript s;
    auto record = std::make_shared<StreamRecord>();
    {
      std::lock_guard lock(mutex_);
      if (!queued_.empty()) {
        s = queued_.front();
        queued_.pop_front();
      } else {
        s = script;
      }
      // Registered and numbered under the lock before any delay or failure, so the third connect
      // is "s3" even if it then fails.
      record->index = static_cast<int>(streams_.size()) + 1;
      record->url = base_url;
      record->token = token;
      streams_.push_back(record);
    }
    timeline_->add("s" + std::to_string(record->index) + " connect");
    const Clock::duration delay = s.connect_delay;
    if (delay > 0ms) co_await runtime::sleep_for(delay);
    if (s.connect_error) {
      timeline_->add("s" + std::to_string(record->index) + " connect failed");
      co_return fail(*s.connect_error);
    }
    // The stream shares the record with streams_, so the test keeps seeing it after the engine
    // drops the stream.
    co_return std::make_unique<FakeStream>(record, s, timeline_);
  }
  std::pair<double, double> cached_location() noexcept override { return location; }

  std::size_t calls() const {
    std::lock_guard lock(mutex_);
    return streams_.size();
  }
  // The n-th call (1-based); waits for it to be made.
  std::shared_ptr<StreamRecord> stream(std::size_t n) const {
    // If the call still has not come when wait_until gives up, the result is null.
    wait_until([&] { return calls() >= n; });
    std::lock_guard lock(mutex_);
    return n <= streams_.size() ? streams_[n - 1] : nullptr;
  }

 private:
  std::shared_ptr<Timeline> timeline_;
  mutable std::mutex mutex_;
  std::deque<GatewayScript> queued_;
  std::vector<std::shared_ptr<StreamRecord>> streams_;
};

// ------------------------------------------------------------------ capture

// A chunk names its capture and its place: generation and sequence number.
inline PcmChunk make_chunk(std::uint64_t generation, std::uint32_t seq) {
  // Eight bytes: the low 32 bits of the generation, then the sequence number, each least
  // significant byte first. Generation 1, seq 7 gives 01 00 00 00 07 00 00 00.
  PcmChunk c(8, '\0');
  for (int i = 0; i < 4; ++i) c[i] = static_cast<char>(generation >> (8 * i));
  for (int i = 0; i < 4; ++i) c[4 + i] = static_cast<char>(seq >> (8 * i));
  return c;
}
inline std::uint32_t chunk_seq(const PcmChunk& c) {
  std::uint32_t seq = 0;
  for (int i = 0; i < 4; ++i) {
    // Each char goes through uint8_t first, so a byte of 0x80 or more is not sign-extended into
    // the high bits.
    seq |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(c[4 + i])) << (8 * i);
  }
  return seq;
}
inline std::uint64_t chunk_generation(const PcmChunk& c) {
  // Only four bytes are read back, so only the generation's low 32 bits survive the round trip.
  std::uint64_t g = 0;
  for (int i = 0; i < 4; ++i) {
    g |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(c[i])) << (8 * i);
  }
  return g;
}

// The per-capture record doubles as the CaptureControl handed to the engine, so its stop() ends
// the producer thread.
struct CaptureRecord : CaptureControl {
  std::uint64_t generation = 0;
  int index = 0;  // 1 for the first capture
  std::shared_ptr<AudioQueue> audio = std::make_shared<AudioQueue>(executor());
  std::shared_ptr<ErrorQueue> errors = std::make_shared<ErrorQueue>(executor());
  std::atomic<bool> stopped{false};
  mutable std::mutex times_mutex;
  // Appended only by the single producer thread, so the times stay sorted for lower_bound.
  std::vector<Clock::time_point> produced_at;  // when each chunk was queued
  // fetch_add hands out the sequence numbers 0, 1, 2, ...
  std::atomic<std::uint32_t> produced{0};
  std::shared_ptr<Timeline> timeline;
  std::thread producer;

  // How many chunks had been handed to the queue before `moment`.
  std::size_t produced_before(Clock::time_point moment) const {
    std::lock_guard lock(times_mutex);
    // lower_bound counts the chunks queued strictly before `moment`.
    return static_cast<std::size_t>(
        std::lower_bound(produced_at.begin(), produced_at.end(), moment) - produced_at.begin());
  }
  void note_produced() {
    std::lock_guard lock(times_mutex);
    produced_at.push_back(Clock::now());
  }

  void stop() noexcept override {
    // exchange makes stop idempotent: only the first call logs "micN stop".
    if (stopped.exchange(true)) return;
    timeline->add("mic" + std::to_string(index) + " stop");
  }
};

class FakeCapture final : public Capture {
 public:
  explicit FakeCapture(std::shared_ptr<Timeline> timeline) : timeline_(std::move(timeline)) {}
  ~FakeCapture() override { shutdown(); }

  // Every capture produces one chunk per period until stopped (0: none).
  std::chrono::microseconds period = 5ms;
  // Sent on the error queue right after the start.
  std::optional<std::string> start_error;
  // Chunks longer than the 8 bytes that name them are padded.
  std::size_t chunk_bytes = 8;
  // The capture cannot even be started, for this reason.
  std::optional<std::string> refused;

  // A refused start registers no capture, so count() does not change.
  Result<AudioChannels> start(std::uint64_t generation) noexcept override {
    if (refused) {
      timeline_->add("mic refused");
      return fail(*refused);
    }
    auto record = std::make_shared<CaptureRecord>();
    record->generation = generation;
    record->timeline = timeline_;
    {
      std::lock_guard lock(mutex_);
      record->index = static_cast<int>(captures_.size()) + 1;
      captures_.push_back(record);
    }
    timeline_->add("mic" + std::to_string(record->index) + " start");
    // Queued before the producer starts, so it reaches the error queue ahead of any audio.
    if (start_error) record->errors->send(*start_error);
    // Copied so later changes to the fields do not affect a capture that is already running.
    const auto every = period;
    const std::size_t bytes = chunk_bytes;
    if (every > 0us) {
      // The thread owns a shared_ptr to the record, so the record lives as long as the thread
      // runs.
      record->producer = std::thread([record, every, bytes] {
        auto next = Clock::now();
        while (!record->stopped.load()) {
          PcmChunk chunk = make_chunk(record->generation, record->produced.fetch_add(1));
          // A chunk_bytes below 8 never truncates the header that names the chunk.
          chunk.resize(std::max(bytes, chunk.size()));
          record->audio->send(std::move(chunk));
          record->note_produced();
          // Sleeping until a fixed schedule, rather than for a period each time, keeps the rate
          // from drifting.
          next += every;
          std::this_thread::sleep_until(next);
        }
        // Both queues are closed once stopped, so consumers see the end of the capture.
        record->audio->close();
        record->errors->close();
      });
    }
    return AudioChannels{record->audio, record->errors, record};
  }

  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return captures_.size();
  }
  std::shared_ptr<CaptureRecord> capture(std::size_t n) const {
    wait_until([&] { return count() >= n; });
    std::lock_guard lock(mutex_);
    return n <= captures_.size() ? captures_[n - 1] : nullptr;
  }
  // With no capture started, this is true.
  bool all_stopped() const {
    std::lock_guard lock(mutex_);
    for (const auto& c : captures_) {
      if (!c->stopped.load()) return false;
    }
    return true;
  }
  // Copies the list under the lock and joins outside it, so joining never blocks start() or
  // count().
  void shutdown() {
    std::vector<std::shared_ptr<CaptureRecord>> all;
    {
      std::lock_guard lock(mutex_);
      all = captures_;
    }
    for (auto& c : all) {
      c->stopped.store(true);
      if (c->producer.joinable()) c->producer.join();
    }
  }

 private:
  std::shared_ptr<Timeline> timeline_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<CaptureRecord>> captures_;
};

// ------------------------------------------------------------------ desktop

class FakeFocus final : public Focus {
 public:
  FocusCheck result;
  std::chrono::milliseconds delay = 0ms;
  FocusCheck check_focus() noexcept override {
    // The delay blocks the calling thread.
    if (delay > 0ms) std::this_thread::sleep_for(delay);
    return result;
  }
};

class FakeInjector final : public Injector {
 public:
  explicit FakeInjector(std::shared_ptr<Timeline> timeline) : timeline_(std::move(timeline)) {}
  Status result;
  std::chrono::milliseconds delay = 0ms;
  std::function<void()> while_typing;  // runs on the blocking pool while "typing"

  Status type_text(const std::string& text, std::optional<bool> hint,
                   std::chrono::steady_clock::time_point start_at) noexcept override {
    // The real one presses its first key no earlier.
    std::this_thread::sleep_until(start_at);
    if (while_typing) while_typing();
    if (delay > 0ms) std::this_thread::sleep_for(delay);
    {
      std::lock_guard lock(mutex_);
      typed_.emplace_back(text, hint);
    }
    // The "type <text>" entry is logged after the callback and the delay, just before the result
    // is returned.
    timeline_->add("type " + text);
    return result;
  }
  std::vector<std::pair<std::string, std::optional<bool>>> typed() const {
    std::lock_guard lock(mutex_);
    return typed_;
  }

 private:
  std::shared_ptr<Timeline> timeline_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::optional<bool>>> typed_;
};

class FakeUserData final : public UserData {
 public:
  std::vector<std::string> words;
  std::map<std::string, std::string> snippets;  // a whole-text title -> content
  Status history_result;

  std::vector<std::string> dictionary_words() noexcept override { return words; }
  // Only a text that equals a title as a whole is replaced: "sig" expands, "sig here" stays as it
  // is.
  std::string expand_snippets(const std::string& text) noexcept override {
    auto it = snippets.find(text);
    return it == snippets.end() ? text : it->second;
  }
  // The entry is recorded even when history_result reports a failure.
  Status add_history_entry(const HistoryRecord& record) noexcept override {
    std::lock_guard lock(mutex_);
    history_.push_back(record);
    return history_result;
  }
  std::vector<HistoryRecord> history() const {
    std::lock_guard lock(mutex_);
    return history_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<HistoryRecord> history_;
};

class FakeTokens final : public Tokens {
 public:
  std::optional<std::string> token = "id-token";
  asio::awaitable<std::optional<std::string>> fresh_token() override { co_return token; }
};

// The key listeners as the engine sees them: a key press sends its Start
// action once, its release the Stop action; a reset forgets the held keys,
// sending the Stop action of each (so the later real release sends nothing).
class FakeListeners final : public Hotkeys {
 public:
  explicit FakeListeners(std::shared_ptr<Timeline> timeline) : timeline_(std::move(timeline)) {}
  std::shared_ptr<ActionChannel> channel = std::make_shared<ActionChannel>(executor());

  // insert reports false for a key that is already held, so a repeated press sends no second
  // Start.
  void press(char key) {
    bool send = false;
    {
      std::lock_guard lock(mutex_);
      send = held_.insert(key).second;
    }
    timeline_->add(std::string("press ") + key);
    if (send) channel->send(start_of(key));
  }
  void release(char key) {
    bool send = false;
    {
      std::lock_guard lock(mutex_);
      // A release of a key that is not held, for example after a reset, sends nothing.
      send = held_.erase(key) > 0;
    }
    timeline_->add(std::string("release ") + key);
    if (send) channel->send(stop_of(key));
  }
  void reset_all_pressed_state() noexcept override {
    std::set<char> was;
    {
      std::lock_guard lock(mutex_);
      // Swapped out under the lock, then the Stop actions go out after it is released.
      was.swap(held_);
      ++resets_;
    }
    timeline_->add("keys reset");
    for (char key : was) channel->send(stop_of(key));
  }
  int resets() const {
    std::lock_guard lock(mutex_);
    return resets_;
  }

  // D = dictation, W = wand, A = agent.
  static HotkeyAction start_of(char key) {
    // Any key other than W or A starts a dictation.
    return key == 'W'   ? HotkeyAction::WandStart
           : key == 'A' ? HotkeyAction::AgentStart
                        : HotkeyAction::DictationStart;
  }
  static HotkeyAction stop_of(char key) {
    return key == 'W'   ? HotkeyAction::WandStop
           : key == 'A' ? HotkeyAction::AgentStop
                        : HotkeyAction::DictationStop;
  }

 private:
  std::shared_ptr<Timeline> timeline_;
  mutable std::mutex mutex_;
  std::set<char> held_;
  int resets_ = 0;
};

class FakeWindows final : public Windows {
 public:
  explicit FakeWindows(std::shared_ptr<Timeline> timeline) : timeline_(std::move(timeline)) {
    // "main" and "bubble" exist from the start, both hidden.
    windows_["main"] = {};
    windows_["bubble"] = {};
  }

  struct State {
    bool visible = false;
    std::optional<popup::Point> position;
    WindowSpec spec;
  };
  // How long a close request takes to remove the window (the shell's
  // event loop runs it later).
  std::chrono::milliseconds close_latency = 0ms;
  bool main_focused = false;
  std::vector<popup::Rect> monitor_list{{0, 0, 1920, 1080}};
  std::optional<popup::Rect> current{popup::Rect{0, 0, 1920, 1080}};
  std::optional<popup::WindowGeometry> popup_geometry;

  void show(const std::string& label) noexcept override { set_visible(label, true, "show "); }
  void hide(const std::string& label) noexcept override { set_visible(label, false, "hide "); }
  void focus(const std::string& label) noexcept override { timeline_->add("focus " + label); }
  void close(const std::string& label) noexcept override {
    {
      std::lock_guard lock(mutex_);
      // An unknown label logs nothing and does nothing.
      if (!windows_.contains(label)) return;
    }
    timeline_->add("close " + label);
    // With no latency the window is gone before close returns; otherwise exists() stays true until
    // the closer thread removes it.
    if (close_latency == 0ms) {
      remove(label);
      return;
    }
    std::lock_guard lock(mutex_);
    // Closer threads are kept and joined in the destructor, since they touch this object.
    closers_.emplace_back([this, label, latency = close_latency] {
      std::this_thread::sleep_for(latency);
      remove(label);
    });
  }
  asio::awaitable<bool> exists(std::string label) override {
    std::lock_guard lock(mutex_);
    co_return windows_.contains(label);
  }
  asio::awaitable<bool> is_focused(std::string label) override {
    // Only "main" can report the focus, and only when main_focused is set.
    co_return label == "main" && main_focused;
  }
  asio::awaitable<Status> create(WindowSpec spec) override {
    {
      std::lock_guard lock(mutex_);
      // A label in use is refused, as the shell refuses a second window with the same label.
      if (windows_.contains(spec.label)) {
        timeline_->add("create refused " + spec.label);
        co_return fail("a window with label `{}` already exists", spec.label);
      }
      // A created window starts hidden, with no position.
      windows_[spec.label] = State{false, std::nullopt, spec};
      created_.push_back(spec);
    }
    timeline_->add("create " + spec.url);
    co_return Status{};
  }
  void set_visible_on_all_workspaces(const std::string& label) noexcept override {
    timeline_->add("all workspaces " + label);
  }
  void set_position(const std::string& label, popup::Point position) noexcept override {
    std::lock_guard lock(mutex_);
    if (windows_.contains(label)) windows_[label].position = position;
  }
  asio::awaitable<std::optional<popup::Rect>> current_monitor(std::string) override {
    co_return current;
  }
  asio::awaitable<std::vector<popup::Rect>> monitors() override { co_return monitor_list; }
  asio::awaitable<std::optional<popup::WindowGeometry>> geometry(std::string label) override {
    std::lock_guard lock(mutex_);
    // An absent window has no geometry; any present label gets the same popup_geometry.
    if (!windows_.contains(label)) co_return std::nullopt;
    co_return popup_geometry;
  }

  bool visible(const std::string& label) const {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    return it != windows_.end() && it->second.visible;
  }
  bool has(const std::string& label) const {
    std::lock_guard lock(mutex_);
    return windows_.contains(label);
  }
  std::optional<State> state(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<WindowSpec> created() const {
    std::lock_guard lock(mutex_);
    return created_;
  }
  void add_window(const std::string& label) {
    std::lock_guard lock(mutex_);
    windows_[label] = {};
  }
  ~FakeWindows() override {
    std::vector<std::thread> closers;
    {
      std::lock_guard lock(mutex_);
      closers.swap(closers_);
    }
    for (auto& t : closers) t.join();
  }

 private:
  // An unknown label changes and logs nothing.
  void set_visible(const std::string& label, bool visible, const char* what) {
    {
      std::lock_guard lock(mutex_);
      auto it = windows_.find(label);
      if (it == windows_.end()) return;
      it->second.visible = visible;
    }
    timeline_->add(what + label);
  }
  // The "closed <label>" entry marks the removal itself, unlike the "close <label>" of the
  // request.
  void remove(const std::string& label) {
    {
      std::lock_guard lock(mutex_);
      windows_.erase(label);
    }
    timeline_->add("closed " + label);
  }

  std::shared_ptr<Timeline> timeline_;
  mutable std::mutex mutex_;
  std::map<std::string, State> windows_;
  std::vector<WindowSpec> created_;
  std::vector<std::thread> closers_;
};

// The selection and the clipboard as the wand sees them. The focused
// application holds `app_selection`: it is the primary selection unless
// `primary` says otherwise, and a copy chord puts it on the clipboard. Its
// focused element offers no text over the accessibility bus unless
// `focused` says otherwise.
class FakeSelection final : public Selection {
 public:
  explicit FakeSelection(std::shared_ptr<Timeline> timeline) : timeline_(std::move(timeline)) {}

  std::string app_selection;
  // By default the accessibility read fails, so the wand has to fall back to the selection or the
  // clipboard.
  Result<std::string> focused = fail("the focused element offers no text");
  // What reading the primary selection gives; none: app_selection.
  std::optional<Result<std::string>> primary;
  std::chrono::milliseconds primary_delay = 0ms;
  // The user's clipboard; none: it holds no text (reading it fails).
  std::optional<std::string> clipboard;
  std::optional<std::string> copy_error;

  Result<std::string> focused_selection() noexcept override {
    timeline_->add("sel focused");
    std::lock_guard lock(mutex_);
    return focused;
  }
  Result<std::string> read_focused_primary_selection() noexcept override {
    // Logged before the delay, so the entry marks when the read began.
    timeline_->add("sel primary");
    if (primary_delay > 0ms) std::this_thread::sleep_for(primary_delay);
    std::lock_guard lock(mutex_);
    // With `primary` unset, the application's selection is what the read returns.
    return primary.value_or(Result<std::string>(app_selection));
  }
  Result<std::string> read_clipboard() noexcept override {
    timeline_->add("sel read");
    std::lock_guard lock(mutex_);
    // No clipboard text makes the read fail.
    if (!clipboard) return fail("wl-paste failed");
    return *clipboard;
  }
  void clear_clipboard() noexcept override {
    timeline_->add("sel clear");
    std::lock_guard lock(mutex_);
    // Clearing leaves an empty text, not none, so a read after it succeeds with "".
    clipboard = "";
  }
  // What save_clipboard gives; none: the clipboard as it is.
  std::optional<std::string> save_error;
  struct Saved final : SavedClipboard {
    explicit Saved(std::optional<std::string> t) : text(std::move(t)) {}
    std::optional<std::string> text;
  };
  Result<std::shared_ptr<const SavedClipboard>> save_clipboard() noexcept override {
    timeline_->add("sel save");
    std::lock_guard lock(mutex_);
    if (save_error) return fail(*save_error);
    // The snapshot keeps none when the clipboard held no text, and restoring it puts none back.
    return std::make_shared<const Saved>(clipboard);
  }
  Status restore_clipboard(const std::shared_ptr<const SavedClipboard>& saved) noexcept override {
    // Only snapshots from save_clipboard can be given here: the cast assumes a Saved.
    const auto& text = dynamic_cast<const Saved&>(*saved).text;
    timeline_->add("sel restore " + text.value_or("(nothing)"));
    std::lock_guard lock(mutex_);
    clipboard = text;
    return {};
  }
  Status copy_selection() noexcept override {
    timeline_->add("sel copy");
    std::lock_guard lock(mutex_);
    if (copy_error) return fail(*copy_error);
    // An empty selection leaves the clipboard as it was.
    if (!app_selection.empty()) clipboard = app_selection;
    return {};
  }
  std::optional<std::string> clipboard_now() const {
    std::lock_guard lock(mutex_);
    return clipboard;
  }

 private:
  std::shared_ptr<Timeline> timeline_;
  mutable std::mutex mutex_;
};

class FakeScreenshot final : public Screenshot {
 public:
  explicit FakeScreenshot(std::shared_ptr<Timeline> timeline) : timeline_(std::move(timeline)) {}
  Result<std::vector<std::uint8_t>> result = std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF, 0xD9};
  // Runs while the picture is taken: a screen that takes until some state
  // holds.
  std::function<void()> hold;
  std::atomic<int> calls{0};

  Result<std::vector<std::uint8_t>> capture_full_screen() noexcept override {
    // Counted and logged before hold runs, so a test can see a picture being taken while it is
    // held.
    ++calls;
    timeline_->add("shot start");
    if (hold) hold();
    timeline_->add("shot done");
    return result;
  }

 private:
  std::shared_ptr<Timeline> timeline_;
};

// Short waits for tests, in proportion to the product's.
inline Timings fast_timings() {
  // Only these fields are changed; the rest keep their Timings defaults.
  Timings t;
  t.lock_poll = 5ms;
  t.lock_polls = 20;
  t.min_audio = 200ms;
  t.safety_stop = 3s;
  t.wait_dictation = 1500ms;
  t.wait_agent = 2000ms;
  t.wait_command = 1500ms;
  t.flush_pause = 1ms;
  t.agent_hold = 150ms;
  t.focus_delay = 20ms;
  t.popup_inject_delay = 20ms;
  t.popup_close_delay = 30ms;
  t.popup_gone_poll = 5ms;
  t.popup_gone_wait = 1000ms;
  t.error_linger = 20ms;
  t.capture_verdict = 300ms;
  return t;
}

// The engine with every port faked and the action loop running.
struct Rig {
  // Members are built in declaration order, and the fakes below take the timeline, so it must stay
  // first.
  std::shared_ptr<Timeline> timeline = std::make_shared<Timeline>();
  std::shared_ptr<FakeGateway> gateway = std::make_shared<FakeGateway>(timeline);
  std::shared_ptr<FakeCapture> capture = std::make_shared<FakeCapture>(timeline);
  std::shared_ptr<FakeFocus> focus = std::make_shared<FakeFocus>();
  std::shared_ptr<FakeInjector> injector = std::make_shared<FakeInjector>(timeline);
  std::shared_ptr<FakeUserData> userdata = std::make_shared<FakeUserData>();
  std::shared_ptr<FakeTokens> tokens = std::make_shared<FakeTokens>();
  std::shared_ptr<FakeListeners> keys = std::make_shared<FakeListeners>(timeline);
  std::shared_ptr<FakeWindows> windows = std::make_shared<FakeWindows>(timeline);
  std::shared_ptr<RecordingSink> events = std::make_shared<RecordingSink>(timeline);
  std::shared_ptr<FakeSelection> selection = std::make_shared<FakeSelection>(timeline);
  std::shared_ptr<FakeScreenshot> screenshot = std::make_shared<FakeScreenshot>(timeline);
  std::shared_ptr<SessionEngine> engine;

  // `adjust` may put real modules in place of fakes before the engine is made.
  explicit Rig(Timings timings = fast_timings(), bool with_loop = true,
               const std::function<void(Ports&)>& adjust = {}) {
    // By default the focus is an editable text field, so a dictation gets typed.
    focus->result = FocusCheck{true, "text"};
    Ports ports;
    ports.gateway = gateway;
    ports.capture = capture;
    ports.focus = focus;
    ports.injector = injector;
    ports.userdata = userdata;
    ports.tokens = tokens;
    ports.hotkeys = keys;
    ports.windows = windows;
    ports.events = events;
    ports.selection = selection;
    ports.screenshot = screenshot;
    // FakeGateway only records this URL; it never connects to it.
    ports.gateway_url = [] { return std::string("http://127.0.0.1:1/"); };
    // adjust runs after the fakes are set into ports and before the engine is created, so its
    // changes are what the engine gets.
    if (adjust) adjust(ports);
    engine = SessionEngine::create(executor(), std::move(ports), timings);
    if (with_loop) {
      // Key presses on the fake listeners reach the engine only through this loop; with_loop false
      // leaves them unread.
      runtime::spawn(executor(), engine->hotkey_action_loop(keys->channel), "test action loop");
    }
  }
  ~Rig() {
    // Closing the action channel lets no further key actions reach the engine.
    keys->channel->close();
    // Let running sessions end before the fakes go.
    wait_until([&] { return !engine->recording() && capture->all_stopped(); }, 10s);
    // Joins every producer thread before the fakes they write to are destroyed.
    capture->shutdown();
  }

  // Idle: the lock is free and the last event is "idle".
  bool idle() const {
    const auto lines = events->lines();
    // Both conditions are needed: the engine has stopped recording and the last event is "idle".
    return !engine->recording() && !lines.empty() && lines.back() == "state-changed \"idle\"";
  }
  bool wait_idle(std::chrono::milliseconds limit = 10s) const {
    return wait_until([&] { return idle(); }, limit);
  }
  int count(const std::string& event_line) const {
    int n = 0;
    // Counts exact matches of the whole rendered line, payload included.
    for (const auto& l : events->lines()) n += l == event_line;
    return n;
  }
};

}  // namespace quorl::session::test
