// A scripted peer for proxy handshakes: it writes a fixed script of replies
// (with pauses between pieces) and records every byte it receives. It runs
// on one end of a socket pair, or behind a listening loopback port as a fake
// proxy server. Built on plain system calls, independent of the code under
// test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nettest {

// One step of a script: after pausing, send the bytes or close the connection.
struct Step {
  int pauseMs = 0;
  std::string bytes;
  bool close = false;
};
inline Step sendBytes(std::string bytes, int pauseMs = 0) { return Step{pauseMs, std::move(bytes), false}; }
inline Step closeAfter(int pauseMs = 0) { return Step{pauseMs, "", true}; }

// Bytes written as text from a list of values: bytes({5, 0}).
inline std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// A port in network byte order as two bytes.
inline std::string portBytes(uint16_t port) { return bytes({port >> 8, port & 0xFF}); }

class ScriptedPeer {
 public:
  // Takes the descriptor over and starts the script at once.
  ScriptedPeer(int fd, std::vector<Step> script) : fd_(fd), script_(std::move(script)) {
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedPeer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

  // What has arrived, once at least n bytes have (or 5 s have passed).
  std::string received(size_t n = 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return received_.size() >= n || ended_; });
    return received_;
  }
  // True once the other side has closed the connection.
  bool closedByPeer() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return ended_; });
    return ended_;
  }

 private:
  void run() {
    auto next = std::chrono::steady_clock::now();
    size_t step = 0;
    bool eof = false;
    if (!script_.empty()) next += std::chrono::milliseconds(script_[0].pauseMs);
    while (!stop_) {
      if (step < script_.size() && std::chrono::steady_clock::now() >= next) {
        const Step& s = script_[step++];
        if (s.close) {
          shutdown(fd_, SHUT_RDWR);
        } else {
          ssize_t w = send(fd_, s.bytes.data(), s.bytes.size(), MSG_NOSIGNAL);
          (void)w;
        }
        if (step < script_.size())
          next = std::chrono::steady_clock::now() + std::chrono::milliseconds(script_[step].pauseMs);
        continue;
      }
      if (eof) {
        if (step >= script_.size()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      char buffer[4096];
      ssize_t r = recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      if (r > 0) {
        received_.append(buffer, static_cast<size_t>(r));
      } else {
        eof = ended_ = true;
      }
      changed_.notify_all();
    }
  }

  int fd_;
  std::vector<Step> script_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string received_;
  bool ended_ = false;
};

// A connected pair of local stream sockets: one end for the code under test,
// the other driven by a ScriptedPeer.
struct SocketPair {
  SocketPair() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds); }
  int fds[2] = {-1, -1};
};

// A fake proxy server on a loopback port: each connection it accepts gets
// its own ScriptedPeer running the same script.
class FakeProxy {
 public:
  explicit FakeProxy(std::vector<Step> script) : script_(std::move(script)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(listener_, 16);
    socklen_t len = sizeof(a);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeProxy() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  uint16_t port() const { return port_; }
  // The peer of the n-th accepted connection (waits up to 5 s for it); null
  // when none came.
  ScriptedPeer* peer(size_t n = 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return peers_.size() > n; });
    return peers_.size() > n ? peers_[n].get() : nullptr;
  }
  size_t connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return peers_.size();
  }

 private:
  void serve() {
    for (;;) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard<std::mutex> lock(mutex_);
      peers_.push_back(std::make_unique<ScriptedPeer>(fd, script_));
      changed_.notify_all();
    }
  }

  std::vector<Step> script_;
  int listener_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<ScriptedPeer>> peers_;
};

}  // namespace nettest
