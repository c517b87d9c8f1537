// The annex's bounded send queue: oldest first; past a bound the destination
// holding the most bytes loses its oldest datagrams, never another one.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/net/Packet.h"
#include "core/net/UDPSendQueue.h"
#include "i4min/net/address.h"

namespace {

// A datagram of size payload bytes to 127.0.0.<host>:<port>, its first
// payload byte a tag.
UDPPacket* datagram(uint8_t host, uint16_t port, uint8_t tag, uint32_t size = 1) {
  i4_tcpip_address to(htonl((127u << 24) | host), port);
  auto* p = new UDPPacket(size, &to);
  p->file()->write_8(tag);
  return p;
}

uint8_t tagOf(UDPPacket* p) { return p->data()[1]; }

// Pops everything: the tags in the order they come.
std::string drain(UDPSendQueue& queue) {
  std::string tags;
  while (UDPPacket* p = queue.pop()) {
    tags += static_cast<char>(tagOf(p));
    delete p;
  }
  return tags;
}

struct Push {
  uint8_t host;
  uint16_t port;
  char tag;
  uint32_t size;
};

// What one datagram of size payload bytes counts against the byte bound.
uint64_t costOf(uint32_t size) {
  UDPSendQueue probe;
  probe.push(datagram(1, 1, 't', size));
  return probe.bytes();
}

TEST(UDPSendQueue, PastABoundTheHeaviestDestinationLosesItsOldest) {
  const uint64_t small = costOf(1), large = costOf(2000);
  ASSERT_GT(small, UDPSendQueue::kDatagramCost);
  struct Case {
    const char* what;
    uint32_t maxDatagrams, maxBytes;
    std::vector<Push> pushes;
    std::string left;  // tags in the order they go out
    uint64_t dropped;
  } cases[] = {
      {"within bounds: oldest first", 8, 1 << 20, {{1, 10, 'a', 1}, {2, 10, 'b', 1}, {1, 10, 'c', 1}}, "abc", 0},
      {"a flood of one address loses its own, never the other's",
       3,
       1 << 20,
       {{2, 10, 'x', 1}, {1, 10, 'a', 1}, {1, 10, 'b', 1}, {1, 10, 'c', 1}, {1, 10, 'd', 1}},
       "xcd",
       2},
      {"another port of the same ip is another destination",
       2,
       1 << 20,
       {{1, 11, 'x', 1}, {1, 10, 'a', 1}, {1, 10, 'b', 1}},
       "xb",
       1},
      {"bytes: one large answer outweighs many small ones",
       100,
       static_cast<uint32_t>(4 * small + large),
       {{1, 10, 'a', 1}, {1, 10, 'b', 1}, {1, 10, 'c', 1}, {2, 10, 'L', 2000}, {1, 10, 'd', 1}, {2, 10, 'M', 2000}},
       "abcdM",
       1},
      {"a lone datagram past the byte bound goes itself", 10, 100, {{1, 10, 'a', 1}}, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UDPSendQueue queue(c.maxDatagrams, c.maxBytes);
    for (const Push& p : c.pushes) queue.push(datagram(p.host, p.port, static_cast<uint8_t>(p.tag), p.size));
    EXPECT_LE(queue.size(), c.maxDatagrams);
    EXPECT_LE(queue.bytes(), c.maxBytes);
    EXPECT_EQ(queue.dropped(), c.dropped);
    EXPECT_EQ(drain(queue), c.left);
    EXPECT_EQ(queue.bytes(), 0u);
    EXPECT_TRUE(queue.empty());
  }
}

// A long flood from one address keeps the queue at its bound, while a second
// address's answers, queued amid it, all stay.
TEST(UDPSendQueue, AFloodStaysWithinTheBoundAndKeepsOthersAnswers) {
  UDPSendQueue queue;
  for (int i = 0; i < 50000; i++) {
    queue.push(datagram(1, 10, 'f', 2));
    if (i % 1000 == 0) queue.push(datagram(2, 10, 'o', 2));
    ASSERT_LE(queue.size(), UDPSendQueue::kMaxDatagrams);
    ASSERT_LE(queue.bytes(), UDPSendQueue::kMaxBytes);
  }
  std::string left = drain(queue);
  EXPECT_EQ(std::count(left.begin(), left.end(), 'o'), 50);
  EXPECT_EQ(queue.dropped(), 50050u - left.size());
}

}  // namespace
