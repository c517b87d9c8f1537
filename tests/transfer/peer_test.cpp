// The peer connection: the stamp, both hellos byte for byte against their
// layout, what a received hello decides (listing, verification, address
// check), a refused first frame, frame limits before listing, the idle timer
// and the use count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>

#include <fcntl.h>
#include <sys/socket.h>

#include "core/net/NetworkGateway.h"
#include "tests/transfer/peer_fixture.h"

namespace {

using namespace peertest;

// A Peer whose close request the test can see.
struct ProbePeer : Peer {
  using Peer::Peer;
  bool closing() const { return closeRequested_; }
};

class Gateway : public NetworkGateway {
 public:
  void start() override {}
  void stop() override {}
  DownloadSources* createDownloadSources() override { return nullptr; }
  uint8_t getFirewallStatus() override { return 0; }
  void retestFirewall() override { retests++; }
  void setFirewallStatus(uint8_t status) override { statuses.push_back(status); }
  int retests = 0;
  std::vector<uint8_t> statuses;
};

// The own user of the fixture as a hello carries it.
HelloUser me() {
  HelloUser u;
  u.hashByte = 0x22;
  u.name = "me";
  u.port = 4662;
  u.buddyIP = 0;
  u.buddyPort = 0;
  return u;
}

class PeerHello : public PeerTest {
 protected:
  void SetUp() override {
    PeerTest::SetUp();
    std::memset(coreOptions.ownUser().hash.data, 0x22, 16);
  }
  // An outgoing Peer (held, so it stays after its hello) connected to a
  // listener of the test; answers the far end's socket, the hello unread.
  int dial(Peer*& peer) {
    int listener = nettest::listenLoopback();
    peer = new Peer(parseIP("127.0.0.1"), nettest::localPort(listener), false, &peers);
    recorder.takeRef = true;  // else a Peer without keep closes right after its hello
    EXPECT_TRUE(peer->connect(sockets));
    sockets->doTask(10);
    int fd = accept(listener, nullptr, nullptr);
    close(listener);
    clients.push_back(fd);
    sockets->doTask(10);
    return fd;
  }
};

TEST(PeerStamp, WorkedExamples) {
  struct Case {
    int32_t seed;
    Bytes stamp;
  };
  const Case cases[] = {
      {4662, {0xD3, 0x41, 0xDB, 0x2A}},
      {4663, {0x3D, 0x99, 0x54, 0x06}},
      {static_cast<int16_t>(65535), {0xC1, 0xA0, 0xEC, 0x9A}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    Bytes block{'a', 'b', 'c', 0, 0, 0, 0};
    EXPECT_FALSE(Peer::stampPacket(block.data(), 7, c.seed));
    EXPECT_EQ(Bytes(block.begin() + 3, block.end()), c.stamp);
    EXPECT_TRUE(Peer::stampPacket(block.data(), 7, c.seed));
    Bytes reference{'a', 'b', 'c', 0, 0, 0, 0};
    referenceStamp(reference, c.seed);
    EXPECT_EQ(reference, block);
  }
}

TEST_F(PeerHello, AnAcceptedPeerAnswersAHelloByteForByteAndIsListed) {
  Peer* peer = nullptr;
  int fd = client(&peer);
  HelloUser them;
  send(fd, hello(them));
  EXPECT_EQ(receiveFrame(fd), hello(me(), true));
  EXPECT_TRUE(listed(peer));
  EXPECT_EQ(recorder.events(), std::vector<std::string>{"new ab"});
  EXPECT_EQ(peer->user.verified, 1u);
  EXPECT_EQ(peer->user.buddyIP, them.buddyIP);
  EXPECT_EQ(peer->user.buddyPort, them.buddyPort);
  EXPECT_EQ(peer->remoteIP(), them.id);
  EXPECT_EQ(out.text().find("doesn't match"), std::string::npos);
  // An accepted Peer learns no port; no rate sample has been taken yet.
  i4_str line;
  EXPECT_TRUE(std::regex_match(peer->describe(line), std::regex(R"(ab \[127\.0\.0\.1:0\] \(\d+\) 0 \(0\.00,0\.00\) \[1\] keep: 0)")))
      << line.c_str();
}

// The connection line shows the port as the port it is, above 32,767 too.
TEST(PeerLine, ThePortIsShownUnsigned) {
  for (uint16_t port : {uint16_t{4662}, uint16_t{32768}, uint16_t{42233}, uint16_t{65535}}) {
    Peer peer(parseIP("127.0.0.1"), port, false, nullptr);
    i4_str line;
    const std::string want = "[127.0.0.1:" + std::to_string(port) + "] ";
    EXPECT_NE(std::string(peer.describe(line)).find(want), std::string::npos) << line.c_str();
  }
}

// The connection line shows the version a hello carries in its well-known
// tag (id 17, shown as "Version"), as clients of this network send it; a
// hello without one shows 0 (the test above).
TEST_F(PeerHello, TheConnectionLineShowsTheVersionOfTheWellKnownTag) {
  Peer* peer = nullptr;
  int fd = client(&peer);
  HelloUser them;
  them.version = 512;
  send(fd, hello(them));
  receiveFrame(fd);
  ASSERT_TRUE(listed(peer));
  i4_str line;
  EXPECT_TRUE(std::regex_match(peer->describe(line), std::regex(R"(ab \[127\.0\.0\.1:0\] \(\d+\) 512 \(.*)")))
      << line.c_str();
}

TEST_F(PeerHello, AnOutgoingPeerSendsItsHelloByteForByteAndAnAnswerListsIt) {
  struct Case {
    uint16_t ownPort;  // 65535: the stamp's seed is -1
  };
  for (Case c : {Case{4662}, Case{65535}}) {
    SCOPED_TRACE(c.ownPort);
    coreOptions.setOwnPort(c.ownPort);
    HelloUser mine = me();
    mine.port = c.ownPort;
    Peer* peer = nullptr;
    int fd = dial(peer);
    EXPECT_EQ(receiveFrame(fd), hello(mine));
    HelloUser them;
    them.name = "answer" + std::to_string(c.ownPort);
    send(fd, hello(them, true));
    EXPECT_TRUE(listed(peer));
    EXPECT_TRUE(recorder.saw("new " + them.name));
    EXPECT_EQ(peer->user.verified, 1u);
    EXPECT_EQ(peer->useCount(), 1);
  }
}

TEST_F(PeerHello, TheStampOnlyDecidesWhetherTheUserIsVerified) {
  struct Case {
    const char* what;
    uint16_t port;
    int cut;        // bytes taken off the end
    bool spoil;     // last stamp byte changed
    uint32_t verified;
  };
  const Case cases[] = {
      {"good", 4662, 0, false, 1},
      {"good, port 65535", 65535, 0, false, 1},
      {"wrong", 4663, 0, true, 0},
      {"missing", 4664, 4, false, 0},
  };
  uint8_t hashByte = 0x30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Peer* peer = nullptr;
    int fd = client(&peer);
    HelloUser them;
    them.hashByte = hashByte++;
    them.port = c.port;
    them.name = c.what;
    Bytes h = hello(them);
    if (c.spoil) h.back() ^= 1;
    h.resize(h.size() - c.cut);
    send(fd, h);
    EXPECT_FALSE(receiveFrame(fd).empty());
    EXPECT_TRUE(listed(peer));
    EXPECT_EQ(peer->user.verified, c.verified);
  }
}

TEST_F(PeerHello, RefusedHellosGetNoAnswerAndLeaveThePeerUnlisted) {
  struct Case {
    const char* what;
    Bytes payload;
    bool dropped;
  };
  Bytes wrongMark = hello(HelloUser{});
  wrongMark[1] = 0x11;
  Bytes noRecord{ICLT_HELLO, 0x10, 1, 2, 3};
  Bytes cutInBuddy = hello(HelloUser{});
  cutInBuddy.resize(cutInBuddy.size() - 8);
  const Case cases[] = {
      {"wrong second byte", wrongMark, false},
      {"unreadable user record", noRecord, false},
      {"another opcode", {5}, false},
      {"ends inside the buddy address", cutInBuddy, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Peer* peer = nullptr;
    int fd = client(&peer);
    send(fd, c.payload);
    if (c.dropped) {
      EXPECT_TRUE(gone(fd));
      continue;
    }
    EXPECT_FALSE(nettest::readable(fd, 100));
    EXPECT_FALSE(listed(peer));
  }
  EXPECT_TRUE(recorder.events().empty());
}

TEST_F(PeerHello, AnUnlistedPeerTakesOnlyTheHelloAnswer) {
  Gateway gateway;
  networkGateway = &gateway;
  Peer* peer = nullptr;
  int fd = client(&peer);
  send(fd, {5});                // refused first frame: kept, unlisted
  send(fd, {ICLT_IPMISMATCH});  // ignored until listed
  send(fd, hello(HelloUser{}));  // a second hello is no answer
  EXPECT_FALSE(nettest::readable(fd, 100));
  EXPECT_FALSE(listed(peer));
  EXPECT_EQ(gateway.retests, 0);
  send(fd, hello(HelloUser{}, true));
  EXPECT_TRUE(listed(peer));
  EXPECT_EQ(recorder.events(), std::vector<std::string>{"new ab"});
  send(fd, {ICLT_IPMISMATCH});
  EXPECT_EQ(gateway.retests, 1);
  EXPECT_NE(out.text().find("ICLT_IPMISMATCH ab (curIP: 127.0.0.1)"), std::string::npos);
  for (int i = 0; i < 3; i++) send(fd, {ICLT_IPMISMATCH});
  EXPECT_EQ(gateway.retests, 1) << "one test again per connection, however often it asks";
  networkGateway = nullptr;
}

TEST_F(PeerHello, AHelloFromAUserAlreadyListedIsRefusedUntilItsAnswerComes) {
  int first = client();
  send(first, hello(HelloUser{}));
  EXPECT_FALSE(receiveFrame(first).empty());
  Peer* second = nullptr;
  int fd = client(&second);
  send(fd, hello(HelloUser{}));
  EXPECT_FALSE(nettest::readable(fd, 100));
  EXPECT_FALSE(listed(second));
  send(fd, hello(HelloUser{}, true));
  EXPECT_TRUE(listed(second));
}

// The refused hello is often the user's call-back while its old connection
// is closed at its end but not yet here (its close behind unread data): once
// the old Peer goes, the waiting hello is answered and its Peer listed.
TEST_F(PeerHello, AHelloRefusedForAListedUserIsAnsweredOnceThatPeerGoes) {
  enum class Then { OldCloses, NewClosesFirst, NewAnswersFirst };
  struct Case {
    const char* what;
    Then then;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"the listed Peer closes", Then::OldCloses, {"new u1", "deleted u1", "new u1"}},
      {"the refused Peer closes first", Then::NewClosesFirst, {"new u2", "deleted u2"}},
      {"the refused Peer sends an answer first", Then::NewAnswersFirst, {"new u3", "new u3", "deleted u3"}},
  };
  uint8_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    n++;
    HelloUser user;
    user.hashByte = static_cast<uint8_t>(0x30 + n);
    user.port = static_cast<uint16_t>(5000 + n);
    user.name = "u" + std::to_string(n);
    const size_t seen = recorder.events().size();
    Peer* old = nullptr;
    int first = client(&old);
    send(first, hello(user));
    ASSERT_FALSE(receiveFrame(first).empty());
    Peer* waiting = nullptr;
    int second = client(&waiting);
    send(second, hello(user));
    EXPECT_FALSE(nettest::readable(second, 100));
    EXPECT_FALSE(listed(waiting));
    if (c.then == Then::NewClosesFirst) {
      const int before = sockets->connectionCount();
      ::shutdown(second, SHUT_RDWR);
      ASSERT_TRUE(runUntil(*sockets, [&] { return sockets->connectionCount() < before; }));
    }
    if (c.then == Then::NewAnswersFirst) {
      send(second, hello(user, true));
      EXPECT_TRUE(listed(waiting));
    }
    ::shutdown(first, SHUT_RDWR);
    ASSERT_TRUE(runUntil(*sockets, [&] { return !listed(old); }));
    for (int i = 0; i < 5; i++) sockets->doTask(10);
    if (c.then == Then::OldCloses) {
      Bytes answer = receiveFrame(second);
      ASSERT_FALSE(answer.empty());
      EXPECT_EQ(answer[0], ICLT_HELLO_ANSWER);
      EXPECT_TRUE(listed(waiting));
      EXPECT_EQ(waiting->user.buddyIP, user.buddyIP);
    }
    if (c.then == Then::NewAnswersFirst) {
      EXPECT_FALSE(nettest::readable(second, 100));
    }
    std::vector<std::string> events = recorder.events();
    EXPECT_EQ(std::vector<std::string>(events.begin() + seen, events.end()), c.events);
  }
}

