// Outgoing connects: each on a connect thread of its own, joining the pool
// when it succeeds, refused while one to the same address and port is
// pending, failing on a refusal, and timing out after 8000 ms against a
// loopback listener that never answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "core/net/ConnectThread.h"
#include "core/net/TCPConnection.h"
#include "core/util/TextUtil.h"
#include "i4min/threads/linux/linux_threads.h"
#include "tests/core/net/loopback.h"
#include "tests/core/net/pool_fixture.h"
#include "tests/support/test_support.h"

namespace {

// What happened to the outgoing connections of one test.
struct Outcome {
  std::atomic<int> connected{0};
  std::atomic<int> failed{0};
  std::atomic<int> deleted{0};
  std::atomic<bool> failedOnConnectThread{false};
  std::atomic<int> pendingWhenJoined{-1};
  i4_event_class gone;  // signalled per deleted connection
  pthread_t testThread = pthread_self();
  PendingConnectList* list = nullptr;
};

class Outgoing : public TCPConnection {
 public:
  Outgoing(uint32_t ip, uint16_t port, Outcome* o) : TCPConnection(ip, port), o_(o) {}
  ~Outgoing() override {
    o_->deleted++;
    o_->gone.signal();
  }
  void onConnected() override {
    o_->pendingWhenJoined = o_->list ? static_cast<int>(o_->list->size()) : -1;
    o_->connected++;
    auto* hello = new TCPPacket(1);
    hello->file()->write_8(0x01);
    queuePacket(hello);
  }
  void onConnectFailed() override {
    o_->failedOnConnectThread = !pthread_equal(pthread_self(), o_->testThread);
    o_->failed++;
  }

 private:
  Outcome* o_;
};

const uint32_t kLoopback = parseIP("127.0.0.1");

class ConnectTest : public nettest::PoolTest {
 protected:
  void SetUp() override {
    PoolTest::SetUp();
    threadsBefore = i4_get_thread_count();
    pool = std::make_unique<STSocketPool>();
    list = std::make_unique<PendingConnectList>(pool.get());
    outcome.list = list.get();
  }
  void TearDown() override {
    // Connect threads still at work would find their list gone.
    // A connect thread leaves the list before it hands its connection to
    // the pool or deletes it: its end is awaited too.
    EXPECT_TRUE(testsupport::waitUntil([&] { return list->size() == 0 && i4_get_thread_count() <= threadsBefore; }))
        << "connect threads still at work";
    list.reset();
    pool.reset();
    PoolTest::TearDown();
  }
  // A listener whose accept queue is full: further connects get no answer.
  int fullListener(int* filler) {
    int l = nettest::listenLoopback(0);
    *filler = nettest::connectLoopback(nettest::localPort(l));
    return l;
  }

  std::unique_ptr<STSocketPool> pool;
  std::unique_ptr<PendingConnectList> list;
  uint32_t threadsBefore = 0;
  Outcome outcome;
};

TEST_F(ConnectTest, ConnectRunsOnItsOwnThreadAndJoinsThePool) {
  int listener = nettest::listenLoopback();
  uint16_t port = nettest::localPort(listener);
  auto* c = new Outgoing(kLoopback, port, &outcome);
  EXPECT_STREQ(c->getHostText(), "127.0.0.1");
  ASSERT_TRUE(list->add(c));
  // Joined at the end of a slice of the pool, and told so on this thread.
  EXPECT_TRUE(runUntil(*pool, [&] { return outcome.connected == 1; }));
  EXPECT_TRUE(c->connected());
  EXPECT_EQ(outcome.pendingWhenJoined, 0);  // it left the pending list before joining
  int far = accept(listener, nullptr, nullptr);
  runUntil(*pool, [&] { return c->queuedPackets() == 0; });
  EXPECT_EQ(testsupport::hex(nettest::receive(far, 6)), "E3 01 00 00 00 01");
  close(far);
  close(listener);
}

TEST_F(ConnectTest, RefusedConnectFailsOnTheConnectThreadAndIsDeleted) {
  uint16_t closed = testsupport::freeTcpPort();
  ASSERT_TRUE(list->add(new Outgoing(kLoopback, closed, &outcome)));
  ASSERT_EQ(outcome.gone.wait(5000), 1);
  EXPECT_EQ(outcome.failed, 1);
  EXPECT_TRUE(outcome.failedOnConnectThread);
  EXPECT_EQ(outcome.connected, 0);
  EXPECT_EQ(list->size(), 0u);
  EXPECT_EQ(pool->connectionCount(), 0);
}

TEST_F(ConnectTest, SecondConnectToAPendingAddressIsRefused) {
  int filler = -1;
  int listener = fullListener(&filler);
  uint16_t port = nettest::localPort(listener);
  std::weak_ptr<i4_protocol> used = protocolHolder.get();
  auto* first = new Outgoing(kLoopback, port, &outcome);
  ASSERT_TRUE(list->add(first));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(list->size(), 1u);  // add returned while the connect waits
  EXPECT_FALSE(list->add(new Outgoing(kLoopback, port, &outcome)));
  EXPECT_EQ(outcome.deleted, 1);  // the duplicate is gone at once
  EXPECT_FALSE(list->add(first));  // the pending one itself stays
  EXPECT_EQ(outcome.deleted, 1);
  auto* probe = new Outgoing(kLoopback, port, &outcome);
  EXPECT_EQ(list->find(probe), first);
  delete probe;
  // The protocol the connect uses outlives its replacement.
  protocolHolder.install(nullptr);
  EXPECT_FALSE(used.expired());
  // Room in the queue: the retried handshake goes through.
  close(accept(listener, nullptr, nullptr));
  EXPECT_TRUE(runUntil(*pool, [&] { return outcome.connected == 1; }));
  EXPECT_EQ(list->size(), 0u);
  EXPECT_EQ(list->find(first), nullptr);
  EXPECT_TRUE(testsupport::waitUntil([&] { return used.expired(); }));
  close(filler);
  close(listener);
}

TEST_F(ConnectTest, ConnectWithoutAnswerTimesOutAfter8000ms) {
  // A listener whose accept queue is full drops every further handshake, so
  // this connect hears nothing back until its own time limit ends it.
  int filler = -1;
  int listener = fullListener(&filler);
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(list->add(new Outgoing(kLoopback, nettest::localPort(listener), &outcome)));
  ASSERT_EQ(outcome.gone.wait(20000), 1);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(TCPConnection::kConnectTimeoutMs - 50));
  EXPECT_LT(took, std::chrono::milliseconds(TCPConnection::kConnectTimeoutMs + 5000));
  EXPECT_EQ(outcome.failed, 1);
  EXPECT_EQ(outcome.connected, 0);
  EXPECT_EQ(list->size(), 0u);
  close(filler);
  close(listener);
}

}  // namespace
