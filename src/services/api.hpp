#pragma once
// What every call to the product's API service shares: the time limits, the
// check that the sign-in token only goes to the gateway in effect, and the
// way input becomes one segment of a path.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quorl::services {

// The total time limit of each kind of call, request sent to body read, and
// how much of an answer each takes.
struct Limits {
  std::chrono::milliseconds connection{15000};  // connections and connected apps
  std::chrono::milliseconds whatsapp{35000};    // WhatsApp linking waits on the phone's service
  std::chrono::milliseconds api_call{60000};    // the agents proxy
  std::chrono::milliseconds stream{660000};     // one whole creator stream
  std::size_t reply_bytes = 8 * 1024 * 1024;    // the body of every call but the stream
  std::size_t event_bytes = 1024 * 1024;        // one event of the creator stream
};

// The pages name the service's address with every call, and the identity
// token goes wherever it points: only the gateway address in effect
// (QUORL_GATEWAY_URL, else the built-in one) as it is written, path
// included, or an address with its scheme, host and port and nothing after
// them but "/", is used (trailing "/" aside).
Status check_gateway(std::string_view url);

// A value from input as one path segment: percent-encoded, and refused when
// it is "." or "..", which an address would resolve into a step up.
// `what` names the value in the error text.
Result<std::string> path_segment(std::string_view value, std::string_view what);

// The error text of a request that got no reply, from the HTTP client's:
// "Failed to create HTTP client: {}" when the client itself could not be
// set up, else "HTTP request failed: {}".
std::string no_reply(const std::string& error);

}  // namespace quorl::services
