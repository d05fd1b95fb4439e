#pragma once
// One base address for the stand-in gateway and API service, as the
// product's own address serves both: a connection that opens with HTTP/2's
// preface (a gRPC call over plain HTTP/2) goes to the gateway, any other to
// the API service. Bytes are passed on unchanged both ways.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorl::test {

class OneAddress {
 public:
  OneAddress(int gateway_port, int api_port);
  ~OneAddress();
  OneAddress(const OneAddress&) = delete;
  OneAddress& operator=(const OneAddress&) = delete;

  // "http://127.0.0.1:<port>"
  std::string url() const;

 private:
  void accept_loop();
  void relay(int client);

  int gateway_port_;
  int api_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<int> open_;  // every socket of a relay still running
  std::vector<std::thread> relays_;
  std::thread acceptor_;
};

}  // namespace quorl::test
