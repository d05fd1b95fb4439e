#pragma once
// The one HTTP client of the program, over libcurl. Only http and https are
// spoken (redirects included), TLS certificates and host names are always
// verified, and every request has a total time limit. Bodies arrive whole or
// streamed through a callback as UTF-8 text that never splits a character.
//
// `perform` and `perform_streamed` block: call them from the blocking pool.
// `fetch` does that for a coroutine.
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/result.hpp"

namespace quorl::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // Sent as given; none sends no body (and, for POST, an empty one).
  std::optional<std::string> body;
  // The whole exchange, connection included.
  std::chrono::milliseconds timeout{30000};
  // Connection set-up alone; none leaves it to the total limit.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Redirects are followed (http and https only, at most 10) when true.
  bool follow_redirects = false;
  // A CA bundle in place of the system's roots (tests with their own CA).
  std::optional<std::string> ca_file;
  // Stops the transfer early; the request then fails with "cancelled".
  std::stop_token cancel;
};

struct Response {
  long status = 0;
  // Header names as the server wrote them, in order, of the last response
  // when redirects were followed.
  Headers headers;
  std::string body;

  bool ok() const { return status >= 200 && status <= 299; }
  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// Sends the request and reads the whole body. The error text is curl's
// description of what went wrong, e.g. "Couldn't connect to server: Failed
// to connect to 127.0.0.1 port 9: Connection refused"; an answer with any
// status is a success.
Result<Response> perform(const Request& request);

// As perform, but the body goes to on_text as it arrives, as valid UTF-8
// (invalid bytes become U+FFFD; a character split across network chunks is
// held back until it is complete). on_text returning false ends the
// transfer early, which is not an error. The returned Response has an empty
// body. on_headers, when given, sees the status and headers before the first
// piece of the body.
Result<Response> perform_streamed(const Request& request,
                                  const std::function<bool(std::string_view text)>& on_text,
                                  const std::function<void(const Response&)>& on_headers = {});

// perform on the blocking pool.
asio::awaitable<Result<Response>> fetch(Request request);

// Percent-encodes everything but ASCII letters, digits and "-._~", with
// upper-case hexadecimal digits: for path segments and query values taken
// from input.
std::string percent_encode(std::string_view text);

// A base address joined with a path that begins with "/": trailing "/"
// characters of the base are dropped first.
std::string join(std::string_view base, std::string_view path);

}  // namespace quorl::http
