// Raw loopback sockets for the network tests: the far end of a connection is
// a plain descriptor the test drives byte by byte, the near end whatever the
// code under test is given.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace nettest {

inline sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

inline uint16_t localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A listening TCP socket on 127.0.0.1 and an ephemeral port.
inline int listenLoopback(int backlog = 16) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0)
    throw std::runtime_error("listen on loopback failed");
  return fd;
}

// A blocking TCP connect to 127.0.0.1:port, from the loopback address
// source when given (127.x.y.z); -1 when refused.
inline int connectLoopback(uint16_t port, const char* source = nullptr) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  if (source && (inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
                 bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)) {
    close(fd);
    return -1;
  }
  sockaddr_in a = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Two connected TCP descriptors over loopback: first = the test's end,
// second = the end handed to the code under test.
struct TcpPair {
  int far = -1;
  int near = -1;
  TcpPair() {
    int l = listenLoopback();
    far = connectLoopback(localPort(l));
    near = accept(l, nullptr, nullptr);
    close(l);
    if (far < 0 || near < 0) throw std::runtime_error("loopback pair failed");
  }
};

inline void sendAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t r = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (r <= 0) throw std::runtime_error("send failed");
    done += static_cast<size_t>(r);
  }
}

// True when fd has something to read (or an end) within ms.
inline bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

// Reads what arrives until `count` bytes came or nothing more arrives
// within ms.
inline std::vector<uint8_t> receive(int fd, size_t count, int ms = 2000) {
  std::vector<uint8_t> out;
  uint8_t buffer[65536];
  while (out.size() < count && readable(fd, ms)) {
    ssize_t r = recv(fd, buffer, std::min(sizeof buffer, count - out.size()), 0);
    if (r <= 0) break;
    out.insert(out.end(), buffer, buffer + r);
  }
  return out;
}

// A frame: marker, little-endian length, payload.
inline std::vector<uint8_t> frame(const std::vector<uint8_t>& payload, uint8_t marker = 0xE3) {
  uint32_t n = static_cast<uint32_t>(payload.size());
  std::vector<uint8_t> out(5 + payload.size());
  out[0] = marker;
  for (int i = 0; i < 4; i++) out[1 + i] = static_cast<uint8_t>(n >> (8 * i));
  std::copy(payload.begin(), payload.end(), out.begin() + 5);
  return out;
}

// A UDP socket bound to 127.0.0.1 and an ephemeral port.
inline int udpLoopback() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = loopback(0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("udp bind failed");
  return fd;
}

inline void sendDatagram(int fd, uint16_t port, const std::vector<uint8_t>& bytes) {
  sockaddr_in a = loopback(port);
  sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

}  // namespace nettest
