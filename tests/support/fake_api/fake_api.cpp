/*
 * A scripted HTTP/1.1 server on a loopback port for tests. An acceptor thread takes connections
 * and starts one thread for each; that thread reads a single request, records it, answers it and
 * closes the socket. The answer is chosen under the shared mutex in this order: an unclaimed event
 * stream for a GET path, then a scripted reply, then a handler, and otherwise built-in defaults
 * that imitate integration, account and creator endpoints, using connection state the test can
 * set. The destructor shuts down every socket and wakes every stream before joining the threads,
 * and the waits inside replies go through pause() so that destruction cuts them short.
 */
#include "fake_api/fake_api.hpp"

#include "loopback.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace quorl::test {
namespace {

using namespace std::chrono_literals;

// An ASCII-only lowering that does not depend on the locale, used for case-insensitive header
// names.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// MSG_NOSIGNAL makes a write to a peer that has closed fail with an error instead of raising
// SIGPIPE. Partial sends are resumed, and an error or a zero-byte send returns false.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Any status without an entry still gets a reason phrase, so the status line stays well formed.
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// Reads one request: the head up to the blank line, then Content-Length
// bytes of body. None when the connection ends first.
std::optional<ApiRequest> read_request(int fd) {
  std::string data;
  std::size_t head_end = std::string::npos;
  char buffer[4096];
  // Reading goes on until the blank line that ends the head. It gives up when the connection ends
  // or once more than 1 MiB (1 << 20 bytes) has been buffered without finding one.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || data.size() > (1u << 20)) return std::nullopt;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ApiRequest request;
  std::string_view head(data.data(), head_end);
  // For "GET /api/x?y=1 HTTP/1.1", the first space is at 3 and the last one comes before HTTP. The
  // target is "/api/x?y=1" and the path is "/api/x". A line with only one space has last == first
  // and is rejected.
  const auto line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const auto first = request_line.find(' ');
  const auto last = request_line.rfind(' ');
  if (first == std::string_view::npos || last == first) return std::nullopt;
  request.method = std::string(request_line.substr(0, first));
  request.target = std::string(request_line.substr(first + 1, last - first - 1));
  request.path = request.target.substr(0, request.target.find('?'));
  std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
    const auto colon = line.find(':');
    // Header lines without a colon are skipped. Leading spaces of a value are trimmed, but
    // trailing ones are kept.
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  std::size_t length = 0;
  // Without Content-Length the body is empty.
  if (const auto cl = request.header("content-length")) length = std::stoul(*cl);
  // The body begins with whatever bytes were read past the head. For a length of 10 with 4 bytes
  // already in hand, recv continues until 10 are held, and resize then drops anything read beyond
  // them.
  request.body = data.substr(head_end + 4);
  while (request.body.size() < length) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    request.body.append(buffer, static_cast<std::size_t>(n));
  }
  request.body.resize(length);
  return request;
}

// "/api/integrations/{service}/{what}" -> service, or none.
std::optional<std::string> service_of(const std::string& path, std::string_view what) {
  // With what = "auth", "/api/integrations/github/auth" gives "github". "/api/integrations//auth"
  // is exactly prefix plus suffix and fails the size check, and "a/b" between them is rejected by
  // the slash check.
  constexpr std::string_view prefix = "/api/integrations/";
  const std::string suffix = "/" + std::string(what);
  if (!path.starts_with(prefix) || !path.ends_with(suffix)) return std::nullopt;
  if (path.size() <= prefix.size() + suffix.size()) return std::nullopt;
  std::string service = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  if (service.find('/') != std::string::npos) return std::nullopt;
  return service;
}

std::string app_of(const std::string& body) {
  // Parsing without exceptions yields a discarded value on bad JSON, which is not an object, so
  // the result is an empty string. Callers treat empty as no app.
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_object() && parsed.contains("app") && parsed["app"].is_string()) {
    return parsed["app"].get<std::string>();
  }
  return {};
}

}  // namespace

// Matching ignores case, and the first match in received order wins.
std::optional<std::string> ApiRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

// Every header but Host and Accept, each as "Name: value", in received order.
std::vector<std::string> ApiRequest::header_lines() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (iequals(k, "host") || iequals(k, "accept")) continue;
    out.push_back(k + ": " + v);
  }
  return out;
}

