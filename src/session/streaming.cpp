#include "session/streaming.hpp"

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>

#include "core/log.hpp"
#include "core/user_text.hpp"
#include "runtime/runtime.hpp"
#include "session/detail.hpp"
#include "session/wording.hpp"

namespace quorl::session::streaming {

using namespace asio::experimental::awaitable_operators;
using namespace detail;

// Awaited calls' arguments and awaited conditions are named locals here:
// see "g++ 12 and coroutines" in docs/architecture.md.

namespace {

// Something can be taken from the queue (or it was just closed); a queue
// that is closed and empty never becomes ready again.
template <class Queue>
asio::awaitable<void> ready(const std::shared_ptr<Queue>& queue) {
  if (queue->finished()) {
    co_await never();
  } else {
    co_await queue->wait_ready();
  }
}

// What a queue holds right now: later arrivals are left for the caller's
// next step, so a device faster than the uplink cannot keep a drain going.
template <class T>
std::vector<T> take_queued(runtime::UnboundedChannel<T>& queue) {
  std::vector<T> out;
  while (auto item = queue.try_receive()) out.push_back(std::move(*item));
  return out;
}

// What the session says when the gateway stops taking what it sends.
constexpr std::string_view kGatewayNotReceiving = "The gateway stopped receiving the session";

// How a send that may wait for room in the call's queue ended.
enum class SendEnd { Sent, Failed, GaveWay, Deadline, Superseded };

struct SendOutcome {
  SendEnd end = SendEnd::Sent;
  Status status;  // why it failed
};

// One request, raced against what may end the session while the gateway
// takes nothing and the call's queue stays full: `give_way` (the stop, where
// the caller wants it), the take-over and the deadline. A send that lost
// queued nothing.
asio::awaitable<SendOutcome> send_racing(asio::awaitable<Status> send,
                                         asio::awaitable<void> give_way, SessionTicket ticket,
                                         Clock::time_point deadline) {
  auto outcome = co_await (std::move(send) || std::move(give_way) || ticket->superseded.wait() ||
                           sleep_until(deadline));
  switch (outcome.index()) {
    case 0: {
      Status status = std::get<0>(std::move(outcome));
      const SendEnd end = status ? SendEnd::Sent : SendEnd::Failed;
      co_return SendOutcome{end, std::move(status)};
    }
    case 1:
      co_return SendOutcome{SendEnd::GaveWay, {}};
    case 2:
      co_return SendOutcome{SendEnd::Superseded, {}};
    default:
      co_return SendOutcome{SendEnd::Deadline, {}};
  }
}

// One chunk, raced as send_racing races it only when the call's queue is
// full: most chunks are queued at once, with no race to set up and tear
// down.
asio::awaitable<SendOutcome> send_chunk(GatewayStream& stream, PcmChunk chunk,
                                        asio::awaitable<void> give_way, SessionTicket ticket,
                                        Clock::time_point deadline) {
  std::optional<Status> at_once = stream.try_send_audio(chunk);
  if (at_once) {
    const SendEnd end = *at_once ? SendEnd::Sent : SendEnd::Failed;
    co_return SendOutcome{end, std::move(*at_once)};
  }
  co_return co_await send_racing(stream.send_audio(std::move(chunk)), std::move(give_way),
                                 std::move(ticket), deadline);
}

// Ends `grace` after the session's stop.
asio::awaitable<void> after_stop(SessionTicket ticket, Duration grace) {
  co_await ticket->stop.wait();
  co_await runtime::sleep_for(grace);
}

// A send that gave way leaves a call that takes nothing: it is ended. After
// a take-over the session ends quietly; otherwise with the error.
Status gave_up(GatewayStream& stream, SendEnd end) {
  stream.cancel();
  if (end == SendEnd::Superseded) return {};
  QLOG_WARN(kLog, "The gateway is not taking what the session sends; the call is ended");
  return fail(std::string(kGatewayNotReceiving));
}

// A failed send's text, unless the gateway refused the call: that is the
// session's error then.
std::string refusal_or(GatewayStream& stream, const std::string& error) {
  return stream.refusal().value_or(error);
}

void log_safety_stop() {
  QLOG_WARN(kLog,
            "Session safety timeout reached (120s) - auto-stopping. The key's release may not "
            "have reached Quorl.");
}

// The live loop sleeps on its audio queue alone, so that a chunk costs it
// one wake-up and no select: whatever else ends the loop (an error text,
// the stop, a take-over, the deadline) wakes that queue's receiver instead.
// Never ends by itself: the loop's end cancels it.
asio::awaitable<void> wake_on_news(const SessionTicket& ticket, const AudioChannels& audio,
                                   Clock::time_point deadline) {
  co_await (ready(audio.error_rx) || ticket->stop.wait() || ticket->superseded.wait() ||
            sleep_until(deadline));
  audio.audio_rx->wake_receiver();
  if (audio.error_rx->finished()) {
    // The capture ended without an error: the rest is still to watch.
    co_await (ticket->stop.wait() || ticket->superseded.wait() || sleep_until(deadline));
    audio.audio_rx->wake_receiver();
  }
  co_await never();
}

// Streams the microphone until the stop (none) or another end of the
// session (its status).
asio::awaitable<std::optional<Status>> stream_live(const SessionTicket& ticket,
                                                   const AudioChannels& audio,
                                                   GatewayStream& stream,
                                                   Clock::time_point deadline,
                                                   const std::shared_ptr<EventSink>& events) {
  auto& chunks = *audio.audio_rx;
  auto& errors = *audio.error_rx;
  bool stopped = false;
  while (true) {
    if (ticket->superseded.fired()) co_return Status{};
    if (auto error = errors.try_receive()) {
      // The audio so far still goes its way: it is what the user said.
      report_capture_error(ticket, *error, events);
      co_return Status{};
    }
    if (stopped || ticket->stop.fired()) co_return std::nullopt;
    if (Clock::now() >= deadline) {
      log_safety_stop();
      co_return Status{};
    }
    if (auto chunk = chunks.try_receive()) {
      // A full queue holds the send back; the stop, the deadline and a
      // take-over are seen all the same.
      auto sent =
          co_await send_chunk(stream, std::move(*chunk), ticket->stop.wait(), ticket, deadline);
      switch (sent.end) {
        case SendEnd::Sent:
          continue;
        case SendEnd::Failed:
          QLOG_ERROR(kLog, "Failed to send audio: {}", sent.status.error());
          if (auto refused = stream.refusal()) co_return fail(*refused);
          co_return Status{};
        case SendEnd::GaveWay:
          stopped = true;
          continue;
        case SendEnd::Deadline:
          log_safety_stop();
          co_return Status{};
        case SendEnd::Superseded:
          co_return gave_up(stream, sent.end);
      }
    }
    if (chunks.finished()) {
      // A closed queue is always ready: wait for the rest instead.
      co_await (ready(audio.error_rx) || ticket->stop.wait() || ticket->superseded.wait() ||
                sleep_until(deadline));
    } else {
      co_await chunks.wait_ready_or_woken();
    }
  }
}

// Streams the microphone until the stop, then holds a stop that came
// early for the minimum audio and drains what the capture queued.
asio::awaitable<Status> stream_until_stop(const SessionTicket& ticket, const Timings& timings,
                                          const AudioChannels& audio, GatewayStream& stream,
                                          Millis budget, Clock::time_point deadline,
                                          const std::shared_ptr<EventSink>& events) {
  const auto started = Clock::now();
  auto live = co_await (stream_live(ticket, audio, stream, deadline, events) ||
                        wake_on_news(ticket, audio, deadline));
  if (auto ended = std::get<0>(std::move(live))) co_return std::move(*ended);

  auto& chunks = *audio.audio_rx;
  const auto passed = Clock::now() - started;
  if (passed < timings.min_audio) {
    QLOG_INFO(kLog, "Stop signal received after {}ms, waiting {}ms more for minimum audio",
              whole_ms(passed), whole_ms(timings.min_audio) - whole_ms(passed));
    const Duration rest = timings.min_audio - passed;
    co_await (runtime::sleep_for(rest) || ticket->superseded.wait());
    if (ticket->superseded.fired()) co_return Status{};
    // Each send may wait a result wait for room: a gateway that takes
    // nothing for that long has stopped, one that takes a long drain has not.
    for (auto& chunk : take_queued(chunks)) {
      auto sent =
          co_await send_chunk(stream, std::move(chunk), never(), ticket, Clock::now() + budget);
      if (sent.end == SendEnd::Failed) {
        QLOG_ERROR(kLog, "Failed to send audio during drain: {}", sent.status.error());
        if (auto refused = stream.refusal()) co_return fail(*refused);
        break;
      }
      if (sent.end != SendEnd::Sent) co_return gave_up(stream, sent.end);
    }
  }
  QLOG_INFO(kLog, "Stop signal received");
  co_return Status{};
}

}  // namespace

void report_capture_error(const SessionTicket& ticket, const std::string& error,
                          const std::shared_ptr<EventSink>& events) {
  QLOG_ERROR(kLog, "Audio error surfaced to UI: {}", error);
  const std::string sentence = wording::for_error(error);
  if (error.find("No input device") != std::string::npos) {
    emit(events, "mic-permission-needed", json::Ordered(sentence));
  }
  ticket->failed.store(true);
  emit(events, "gateway-error", json::Ordered(sentence));
}

asio::awaitable<std::optional<std::string>> capture_failure(const AudioChannels& audio,
                                                            Duration limit) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    if (auto error = audio.error_rx->try_receive()) co_return error;
    if (audio.audio_rx->size() > 0 || audio.error_rx->finished() || Clock::now() >= deadline) {
      co_return std::nullopt;
    }
    co_await (ready(audio.audio_rx) || ready(audio.error_rx) || sleep_until(deadline));
  }
}

