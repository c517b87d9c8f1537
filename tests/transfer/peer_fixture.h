// Shared pieces of the peer tests: a real socket pool with a peer door and a
// pool of Peers of the test's own, a listener that records what the pool
// tells, raw loopback clients, and hellos written out from their byte layout
// (with the stamp computed here from its definition, not by the code under
// test).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/net/ConnectThread.h"
#include "core/net/SocketPool.h"
#include "core/settings/CoreOptions.h"
#include "core/util/TextUtil.h"
#include "overlay/PeerEventHandler.h"
#include "tests/core/net/loopback.h"
#include "tests/core/net/pool_fixture.h"
#include "tests/support/test_support.h"
#include "transfer/ClientPool.h"
#include "transfer/Peer.h"
#include "transfer/PeerDoor.h"

namespace peertest {

using Bytes = std::vector<uint8_t>;

// The stamp as defined: k = seed, r = first byte, p = 0; for each i up to
// length - 2: k = (k * 4637 + 2803) mod 255 (32-bit, sign of the dividend),
// m = (byte i + 7741) mod 255, r = ((r + p) xor m) - low byte of k, p = r,
// and from i = length - 5 on byte i + 1 becomes r.
inline void referenceStamp(Bytes& b, int32_t seed) {
  int32_t k = seed;
  uint8_t r = b[0], p = 0;
  for (uint32_t i = 0; i + 1 < b.size(); i++) {
    k = static_cast<int32_t>(static_cast<uint32_t>(k) * 4637u + 2803u) % 255;
    uint8_t m = static_cast<uint8_t>((b[i] + 7741) % 255);
    r = static_cast<uint8_t>(static_cast<uint8_t>(r + p) ^ m) - static_cast<uint8_t>(k);
    r = static_cast<uint8_t>(r);
    p = r;
    if (i + 5 >= b.size()) b[i + 1] = r;
  }
}

inline void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A user as a hello carries it: hash, ID, port and a name tag.
struct HelloUser {
  uint8_t hashByte = 0x11;  // every byte of the user hash
  uint32_t id = parseIP("127.0.0.1");
  uint16_t port = 4662;
  std::string name = "ab";
  uint32_t buddyIP = 0x04030201;
  uint16_t buddyPort = 0x0605;
  int64_t pr = -1;  // the integer tag "pr" when not negative
  int64_t version = -1;  // the well-known "Version" (id 17) when not negative
};

// user = hash(16) id(u32) port(u16) tagList; the tag list holds the
// well-known name (type 2, name length 1, name byte 0x01, u16 length, text)
// and, when given, "pr" (type 3, name length 2, "pr", u32) and the
// well-known version (type 3, name length 1, name byte 0x11, u32).
inline Bytes userRecord(const HelloUser& u) {
  Bytes b(16, u.hashByte);
  put32(b, u.id);
  put16(b, u.port);
  put32(b, 1 + (u.pr >= 0) + (u.version >= 0));
  b.insert(b.end(), {0x02, 0x01, 0x00, 0x01});
  put16(b, static_cast<uint16_t>(u.name.size()));
  b.insert(b.end(), u.name.begin(), u.name.end());
  if (u.pr >= 0) {
    b.insert(b.end(), {0x03, 0x02, 0x00, 'p', 'r'});
    put32(b, static_cast<uint32_t>(u.pr));
  }
  if (u.version >= 0) {
    b.insert(b.end(), {0x03, 0x01, 0x00, 0x11});
    put32(b, static_cast<uint32_t>(u.version));
  }
  return b;
}

// hello = 0x01 0x10 user buddyIP buddyPort stamp; hello-answer without 0x10.
inline Bytes hello(const HelloUser& u, bool answer = false) {
  Bytes b{answer ? ICLT_HELLO_ANSWER : ICLT_HELLO};
  if (!answer) b.push_back(0x10);
  Bytes user = userRecord(u);
  b.insert(b.end(), user.begin(), user.end());
  put32(b, u.buddyIP);
  put16(b, u.buddyPort);
  put32(b, 0);
  referenceStamp(b, static_cast<int16_t>(u.port));
  return b;
}

// What the pool told, in order, as text lines.
class Recorder : public PeerEventHandler {
 public:
  explicit Recorder(std::string tag = "") : tag_(std::move(tag)) {}
  void newPeer(Peer* peer) override {
    add(tag_ + "new " + peer->getUserName());
    if (takeRef) peer->addRef("test");
  }
  void peerDeleted(Peer* peer) override { add(tag_ + "deleted " + peer->getUserName()); }
  void connectFailed(uint32_t ip, uint16_t port) override {
    i4_str text;
    add(tag_ + "failed " + ipToString(ip, text) + ":" + std::to_string(port));
  }
  std::vector<std::string> events() {
    i4_lock hold(mutex_);
    return events_;
  }
  bool saw(const std::string& line) {
    for (const std::string& e : events())
      if (e == line) return true;
    return false;
  }
  void clear() {
    i4_lock hold(mutex_);
    events_.clear();
  }
  bool takeRef = false;