TEST_F(PeerHello, FramesLongerThanAHelloDropAPeerUntilItIsListed) {
  struct Case {
    const char* what;
    bool helloFirst;
    uint32_t length;
    bool dropped;
  };
  const Case cases[] = {
      {"unlisted, at the limit", false, Peer::kMaxHelloLength, false},
      {"unlisted, above the limit", false, Peer::kMaxHelloLength + 1, true},
      {"listed, far above the limit", true, 200000, false},
  };
  uint8_t hashByte = 0x40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Peer* peer = nullptr;
    int fd = client(&peer);
    if (c.helloFirst) {
      HelloUser them;
      them.hashByte = hashByte++;
      them.port = hashByte;
      send(fd, hello(them));
      EXPECT_FALSE(receiveFrame(fd).empty());
    } else {
      send(fd, {5});
    }
    // Only the header: an unlisted Peer must not wait for the body.
    Bytes header = nettest::frame(Bytes(1, 6));
    for (int i = 0; i < 4; i++) header[1 + i] = static_cast<uint8_t>(c.length >> (8 * i));
    nettest::sendAll(fd, header);
    if (c.dropped) {
      EXPECT_TRUE(gone(fd));
      continue;
    }
    Bytes body(c.length, 0);
    body[0] = 6;
    nettest::sendAll(fd, body);
    for (int i = 0; i < 50; i++) sockets->doTask(10);
    EXPECT_FALSE(nettest::readable(fd, 100));  // neither closed nor answered
  }
}