asio::awaitable<Status> stream_audio(const SessionTicket& ticket, const Timings& timings,
                                     Millis budget, const AudioChannels& audio,
                                     GatewayStream& stream, StartMessage start,
                                     const std::shared_ptr<EventSink>& events) {
  auto started = co_await stream.send_start(std::move(start));
  if (!started) co_return fail(refusal_or(stream, started.error()));

  // The audio buffered while connecting, then streaming takes over. A stop
  // meanwhile leaves the buffered audio its chance: the flush gives way only
  // to a take-over, or when the gateway takes nothing for a result wait
  // after the stop. The safety deadline counts the flush in: a slow flush
  // that meets it is the safety stop, not a gateway that stopped receiving.
  const auto deadline = Clock::now() + timings.safety_stop;
  bool safety_stopped = false;
  std::uint32_t flushed = 0;
  for (auto& chunk : take_queued(*audio.audio_rx)) {
    auto sent =
        co_await send_chunk(stream, std::move(chunk), after_stop(ticket, budget), ticket, deadline);
    if (sent.end == SendEnd::Failed) {
      QLOG_ERROR(kLog, "Failed to send buffered audio: {}", sent.status.error());
      if (auto refused = stream.refusal()) co_return fail(*refused);
      break;
    }
    if (sent.end == SendEnd::Deadline) {
      log_safety_stop();
      safety_stopped = true;
      break;
    }
    if (sent.end != SendEnd::Sent) {
      co_return gave_up(stream, sent.end);
    }
    ++flushed;
    if (timings.flush_burst > 0 && flushed % static_cast<std::uint32_t>(timings.flush_burst) == 0) {
      co_await runtime::sleep_for(timings.flush_pause);
    }
  }
  if (flushed != 0) QLOG_INFO(kLog, "Flushed {} pre-buffered audio frames", flushed);
  QLOG_INFO(kLog, "Gateway connected and audio flushed - session fully active");

  if (safety_stopped) co_return Status{};
  co_return co_await stream_until_stop(ticket, timings, audio, stream, budget, deadline, events);
}