 private:
  void add(const std::string& line) {
    i4_lock hold(mutex_);
    events_.push_back(line);
  }
  std::string tag_;
  i4_mutex_class mutex_;
  std::vector<std::string> events_;
};

// A peer door that remembers the Peers it made (owned by the socket pool).
class RecordingDoor : public PeerDoor {
 public:
  using PeerDoor::PeerDoor;
  TCPConnection* createConnection(i4_socket* socket) override {
    auto* peer = static_cast<Peer*>(PeerDoor::createConnection(socket));
    made.push_back(peer);
    return peer;
  }
  std::vector<Peer*> made;
};

// A socket pool serving a peer door of a test pool of Peers; the settings
// hold an own user "me" on 127.0.0.1 whose door port is elsewhere.
class PeerTest : public nettest::PoolTest {
 protected:
  void SetUp() override {
    PoolTest::SetUp();
    coreOptions.ownUser().clear();
    coreOptions.setUserName("me");
    coreOptions.setOwnId(parseIP("127.0.0.1"));
    coreOptions.setOwnPort(ownPort);
    coreOptions.setOwnBuddyIp(0);
    coreOptions.setOwnBuddyPort(0);
    coreOptions.setInt("doorPort", ownPort);
    coreOptions.maxConnections = 20;
    sockets = new STSocketPool;
    peers.setHost({[this] { return sockets->connectionCount(); }, nullptr, nullptr});
    peers.addListener(&recorder);
    door = new RecordingDoor(testsupport::freeTcpPort(), &peers);
    ASSERT_TRUE(door->listen(0));
    sockets->addConnection(door);
    sockets->doTask(10);
  }
  void TearDown() override {
    delete sockets;
    for (int fd : clients) close(fd);
    PoolTest::TearDown();
  }
  // A raw client accepted by the door (from source, else 127.0.0.1), and
  // the Peer made for it.
  int client(Peer** made = nullptr, const char* source = nullptr) {
    size_t before = door->made.size();
    int fd = nettest::connectLoopback(door->port(), source);
    clients.push_back(fd);
    EXPECT_TRUE(runUntil(*sockets, [&] { return door->made.size() > before; }));
    sockets->doTask(10);
    if (made) *made = lastPeer();
    return fd;
  }
  // The Peer most recently made by the door.
  Peer* lastPeer() { return door->made.empty() ? nullptr : door->made.back(); }
  // Sends a frame and runs the pool until the far end has something or the
  // connection is gone.
  void send(int fd, const Bytes& payload) {
    nettest::sendAll(fd, nettest::frame(payload));
    for (int i = 0; i < 5; i++) sockets->doTask(10);
  }
  // A whole frame from the far end (payload only), empty when none came.
  static Bytes receiveFrame(int fd) {
    Bytes head = nettest::receive(fd, 5, 2000);
    if (head.size() < 5 || head[0] != 0xE3) return {};
    uint32_t n = head[1] | head[2] << 8 | head[3] << 16 | uint32_t(head[4]) << 24;
    return nettest::receive(fd, n, 2000);
  }
  bool gone(int fd) {
    for (int i = 0; i < 5; i++) sockets->doTask(10);
    uint8_t b;
    while (nettest::readable(fd, 2000)) {
      ssize_t r = recv(fd, &b, 1, 0);
      if (r <= 0) return true;
    }
    return false;
  }
  bool listed(Peer* p) { return peers.findPeerByPointer(p) == p; }

  static constexpr uint16_t ownPort = 4662;
  Recorder recorder;
  ClientPool peers;
  STSocketPool* sockets = nullptr;
  RecordingDoor* door = nullptr;
  std::vector<int> clients;
};

}  // namespace peertest