ApiReply ApiReply::json(int status, std::string body) {
  ApiReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

ApiReply ApiReply::text(int status, std::string body) {
  // text() builds on json() and changes only the content type.
  ApiReply reply = json(status, std::move(body));
  reply.content_type = "text/plain; charset=utf-8";
  return reply;
}

// ---- EventStream -------------------------------------------------------------

EventStream::EventStream(int status) : status_(status) {
  // The eventfd is a counter that serve() polls. It is non-blocking, so a read after the counter
  // has been drained cannot block.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) throw std::runtime_error("eventfd failed");
}

EventStream::~EventStream() {
  ::close(wake_fd_);
}

void EventStream::push(Step step, std::string chunk) {
  // Steps are queued under the mutex before the counter is bumped. serve() takes every queued step
  // on each wake, so several pushes may be handled in one batch, in their original order.
  std::lock_guard lock(mutex_);
  steps_.emplace_back(step, std::move(chunk));
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void EventStream::send(std::string chunk) {
  push(Step::Chunk, std::move(chunk));
}

void EventStream::finish() {
  push(Step::Finish, {});
}

void EventStream::destroy() {
  push(Step::Destroy, {});
}

// connected_ becomes true once the response head has been written.
bool EventStream::wait_connected(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return connected_; });
}

bool EventStream::wait_closed_by_client(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return closed_by_client_; });
}