asio::awaitable<Result<Completion>> request_result(const SessionTicket& ticket, Millis budget,
                                                   GatewayStream& stream) {
  // The stop request gives way to a newer session, and to a gateway that
  // takes nothing for as long as the result wait.
  auto stopped = co_await send_racing(stream.send_stop(), ticket->cancel.wait(), ticket,
                                      Clock::now() + budget);
  if (stopped.end == SendEnd::Failed) {
    co_return fail(refusal_or(stream, stopped.status.error()));
  }
  if (stopped.end == SendEnd::GaveWay) {
    stream.cancel();
    QLOG_INFO(kLog, "LLM wait cancelled by new session request");
    co_return Completion{};
  }
  if (stopped.end != SendEnd::Sent) {
    const Status gone = gave_up(stream, stopped.end);
    if (!gone) co_return fail(gone.error());
    co_return Completion{};
  }

  QLOG_INFO(kLog, "Waiting for LLM response (timeout: {}s)...",
            std::chrono::duration_cast<std::chrono::seconds>(budget).count());
  auto waited = co_await (stream.wait_for_completion(budget) || ticket->cancel.wait() ||
                          ticket->superseded.wait());
  Completion out;
  if (waited.index() != 0) {
    QLOG_INFO(kLog, "LLM wait cancelled by new session request");
  } else if (!std::get<0>(waited) && !stream.refusal()) {
    out.timed_out = true;
    out.heard = stream.take_heard_text();
  } else if (std::get<0>(waited)) {
    out.final_text = stream.take_final_text();
    if (out.final_text) {
      QLOG_INFO(kLog, "Final text stored for retrieval: {}", log::user_text(kLog, *out.final_text));
    }
    out.raw_text = stream.take_raw_text();
    if (out.raw_text) {
      QLOG_INFO(kLog, "Raw text stored for history: {}", log::user_text(kLog, *out.raw_text));
    }
  } else if (auto refused = stream.refusal()) {
    co_return fail(*refused);
  }
  co_return out;
}

}  // namespace quorl::session::streaming
