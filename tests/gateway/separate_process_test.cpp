// The gateway in another process, as it always is for the program: nothing
// in this process runs a gRPC server, so nothing but the client itself
// moves its channel on. (The other gateway tests share their process with
// the fake gateway, whose pollers hide a client that does not poll.)
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "block_on.hpp"
#include "fake_gateway/fake_gateway.hpp"
#include "gateway/client.hpp"
#include "runtime/runtime.hpp"
#include "test_support.hpp"

namespace quorl::gateway::client {
namespace {

using namespace std::chrono_literals;

// One connection for the whole test process, as the program has one; it
// ends gRPC soon after its last call, so that each test finds gRPC as the
// program finds it between two sessions.
Connection& connection() {
  static auto* made = new Connection(runtime::Runtime::global().executor(), {.idle_end = 200ms});
  return *made;
}

// The names of this process's threads that gRPC started.
std::vector<std::string> grpc_threads() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string name = test::read_file(task.path() / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    if (name.starts_with("grpc") || name == "timer_manager" || name == "nexting_thread" ||
        name.find("executo") != std::string::npos) {
      out.push_back(name);
    }
  }
  return out;
}

// A fake gateway in a child forked before this process touches gRPC (a
// child forked later inherits a gRPC without the threads it relies on); its
// port comes back over a pipe, and it ends when the pipe to it closes.
class GatewayProcess {
 public:
  GatewayProcess() {
    int to_parent[2];
    int to_child[2];
    if (::pipe(to_parent) != 0 || ::pipe(to_child) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // The pipes that keep the other gateways alive are theirs alone.
      for (const int fd : open_keep_alives()) ::close(fd);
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
    open_keep_alives().insert(keep_alive_);
    if (::read(to_parent[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(to_parent[0]);
  }
  ~GatewayProcess() {
    if (keep_alive_ >= 0) {
      open_keep_alives().erase(keep_alive_);
      ::close(keep_alive_);
    }
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  static std::set<int>& open_keep_alives() {
    static std::set<int> fds;
    return fds;
  }

  pid_t pid_ = -1;
  int keep_alive_ = -1;
  int port_ = 0;
};

class GatewayInAnotherProcess : public ::testing::Test {
 protected:
  // Every gateway any test uses, all forked before the first test.
  static void SetUpTestSuite() {
    for (auto& g : gateways_) g = std::make_unique<GatewayProcess>();
  }
  static void TearDownTestSuite() {
    for (auto& g : gateways_) g.reset();
  }
  // A gateway no test has used yet.
  static std::unique_ptr<GatewayProcess> take() {
    return next_ < gateways_.size() ? std::move(gateways_[next_++]) : nullptr;
  }

 private:
  static inline std::array<std::unique_ptr<GatewayProcess>, 12> gateways_;
  static inline std::size_t next_ = 0;
};

TEST_F(GatewayInAnotherProcess, TheFirstConnectDoesNotWaitForGrpcsBackupPoller) {
  const auto gateway = take();
  ASSERT_TRUE(gateway && gateway->port() != 0);
  test::EventRecorder events;
  ConnectOptions options;
  // A loopback connect takes milliseconds; gRPC's backup poller runs only
  // every 5 s.
  options.channel.connect_timeout = 3s;
  auto client = test::block_on(
      GatewayClient::connect(connection(), gateway->url(), events, std::nullopt, options));
  ASSERT_TRUE(client) << client.error().render();
  test::block_on(client->close());
  test::block_on(connection().clear());
}

// The last reference to a channel may be its call's, which gRPC lets go on
// one of its own callback threads when the call ends: that must not take
// gRPC's shared callback queue down under the thread that serves it. Each
// round builds that queue anew and lets it go again.
TEST_F(GatewayInAnotherProcess, ACallThatOutlivesItsChannelEndsWithoutHarm) {
  for (int round = 0; round < 8; ++round) {
    test::LogCapture log;
    test::EventRecorder events;
    {
      auto gateway = take();
      ASSERT_TRUE(gateway && gateway->port() != 0) << round;
      auto client = test::block_on(
          GatewayClient::connect(connection(), gateway->url(), events, std::nullopt, {}));
      ASSERT_TRUE(client) << client.error().render();
      test::block_on(connection().clear());
      // The client goes; its call stays open on the channel it alone holds
      // until the gateway's end ends it.
    }
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!log.contains("Receive loop ended") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(log.contains("Receive loop ended")) << round;
  }
}

// Between sessions the program holds no gRPC, and no thread of it wakes
// the process; the next session brings it up again, as often as it comes.
TEST_F(GatewayInAnotherProcess, GrpcEndsAfterTheLastCallAndTheNextSessionBringsItUp) {
  for (int round = 0; round < 3; ++round) {
    const auto gateway = take();
    ASSERT_TRUE(gateway && gateway->port() != 0) << round;
    test::LogCapture log;
    test::EventRecorder events;
    {
      auto client = test::block_on(
          GatewayClient::connect(connection(), gateway->url(), events, std::nullopt, {}));
      ASSERT_TRUE(client) << round << ": " << client.error().render();
      EXPECT_TRUE(connection().holds_grpc());
      EXPECT_FALSE(grpc_threads().empty());
      test::block_on(client->close());
      EXPECT_TRUE(test::block_on(client->wait_finished(20s))) << round;
    }
    EXPECT_TRUE(log.contains("Creating new gRPC channel")) << round;
    EXPECT_TRUE(log.contains("gRPC stream closed by server")) << round;
    ASSERT_TRUE(test::wait_until([] { return !connection().holds_grpc(); })) << round;
    EXPECT_TRUE(test::wait_until([] { return grpc_threads().empty(); }))
        << round << ": " << ::testing::PrintToString(grpc_threads());
    EXPECT_TRUE(
        log.contains("No call for 200 ms: the gateway connection and gRPC end until the next"))
        << round;
  }
}

}  // namespace
}  // namespace quorl::gateway::client
