#pragma once
// A local HTTP server for tests: cpp-httplib on 127.0.0.1 with a port chosen
// by the system, serving on its own thread. Register handlers on server()
// before the first request; every request's target (path and raw query) is
// recorded.
#include <httplib.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorl::test {

class FakeHttpServer {
 public:
  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  httplib::Server& server() { return server_; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;
  // "METHOD target" of every request so far, in arrival order.
  std::vector<std::string> requests() const;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace quorl::test
