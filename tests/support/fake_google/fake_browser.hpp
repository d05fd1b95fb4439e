#pragma once
// What a browser does on the loopback sign-in address, in small steps: plain
// HTTP/1.1 requests over a socket to 127.0.0.1, each reply read whole until
// the server closes, and a connection that sends nothing (as a browser's
// speculative connection does). Used by the fake browser program that the
// fake desktop opener starts, and by tests that play the browser themselves.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorl::test::browser {

struct Url {
  std::string host;
  int port = 80;
  std::string target;  // path and query, "/" at least
};
// An "http://host[:port]/target" address; none for anything else.
std::optional<Url> parse_url(std::string_view url);

// A decoded query value of a target ("+" a blank, %XX), none when absent.
std::optional<std::string> query_value(std::string_view target, std::string_view name);
// The query parameter names of a target, in order.
std::vector<std::string> query_names(std::string_view target);

struct Reply {
  std::string raw;  // everything the server sent
  int status = 0;   // 0 when nothing parseable arrived
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
  // The body's length matches its Content-Length header.
  bool whole() const;
};

// Sends `request` (the whole request head and body) and reads until the
// server closes; an error text when no connection could be made or nothing
// came back within the limit.
std::optional<Reply> send_raw(int port, const std::string& request, std::string* error = nullptr,
                              std::chrono::milliseconds limit = std::chrono::seconds(60));
// GET of the target, with the headers a browser sends.
std::optional<Reply> get(int port, const std::string& target, std::string* error = nullptr,
                         std::chrono::milliseconds limit = std::chrono::seconds(60));

// A connection that sends nothing until it is closed, or only what the test
// hands it, when it does.
class SilentConnection {
 public:
  explicit SilentConnection(int port);
  ~SilentConnection();
  SilentConnection(const SilentConnection&) = delete;
  SilentConnection& operator=(const SilentConnection&) = delete;
  bool connected() const { return fd_ >= 0; }
  // The server closed it (read returned end of stream) within the limit.
  bool closed_by_server(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Sends these bytes now, all of them.
  bool send(std::string_view bytes);
  // The server has not closed it, as far as can be seen at once.
  bool open_now() const;
  // What the server answers, read until it closes.
  std::optional<Reply> reply(std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  int fd_ = -1;
};

// Whether something accepts connections on the port of 127.0.0.1.
bool listening(int port);

}  // namespace quorl::test::browser
