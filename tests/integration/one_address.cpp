/*
 * Listens on one loopback port and relays each connection to the gateway's port or the API
 * service's port, chosen by the connection's first three bytes. The constructor starts an accept
 * thread, and that thread gives each client its own relay thread. Every socket a relay holds is
 * listed in open_ under mutex_, so the destructor can shut them all down, wake any blocked poll or
 * recv, and then join every thread.
 */
#include "one_address.hpp"

#include "loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace quorl::test {
namespace {

// Loops because send may take only part of the buffer. MSG_NOSIGNAL makes a write to a closed peer
// fail here rather than raise SIGPIPE in the test process.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

OneAddress::OneAddress(int gateway_port, int api_port)
    : gateway_port_(gateway_port), api_port_(api_port) {
  const auto listener = listen_loopback();
  listener_ = listener.fd;
  port_ = listener.port;
  acceptor_ = std::thread([this] { accept_loop(); });
}

OneAddress::~OneAddress() {
  // The acceptor is woken and joined before the relays' sockets are shut down, so no relay can be
  // added to relays_ while they are being joined.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : relays_) t.join();
  ::close(listener_);
}

std::string OneAddress::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void OneAddress::accept_loop() {
  while (!stopping_) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mutex_);
    open_.push_back(client);
    relays_.emplace_back([this, client] { relay(client); });
  }
}

void OneAddress::relay(int client) {
  // The first three bytes tell the protocols apart: "PRI" opens HTTP/2's
  // preface, a request line opens HTTP/1.
  std::string first;
  std::array<char, 16384> buffer{};
  while (first.size() < 3) {
    // Asks only for the bytes still missing, so first holds at most three. Example: a connection
    // opening with "GET /api" gives "GET", which is not "PRI", so it goes to api_port_.
    const ssize_t n = ::recv(client, buffer.data(), 3 - first.size(), 0);
    if (n <= 0) break;
    first.append(buffer.data(), static_cast<std::size_t>(n));
  }
  const int server =
      first.size() == 3 ? connect_loopback(first == "PRI" ? gateway_port_ : api_port_) : -1;
  if (server >= 0) {
    std::lock_guard lock(mutex_);
    open_.push_back(server);
  }
  if (server >= 0 && write_all(server, first.data(), first.size())) {
    // Each direction ends with its sender's end of stream, which is passed
    // on as a half close; the relay ends when both have ended.
    std::array<pollfd, 2> fds{pollfd{client, POLLIN, 0}, pollfd{server, POLLIN, 0}};
    int open_directions = 2;
    while (open_directions > 0 && ::poll(fds.data(), fds.size(), -1) > 0) {
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        const int to = i == 0 ? server : client;
        const ssize_t n = ::recv(fds[i].fd, buffer.data(), buffer.size(), 0);
        if (n > 0 && write_all(to, buffer.data(), static_cast<std::size_t>(n))) continue;
        ::shutdown(to, SHUT_WR);
        fds[i].fd = -1;
        --open_directions;
      }
    }
  }
  std::lock_guard lock(mutex_);
  for (const int fd : {client, server}) {
    if (fd < 0) continue;
    open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
    ::close(fd);
  }
}

}  // namespace quorl::test
