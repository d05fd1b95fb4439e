/*
 * Plays a browser's side of the loopback sign-in over raw sockets. send_raw connects through
 * connect_loopback, sends the whole request, then read_reply collects bytes with read_all until
 * the server closes or the time limit passes, and only then splits out the status and body. get
 * builds a browser-like GET head and hands it to send_raw. The query helpers split a target at '?'
 * and '&' and percent-decode both names and values. SilentConnection owns one socket that sends
 * nothing unless told, so tests can watch whether the server closes it.
 */
#include "fake_browser.hpp"

#include "loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorl::test::browser {
namespace {

using Clock = std::chrono::steady_clock;

// Reads until end of stream; false when the limit ran out first.
bool read_all(int fd, std::string& out, Clock::time_point deadline) {
  char buffer[4096];
  while (true) {
    // The remaining time is recomputed on each turn, so the deadline bounds the whole read rather
    // than each poll.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A poll timeout or any other poll error means the limit ran out.
    if (ready <= 0) return false;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero is end of stream and counts as success. A recv error also counts as an end once some
    // bytes have arrived, so a reset after a reply still yields that reply.
    if (n <= 0) return n == 0 || !out.empty();
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '+' becomes a blank and %XX becomes one byte; a '%' without two hex digits after it is kept as
// it is. Example: "a%2Fb+c" gives "a/b c".
std::string decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
               hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits the text after the first '?' at each '&', then at the first '='. A piece without '=' gets
// an empty value. Example: "/cb?code=4%2F0&x" gives (code, "4/0") and (x, "").
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view target) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const auto q = target.find('?');
  if (q == std::string_view::npos) return pairs;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const auto eq = piece.find('=');
    pairs.emplace_back(decode(piece.substr(0, eq)),
                       eq == std::string_view::npos ? "" : decode(piece.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return pairs;
}

}  // namespace

std::optional<Url> parse_url(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  url.remove_prefix(kScheme.size());
  const auto slash = url.find_first_of("/?");
  const std::string_view authority = url.substr(0, slash);
  Url out;
  out.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (out.target.starts_with("?")) out.target = "/" + out.target;
  const auto colon = authority.rfind(':');
  out.host = std::string(authority.substr(0, colon));
  if (colon != std::string_view::npos) {
    try {
      out.port = std::stoi(std::string(authority.substr(colon + 1)));
    } catch (...) {
      return std::nullopt;
    }
  }
  return out;
}

// When a name repeats, the first occurrence wins.
std::optional<std::string> query_value(std::string_view target, std::string_view name) {
  for (auto& [key, value] : query_pairs(target)) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::vector<std::string> query_names(std::string_view target) {
  std::vector<std::string> names;
  for (auto& pair : query_pairs(target)) names.push_back(pair.first);
  return names;
}

// Searches only the head, up to the first blank line, and skips the status line. A name matches
// case-insensitively only when the colon follows it directly. Leading blanks of the value are
// dropped.
std::optional<std::string> Reply::header(std::string_view name) const {
  const auto head_end = raw.find("\r\n\r\n");
  std::string_view head = std::string_view(raw).substr(0, head_end);
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos) {
    const auto start = at + 2;
    const auto end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, end - start);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && colon == name.size() &&
        strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view value = line.substr(colon + 1);
      while (value.starts_with(' ')) value.remove_prefix(1);
      return std::string(value);
    }
    at = end;
  }
  return std::nullopt;
}

bool Reply::whole() const {
  const auto length = header("Content-Length");
  // The decimal texts must match exactly, so "12" matches a 12-byte body but "012" does not. A
  // reply with no header is never whole.
  return length && std::to_string(body.size()) == *length;
}

namespace {

// Reads until the server closes and parses what came.
std::optional<Reply> read_reply(int fd, std::string* error, std::chrono::milliseconds limit) {
  Reply reply;
  const bool ended = read_all(fd, reply.raw, Clock::now() + limit);
  // A reply cut off by the limit still counts; only a reply with no bytes at all fails.
  if (!ended && reply.raw.empty()) {
    if (error) *error = "no reply";
    return std::nullopt;
  }
  if (reply.raw.starts_with("HTTP/1.1 ") && reply.raw.size() >= 12) {
    // The status is read from the three characters after "HTTP/1.1 " and stays 0 for any other
    // start.
    reply.status = std::atoi(reply.raw.substr(9, 3).c_str());
  }
  const auto head_end = reply.raw.find("\r\n\r\n");
  if (head_end != std::string::npos) reply.body = reply.raw.substr(head_end + 4);
  return reply;
}

bool send_all(int fd, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer produce an error instead of a SIGPIPE that would end the
    // process.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<Reply> send_raw(int port, const std::string& request, std::string* error,
                              std::chrono::milliseconds limit) {
  const int fd = connect_loopback(port);
  if (fd < 0) {
    if (error) *error = std::strerror(errno);
    return std::nullopt;
  }
  // The result of send_all is not checked, so a partly sent request still waits for whatever the
  // server answers.
  send_all(fd, request);
  auto reply = read_reply(fd, error, limit);
  ::close(fd);
  return reply;
}

std::optional<Reply> get(int port, const std::string& target, std::string* error,
                         std::chrono::milliseconds limit) {
  // The head asks for keep-alive as a browser does, yet the reply is read until the server closes,
  // so each call ends only on a close or when the limit passes.
  const std::string request = "GET " + target +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\n"
                              "Accept: text/html,application/xhtml+xml\r\n"
                              "Connection: keep-alive\r\n\r\n";
  return send_raw(port, request, error, limit);
}

// fd_ stays negative when the connection failed, and every member checks it first.
SilentConnection::SilentConnection(int port) : fd_(connect_loopback(port)) {}

SilentConnection::~SilentConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool SilentConnection::closed_by_server(std::chrono::milliseconds limit) {
  if (fd_ < 0) return true;
  std::string ignored;
  // True only when end of stream arrives with no bytes before it; a socket that never connected
  // counts as closed.
  return read_all(fd_, ignored, Clock::now() + limit) && ignored.empty();
}

bool SilentConnection::send(std::string_view bytes) {
  return fd_ >= 0 && send_all(fd_, bytes);
}

bool SilentConnection::open_now() const {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  // Nothing readable right now means the connection is still open.
  if (::poll(&p, 1, 0) <= 0) return true;
  char byte = 0;
  // Peeking leaves the byte in the buffer. Data means the connection is open; end of stream or an
  // error means it is closed.
  return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

std::optional<Reply> SilentConnection::reply(std::chrono::milliseconds limit) {
  if (fd_ < 0) return std::nullopt;
  return read_reply(fd_, nullptr, limit);
}

bool listening(int port) {
  const int fd = connect_loopback(port);
  if (fd < 0) return false;
  // A free port of the ephemeral range may become the connection's own
  // source port, and the socket then connects to itself.
  sockaddr_in self{};
  socklen_t len = sizeof self;
  const bool itself = ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) == 0 &&
                      ntohs(self.sin_port) == port;
  ::close(fd);
  return !itself;
}

}  // namespace quorl::test::browser
