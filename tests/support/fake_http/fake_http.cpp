#include "fake_http/fake_http.hpp"

#include <stdexcept>

namespace quorl::test {

FakeHttpServer::FakeHttpServer() {
  server_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
    std::lock_guard lock(mutex_);
    requests_.push_back(request.method + " " + request.target);
    // Returning Unhandled lets routing go on, so requests that no route accepts are logged too.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the fake HTTP server could not start");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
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
