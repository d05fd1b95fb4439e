/*
 * Forwards the agents pages' calls to the gateway and runs the creator's event streams. A proxied
 * call goes out once, with the bearer token, and only after its path is shown to stay under
 * "/api/", its method is one of four and its address is the gateway's. Each creator stream runs
 * run_stream on its own jthread. State holds a generation counter and the threads behind one
 * mutex; start and stop raise the counter under it, so emit_if_current drops the events of every
 * stream begun before the latest rise.
 */
#include "services/agents.hpp"

#include <atomic>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/user_text.hpp"
#include "http/http.hpp"
#include "runtime/runtime.hpp"
#include "services/event_stream.hpp"

namespace quorl::agents {
namespace {

constexpr const char* kTarget = "quorl::agents";

// Bounds are inclusive: 200 and 299 pass, 199 and 300 fail.
bool is_success(long status) {
  return status >= 200 && status <= 299;
}

// "." and "..", also written with "%2e" or "%2E" for a dot: the HTTP layer
// resolves them, so "/api/../x" would reach "/x" with the token attached.
bool is_dot_segment(std::string_view segment) {
  // Holds the segment with each percent-encoded dot decoded, so "%2e%2E" becomes ".." and is
  // refused like "..".
  std::string dots;
  for (std::size_t i = 0; i < segment.size();) {
    if (segment.substr(i, 3) == "%2e" || segment.substr(i, 3) == "%2E") {
      dots.push_back('.');
      i += 3;
    } else {
      dots.push_back(segment[i]);
      ++i;
    }
    // Longer than two decoded characters can never be a dot segment, so the scan stops early:
    // "abc" returns false after its third character.
    if (dots.size() > 2) return false;
  }
  return dots == "." || dots == "..";
}

bool stays_under_api(std::string_view path) {
  // A fragment is refused outright rather than resolved.
  if (!path.starts_with("/api/") || path.find('#') != std::string_view::npos) return false;
  // Only the path is resolved; the query travels as it is.
  std::string_view rest = path.substr(0, path.find('?'));
  // At the top of each pass, rest begins at a "/". For "/api/a/../b" the segments "api", "a" and
  // ".." are checked in turn and ".." refuses it; an empty segment, as in "/api/", passes.
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the "/"
    const auto end = rest.find('/');
    if (is_dot_segment(rest.substr(0, end))) return false;
    // This was the last segment, so nothing is left to check.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return true;
}

// Only ASCII a to z change, whatever the locale, so "Get" becomes "GET" and other bytes stay as
// they are.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// ---- the creator streams ---------------------------------------------------

struct RunningStream {
  std::jthread thread;
  // Set by the thread as its last step and read by start to reap it; shared so the flag outlives
  // whichever of the thread and the entry ends first.
  std::shared_ptr<std::atomic<bool>> finished;
};

}  // namespace

// The stream whose events reach the pages is the one with the current
// generation; every emission checks it under the lock, so once a newer
// stream has started (or all were stopped) an older one sends nothing more.
struct CreatorStreams::State {
  std::mutex mutex;
  // Raised by each start and each stop; the first stream gets 1, and after stop no job's
  // generation matches.
  std::uint64_t current = 0;
  // Threads that were asked to stop stay here until a later start reaps them or stop joins them.
  std::vector<RunningStream> running;
};

namespace {

struct StreamJob {
  // Outlives the job: the streams are stopped, and their threads joined,
  // before it goes.
  CreatorStreams::State* streams = nullptr;
  std::uint64_t generation = 0;
  std::string url;
  std::string token;
  std::shared_ptr<EventSink> events;
  services::Limits limits;
};

// The emission itself runs under the lock, so a start or stop that raises current waits until it
// is done; false tells the reader to abort the transfer.
bool emit_if_current(const StreamJob& job, std::string_view name, const json::Ordered& payload) {
  auto& all = *job.streams;
  std::lock_guard lock(all.mutex);
  if (all.current != job.generation) return false;
  job.events->emit(name, payload);
  return true;
}

void run_stream(std::stop_token stop, const StreamJob& job) {
  http::Request request;
  request.url = job.url;
  request.headers = {{"Authorization", "Bearer " + job.token}};
  request.timeout = job.limits.stream;
  // request_stop from start or stop aborts the transfer through this token.
  request.cancel = stop;
  // The stream is read as it comes; what it keeps is bounded below.
  request.max_body.reset();

  // Set only once headers arrive, which tells a failed connection apart from a refusal.
  bool answered = false;
  long status = 0;
  std::string refusal;  // the body of an answer outside 2xx
  EventStreamReader reader;
  std::optional<std::string> too_long;
  const std::function<void(const http::Response&)> on_headers = [&](const http::Response& r) {
    answered = true;
    status = r.status;
    QLOG_INFO(kTarget, "[creator_stream] connected, status: {}", http::status_text(status));
  };
  // Returning false aborts the transfer. Outside 2xx the body is only collected, up to reply_bytes
  // (8 MiB by default); past that the read stops.
  const std::function<bool(std::string_view)> on_text = [&](std::string_view piece) {
    if (!is_success(status)) {
      refusal.append(piece);
      return refusal.size() <= job.limits.reply_bytes;
    }
    // Each completed data text goes out as one event; once this stream is no longer current, the
    // transfer is aborted.
    for (std::string& data : reader.feed(piece)) {
      QLOG_INFO(kTarget, "[creator_stream] emitting event: {}", log::user_text(kTarget, data));
      if (!emit_if_current(job, "creator-event", json::Ordered(std::move(data)))) return false;
    }
    // A block that grows past event_bytes (1 MiB by default) without its blank line aborts the
    // stream with an error.
    if (reader.pending().size() > job.limits.event_bytes) {
      too_long =
          fmt::format("an event of the stream is longer than {} bytes", job.limits.event_bytes);
      return false;
    }
    return true;
  };
  auto outcome = http::perform_streamed(request, on_text, on_headers);
  // A stream that was ended, or a program that is stopping, gets no error and no done event.
  if (stop.stop_requested() || runtime::program_stop().stop_requested()) return;
  if (!answered) {
    emit_if_current(job, "creator-error", json::Ordered("Connection failed: " + outcome.error()));
    return;
  }
  // When the transfer ended in an error, as when the refusal passed reply_bytes, the body is left
  // out of the error text.
  if (!is_success(status)) {
    const std::string body = outcome ? text::outside(refusal) : std::string();
    emit_if_current(job, "creator-error", json::Ordered(fmt::format("HTTP {}: {}", status, body)));
    return;
  }
  // An oversized event is reported as a stream error, whatever the transfer itself answered.
  if (too_long) outcome = fail(std::move(*too_long));
  // There is no return after the error, so "creator-done" follows "creator-error" here.
  if (!outcome) {
    QLOG_WARN(kTarget, "creator stream chunk error: {}", outcome.error());
    emit_if_current(job, "creator-error", json::Ordered("Stream error: " + outcome.error()));
  }
  // A block without its closing blank line is dropped.
  emit_if_current(job, "creator-done", json::Ordered());
}

}  // namespace

json::Ordered to_json(const ApiCallResult& result) {
  json::Ordered j = json::Ordered::object();
  j["status"] = result.status;
  j["body"] = result.body;
  return j;
}

asio::awaitable<Result<ApiCallResult>> agent_api_call(std::string gateway_url, std::string token,
                                                      std::string method, std::string path,
                                                      std::optional<std::string> body,
                                                      services::Limits limits) {
  // Checked in this order: path, then method, then gateway, so a bad path fails before the other
  // two are looked at.
  if (!stays_under_api(path)) co_return fail("Only /api/ paths are allowed");
  const std::string verb = ascii_upper(method);
  if (verb != "GET" && verb != "POST" && verb != "PUT" && verb != "DELETE") {
    co_return fail("Unsupported method: {}", text::outside(method));
  }
  if (auto gateway = services::check_gateway(gateway_url); !gateway) {
    co_return fail("HTTP request failed: {}", gateway.error());
  }
  http::Request request;
  request.method = verb;
  request.url = http::join(gateway_url, path);
  // With no body the request still carries Content-Type and a Content-Length of 0.
  std::string payload = std::move(body).value_or("");
  request.headers = {{"Authorization", "Bearer " + token},
                     {"Content-Type", "application/json"},
                     {"Content-Length", std::to_string(payload.size())}};
  request.body = std::move(payload);
  request.timeout = limits.api_call;
  request.max_body = limits.reply_bytes;
  auto reply = co_await http::fetch_reply(std::move(request));
  if (!reply) co_return fail(services::no_reply(reply.error()));
  if (reply->body_error) co_return fail("Failed to read response: {}", *reply->body_error);
  // Any status is a success here; the caller reads status and body.
  co_return ApiCallResult{static_cast<std::uint16_t>(reply->response.status),
                          http::body_text(reply->response)};
}

CreatorStreams::CreatorStreams() : state_(std::make_unique<State>()) {}

// Joining every thread here keeps State alive for as long as any StreamJob points at it.
CreatorStreams::~CreatorStreams() {
  stop();
}

Status CreatorStreams::start(std::string_view gateway_url, std::string token,
                             std::string_view session_id, std::shared_ptr<EventSink> events,
                             services::Limits limits) {
  // Both checks run before any lock or thread, so a failure leaves the running stream untouched.
  if (auto gateway = services::check_gateway(gateway_url); !gateway) {
    return fail("Connection failed: {}", gateway.error());
  }
  auto segment = services::path_segment(session_id, "creator session id");
  if (!segment) return fail(std::move(segment.error()));

  StreamJob job;
  job.streams = state_.get();
  job.url = http::join(gateway_url, "/api/creator/" + *segment + "/stream");
  job.token = std::move(token);
  job.events = std::move(events);
  job.limits = limits;

  auto& all = *state_;
  std::lock_guard lock(all.mutex);
  // Only threads that flagged themselves finished are joined under the lock; having stored the
  // flag as their last step, they need the mutex no more.
  std::erase_if(all.running, [](RunningStream& s) {
    if (!s.finished->load()) return false;
    s.thread.join();
    return true;
  });
  // From here the older streams' emissions fail, even if the new thread cannot be created below.
  job.generation = ++all.current;
  // Older threads are only asked to stop, not joined, so start returns without waiting for them.
  for (auto& s : all.running) s.thread.request_stop();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  try {
    // The job moves into the thread, and jthread passes its stop_token as the first argument.
    std::jthread thread([job = std::move(job), finished](std::stop_token stop) {
      // Catching here still lets finished be set; exceptions not derived from std::exception are
      // not caught.
      try {
        run_stream(stop, job);
      } catch (const std::exception& e) {
        QLOG_ERROR(kTarget, "creator stream panicked: {}", e.what());
      }
      finished->store(true);
    });
    all.running.push_back({std::move(thread), std::move(finished)});
  } catch (const std::system_error& e) {
    return fail("Connection failed: the stream could not be started: {}", e.what());
  }
  return {};
}

void CreatorStreams::stop() {
  std::vector<RunningStream> ending;
  {
    auto& all = *state_;
    std::lock_guard lock(all.mutex);
    // Raised before the threads are taken, so none of them can emit once the lock is released.
    ++all.current;
    // The threads are joined only when ending is destroyed, outside the lock; a thread waiting for
    // the mutex in emit_if_current can therefore take it, see a stale generation and finish.
    ending.swap(all.running);
  }
  for (auto& s : ending) s.thread.request_stop();
  // jthread joins as it goes.
}

}  // namespace quorl::agents
