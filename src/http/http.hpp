#pragma once
// The one HTTP client of the program, over libcurl. Only http and https are
// spoken (redirects included), an address must say which of the two it uses
// (curl's guessing of a scheme is off), plain http goes only to this machine
// (an http address of any other host is reached with https instead, as the
// gateway's channel is: http::over_tls), TLS certificates and host names are
// always verified, and every request has a total time limit. Bodies arrive
// whole or streamed through a callback as UTF-8 text that never splits a
// character. curl's own additions are off: no "Expect: 100-continue" and no
// form Content-Type; a POST without a body carries "Content-Length: 0".
//
// `perform`, `exchange` and `perform_streamed` block: call them from the
// runtime's network pool (or a thread of their own for long streams).
// `fetch` and `fetch_reply` do that for a coroutine. Every request ends at
// once, with "cancelled", when its cancel or the program's stop comes.
#include <chrono>
#include <cstddef>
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

// The body limit of a request that sets none of its own.
inline constexpr std::size_t kDefaultMaxBody = 1024 * 1024;

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent as given; a name or value holding a line break or a NUL byte
  // (which would end the header and start another) fails the request
  // before anything is sent.
  Headers headers;
  // Sent as given; none sends no body (and, for POST, an empty one).
  std::optional<std::string> body;
  // The whole exchange, connection included.
  std::chrono::milliseconds timeout{30000};
  // Connection set-up alone; none leaves it to the total limit.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Redirects are followed (http and https only, at most 10) when true.
  bool follow_redirects = false;
  // Only https, redirects included.
  bool https_only = false;
  // A CA bundle in place of the system's roots (tests with their own CA).
  // Without one, a bundle named by SSL_CERT_FILE replaces the system's
  // roots, as in other programs built on OpenSSL.
  std::optional<std::string> ca_file;
  // The most bytes of body the request takes, streamed bodies included: a
  // longer one ends the transfer with the error "the reply is longer than
  // the N bytes this request takes". None only for streams read piece by
  // piece, which bound what they keep themselves.
  std::optional<std::size_t> max_body = kDefaultMaxBody;
  // Stops the transfer early; the request then fails with "cancelled". The
  // program's stop (runtime::program_stop) does the same for every request.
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
// body. on_headers, when given, sees the status and headers as soon as they
// have arrived, before the first piece of the body; when the request then
// fails, the failure came while reading the body.
Result<Response> perform_streamed(const Request& request,
                                  const std::function<bool(std::string_view text)>& on_text,
                                  const std::function<void(const Response&)>& on_headers = {});

// As perform_streamed, but the body goes to on_bytes as the bytes arrive,
// undecoded: for files.
Result<Response> perform_bytes(const Request& request,
                               const std::function<bool(std::string_view bytes)>& on_bytes,
                               const std::function<void(const Response&)>& on_headers = {});

// perform on the network pool.
asio::awaitable<Result<Response>> fetch(Request request);

// What came back when a reply arrived: its status and headers, the body as
// far as it could be read, and why reading it stopped early, if it did (the
// time limit running out in the middle of the body, a connection cut).
struct Reply {
  Response response;
  std::optional<std::string> body_error;
};

// As perform, but it fails only when no reply arrived at all; a failure
// after the status and headers is kept in the reply.
Result<Reply> exchange(const Request& request);
// exchange on the network pool.
asio::awaitable<Result<Reply>> fetch_reply(Request request);

// The start of the error text when the client itself could not be set up
// (as opposed to the request failing).
inline constexpr std::string_view kClientError = "Failed to create HTTP client";

// The status with its standard reason phrase, "404 Not Found"; a code
// without one reads "599 <unknown status code>".
std::string status_text(long status);

// The body as text: decoded from the character set the Content-Type names,
// UTF-8 when it names none or one that is not known; bytes that do not
// decode become U+FFFD.
std::string body_text(const Response& response);

// Percent-encodes everything but ASCII letters, digits and "-._~", with
// upper-case hexadecimal digits: for path segments and query values taken
// from input.
std::string percent_encode(std::string_view text);

// A base address joined with a path that begins with "/": trailing "/"
// characters of the base are dropped first.
std::string join(std::string_view base, std::string_view path);

}  // namespace quorl::http
