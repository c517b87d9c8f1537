// Helpers of the network tests: a private network namespace holding only
// the loopback device, loopback addresses, and an echo server thread.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "i4min/net/socket.h"

namespace nettest {

// Moves the test process into a network namespace of its own in which only
// the loopback device exists, so that sockets bound to every local address
// and name look-ups never reach beyond this machine. Threads and programs
// started afterwards share it. False when the system refuses (not root).
inline bool enterPrivateNetwork() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq request{};
  strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  if (fd >= 0) close(fd);
  return up;
}

class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!enterPrivateNetwork())
      fprintf(stderr, "note: no private network namespace; sockets stay on 127.0.0.1\n");
  }
};

// 127.0.0.1 with the port.
inline std::unique_ptr<i4_tcpip_address> loopback(uint16_t port) {
  return std::make_unique<i4_tcpip_address>(htonl(INADDR_LOOPBACK), port);
}

// The port a socket is bound to.
inline uint16_t localPort(i4_socket* s) {
  std::unique_ptr<i4_address> a(s->local_address());
  return a->get_port();
}

// Waits for readable data and reads what came, at most n bytes.
inline std::string readSome(i4_socket* s, int n = 4096, int timeout_ms = 5000) {
  std::string data(n, '\0');
  if (!(s->wait(I4_SOCKET_READABLE, timeout_ms) & I4_SOCKET_READABLE)) return "";
  int r = s->read(data.data(), n);
  data.resize(r > 0 ? r : 0);
  return data;
}

// Reads until exactly n bytes have come or nothing more comes in time.
inline std::string readExactly(i4_socket* s, size_t n, int timeout_ms = 5000) {
  std::string data;
  while (data.size() < n) {
    std::string more = readSome(s, static_cast<int>(n - data.size()), timeout_ms);
    if (more.empty()) break;
    data += more;
  }
  return data;
}

// Writes all of data (waiting while the socket is full); false on error.
inline bool writeAll(i4_socket* s, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    if (!(s->wait(I4_SOCKET_WRITABLE, 5000) & I4_SOCKET_WRITABLE)) return false;
    int w = s->write(data.data() + sent, static_cast<int>(data.size() - sent));
    if (w < 0) return false;
    sent += static_cast<size_t>(w);
  }
  return true;
}

// A TCP echo server on 127.0.0.1, one thread per connection, until it is
// destroyed.
class EchoServer {
 public:
  EchoServer() : listener_(new i4_tcpip_sock(I4_STREAM_SOCKET)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = listener_->descriptor();
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd, 16);
    port_ = localPort(listener_.get());
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoServer() {
    listener_->abort();
    thread_.join();
    for (std::thread& t : connections_) t.join();
  }
  uint16_t port() const { return port_; }

 private:
  void serve() {
    i4_socket* peer = nullptr;
    while (listener_->accept(peer)) {
      connections_.emplace_back([this, peer] { echo(std::unique_ptr<i4_socket>(peer)); });
    }
  }
  void echo(std::unique_ptr<i4_socket> p) {
    while (!listener_->closed) {
      if (!p->wait(I4_SOCKET_READABLE, 100)) continue;
      char buffer[4096];
      int r = p->read(buffer, sizeof(buffer));
      if (r < 0) return;
      if (r > 0 && !writeAll(p.get(), std::string(buffer, r))) return;
    }
  }

  std::unique_ptr<i4_tcpip_sock> listener_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::thread> connections_;  // joined after the accepting thread
};

}  // namespace nettest