TEST_F(PeerHello, AnAddressOtherThanTheSocketsIsReportedAndToldButKept) {
  Peer* peer = nullptr;
  int fd = client(&peer);
  HelloUser them;
  them.id = parseIP("10.1.2.3");
  send(fd, hello(them));
  EXPECT_FALSE(receiveFrame(fd).empty());
  EXPECT_EQ(receiveFrame(fd), Bytes{ICLT_IPMISMATCH});
  EXPECT_NE(out.text().find("ab IP doesn't match (10.1.2.3 vs 127.0.0.1)"), std::string::npos);
  EXPECT_TRUE(listed(peer));

  // A low ID is never compared; it becomes the connection's address.
  Peer* low = nullptr;
  int lowFd = client(&low);
  HelloUser firewalled;
  firewalled.hashByte = 0x77;
  firewalled.id = 0x123456;
  firewalled.name = "low";
  send(lowFd, hello(firewalled));
  EXPECT_FALSE(receiveFrame(lowFd).empty());
  EXPECT_FALSE(nettest::readable(lowFd, 100));
  EXPECT_EQ(low->remoteIP(), 0x123456u);
  EXPECT_EQ(out.text().find("low IP doesn't match"), std::string::npos);
}

// Any stranger can name another address in its hello: every one is still
// told, but the reports reach the console a few a minute, not one a
// connection.
TEST_F(PeerHello, ReportsOfOtherAddressesAreHeldToARate) {
  const int hellos = LogLimiter::kLinesPerWindow + 5;
  for (int i = 0; i < hellos; i++) {
    int fd = client();
    HelloUser them;
    them.hashByte = static_cast<uint8_t>(0x30 + i);
    them.port = static_cast<uint16_t>(5000 + i);
    them.id = parseIP("10.1.2.3");
    send(fd, hello(them));
    EXPECT_FALSE(receiveFrame(fd).empty());
    EXPECT_EQ(receiveFrame(fd), Bytes{ICLT_IPMISMATCH}) << i;
  }
  const std::string text = out.text();
  size_t reports = 0;
  const std::string line = "ab IP doesn't match (10.1.2.3 vs 127.0.0.1)";
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) reports++;
  // The limiter counts for the whole process: other tests may have spent
  // some of this minute's lines.
  EXPECT_GT(reports, 0u);
  EXPECT_LE(reports, LogLimiter::kLinesPerWindow);
  EXPECT_GE(peerReports.leftOut("%s IP doesn't match (%s vs %s)"), hellos - LogLimiter::kLinesPerWindow);
}

