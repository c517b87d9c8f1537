// Sockets, addresses and socket sets over the loopback device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <future>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "i4min/file/file.h"
#include "i4min/memory/malloc4.h"
#include "i4min/net/address.h"
#include "i4min/net/socket.h"
#include "i4min/net/socket_set.h"
#include "i4min/string/format.h"
#include "tests/i4min/net_test_support.h"
#include "tests/support/test_support.h"

using namespace nettest;
using namespace std::chrono_literals;

namespace {

const auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

std::string printed(i4_printable* p) {
  i4_str s;
  i4_sprintf(s, "%I", p);
  return s.c_str();
}

class SocketTest : public ::testing::Test {
 protected:
  // A stream socket listening on a free port of every local address.
  std::unique_ptr<i4_socket> listenStream() {
    std::unique_ptr<i4_socket> s(protocol->listen(0, 0, I4_STREAM_SOCKET));
    EXPECT_NE(s, nullptr);
    return s;
  }
  std::unique_ptr<i4_socket> datagram() {
    std::unique_ptr<i4_socket> s(protocol->listen(0, 0, I4_DATAGRAM_SOCKET));
    EXPECT_NE(s, nullptr);
    return s;
  }
  std::unique_ptr<i4_socket> connectTo(uint16_t port, bool blocking = true) {
    return std::unique_ptr<i4_socket>(protocol->connect(loopback(port).get(), I4_STREAM_SOCKET, blocking));
  }
  std::unique_ptr<i4_socket> acceptOne(i4_socket* listener) {
    i4_socket* s = nullptr;
    EXPECT_TRUE(listener->accept(s));
    return std::unique_ptr<i4_socket>(s);
  }

  std::unique_ptr<i4_protocol> protocol{i4_create_tcpip_protocol()};
};

// Runs fn on its own thread; answers its future result.
template <typename Fn>
auto onThread(Fn fn) {
  return std::async(std::launch::async, fn);
}

// Waits until a thread is blocked in a call on the socket.
void waitUntilBlocked(i4_tcpip_sock* s) {
  ASSERT_TRUE(testsupport::waitUntil([&] { return s->blocked(); }));
  // The registration comes just before the system call itself.
  std::this_thread::sleep_for(50ms);
}

// Captures what the base library writes to its debug output.
class DebugCapture {
 public:
  DebugCapture() : active_(i4_debug_file_class::target_descriptor() == 2) {
    if (active_) ::testing::internal::CaptureStderr();
  }
  // What was written, or `expected` itself when the output goes to a terminal.
  std::string text(const std::string& expected) {
    if (!active_) return expected;
    active_ = false;
    return ::testing::internal::GetCapturedStderr();
  }
  ~DebugCapture() {
    if (active_) ::testing::internal::GetCapturedStderr();
  }

 private:
  bool active_;
};

}  // namespace

TEST(Address, PrintsPortAndComparesWithoutPort) {
  struct Case {
    const char* text;
    uint16_t port;
    std::vector<uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {"192.168.1.20", 4662, {192, 168, 1, 20}},
      {"10.0.0.1", 0, {10, 0, 0, 1}},
      {"255.255.255.254", 65535, {255, 255, 255, 254}},
      {"127.0.0.1", 80, {127, 0, 0, 1}},
  };
  std::unique_ptr<i4_protocol> protocol(i4_create_tcpip_protocol());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::unique_ptr<i4_address> a(protocol->get_address(c.text));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->get_port(), 0);
    a->set_port(c.port);
    EXPECT_EQ(printed(a.get()), c.text);
    EXPECT_EQ(a->get_port(), c.port);

    std::unique_ptr<i4_address> other(a->clone());
    other->set_port(c.port + 1);
    EXPECT_TRUE(a->equals(other.get()));
    EXPECT_EQ(printed(other.get()), c.text);

    i4_ram_file_class f(nullptr, 0, 16);
    EXPECT_EQ(a->write_ip(&f), 4);
    EXPECT_EQ(std::vector<uint8_t>(f.buffer(), f.buffer() + f.size()), c.bytes);
    i4_free(f.buffer());
  }
  std::unique_ptr<i4_address> a(protocol->get_address("10.0.0.1", 7));
  std::unique_ptr<i4_address> b(protocol->get_address("10.0.0.2", 7));
  EXPECT_FALSE(a->equals(b.get()));
  EXPECT_EQ(a->get_port(), 7);
}

