#pragma once
// The agents pages' way to the product's API service: a small authenticated
// proxy for paths under "/api/", and the agent creator's event stream turned
// into the events "creator-event", "creator-error" and "creator-done".
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/events.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "services/api.hpp"

namespace quorl::agents {

struct ApiCallResult {
  std::uint16_t status = 0;
  std::string body;
};
json::Ordered to_json(const ApiCallResult& result);

// Sends `body` (empty when none) with the method (GET, POST, PUT or DELETE
// in any letter case) to `path` under the gateway address and answers the
// status and the body text, whatever the status. The path must begin with
// "/api/" and hold no dot segment and no "#", so that it stays there.
asio::awaitable<Result<ApiCallResult>> agent_api_call(std::string gateway_url, std::string token,
                                                      std::string method, std::string path,
                                                      std::optional<std::string> body,
                                                      services::Limits limits = {});

// The creator streams of one program. Its owner ends them before what they
// send their events to goes: the destructor ends them as stop() does.
class CreatorStreams {
 public:
  CreatorStreams();
  ~CreatorStreams();
  CreatorStreams(const CreatorStreams&) = delete;
  CreatorStreams& operator=(const CreatorStreams&) = delete;

  // Starts the stream of one creator conversation on a thread of its own and
  // returns at once; its outcome reaches `events`. One stream runs at a
  // time: starting one ends the one before, whose events stop at once (a
  // stream that was ended sends neither "creator-error" nor "creator-done").
  // Fails, starting nothing, when the address is not the gateway's or the
  // session id cannot be a path segment.
  Status start(std::string_view gateway_url, std::string token, std::string_view session_id,
               std::shared_ptr<EventSink> events, services::Limits limits = {});

  // Ends every creator stream quietly and waits for their threads.
  void stop();

  // What the streams' threads share with their owner (agents.cpp).
  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace quorl::agents