// The buddy and call-back messages, byte for byte both ways. A buddy notice
// decides open only on a connection that came in at the door: on one this
// client made, it proves nothing about the door.
TEST_F(PeerHello, PingsArePongedABuddyNoticeDecidesOpenAndTheSendersWriteTheirLayouts) {
  Gateway gateway;
  networkGateway = &gateway;
  Peer* dialed = nullptr;
  int out = dial(dialed);
  receiveFrame(out);
  HelloUser far;
  far.hashByte = 0x77;
  far.name = "dialed";
  send(out, hello(far, true));
  ASSERT_TRUE(listed(dialed));
  send(out, {ICLT_BUDDY_NOTICE});
  send(out, {ICLT_PING});
  EXPECT_EQ(receiveFrame(out), Bytes{ICLT_PONG});
  EXPECT_TRUE(gateway.statuses.empty()) << "a notice on our own connection";
  dialed->release();
  Peer* peer = nullptr;
  int fd = client(&peer);
  send(fd, hello(HelloUser{}));
  EXPECT_FALSE(receiveFrame(fd).empty());
  ASSERT_TRUE(listed(peer));
  send(fd, {ICLT_PING});
  EXPECT_EQ(receiveFrame(fd), Bytes{ICLT_PONG});
  send(fd, {ICLT_BUDDY_NOTICE});
  EXPECT_TRUE(runUntil(*sockets, [&] { return !gateway.statuses.empty(); }));
  EXPECT_EQ(gateway.statuses, std::vector<uint8_t>{0});
  send(fd, {ICLT_PONG});
  // Not this client's buddy: the request is dropped, the connection stays.
  send(fd, {ICLT_CALLBACK_REQUEST, 1, 2, 3, 4, 0x36, 0x12});
  EXPECT_TRUE(listed(peer));

  peer->setIdleTime(5000);
  peer->sendPing();
  EXPECT_EQ(peer->idleTime(), 1u);
  peer->sendCallbackRequest(parseIP("127.0.0.9"), 0x1236);
  peer->sendBuddyNotice();
  for (int i = 0; i < 5; i++) sockets->doTask(10);
  EXPECT_EQ(receiveFrame(fd), Bytes{ICLT_PING});
  EXPECT_EQ(receiveFrame(fd), (Bytes{ICLT_CALLBACK_REQUEST, 127, 0, 0, 9, 0x36, 0x12}));
  EXPECT_EQ(receiveFrame(fd), Bytes{ICLT_BUDDY_NOTICE});
  networkGateway = nullptr;
}

