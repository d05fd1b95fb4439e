#pragma once
// One session's call to the gateway once it is open: the start message,
// the audio buffered while connecting, the microphone streamed until the
// stop, then the stop request and the wait for the answer. Every send may
// wait for room in the call's queue, and races what may end the session
// meanwhile: the stop, the safety deadline and a take-over.
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/result.hpp"
#include "session/lock.hpp"
#include "session/ports.hpp"
#include "session/types.hpp"

namespace quorl::session::streaming {

// Sends the start message and the buffered audio, then streams until the
// session's stop (held for the minimum audio), an error of the capture
// (reported as "gateway-error") or the safety deadline. Ends with the
// session's error when the call was refused or the gateway stopped taking
// the audio; a superseded session ends at once, without one.
asio::awaitable<Status> stream_audio(const SessionTicket& ticket, const Timings& timings,
                                     Millis budget, const AudioChannels& audio,
                                     GatewayStream& stream, StartMessage start,
                                     const std::shared_ptr<EventSink>& events);

// The capture's failure to start, as soon as it is known: a capture that
// has sent audio, that ended without an error or that says nothing within
// `limit` has none.
asio::awaitable<std::optional<std::string>> capture_failure(const AudioChannels& audio,
                                                            Duration limit);

// What the gateway's completion brought; nothing when the wait ran out or
// gave way to a newer session. A wait that ran out says so, with what the
// gateway had heard the user say by then (its latest transcript), so that
// the words are not lost with the answer.
struct Completion {
  std::optional<std::string> final_text;
  std::optional<std::string> raw_text;
  bool timed_out = false;
  std::optional<std::string> heard;
};

// A capture error as the user is told of it: logged with its text, the
// microphone help asked for when no microphone is there, and
// "gateway-error" with the sentence for it. Marks the session failed.
void report_capture_error(const SessionTicket& ticket, const std::string& error,
                          const std::shared_ptr<EventSink>& events);

// The stop request, then the wait for the completion, for at most `budget`
// each; both give way to a newer session.
asio::awaitable<Result<Completion>> request_result(const SessionTicket& ticket, Millis budget,
                                                   GatewayStream& stream);

}  // namespace quorl::session::streaming
