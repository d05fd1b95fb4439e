// The gateway in another process, as it always is for the program: nothing
// in this process runs a gRPC server, so nothing but the client itself
// moves its channel on. (The other gateway tests share their process with
// the fake gateway, whose pollers hide a client that does not poll.)
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "block_on.hpp"
#include "fake_gateway/fake_gateway.hpp"
#include "gateway/client.hpp"
#include "test_support.hpp"

namespace quorl::gateway::client {
namespace {

using namespace std::chrono_literals;

// A fake gateway in a child forked before this process touches gRPC; its
// port comes back over a pipe, and it ends when the pipe to it closes.
class GatewayProcess {
 public:
  GatewayProcess() {
    int to_parent[2];
    int to_child[2];
    if (::pipe(to_parent) != 0 || ::pipe(to_child) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_parent[0]);
      ::close(to_child[1]);
      {
        test::FakeGateway gateway;
        const int port = gateway.port();
        if (::write(to_parent[1], &port, sizeof port) != sizeof port) ::_exit(1);
        char byte = 0;
        while (::read(to_child[0], &byte, 1) > 0) {
        }
      }
      ::_exit(0);
    }
    ::close(to_parent[1]);
    ::close(to_child[0]);
    keep_alive_ = to_child[1];
    if (::read(to_parent[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(to_parent[0]);
  }
  ~GatewayProcess() {
    if (keep_alive_ >= 0) ::close(keep_alive_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int keep_alive_ = -1;
  int port_ = 0;
};

TEST(GatewayInAnotherProcess, TheFirstConnectDoesNotWaitForGrpcsBackupPoller) {
  GatewayProcess gateway;
  ASSERT_NE(gateway.port(), 0);
  test::EventRecorder events;
  ConnectOptions options;
  // A loopback connect takes milliseconds; gRPC's backup poller runs only
  // every 5 s.
  options.channel.connect_timeout = 3s;
  const std::string url = "http://127.0.0.1:" + std::to_string(gateway.port());
  auto client = test::block_on(GatewayClient::connect(url, events, std::nullopt, options));
  ASSERT_TRUE(client) << client.error().render();
  test::block_on(client->close());
  test::block_on(clear_cached_channel());
}

}  // namespace
}  // namespace quorl::gateway::client

// The process ends as the program does, without running static destructors:
// gRPC's threads of a process that has only clients are still running then,
// and tearing gRPC down under them frees one completion queue twice.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int code = RUN_ALL_TESTS();
  std::fflush(nullptr);
  std::_Exit(code);
}
