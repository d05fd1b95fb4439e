#pragma once
// The product's API service faked on 127.0.0.1 and named as the gateway
// address in effect, and commands called through the real dispatcher.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "app/dispatcher.hpp"
#include "app/program_state.hpp"
#include "command_call.hpp"
#include "fake_api/fake_api.hpp"
#include "runtime/runtime.hpp"
#include "services/agents.hpp"
#include "test_support.hpp"

namespace quorl::test {

class ApiTest : public ::testing::Test {
 protected:
  void TearDown() override { program.creator_streams.stop(); }

  // The context the shell would give, with the events going to `events`.
  app::Context context() { return {nullptr, {}, events, &program}; }
  std::string call(const std::string& name, json::Ordered payload) {
    return call_command(name, std::move(payload), context());
  }
  // The payload keys every call of the family carries, plus `more`.
  json::Ordered keys(json::Ordered more = json::Ordered::object(),
                     const std::string& token = "tok") {
    more["gatewayUrl"] = fake.url() + "/";
    more["token"] = token;
    return more;
  }

  FakeApi fake;
  ScopedEnv gateway{"QUORL_GATEWAY_URL", fake.url() + "/"};
  std::shared_ptr<EventRecorder> events = std::make_shared<EventRecorder>();
  // The program's creator streams, which the commands reach.
  app::ProgramState program{runtime::Runtime::global().executor()};
};

// A port on 127.0.0.1 where nothing listens (it was free a moment ago).
inline int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace quorl::test