// The head announces a chunked body. The loop then polls the client socket and the wake fd with no
// timeout.
void EventStream::serve(int fd) {
  const std::string head = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
      "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n",
      status_, reason(status_));
  if (!write_all(fd, head)) return;
  {
    std::lock_guard lock(mutex_);
    connected_ = true;
  }
  cv_.notify_all();
  while (true) {
    pollfd fds[2] = {{fd, POLLIN | POLLRDHUP, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A one-byte non-blocking recv tells data from a hang-up: 0 or an error marks the stream
    // closed by the client, while a byte the client sent is consumed and ignored.
    if ((fds[0].revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      char byte;
      if (::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0) {
        {
          std::lock_guard lock(mutex_);
          closed_by_client_ = true;
        }
        cv_.notify_all();
        return;
      }
    }
    if ((fds[1].revents & POLLIN) == 0) continue;
    std::uint64_t count = 0;
    (void)!::read(wake_fd_, &count, sizeof count);
    std::vector<std::pair<Step, std::string>> steps;
    {
      std::lock_guard lock(mutex_);
      // stopping_ is set by FakeApi's destructor, and queued steps are then dropped unwritten.
      if (stopping_) return;
      steps.swap(steps_);
    }
    // Finish and Destroy return at once, so steps queued after them in the same batch are never
    // written.
    for (const auto& [step, chunk] : steps) {
      switch (step) {
        case Step::Chunk:
          // An empty chunk would end the body.
          if (!chunk.empty() &&
              !write_all(fd, fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk))) {
            return;
          }
          break;
        case Step::Finish:
          write_all(fd, "0\r\n\r\n");
          return;
        case Step::Destroy: {
          // A zero linger time makes the close() in FakeApi::serve reset the connection instead of
          // ending it in order.
          const linger reset{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
          return;
        }
      }
    }
  }
}

// ---- FakeApi -----------------------------------------------------------------

FakeApi::FakeApi() {
  // The listener's fields are set before the acceptor starts, because accept_loop reads
  // listen_fd_.
  const auto listener = test::listen_loopback();
  listen_fd_ = listener.fd;
  port_ = listener.port;
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeApi::~FakeApi() {
  std::vector<std::thread> connections;
  {
    // Shutting down the listener ends the blocked accept4, and shutting down each open connection
    // ends the recv or send its thread is blocked in. The lock order, FakeApi's mutex before a
    // stream's, is the same one serve() uses.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    for (const auto& [path, stream] : streams_) {
      std::lock_guard stream_lock(stream->mutex_);
      stream->stopping_ = true;
      const std::uint64_t one = 1;
      (void)!::write(stream->wake_fd_, &one, sizeof one);
    }
  }
  cv_.notify_all();
  // The acceptor is joined first, so no new connection threads can be added. The connection
  // threads are joined outside the lock, because each of them takes mutex_ before it ends.
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
  ::close(listen_fd_);
}

std::string FakeApi::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeApi::reply(const std::string& method, const std::string& path, ApiReply reply) {
  std::lock_guard lock(mutex_);
  // Keys are "METHOD path". A later reply for the same key replaces the earlier one, and a
  // scripted reply is copied for each request, so it answers every request that matches.
  scripted_[method + " " + path] = std::move(reply);
}

void FakeApi::handle(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[method + " " + path] = std::move(handler);
}

std::shared_ptr<EventStream> FakeApi::stream(const std::string& session_id, int status) {
  auto stream = std::make_shared<EventStream>(status);
  std::lock_guard lock(mutex_);
  // Kept after use too, so that the destructor can wake it.
  streams_["/api/creator/" + session_id + "/stream"] = stream;
  return stream;
}

void FakeApi::set_connected(const std::string& service, bool connected) {
  std::lock_guard lock(mutex_);
  if (connected) {
    connected_services_.insert(service);
  } else {
    connected_services_.erase(service);
  }
}

void FakeApi::set_app_connected(const std::string& app, bool connected) {
  std::lock_guard lock(mutex_);
  if (connected) {
    connected_apps_.insert(app);
  } else {
    connected_apps_.erase(app);
  }
}

std::vector<ApiRequest> FakeApi::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Every recorded request counts, whatever its path, including requests answered by a stream.
bool FakeApi::wait_requests(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

void FakeApi::accept_loop() {
  while (true) {
    // stopping_ is checked and the fd and its thread are registered under one lock. The destructor
    // therefore either finds the fd in open_fds_ or the loop sees stopping_ and closes the fd.
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mutex_);
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    // A failed accept is retried unless stopping has begun.
    if (fd < 0) continue;
    // TCP_NODELAY sends small chunks and drips at once instead of holding them back.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    open_fds_.insert(fd);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

// pause() returns true when the whole time has passed and false once stopping begins. Callers stop
// writing on false.
bool FakeApi::pause(std::chrono::milliseconds time) {
  std::unique_lock lock(mutex_);
  return !cv_.wait_for(lock, time, [&] { return stopping_; });
}

void FakeApi::serve(int fd) {
  // A request that cannot be read is neither recorded nor answered, and its connection is just
  // closed.
  std::optional<ApiRequest> request = read_request(fd);
  std::shared_ptr<EventStream> stream;
  std::optional<ApiReply> reply;
  Handler handler;
  if (request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(*request);
    if (request->method == "GET") {
      if (const auto it = streams_.find(request->path); it != streams_.end()) {
        std::lock_guard stream_lock(it->second->mutex_);
        if (!it->second->claimed_) {
          it->second->claimed_ = true;
          stream = it->second;
        }
      }
    }
    if (!stream) {
      const std::string key = request->method + " " + request->path;
      if (const auto it = scripted_.find(key); it != scripted_.end()) {
        reply = it->second;
      } else if (const auto h = handlers_.find(key); h != handlers_.end()) {
        handler = h->second;
      }
    }
  }
  // The notify comes after the lock is released, and it wakes wait_requests for the newly recorded
  // request.
  cv_.notify_all();
  if (request) {
    // Stream, handler and default reply all run without mutex_ held. A handler may therefore call
    // FakeApi's methods, and default_reply() takes the lock itself.
    if (stream) {
      stream->serve(fd);
    } else if (handler) {
      write_reply(fd, handler(*request));
    } else {
      write_reply(fd, reply ? *reply : default_reply(*request));
    }
  }
  // The fd leaves open_fds_ before it is closed, and both happen under the lock. The destructor
  // thus never shuts down an fd number that has already been closed.
  std::lock_guard lock(mutex_);
  open_fds_.erase(fd);
  ::close(fd);
}

void FakeApi::write_reply(int fd, const ApiReply& reply) {
  // A dropped reply writes nothing, and serve() then closes the connection unanswered.
  if (reply.drop) return;
  if (reply.stall_before_headers) {
    // Stalls last until the server is destroyed, which pause() reports early.
    pause(std::chrono::hours(24));
    return;
  }
  if (reply.delay > 0ms && !pause(reply.delay)) return;
  if (reply.endless || reply.drip > 0ms || reply.endless_headers) {
    write_chunked(fd, reply);
    return;
  }
  // Content-Length is always that of the whole body, so after a partial write the client still
  // waits for the rest.
  std::string head =
      fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n", reply.status,
                  reason(reply.status), reply.content_type, reply.body.size());
  for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
  head += "Connection: close\r\n\r\n";
  if (reply.stall_after) {
    write_all(fd, head + reply.body.substr(0, *reply.stall_after));
    pause(std::chrono::hours(24));
    return;
  }
  if (reply.pause_in_body) {
    const auto [bytes, time] = *reply.pause_in_body;
    if (!write_all(fd, head + reply.body.substr(0, bytes)) || !pause(time)) return;
    // For the body "abcdef" with 2 bytes, "ab" is sent with the head, then comes the pause, then
    // "cdef". The min() keeps the offset within the body when bytes exceeds its size.
    write_all(fd, std::string_view(reply.body).substr(std::min(bytes, reply.body.size())));
    return;
  }
  write_all(fd, head + reply.body);
}

void FakeApi::write_chunked(int fd, const ApiReply& reply) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\n", reply.status,
                                 reason(reply.status), reply.content_type);
  if (reply.endless_headers) {
    if (!write_all(fd, head)) return;
    // Filler headers X-Filler-0, X-Filler-1 and so on each carry the body. The head never ends,
    // and pause(0ms) between them stops the loop once destruction begins.
    for (std::size_t i = 0; write_all(fd, fmt::format("X-Filler-{}: {}\r\n", i, reply.body)); ++i) {
      if (!pause(0ms)) return;
    }
    return;
  }
  for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
  head += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  if (!write_all(fd, head)) return;
  // An empty body is replaced by "x" so that no chunk is empty.
  const std::string piece = reply.body.empty() ? std::string("x") : reply.body;
  for (std::size_t sent = 0;; ++sent) {
    // With a drip, each chunk is one byte: the body "abc" with a 5 ms drip is sent as "a", "b",
    // "c", 5 ms apart, and then the end chunk. Endless replies cycle through the bytes with sent %
    // size. An endless reply without a drip repeats the whole piece, with pause(0ms) between
    // chunks.
    if (!reply.endless && sent == (reply.drip > 0ms ? piece.size() : 1)) break;
    const std::string chunk = reply.drip > 0ms ? piece.substr(sent % piece.size(), 1) : piece;
    if (!write_all(fd, fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk))) return;
    if (!pause(reply.drip)) return;
  }
  write_all(fd, "0\r\n\r\n");
}