TEST(Address, ResolvesNamesAndRefusesWhatDoesNotResolve) {
  std::unique_ptr<i4_protocol> protocol(i4_create_tcpip_protocol());
  std::unique_ptr<i4_address> local(protocol->get_address("localhost"));
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(printed(local.get()), "127.0.0.1");

  for (const char* bad : {"", "no-such-host.invalid", "300.1.2.3.4"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(protocol->get_address(bad), nullptr);
  }
  // Only the first 255 characters are looked at: what follows them does not
  // spoil the address (trailing blanks are allowed after a dotted address).
  std::string longName = "127.0.0.1" + std::string(246, ' ') + "garbage";
  std::unique_ptr<i4_address> cut(protocol->get_address(longName.c_str()));
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(printed(cut.get()), "127.0.0.1");

  // The reverse look-up of the loopback address finds its name.
  i4_ram_file_class f(nullptr, 0, 64);
  ASSERT_EQ(local->print_name(&f), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(f.buffer()), f.size()), "localhost");
  i4_free(f.buffer());
}

TEST(Protocol, NamesItselfAndMakesSets) {
  std::unique_ptr<i4_protocol> p(i4_create_tcpip_protocol(0, nullptr));
  EXPECT_STREQ(p->name(), "TCP/IP");
  EXPECT_EQ(p->id(), 0);
  EXPECT_EQ(p->proxy_type(), 0u);
  std::unique_ptr<i4_socket_set> set(p->create_socket_set());
  EXPECT_NE(dynamic_cast<linux_socket_set*>(set.get()), nullptr);
}

TEST_F(SocketTest, StreamListenUsesBacklog128) {
  auto listener = listenStream();
  uint16_t port = localPort(listener.get());
  ASSERT_NE(port, 0);
  if (!testsupport::haveProgram("ss")) GTEST_SKIP() << "ss is missing";
  // ss shows a listening socket's backlog in its Send-Q column.
  std::string line = testsupport::runCommand("ss -ltnH 'sport = :" + std::to_string(port) + "'");
  std::istringstream in(line);
  std::string state, recvQ, sendQ;
  in >> state >> recvQ >> sendQ;
  EXPECT_EQ(state, "LISTEN");
  EXPECT_EQ(sendQ, "128");
}

TEST_F(SocketTest, ConnectAcceptAndEcho) {
  for (bool blocking : {true, false}) {
    SCOPED_TRACE(blocking ? "blocking" : "non-blocking");
    auto listener = listenStream();
    uint16_t port = localPort(listener.get());
    auto client = connectTo(port, blocking);
    ASSERT_NE(client, nullptr);
    if (!blocking) {
      EXPECT_EQ(client->wait(I4_SOCKET_WRITABLE | I4_SOCKET_ERROR, 5000), I4_SOCKET_WRITABLE);
    }
    auto server = acceptOne(listener.get());
    ASSERT_NE(server, nullptr);
    auto* accepted = dynamic_cast<i4_tcpip_sock*>(server.get());
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(accepted->type(), I4_STREAM_SOCKET);

    std::unique_ptr<i4_address> peer(server->remote_address());
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(printed(peer.get()), "127.0.0.1");
    EXPECT_EQ(peer->get_port(), localPort(client.get()));

    ASSERT_TRUE(writeAll(client.get(), "ping"));
    std::string got = readExactly(server.get(), 4);
    EXPECT_EQ(got, "ping");
    ASSERT_TRUE(writeAll(server.get(), got + "-pong"));
    EXPECT_EQ(readExactly(client.get(), 9), "ping-pong");
  }
}

