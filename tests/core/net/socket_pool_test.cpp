// The socket pool with real sockets on loopback: joining and leaving,
// budgets from the limits and the time since the last active pass, the
// rotating service order, rate sampling, line-speed estimates and the
// pool's reports.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/net/TCPConnection.h"
#include "core/settings/XMLReader.h"
#include "core/settings/XMLStringTable.h"
#include "i4min/error/error.h"
#include "i4min/net/socket.h"
#include "tests/core/net/loopback.h"
#include "tests/core/net/pool_fixture.h"
#include "tests/support/test_support.h"

namespace {

using nettest::PoolTest;

// A connection over a raw descriptor that records what the pool does to it.
class Probe : public ClockedConnection {
 public:
  struct Log {
    std::vector<const Probe*> order;  // doTask calls, in order
    std::vector<const Probe*> deleted;
  };
  Probe(Log* log, int fd, uint32_t type) : ClockedConnection(fd >= 0 ? new i4_tcpip_sock(fd, type) : nullptr), log_(log) {}
  ~Probe() override {
    if (log_) log_->deleted.push_back(this);
  }
  bool attach(SocketPool* pool) override {
    attaches++;
    return ClockedConnection::attach(pool);
  }
  bool doTask() override {
    if (log_) log_->order.push_back(this);
    seenReceiveBudget = receiveBudget;
    seenSendBudget = sendBudget;
    if (raise) i4_error("probe failed");
    return busy;
  }
  int attaches = 0;
  int32_t seenReceiveBudget = -1;
  int32_t seenSendBudget = -1;
  bool busy = false;
  bool raise = false;

