#pragma once
// A stand-in for the product's API service: an HTTP/1.1 server on 127.0.0.1
// (port chosen by the system) that records every request exactly as it
// arrived (request line, headers in order, body) and answers from replies
// scripted per path, with defaults for every family of endpoints: service
// connections, WhatsApp linking, connected apps, agents, the agent creator
// and its event stream. Other stand-ins (the identity service) serve their
// own paths on it through handlers.
//
// It speaks raw HTTP rather than through a server library because the tests
// need what such libraries hide: header order, the raw target, answers that
// stall before their headers or in the middle of the body, and connections
// cut in the middle of a chunked body.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quorl::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ApiRequest {
  std::string method;
  std::string target;  // as written on the request line
  std::string path;    // the target up to "?"
  HeaderList headers;  // as written, in order
  std::string body;

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // "Name: value" lines in order, without Host and Accept, which every
  // request of the client carries.
  std::vector<std::string> header_lines() const;
};

// One scripted answer.
struct ApiReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  HeaderList headers;  // besides Content-Type, Content-Length and Connection
  // Waits this long before the status line.
  std::chrono::milliseconds delay{0};
  // Never answers: the connection stays open, silent, until the fake ends.
  bool stall_before_headers = false;
  // Sends the headers (with the full Content-Length) and this many bytes of
  // the body, then stays silent until the fake ends.
  std::optional<std::size_t> stall_after;
  // Sends the headers and this many bytes of the body, waits for the time,
  // then sends the rest.
  std::optional<std::pair<std::size_t, std::chrono::milliseconds>> pause_in_body;
  // Closes the connection without answering at all.
  bool drop = false;
  // Sends a chunked body that repeats `body` for ever, until the client
  // leaves or the fake ends.
  bool endless = false;
  // Sends the chunked body one byte at a time, this long apart (for ever
  // when endless).
  std::chrono::milliseconds drip{0};
  // Sends header lines for ever after the status line.
  bool endless_headers = false;

  static ApiReply json(int status, std::string body);
  static ApiReply text(int status, std::string body);
};

// An event-stream answer that the test writes chunk by chunk.
class EventStream {
 public:
  explicit EventStream(int status = 200);
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // One chunk of the chunked body, written at once.
  void send(std::string chunk);
  // The last chunk: the body ends normally.
  void finish();
  // Resets the connection in the middle of the body.
  void destroy();

  // The client connected and the headers went out.
  bool wait_connected(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The client closed its end (it stopped reading the stream).
  bool wait_closed_by_client(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  friend class FakeApi;
  enum class Step { Chunk, Finish, Destroy };
  void push(Step step, std::string chunk);
  void serve(int fd);

  int status_;
  int wake_fd_ = -1;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<Step, std::string>> steps_;
  bool claimed_ = false;  // a connection is (or was) served by it
  bool connected_ = false;
  bool closed_by_client_ = false;
  bool stopping_ = false;
};

class FakeApi {
 public:
  FakeApi();
  ~FakeApi();
  FakeApi(const FakeApi&) = delete;
  FakeApi& operator=(const FakeApi&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;

  // Answers every later request of that method and path (target without
  // query) with the reply, in place of the default.
  void reply(const std::string& method, const std::string& path, ApiReply reply);
  // Answers every later request of that method and path with what the
  // handler returns; it runs on the connection's own thread, so it may wait.
  // A scripted reply for the same method and path wins.
  using Handler = std::function<ApiReply(const ApiRequest&)>;
  void handle(const std::string& method, const std::string& path, Handler handler);
  // The next GET of "/api/creator/{session_id}/stream" is served by the
  // returned stream.
  std::shared_ptr<EventStream> stream(const std::string& session_id, int status = 200);

  // The connections the defaults report.
  void set_connected(const std::string& service, bool connected);
  void set_app_connected(const std::string& app, bool connected);

  std::vector<ApiRequest> requests() const;
  // Waits until at least n requests have arrived.
  bool wait_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  void accept_loop();
  void serve(int fd);
  ApiReply default_reply(const ApiRequest& request);
  void write_reply(int fd, const ApiReply& reply);
  void write_chunked(int fd, const ApiReply& reply);
  // Waits for the time, or until the fake ends; false when it ends.
  bool pause(std::chrono::milliseconds time);

  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::thread> connections_;
  std::set<int> open_fds_;
  std::vector<ApiRequest> requests_;
  std::map<std::string, ApiReply> scripted_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, std::shared_ptr<EventStream>> streams_;
  std::set<std::string> connected_services_;
  std::set<std::string> connected_apps_;
};

}  // namespace quorl::test