TEST_F(SocketTest, ReadAndWriteResults) {
  auto listener = listenStream();
  auto client = connectTo(localPort(listener.get()));
  ASSERT_NE(client, nullptr);
  auto server = acceptOne(listener.get());
  server->set_blocking(false);
  char buffer[16];
  // Nothing there yet: a read that would block moves nothing.
  EXPECT_EQ(server->read(buffer, sizeof(buffer)), 0);
  // A write of nothing is reported as a failure.
  EXPECT_EQ(client->write(buffer, 0), -1);
  // Once the peer has closed, reading reports -1.
  client.reset();
  EXPECT_NE(server->wait(I4_SOCKET_READABLE, 5000), 0u);
  EXPECT_EQ(server->read(buffer, sizeof(buffer)), -1);
  // Writing to a closed peer fails instead of killing the process.
  // The peer's reset comes in the kernel's own time.
  int result = 0;
  testsupport::waitUntil([&] { return result < 0; }, testsupport::kEventLimitMs,
                         [&](int32_t) { result = server->write("x", 1); });
  EXPECT_EQ(result, -1);
  // A socket that is not connected has no remote address.
  i4_tcpip_sock lone(I4_STREAM_SOCKET);
  EXPECT_EQ(lone.remote_address(), nullptr);
}

TEST_F(SocketTest, DatagramsReportTheirSender) {
  auto a = datagram();
  auto b = datagram();
  uint16_t portA = localPort(a.get());
  uint16_t portB = localPort(b.get());
  ASSERT_NE(portA, portB);
  struct Case {
    i4_socket* from;
    i4_socket* to;
    uint16_t toPort;
    uint16_t fromPort;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{a.get(), b.get(), portB, portA, "to b"},
                                         {b.get(), a.get(), portA, portB, "back to a"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.from->send_to(c.text.data(), static_cast<int>(c.text.size()), loopback(c.toPort).get()),
              static_cast<int>(c.text.size()));
    ASSERT_EQ(c.to->wait(I4_SOCKET_READABLE, 5000), I4_SOCKET_READABLE);
    char buffer[64];
    i4_address* sender = nullptr;
    int n = c.to->read_from(buffer, sizeof(buffer), &sender);
    std::unique_ptr<i4_address> owned(sender);
    ASSERT_EQ(n, static_cast<int>(c.text.size()));
    EXPECT_EQ(std::string(buffer, n), c.text);
    ASSERT_NE(sender, nullptr);
    EXPECT_EQ(printed(sender), "127.0.0.1");
    EXPECT_EQ(sender->get_port(), c.fromPort);
  }
  // Without a datagram waiting (non-blocking) nothing is read and no sender made.
  a->set_blocking(false);
  char buffer[8];
  i4_address* sender = nullptr;
  EXPECT_EQ(a->read_from(buffer, sizeof(buffer), &sender), -1);
  EXPECT_EQ(sender, nullptr);
}