// A peer that sent kProbeFrames frames or more within a window is pinged as
// the window ends; fewer, or as many spread over two windows, are not.
TEST(PeerProbe, APeerThatSentAThousandFramesWithinAWindowIsPingedAsItEnds) {
  struct Step {
    uint32_t frames;
    int32_t thenMs;  // the clock run after them
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    uint32_t pings;
  };
  const Case cases[] = {
      {"999 frames, a whole window", {{999, 5000}}, 0},
      {"1000 frames, a window but a millisecond", {{1000, 4999}}, 0},
      {"1000 frames, a whole window", {{1000, 5000}}, 1},
      {"1000 frames, then a millisecond past the window", {{1000, 4999}, {0, 1}}, 1},
      {"500 frames in each of two windows", {{500, 5000}, {500, 5000}}, 0},
      {"2000 frames in each of two windows", {{2000, 5000}, {2000, 5000}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClientPool pool;
    ProbePeer peer(parseIP("127.0.0.1"), 1, false, &pool);
    peer.setPartner(true);  // no idle close however long the clock runs
    for (const Step& step : c.steps) {
      for (uint32_t i = 0; i < step.frames; ++i) peer.handleMessage(ICLT_PONG, nullptr);
      peer.clock(step.thenMs);
    }
    EXPECT_EQ(peer.queuedPackets(), c.pings);
  }
}

// A peer floods frames the Peer answers nothing and closes: its close waits
// behind them in the receive buffer, read two a slice. The ping at the end
// of a window draws the other host's reset, and the Peer goes within a few
// seconds of the clock instead of once every frame was read.
TEST_F(PeerHello, AFlooderThatClosedIsFoundGoneByThePingItsFloodDraws) {
  Peer* peer = nullptr;
  int fd = client(&peer);
  send(fd, hello(HelloUser{}));
  EXPECT_FALSE(receiveFrame(fd).empty());
  ASSERT_TRUE(listed(peer));
  ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
  const Bytes one = nettest::frame({ICLT_PONG});
  Bytes chunk;
  for (int i = 0; i < 4096; ++i) chunk.insert(chunk.end(), one.begin(), one.end());
  size_t frames = 0;
  for (ssize_t sent = 1; sent > 0;) {
    sent = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (sent > 0) frames += size_t(sent) / one.size();
  }
  close(fd);
  clients.erase(std::find(clients.begin(), clients.end(), fd));
  // Two frames a slice: the backlog outlasts the clock run below many times.
  ASSERT_GT(frames, size_t{20000});
  for (int64_t ms = 0; ms < 3 * int64_t{Peer::kProbeWindowMs} && listed(peer); ms += 10) sockets->doTask(10);
  EXPECT_FALSE(listed(peer)) << frames << " frames sent";
}

TEST(PeerIdle, APeerClosesAfterItsIdleLimitUnlessItIsAPartner) {
  struct Case {
    const char* what;
    bool partner;
    int32_t frameEveryMs;  // 0: no frames
    int32_t runMs;
    bool closed;
  };
  const Case cases[] = {
      {"never a frame, 60000 ms", false, 0, 60000, false},
      {"never a frame, 60001 ms", false, 0, 60001, true},
      {"a frame every 100000 ms", false, 100000, 1000000, false},
      {"partner, never a frame", true, 0, 1000000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClientPool pool;
    ProbePeer peer(parseIP("127.0.0.1"), 1, false, &pool);
    peer.setPartner(c.partner);
    if (c.frameEveryMs) peer.handleMessage(6, nullptr);
    for (int32_t t = 0; t < c.runMs && !peer.closing();) {
      int32_t step = c.frameEveryMs ? std::min(c.frameEveryMs, c.runMs - t) : c.runMs - t;
      peer.clock(step);
      t += step;
      if (c.frameEveryMs) peer.handleMessage(6, nullptr);  // any frame resets the idle time
    }
    EXPECT_EQ(peer.closing(), c.closed);
  }
}

TEST(PeerReferences, TheLastReleaseClosesAPeerWithoutKeepAndAnExtraOneIsRefused) {
  nettest::CapturedReporter out;
  ClientPool pool;
  Peer loose(parseIP("127.0.0.1"), 1, false, &pool);
  Peer kept(parseIP("127.0.0.1"), 2, true, &pool);
  for (Peer* p : {&loose, &kept}) {
    p->addRef("a");
    p->addRef("b");
    p->release();
    EXPECT_EQ(p->queuedPackets(), 0u);
    EXPECT_FALSE(p->isDroppable());
    p->release();
    p->release();  // one release too many
    EXPECT_EQ(p->useCount(), 0);
  }
  EXPECT_EQ(loose.queuedPackets(), 1u);  // the close, once
  EXPECT_EQ(kept.queuedPackets(), 0u);
  EXPECT_TRUE(kept.isDroppable());
  EXPECT_FALSE(loose.isDroppable());
  EXPECT_NE(out.text().find("Peer released without a holder"), std::string::npos);
}

}  // namespace