ApiReply FakeApi::default_reply(const ApiRequest& request) {
  using nlohmann::json;
  const std::string& path = request.path;
  const std::string& method = request.method;
  // The lock guards the connection sets, while url() reads only port_.
  std::lock_guard lock(mutex_);
  const auto ok = [](const json& body) { return ApiReply::json(200, body.dump()); };

  if (method == "POST" && path == "/api/integrations/whatsapp/qr") {
    return ok({{"event", "qr"}, {"qr_image", "data:image/png;base64,iVBORw0KGgo="}});
  }
  if (method == "POST" && path == "/api/integrations/whatsapp/pair-phone") {
    // The phone-pairing answer depends on "whatsapp" being in the connected services.
    if (connected_services_.contains("whatsapp")) return ok({{"event", "already_connected"}});
    return ok({{"event", "code"}, {"code", "QRL-7X2K"}});
  }
  if (method == "GET" && path == "/api/integrations/composio/apps") {
    json apps = json::array();
    // The app list is fixed at these three names, and connected_apps_ marks which of them are
    // connected.
    for (const char* name : {"DISCORD", "LINEAR", "TRELLO"}) {
      apps.push_back({{"name", name}, {"connected", connected_apps_.contains(name)}});
    }
    return ok({{"apps", apps}});
  }
  if (method == "POST" && path == "/api/integrations/composio/connect") {
    const std::string app = app_of(request.body);
    if (app.empty()) return ApiReply::json(400, R"({"error":"app is required"})");
    return ok({{"url", url() + "/connect/app/" + app}, {"connection_id", "conn-" + app}});
  }
  if (method == "POST" && path == "/api/integrations/composio/disconnect") {
    connected_apps_.erase(app_of(request.body));
    return ok({{"success", true}});
  }
  // These general service routes come after the specific whatsapp and composio ones. A composio
  // disconnect therefore changes connected apps, not connected services.
  if (const auto service = service_of(path, "auth"); service && method == "POST") {
    return ok({{"url", url() + "/connect/" + *service}});
  }
  if (const auto service = service_of(path, "status"); service && method == "GET") {
    return ok({{"connected", connected_services_.contains(*service)}});
  }
  if (const auto service = service_of(path, "disconnect"); service && method == "POST") {
    connected_services_.erase(*service);
    return ok({{"success", true}});
  }
  if (method == "GET" && path == "/api/oauth/accounts") {
    json accounts = json::array();
    for (const auto& s : connected_services_) {
      accounts.push_back({{"service", s}, {"connected", true}});
    }
    return ApiReply::json(200, accounts.dump());
  }
  if (method == "GET" && path == "/api/agents") return ApiReply::json(200, "[]");
  if (method == "POST" && path == "/api/creator/start") return ok({{"session_id", "creator-1"}});
  if (method == "POST" && (path == "/api/creator/message" || path == "/api/creator/resume")) {
    return ok({{"ok", true}});
  }
  // This default event stream answers any creator session GET that has no unclaimed registered
  // stream. It sends one "complete" event and then the connection closes.
  if (method == "GET" && path.starts_with("/api/creator/") && path.ends_with("/stream")) {
    ApiReply reply = ApiReply::json(200, "data: {\"action\":\"complete\",\"text\":\"Done.\"}\n\n");
    reply.content_type = "text/event-stream";
    return reply;
  }
  // Anything else gets a 404 with a JSON error body.
  return ApiReply::json(404, R"({"error":"Not found"})");
}

}  // namespace quorl::test
