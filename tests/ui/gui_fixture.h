// Shared pieces of the remote-control tests: a real socket pool with the
// remote UI's door, a task thread on a clock the test moves, a queue of the
// test's own, and raw loopback GUIs that send frames written out from the
// protocol's byte layout.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/net/MessageQ.h"
#include "core/net/SocketPool.h"
#include "core/net/TaskThread.h"
#include "tests/core/net/loopback.h"
#include "tests/core/net/pool_fixture.h"
#include "tests/support/test_support.h"
#include "ui/AdminOptions.h"
#include "ui/remote/FlockController.h"
#include "ui/remote/TcpipUI.h"

namespace guitest {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

// str := u16 count, bytes.
inline void putText(Bytes& b, const std::string& s) {
  put16(b, static_cast<uint16_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}

// Login := 100, str name, str password.
inline Bytes loginPayload(const std::string& name, const std::string& pass, uint8_t opcode = 100) {
  Bytes b{opcode};
  putText(b, name);
  putText(b, pass);
  return b;
}

// Time stands still unless a test moves it; sleeps are not slept.
class StillClock : public TaskThread::Clock {
 public:
  int64_t now = 1000000;
  int64_t nowMs() override { return now; }
  void sleepMs(int32_t) override {}
};

// No events shown anywhere.
struct SilentUI : CoreUI, TransferUI, FlockUI {};

class GuiTest : public nettest::PoolTest {
 protected:
  void SetUp() override {
    PoolTest::SetUp();
    savedName = adminOptions.name;
    savedPass = adminOptions.pass;
    adminOptions.name = "zor";
    adminOptions.pass = "mivutar";
    sockets = new STSocketPool;
    ui = std::make_unique<FlockTcpUI>(&out.ui(), &silent, &silent, &silent);
    ui->host().tasks = &tasks;
    ui->host().queue = &queue;
    ui->host().uploadSlots = [] { return std::vector<UploadSlot*>(); };
    savedUI = mainUI;
    mainUI = ui.get();
    door = ui->openDoor(testsupport::freeTcpPort(), sockets);
    ASSERT_NE(door, nullptr);
    sockets->doTask(10);
  }
  void TearDown() override {
    delete sockets;  // every controller goes with its pool
    mainUI = savedUI;
    ui.reset();
    for (int fd : clients) close(fd);
    adminOptions.name = savedName;
    adminOptions.pass = savedPass;
    while (queue.size() != 0) queue.doTask(0);
    PoolTest::TearDown();
  }

  // Slices of the pool with elapsedMs each.
  void passes(int n, int32_t elapsedMs = 10) {
    for (int i = 0; i < n; i++) sockets->doTask(elapsedMs);
  }
  // Passes of the pool, each given the real time since the last, until
  // done() holds; false when it did not in time.
  bool passesUntil(const std::function<bool()>& done) {
    return testsupport::waitUntil(done, testsupport::kEventLimitMs, [&](int32_t ms) { sockets->doTask(ms); });
  }
  // The same, the GUI at fd reading what has arrived before each pass.
  bool readingUntil(int fd, const std::function<bool()>& done) {
    return testsupport::waitUntil(done, testsupport::kEventLimitMs, [&](int32_t ms) {
      nettest::receive(fd, 1 << 20, 0);
      sockets->doTask(ms);
    });
  }
  // A raw GUI accepted by the door (or refused: the pool does not grow).
  // Small frames go out at once: without it, a frame sent before the
  // client acknowledged the previous one waits for that acknowledgement,
  // and the passes that follow find nothing to read.
  int connectGui() {
    int fd = nettest::connectLoopback(door->port());
    int one = 1;
    if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    clients.push_back(fd);
    passes(3);
    return fd;
  }
  void sendFrame(int fd, const Bytes& payload) {
    nettest::sendAll(fd, nettest::frame(payload));
    passes(4);
  }
  // A logged-in GUI with its initial packets read.
  int loggedInGui() {
    int fd = connectGui();
    sendFrame(fd, loginPayload("zor", "mivutar"));
    frames(fd);
    return fd;
  }
  // Every whole frame that arrives within a short wait, payloads only.
  static std::vector<Bytes> frames(int fd, int waitMs = 50) {
    std::vector<Bytes> out;
    while (nettest::readable(fd, waitMs)) {
      Bytes head = nettest::receive(fd, 5, waitMs);
      if (head.size() < 5) break;
      EXPECT_EQ(head[0], 0xE3);
      uint32_t n = head[1] | head[2] << 8 | head[3] << 16 | uint32_t(head[4]) << 24;
      out.push_back(nettest::receive(fd, n, 2000));
      EXPECT_EQ(out.back().size(), n);
    }
    return out;
  }
  static std::vector<uint8_t> opcodes(const std::vector<Bytes>& fs) {
    std::vector<uint8_t> out;
    for (const Bytes& f : fs) out.push_back(f.empty() ? 0 : f[0]);
    return out;
  }
  // True once the far end reads the connection's end (after some passes of
  // elapsedMs each, waiting at most waitMs for it).
  bool closed(int fd, int32_t elapsedMs = 10, int waitMs = 1000) {
    passes(3, elapsedMs);
    uint8_t b[4096];
    while (nettest::readable(fd, waitMs)) {
      ssize_t r = recv(fd, b, sizeof b, 0);
      if (r <= 0) return true;
    }
    return false;
  }
  int32_t connections() { return sockets->connectionCount(); }
  // The text of an IGUI_REPORT or IGUI_ERROR frame.
  static std::string text(const Bytes& f) {
    if (f.size() < 3) return {};
    uint16_t n = f[1] | f[2] << 8;
    return std::string(f.begin() + 3, f.begin() + 3 + std::min<size_t>(n, f.size() - 3));
  }

  i4_str savedName, savedPass;
  SilentUI silent;
  StillClock clock;
  TaskThread tasks{&clock};
  MessageQ queue;
  STSocketPool* sockets = nullptr;
  std::unique_ptr<FlockTcpUI> ui;
  UIGateway* savedUI = nullptr;
  FlockControllerDoor* door = nullptr;
  std::vector<int> clients;
};

}  // namespace guitest