 private:
  Log* log_;
};

// A UDP socket is always writable, so a pool holding one has an active pass
// every time.
Probe* activeProbe(Probe::Log* log) { return new Probe(log, nettest::udpLoopback(), I4_DATAGRAM_SOCKET); }

// A listening socket is quiet until a connection waits on it.
struct QuietProbe {
  int listener = nettest::listenLoopback();
  Probe* probe;
  int client = -1;
  explicit QuietProbe(Probe::Log* log) : probe(new Probe(log, dup(listener), I4_STREAM_SOCKET)) {}
  ~QuietProbe() {
    close(listener);
    if (client >= 0) close(client);
  }
  void wake() { client = nettest::connectLoopback(nettest::localPort(listener)); }
};

TEST_F(PoolTest, ConnectionsJoinOnceAndLeaveAtTheEndOfTheSlice) {
  Probe::Log log;
  STSocketPool pool;
  Probe* twice = activeProbe(&log);
  Probe* fleeting = activeProbe(&log);
  pool.addConnection(twice);
  pool.addConnection(twice);
  pool.addConnection(fleeting);
  pool.removeConnection(fleeting);
  pool.addConnection(nullptr);
  EXPECT_EQ(pool.connectionCount(), 2);
  pool.doTask(10);
  EXPECT_EQ(twice->attaches, 1);
  EXPECT_EQ(pool.liveCount(), 1u);
  EXPECT_EQ(pool.connectionCount(), 1);
  EXPECT_EQ(log.deleted, (std::vector<const Probe*>{fleeting}));  // attached, then detached and deleted
  pool.addConnection(twice);  // already live: counted once
  pool.doTask(10);
  EXPECT_EQ(pool.connectionCount(), 1);
  EXPECT_EQ(twice->attaches, 1);
  pool.removeConnection(twice);
  pool.removeConnection(twice);
  pool.doTask(10);
  EXPECT_EQ(pool.connectionCount(), 0);
  EXPECT_EQ(log.deleted.size(), 2u);
}

TEST_F(PoolTest, RepeatedAddRacingARemovalNeverAttachesTheDeletedConnection) {
  // Another thread repeats the add of a live connection just as the slice
  // takes it out (after the slice applied the adds, before it deletes it).
  class RacedPool : public STSocketPool {
   protected:
    void connectionRemoved(ClockedConnection* c) override {
      STSocketPool::connectionRemoved(c);
      addConnection(c);
    }
  };
  Probe::Log log;
  RacedPool pool;
  Probe* p = activeProbe(&log);
  pool.addConnection(p);
  pool.doTask(10);
  ASSERT_EQ(pool.liveCount(), 1u);
  pool.removeConnection(p);
  pool.doTask(10);
  EXPECT_EQ(log.deleted, (std::vector<const Probe*>{p}));
  EXPECT_EQ(pool.connectionCount(), 0);
  pool.doTask(10);  // under AddressSanitizer an attach of the freed one would fail here
  EXPECT_EQ(pool.liveCount(), 0u);
  EXPECT_EQ(pool.connectionCount(), 0);
}

TEST_F(PoolTest, ConnectionCountStaysExactUnderConcurrentAddsAndRemoves) {
  STSocketPool pool;
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::vector<Probe*>> made(kThreads);
  for (auto& list : made)
    for (int i = 0; i < kEach; i++) list.push_back(new Probe(nullptr, -1, 0));  // no socket: never polled
  std::atomic<int> done{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; t++) {
    workers.emplace_back([&, t] {
      for (Probe* p : made[t]) pool.addConnection(p);
      for (Probe* p : made[t]) pool.removeConnection(p);
      done++;
    });
  }
  while (done < kThreads) pool.applyPending();
  for (auto& w : workers) w.join();
  pool.applyPending();
  EXPECT_EQ(pool.connectionCount(), 0);
  EXPECT_EQ(pool.liveCount(), 0u);
}

TEST(SocketPoolBudget, BudgetFollowsLimitAndElapsedTime) {
  struct Case {
    double limit;
    int64_t ms;
    int32_t budget;
  } cases[] = {
      {0, 250, kUnlimitedBudget},        // no limit
      {10, 250, 2500},
      {10.9, 250, 2500},                 // the limit is truncated
      {0.5, 250, 0},                     // positive below 1: nothing moves
      {-5, 250, kUnlimitedBudget},       // a negative limit is no limit
      {10, 10000, 100000},               // a long quiet period
      {300000, 100000, kUnlimitedBudget},  // would overflow 32 bits
      {1e300, 1, kUnlimitedBudget},
      {10, 0, 0},
      {10, -40, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(STSocketPool::budgetFor(c.limit, c.ms), c.budget) << c.limit << " x " << c.ms;
}

TEST_F(PoolTest, ActivePassBudgetCoversTheTimeSinceTheLastActivePass) {
  Probe::Log log;
  STSocketPool pool;
  QuietProbe quiet(&log);
  pool.addConnection(quiet.probe);
  setLimits(10, 7);
  for (int i = 0; i < 4; i++) pool.doTask(2500);  // quiet: nothing runs, time gathers
  EXPECT_TRUE(log.order.empty());
  quiet.wake();
  pool.doTask(0);
  ASSERT_EQ(log.order.size(), 1u);
  EXPECT_EQ(quiet.probe->seenReceiveBudget, 100000);
  EXPECT_EQ(quiet.probe->seenSendBudget, 70000);
  pool.doTask(250);  // still ready (not accepted): active again
  EXPECT_EQ(quiet.probe->seenReceiveBudget, 2500);
  setLimits(0, 0);
  pool.doTask(250);
  EXPECT_EQ(quiet.probe->seenReceiveBudget, kUnlimitedBudget);
  EXPECT_EQ(quiet.probe->seenSendBudget, kUnlimitedBudget);
}

TEST_F(PoolTest, ServiceOrderRotatesOnEveryActivePass) {
  Probe::Log log;
  STSocketPool pool;
  Probe* a = activeProbe(&log);
  Probe* b = activeProbe(&log);
  Probe* c = activeProbe(&log);
  for (Probe* p : {a, b, c}) pool.addConnection(p);
  pool.doTask(10);  // they join at the end of this slice
  log.order.clear();
  for (int i = 0; i < 3; i++) pool.doTask(10);
  EXPECT_EQ(log.order, (std::vector<const Probe*>{a, b, c, b, c, a, c, a, b}));
}

TEST_F(PoolTest, ErrorInAConnectionEndsTheSlice) {
  Probe::Log log;
  STSocketPool pool;
  Probe* before = activeProbe(&log);
  Probe* failing = activeProbe(&log);
  Probe* after = activeProbe(&log);
  for (Probe* p : {before, failing, after}) pool.addConnection(p);
  pool.doTask(10);
  before->busy = true;
  failing->raise = true;
  log.order.clear();
  EXPECT_TRUE(pool.doTask(10));  // the busy value reached before the error is kept
  EXPECT_EQ(log.order, (std::vector<const Probe*>{before, failing}));
  EXPECT_EQ(out.text(), "*** Exception in stsocketpool::run()\n");
  // The slice ended before the rotation: the next one starts at the front again.
  failing->raise = false;
  log.order.clear();
  pool.doTask(10);
  EXPECT_EQ(log.order, (std::vector<const Probe*>{before, failing, after}));
}

TEST_F(PoolTest, DumpNumbersTheLiveConnections) {
  class Door : public TCPDoor {
   public:
    Door() : TCPDoor(testsupport::freeTcpPort()) {}
    TCPConnection* createConnection(i4_socket*) override { return nullptr; }
  };
  STSocketPool pool;
  pool.addConnection(activeProbe(nullptr));
  auto* door = new Door;
  ASSERT_TRUE(door->listen(0));
  pool.addConnection(door);
  pool.doTask(10);
  out.text();
  pool.dump();
  std::string text = out.text();
  EXPECT_TRUE(text == "(1) ???\n(2) TCPDoor\n" || text == "(1) TCPDoor\n(2) ???\n") << text;
}

TEST_F(PoolTest, FailedPollIsReportedWithTheKeyedTextOrItsDefault) {
  struct Case {
    const char* document;
    const char* report;
  } cases[] = {
      {nullptr, "ERROR(0) problem with socket set. Try reducing max connections\n"},
      {"<UI><STRINGS><socketSetProb label=\"Socket set trouble\"/></STRINGS></UI>", "ERROR(0) Socket set trouble\n"},
  };
  for (const auto& c : cases) {
    XMLParser parser;
    xmlStringTable.load(c.document ? parser.parse(c.document) : nullptr);
    STSocketPool pool;
    for (int i = 0; i < 3; i++) pool.addConnection(activeProbe(nullptr));
    pool.doTask(10);
    out.text();
    // poll() refuses more descriptors than the process may open.
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit tight = saved;
    tight.rlim_cur = 1;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    bool busy = pool.doTask(10);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_FALSE(busy);
    std::string text = out.text();
    EXPECT_NE(text.find(c.report), std::string::npos) << text;
    xmlStringTable.load(nullptr);
  }
}

TEST_F(PoolTest, LineSpeedEstimatesFollowTheCurrentSpeedsEvery4000ms) {
  coreOptions.maxDownSpeed = 8.0;
  coreOptions.maxUpSpeed = 2.0;
  coreOptions.currentDownSpeed = 0.0;
  coreOptions.currentUpSpeed = 0.0;
  STSocketPool pool;  // rings start at 8.0 and 2.0
  pool.addConnection(activeProbe(nullptr));
  coreOptions.currentDownSpeed = 4.0;
  coreOptions.currentUpSpeed = 6.0;
  // 1500 ms per active pass: the update comes with the third (4500 > 4000).
  pool.doTask(1500);
  pool.doTask(1500);
  EXPECT_EQ(coreOptions.maxDownSpeed, 8.0);
  EXPECT_EQ(coreOptions.maxUpSpeed, 2.0);
  pool.doTask(1500);
  // Download: one entry becomes (3*8 + 4)/4 = 7, mean (7*8 + 7)/8 = 7.875.
  EXPECT_DOUBLE_EQ(coreOptions.maxDownSpeed, 7.875);
  // Upload: the current speed is higher, so the entry is 6 and the mean
  // (2*7 + 6)/8 = 2.5 is raised to the current 6.
  EXPECT_DOUBLE_EQ(coreOptions.maxUpSpeed, 6.0);
  // Nothing moving: the estimates stay.
  coreOptions.currentDownSpeed = 0.0;
  coreOptions.currentUpSpeed = 0.0;
  pool.updateLineSpeeds();
  EXPECT_DOUBLE_EQ(coreOptions.maxDownSpeed, 7.875);
  EXPECT_DOUBLE_EQ(coreOptions.maxUpSpeed, 6.0);
  // Stored in single precision.
  coreOptions.currentDownSpeed = 0.1;
  pool.updateLineSpeeds();
  EXPECT_EQ(coreOptions.maxDownSpeed, static_cast<double>(static_cast<float>(coreOptions.maxDownSpeed)));
  coreOptions.maxDownSpeed = coreOptions.maxUpSpeed = 5.0;
  coreOptions.currentDownSpeed = coreOptions.currentUpSpeed = 0.0;
}

TEST_F(PoolTest, RatesAreSampledAfterMoreThanASecond) {
  Probe c(nullptr, -1, 0);
  c.bytesSent = 2200;
  c.bytesReceived = 4400;
  c.clock(600);
  c.clock(400);  // exactly 1000: not yet
  EXPECT_EQ(c.sendAverage(), 0.0);
  c.clock(100);  // 1100 ms
  EXPECT_DOUBLE_EQ(c.sendSample(0), 2.0);
  EXPECT_DOUBLE_EQ(c.receiveSample(0), 4.0);
  EXPECT_DOUBLE_EQ(c.sendAverage(), 2.0 / 8);
  EXPECT_DOUBLE_EQ(c.receiveAverage(), 4.0 / 8);
  EXPECT_EQ(c.totalSent(), 2200u);
  EXPECT_EQ(c.totalReceived(), 4400u);
  EXPECT_EQ(c.bytesSent, 0);
  // Eight more samples fill the ring round: the mean of the last eight.
  for (int i = 0; i < 8; i++) {
    c.bytesReceived = 2002;
    c.clock(1001);
  }
  EXPECT_DOUBLE_EQ(c.receiveAverage(), 2.0);
  EXPECT_EQ(c.totalReceived(), 4400u + 8 * 2002u);
}

TEST_F(PoolTest, ImplausibleDownloadRateIsLogged) {
  testsupport::ScratchDir dir;
  out.ui().setLogFile(dir.file("log.txt").c_str());
  Probe c(nullptr, -1, 0);
  c.bytesSent = 5;
  c.bytesReceived = 1001000;  // 1000 bytes/ms in one sample: mean 125
  c.clock(1001);
  std::string log = testsupport::readFile(dir.file("log.txt"));
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(log.substr(log.find("]: ", start) + 3, end - log.find("]: ", start) - 3));
  ASSERT_EQ(lines.size(), 3u) << log;
  EXPECT_EQ(lines[0], "Large Download Speed in ClockedConnection! (last 8 values / 8.0)");
  EXPECT_EQ(lines[1], "Bytes Sent: 5, Bytes Got: 1001000, Timepassed: 1001");
  EXPECT_EQ(lines[2], "Array: 0:1000.00, 1:0.00, 2:0.00, 3:0.00, 4:0.00, 5:0.00, 6:0.00, 7:0.00, ");
  // Counters beyond 32 bits are sampled, logged and added to the totals whole.
  Probe busy(nullptr, -1, 0);
  busy.bytesSent = int64_t(5) << 32;
  busy.bytesReceived = 3000000000;
  busy.clock(1001);
  log = testsupport::readFile(dir.file("log.txt"));
  EXPECT_NE(log.find("Bytes Sent: 21474836480, Bytes Got: 3000000000, Timepassed: 1001\n"),
            std::string::npos)
      << log;
  EXPECT_DOUBLE_EQ(busy.receiveSample(0), 3000000000.0 / 1001);
  EXPECT_EQ(busy.totalSent(), uint64_t(5) << 32);
  EXPECT_EQ(busy.totalReceived(), 3000000000u);
  // A plausible rate writes nothing.
  Probe calm(nullptr, -1, 0);
  calm.bytesReceived = 100000;  // 100 bytes/ms: a mean of 12.5
  calm.clock(1000);
  calm.clock(1);
  EXPECT_EQ(testsupport::readFile(dir.file("log.txt")), log);
}

}  // namespace
