#pragma once
// TCP on 127.0.0.1 for the tests' stand-ins: a listener on a port the system
// chooses, and a connection to a port.

namespace quorl::test {

struct LoopbackListener {
  int fd = -1;
  int port = 0;
};

// A listening socket (close-on-exec) on 127.0.0.1 with a free port; throws
// std::runtime_error when it cannot be made.
LoopbackListener listen_loopback(int backlog = 64);

// A connected socket (close-on-exec) to 127.0.0.1:port, or -1.
int connect_loopback(int port);

}  // namespace quorl::test