TEST_F(SocketTest, ErrorQueueIsDrainedAfterSendToClosedPort) {
  auto a = datagram();
  a->set_blocking(false);
  std::unique_ptr<i4_socket_set> set(protocol->create_socket_set());
  a->add_to_set(set.get(), I4_SOCKET_READABLE | I4_SOCKET_ERROR);
  uint16_t closed = testsupport::freeUdpPort();
  ASSERT_EQ(a->send_to("x", 1, loopback(closed).get()), 1);
  // The port-unreachable answer shows as an error on the socket...
  ASSERT_EQ(set->poll(5000), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(a->ready(set.get(), I4_SOCKET_READABLE | I4_SOCKET_ERROR), I4_SOCKET_ERROR);
  // ...an ICMP error names its offender and is taken quietly...
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // ...and once drained it is gone: the socket is quiet again.
  EXPECT_EQ(set->poll(0), 0);
  EXPECT_EQ(a->ready(set.get(), I4_SOCKET_READABLE | I4_SOCKET_ERROR), 0u);
}

// A refusal that comes while the receive buffer is full finds no room in
// the error queue, but still marks the socket: drained, the mark goes too,
// else the error flag would show for ever and a reader that waits for it to
// clear would never read again.
TEST_F(SocketTest, ARefusalThatFindsTheReceiveBufferFullIsClearedWithTheQueue) {
  auto a = datagram();
  auto b = datagram();
  a->set_blocking(false);
  int bytes = 65536;
  ASSERT_EQ(setsockopt(static_cast<i4_tcpip_sock*>(a.get())->descriptor(), SOL_SOCKET, SO_RCVBUF, &bytes,
                       sizeof bytes),
            0);
  std::unique_ptr<i4_socket_set> set(protocol->create_socket_set());
  a->add_to_set(set.get(), I4_SOCKET_READABLE | I4_SOCKET_ERROR);
  const std::string filler(512, 'f');
  const auto to = loopback(localPort(a.get()));
  for (int i = 0; i < 2000; i++) b->send_to(filler.data(), static_cast<int>(filler.size()), to.get());
  // Refused one after another (a send may fail on the refusal before it).
  const auto closed = loopback(testsupport::freeUdpPort());
  for (int i = 0; i < 5; i++) a->send_to("x", 1, closed.get());
  ASSERT_EQ(set->poll(5000), 1);
  EXPECT_EQ(a->ready(set.get(), I4_SOCKET_READABLE | I4_SOCKET_ERROR), I4_SOCKET_READABLE | I4_SOCKET_ERROR);
  ASSERT_EQ(set->poll(0), 1);
  EXPECT_EQ(a->ready(set.get(), I4_SOCKET_READABLE | I4_SOCKET_ERROR), I4_SOCKET_READABLE);
  char buffer[1024];
  i4_address* sender = nullptr;
  EXPECT_EQ(a->read_from(buffer, sizeof buffer, &sender), static_cast<int>(filler.size()));
  delete sender;
}

TEST_F(SocketTest, AbortFreesBlockedThreads) {
  // Each case makes a socket, blocks a thread on it and tells whether the
  // blocked call ended as a failure.
  struct Blocked {
    std::string name;
    std::function<std::unique_ptr<i4_tcpip_sock>()> make;
    std::function<bool(i4_tcpip_sock*)> call;  // true: the call failed as it should
  };
  std::unique_ptr<i4_socket> listener, client, server;
  int fullFd = -1;
  std::vector<std::unique_ptr<i4_socket>> queued;
  const std::vector<Blocked> cases = {
      {"accept",
       [&] {
         listener = listenStream();
         return std::unique_ptr<i4_tcpip_sock>();
       },
       [](i4_tcpip_sock* s) {
         i4_socket* out = nullptr;
         return !s->accept(out) && out == nullptr;
       }},
      {"blocking connect",
       [&] {
         // A listener whose queue is full drops further handshakes, so a
         // connect to it stays pending.
         fullFd = socket(AF_INET, SOCK_STREAM, 0);
         sockaddr_in a = loopback(0)->socket_address();
         bind(fullFd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
         ::listen(fullFd, 0);
         socklen_t len = sizeof(a);
         getsockname(fullFd, reinterpret_cast<sockaddr*>(&a), &len);
         for (int i = 0; i < 2; i++) queued.push_back(connectTo(ntohs(a.sin_port), false));
         std::this_thread::sleep_for(100ms);
         return std::make_unique<i4_tcpip_sock>(I4_STREAM_SOCKET);
       },
       [&](i4_tcpip_sock* s) {
         sockaddr_in a{};
         socklen_t len = sizeof(a);
         getsockname(fullFd, reinterpret_cast<sockaddr*>(&a), &len);
         return !s->connect(loopback(ntohs(a.sin_port)).get(), true);
       }},
      {"poll",
       [&] {
         listener = listenStream();
         client = connectTo(localPort(listener.get()));
         server = acceptOne(listener.get());
         return std::unique_ptr<i4_tcpip_sock>();
       },
       // Shutting the connection down shows as readiness to poll; the freed
       // wait must answer nothing, as any failed wait does.
       [](i4_tcpip_sock* s) { return s->wait(I4_SOCKET_READABLE | I4_SOCKET_ERROR, -1) == 0; }},
  };
  for (const Blocked& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<i4_tcpip_sock> made = c.make();
    i4_tcpip_sock* target = made ? made.get()
                                 : dynamic_cast<i4_tcpip_sock*>(c.name == "accept" ? listener.get() : server.get());
    ASSERT_NE(target, nullptr);
    auto result = onThread([&] { return c.call(target); });
    waitUntilBlocked(target);
    EXPECT_EQ(target->abort(), 1);
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(result.get());
    EXPECT_NE(target->closed, 0u);
    // A second abort has nothing left to do.
    EXPECT_EQ(target->abort(), 0);
    if (fullFd >= 0) close(fullFd);
    fullFd = -1;
  }
}

TEST_F(SocketTest, CallsOnAnAbortedSocketGiveUpAtOnce) {
  auto listener = listenStream();
  auto* s = dynamic_cast<i4_tcpip_sock*>(listener.get());
  ASSERT_EQ(s->abort(), 1);
  {
    DebugCapture debug;
    i4_socket* out = nullptr;
    EXPECT_FALSE(s->accept(out));
    EXPECT_EQ(debug.text("accept canceled\n"), "accept canceled\n");
  }
  {
    DebugCapture debug;
    EXPECT_EQ(s->wait(I4_SOCKET_READABLE, -1), 0u);
    EXPECT_EQ(debug.text("select canceled\n"), "select canceled\n");
  }
  // A wait that reports its progress gives up as soon, without a limit too.
  class Progress : public i4_progress_callback {
   public:
    bool update(float) override { return true; }
    void set_text(const i4_str&) override {}
  } progress;
  for (int limit : {300, -1}) {
    SCOPED_TRACE(limit);
    DebugCapture debug;
    EXPECT_EQ(s->wait(I4_SOCKET_READABLE, limit, &progress), 0u);
    EXPECT_EQ(debug.text("select canceled\n"), "select canceled\n");
  }
  i4_tcpip_sock fresh(I4_STREAM_SOCKET);
  ASSERT_EQ(fresh.abort(), 1);
  EXPECT_FALSE(fresh.connect(loopback(localPort(listener.get())).get(), true));
}

TEST_F(SocketTest, SetReportsReadableWritableAndError) {
  auto listener = listenStream();
  uint16_t port = localPort(listener.get());
  auto idle = connectTo(port);      // writable, nothing to read
  auto talker = connectTo(port);    // its peer sends it data
  auto a1 = acceptOne(listener.get());
  auto a2 = acceptOne(listener.get());
  ASSERT_TRUE(writeAll(a2.get(), "data"));
  // A connect to a port nobody listens on ends in an error.
  auto refused = connectTo(testsupport::freeTcpPort(), false);
  ASSERT_NE(refused, nullptr);
  auto pending = connectTo(port);  // leaves a connection for the listener
  std::this_thread::sleep_for(100ms);

  std::unique_ptr<i4_socket_set> set(protocol->create_socket_set());
  struct Case {
    const char* name;
    i4_socket* socket;
    uint32_t expected;
    uint32_t compared;  // the flags that are checked
  };
  const std::vector<Case> cases = {
      {"listener with a waiting connection", listener.get(), I4_SOCKET_READABLE, 7},
      {"idle connection", idle.get(), I4_SOCKET_WRITABLE, 7},
      {"connection with data", talker.get(), I4_SOCKET_READABLE | I4_SOCKET_WRITABLE, 7},
      // The reset may also show as readable; what matters is the error.
      {"refused connect", refused.get(), I4_SOCKET_WRITABLE | I4_SOCKET_ERROR, 6},
  };
  for (const Case& c : cases) c.socket->add_to_set(set.get(), 7);
  ASSERT_EQ(set->poll(5000), static_cast<int>(cases.size()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.socket->ready(set.get(), c.compared), c.expected);
    EXPECT_EQ(c.socket->ready(set.get(), I4_SOCKET_WRITABLE), c.expected & I4_SOCKET_WRITABLE);
  }
  // A socket taken out of the set is no longer reported.
  talker->remove_from_set(set.get());
  EXPECT_EQ(talker->ready(set.get(), 7), 0u);
}

TEST(SocketSet, GrowsBy32AndKeepsOrderOnRemoval) {
  linux_socket_set set;
  EXPECT_EQ(set.capacity(), 0);
  std::vector<int> fds;
  for (int i = 0; i < 33; i++) {
    fds.push_back(9000 + i);
    set.add(fds.back(), I4_SOCKET_READABLE);
    EXPECT_EQ(set.capacity(), i < 32 ? 32 : 64);
  }
  set.remove(9005);
  fds.erase(fds.begin() + 5);
  ASSERT_EQ(set.count(), 32);
  for (int i = 0; i < set.count(); i++) EXPECT_EQ(set.descriptor_at(i), fds[i]);
  EXPECT_EQ(set.get_ready(7, 7), 0u);
  EXPECT_EQ(set.get_ready(9005, 7), 0u);
  // Descriptors that are not open are reported, as errors.
  EXPECT_EQ(set.poll(0), set.count());
  EXPECT_EQ(set.get_ready(9000, 7), I4_SOCKET_ERROR);
}

// The ends of a pipe, closed with the object.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe(fds), 0); }
  ~Pipe() {
    close(fds[0]);
    close(fds[1]);
  }
  void fill() { EXPECT_EQ(write(fds[1], "x", 1), 1); }
};

TEST(SocketSet, AWakeEndsTheNextPollWithoutCountingAsAMember) {
  struct Case {
    const char* name;
    int wakes;
    bool memberReady;
    int members;  // the pipe's reader, then descriptors that are not open
    int expected;
  };
  const std::vector<Case> cases = {
      {"nothing", 0, false, 1, 0},
      {"one wake", 1, false, 1, 0},
      {"wakes collapse into one", 3, false, 1, 0},
      {"a ready member beside the wake", 1, true, 1, 1},
      {"a wake behind a full set", 1, false, 32, 31},
      {"a wake behind a grown set", 1, false, 33, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    linux_socket_set set;
    set.add(p.fds[0], I4_SOCKET_READABLE);
    for (int i = 1; i < c.members; i++) set.add(9000 + i, I4_SOCKET_READABLE);
    if (c.memberReady) p.fill();
    for (int i = 0; i < c.wakes; i++) set.wake();
    // Only a wake (or a member) ends a poll without limit.
    EXPECT_EQ(set.poll(c.wakes > 0 ? -1 : 0), c.expected);
    EXPECT_EQ(set.count(), c.members);
    EXPECT_EQ(set.get_ready(p.fds[0], 7), c.memberReady ? I4_SOCKET_READABLE : 0u);
    // The wake was taken, all of them at once.
    EXPECT_EQ(set.poll(0), c.expected);
  }
}

TEST(SocketSet, AWakeFromAnotherThreadEndsAPollWithoutLimit) {
  Pipe p;
  linux_socket_set set;
  set.add(p.fds[0], I4_SOCKET_READABLE);
  auto polled = onThread([&set] { return set.poll(-1); });
  std::this_thread::sleep_for(20ms);  // most often the poll is under way by now
  set.wake();
  // Only a broken wake leaves the poll waiting; the member then frees it.
  if (polled.wait_for(30s) != std::future_status::ready) {
    p.fill();
    ADD_FAILURE() << "the wake did not end the poll";
  }
  EXPECT_EQ(polled.get(), 0);
}

TEST_F(SocketTest, WaitWithProgressTellsTheShareOfTheTimeGone) {
  class Progress : public i4_progress_callback {
   public:
    bool update(float f) override {
      fractions.push_back(f);
      return true;
    }
    void set_text(const i4_str&) override {}
    std::vector<float> fractions;
  } progress;
  auto listener = listenStream();
  EXPECT_EQ(listener->wait(I4_SOCKET_READABLE, 300, &progress), 0u);
  ASSERT_EQ(progress.fractions.size(), 3u);
  EXPECT_LT(progress.fractions[0], progress.fractions[1]);
  EXPECT_FLOAT_EQ(progress.fractions.back(), 1.0f);

  // Readiness is answered with the flags found, without waiting out the time.
  auto client = connectTo(localPort(listener.get()));
  Progress second;
  EXPECT_EQ(client->wait(I4_SOCKET_WRITABLE, 5000, &second), I4_SOCKET_WRITABLE);
  EXPECT_TRUE(second.fractions.empty());
}
