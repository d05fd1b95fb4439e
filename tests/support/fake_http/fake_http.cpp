#include "fake_http/fake_http.hpp"

#include <chrono>
#include <stdexcept>

namespace quorl::test {

FakeHttpServer::FakeHttpServer() {
  server_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
    std::lock_guard lock(mutex_);
    requests_.push_back(request.method + " " + request.target);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the fake HTTP server could not start");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() does nothing to a server that is not running yet, so the
  // destructor could wait for ever: return only once it runs.
  wait_until_running(server_);
}

void wait_until_running(const httplib::Server& server) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!server.is_running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the fake HTTP server did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakeHttpServer::~FakeHttpServer() {
  server_.stop();
  thread_.join();
}

std::string FakeHttpServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> FakeHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace quorl::test
