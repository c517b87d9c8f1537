// Clients as programs on loopback speaking the peer protocol: an independent
// peer written from the byte layouts (independent_peer.py, Python standard
// library) against a client's door, also asking for the hash sets of shared
// files it hashed itself, and two clients connected through a relay that
// logs and checks every frame; the console's connection commands on what
// they see, and a fake location published into a small swarm.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/client_swarm.h"
#include "tests/support/test_support.h"
#include "tests/transfer/client_files.h"
#include "tests/transfer/peer_fixture.h"

namespace {

using clientfiles::freshSettings;
using clientfiles::md4Hex;
using clientfiles::writePatterned;
using peertest::Bytes;
using peertest::referenceStamp;
using swarm::SwarmClient;
using testsupport::ScratchDir;

const std::string kPeer = TESSMAR_SOURCE_DIR "/tests/transfer/independent_peer.py";

// A program beside the test whose output is read line by line.
class Program {
 public:
  explicit Program(const std::string& command) : pipe_(popen((command + " 2>&1").c_str(), "r")) {}
  ~Program() {
    if (pipe_) pclose(pipe_);
  }
  // The next line without its end; empty at the end of the output.
  std::string line() {
    char buffer[1024];
    if (pipe_ == nullptr || fgets(buffer, sizeof buffer, pipe_) == nullptr) return "";
    std::string out = buffer;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

 private:
  FILE* pipe_;
};

// Asks "vp" until its listing holds text (a connection made from the other
// side is listed once its hello arrived); false after a generous while.
bool waitForListing(SwarmClient& client, const std::string& text) {
  return testsupport::pollUntil([&] { return client.settle("vp").find(text) != std::string::npos; },
                                testsupport::kEventLimitMs, 50);
}

// Starts the client, names it and puts it in master mode.
void startNamed(SwarmClient& client, const std::string& name) {
  client.start();
  ASSERT_TRUE(client.waitForPrompt());
  ASSERT_TRUE(client.command("name " + name, "ok."));
  ASSERT_TRUE(client.command("master", ""));
}

TEST(PeerProcess, AnIndependentPeerIsAnsweredAsTheTableSaysAndTheConsoleReachesIt) {
  if (!testsupport::haveProgram(TESSMAR_PYTHON)) GTEST_SKIP() << TESSMAR_PYTHON " missing";
  ScratchDir dir;
  SwarmClient b(dir.file("b"), freshSettings());
  b.start();
  ASSERT_TRUE(b.waitForPrompt());
  ASSERT_TRUE(b.command("name beta", "ok."));
  Program peer(TESSMAR_PYTHON " " + kPeer + " " + std::to_string(b.doorPort()));
  EXPECT_EQ(peer.line(), "STAMP OK");
  EXPECT_EQ(peer.line(), "ANSWER OK beta");
  ASSERT_EQ(peer.line(), "TABLE OK");

  ASSERT_TRUE(b.command("vp", "(1) scripted"));
  ASSERT_TRUE(b.command("master", ""));
  for (const char* line : {"ping 0", "ping -1", "ping 9", "kick 0", "kick 9"}) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(b.command(line, "Invalid peer"));
  }
  EXPECT_TRUE(b.command("ping 1", "Ping scripted ..."));
  EXPECT_EQ(peer.line(), "GOT PING");
  EXPECT_TRUE(b.command("kick 1", "Kicking: scripted ..."));
  EXPECT_EQ(peer.line(), "CLOSED");

  EXPECT_TRUE(b.command("fake 127.0.0.1", "Invalid arguments"));
  EXPECT_TRUE(b.command("fcon 127.0.0.1", "Invalid arguments"));
  EXPECT_TRUE(testsupport::acceptsOnLoopback(b.doorPort()));
  b.type("killport");
  b.type("killport");  // without a door: nothing
  EXPECT_TRUE(testsupport::waitUntilAccepting(b.doorPort(), false)) << "after killport connections are refused";
  EXPECT_EQ(b.quit(), 0);
}

TEST(PeerProcess, AnIndependentPeerGetsTheHashSetCrumbSetAndStatusOfSharedFilesByteForByte) {
  if (!testsupport::haveProgram(TESSMAR_PYTHON) || !testsupport::haveProgram("openssl"))
    GTEST_SKIP() << TESSMAR_PYTHON " or openssl missing";
  ScratchDir dir;
  const std::string share = dir.file("share");
  mkdir(share.c_str(), 0755);
  // One part of three crumbs, and two parts of 21 crumbs.
  writePatterned(share + "/crumbs.bin", 1200000, 1);
  writePatterned(share + "/parts.bin", 10000000, 2);
  SwarmClient b(dir.file("b"), freshSettings());
  b.start();
  ASSERT_TRUE(b.waitForPrompt());
  b.settle("a " + share);
  Program peer(TESSMAR_PYTHON " " + kPeer + " --sets " + std::to_string(b.doorPort()) + " '" + share + "/crumbs.bin' '" +
               share + "/parts.bin'");
  EXPECT_EQ(peer.line().rfind("ANSWER OK ", 0), 0u);
  for (const char* name : {"crumbs.bin", "parts.bin"}) {
    SCOPED_TRACE(name);
    std::string line = peer.line();
    EXPECT_EQ(line.rfind("SETS OK ", 0), 0u) << line;
  }
  EXPECT_EQ(b.quit(), 0);
}

// Beside the table's rows for the shared file: a shared file named "..\\x"
// gives its own bytes, never those of the x beside the shared directory
// (which a path with '\\' read as '/' would name), and once "u" has
// removed the directory from sharing a range request is answered with
// file-not-found, without data.
TEST(PeerProcess, AnIndependentDownloaderGetsOnlyTheAskedBytesOfTheSharedFile) {
  if (!testsupport::haveProgram(TESSMAR_PYTHON) || !testsupport::haveProgram("openssl"))
    GTEST_SKIP() << TESSMAR_PYTHON " or openssl missing";
  ScratchDir dir;
  const std::string share = dir.file("share");
  mkdir(share.c_str(), 0755);
  writePatterned(share + "/ranges.bin", 5000, 3);
  const std::string odd = share + "/..\\x";
  writePatterned(odd, 3000, 4);
  writePatterned(dir.file("x"), 3000, 5);
  const std::string go = dir.file("go");
  SwarmClient b(dir.file("b"), freshSettings());
  b.start();
  ASSERT_TRUE(b.waitForPrompt());
  b.settle("a " + share);
  Program peer(TESSMAR_PYTHON " " + kPeer + " --ranges " + std::to_string(b.doorPort()) + " '" + share + "/ranges.bin' '" +
               odd + "' '" + go + "'");
  EXPECT_EQ(peer.line().rfind("ANSWER OK ", 0), 0u);
  std::string line;
  while ((line = peer.line()).rfind("RANGE OK ", 0) == 0) {
  }
  EXPECT_EQ(line, "UNSHARE");
  // The odd name files its record under the shared directory, not above.
  const std::string shared = b.settle("vs");
  EXPECT_EQ(shared.find(share + "/.."), std::string::npos) << shared;
  const size_t row = shared.find(") " + share + "\n");
  EXPECT_NE(row, std::string::npos) << shared;
  if (row != std::string::npos) b.settle("u " + shared.substr(shared.rfind('(', row) + 1, row - shared.rfind('(', row) - 1));
  EXPECT_EQ(b.settle("vs").find(share), std::string::npos) << b.sinceMark();
  // The peer waits for this, whatever came before.
  fclose(fopen(go.c_str(), "w"));
  EXPECT_EQ(peer.line(), "RANGE OK removed with u");
  EXPECT_EQ(peer.line(), "RANGES OK");
  EXPECT_EQ(b.quit(), 0);
}

TEST(PeerProcess, AClientDownloadsAFileAnotherClientShares) {
  if (!testsupport::haveProgram("openssl")) GTEST_SKIP() << "openssl missing";
  // Files of one part (their hash is the MD4 of their bytes): one byte, a
  // crumb and one byte more.
  for (size_t size : {size_t(1), size_t(486401)}) {
    SCOPED_TRACE("size " + std::to_string(size));
    ScratchDir dir;
    const std::string share = dir.file("share");
    mkdir(share.c_str(), 0755);
    writePatterned(share + "/given.bin", size, 9);
    const std::string hash = md4Hex(share + "/given.bin");
    ASSERT_EQ(hash.size(), 32u);
    SwarmClient a(dir.file("a"), freshSettings()), b(dir.file("b"), freshSettings());
    startNamed(a, "alpha");
    startNamed(b, "beta");
    a.settle("a " + share);
    bool shared = false;
    for (testsupport::Deadline patience(10000); !patience.passed() && !shared; usleep(50000)) shared = a.settle("vf").find("given.bin") != std::string::npos;
    ASSERT_TRUE(shared);
    b.settle("dllink qx3v://|file|given.bin|" + std::to_string(size) + "|" + hash + "|s=bcp://127.0.0.1:" +
             std::to_string(a.doorPort()) + "|");
    const std::string got = b.file("incoming/given.bin");
    bool complete = false;
    for (testsupport::Deadline patience(60000); !patience.passed() && !complete; usleep(50000)) {
      struct stat st {};
      complete = stat(got.c_str(), &st) == 0 && size_t(st.st_size) == size;
    }
    ASSERT_TRUE(complete) << b.out();
    EXPECT_EQ(testsupport::readBytes(got), testsupport::readBytes(share + "/given.bin"));
    EXPECT_EQ(a.quit(), 0);
    EXPECT_EQ(b.quit(), 0);
  }
}

// Resident memory of a process in KiB.
long residentKiB(pid_t pid) {
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/statm").c_str(), "r");
  long pages = 0, resident = 0;
  if (f) {
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

TEST(PeerProcess, AClientOutlastsAHostilePeerAndAFloodAndStillServes) {
  if (!testsupport::haveProgram(TESSMAR_PYTHON)) GTEST_SKIP() << TESSMAR_PYTHON " missing";
  ScratchDir dir;
  SwarmClient b(dir.file("b"), freshSettings());
  b.start();
  ASSERT_TRUE(b.waitForPrompt());
  long before = residentKiB(b.pid());
  std::string go = dir.file("go");
  Program hostile(TESSMAR_PYTHON " " + kPeer + " --hostile " + std::to_string(b.doorPort()) + " " + go);
  ASSERT_EQ(hostile.line(), "FLOODING");
  // The hostile frames draw reports after the prompt: commands are settled.
  ASSERT_NE(b.settle("mcon 5").find("Done."), std::string::npos);  // admission below min(10, 15) = 10
  const long descriptorsBefore = testsupport::openDescriptors(b.pid());
  fclose(fopen(go.c_str(), "w"));
  ASSERT_EQ(hostile.line(), "FLOOD HELD");
  // The client holds no more than its admission: the rest of the flood was
  // closed, or waits in the listening queue, which costs the client nothing.
  long mostDescriptors = descriptorsBefore;
  for (testsupport::Deadline patience(2000); !patience.passed(); usleep(100000))
    mostDescriptors = std::max(mostDescriptors, testsupport::openDescriptors(b.pid()));
  EXPECT_LE(mostDescriptors - descriptorsBefore, 10) << descriptorsBefore << " before the flood";
  std::string open = hostile.line();
  long during = residentKiB(b.pid());
  ASSERT_EQ(open.rfind("FLOOD OPEN ", 0), 0u) << open;
  EXPECT_EQ(hostile.line(), "HOSTILE DONE");
  ASSERT_NE(b.settle("mcon 20").find("Done."), std::string::npos);

  ASSERT_NE(b.settle("vp").find("Connections"), std::string::npos);
  Program peer(TESSMAR_PYTHON " " + kPeer + " " + std::to_string(b.doorPort()));
  EXPECT_EQ(peer.line(), "STAMP OK");
  EXPECT_EQ(peer.line().rfind("ANSWER OK ", 0), 0u);
  EXPECT_EQ(peer.line(), "TABLE OK");
  EXPECT_NE(b.settle("vp").find(") scripted"), std::string::npos);
  long after = residentKiB(b.pid());
  std::printf("client resident memory: %ld KiB before, %ld KiB during the flood, %ld KiB after\n", before, during,
              after);
  EXPECT_EQ(b.quit(), 0);
}

// ---------------------------------------------------------------- the relay

// Forwards one connection from a listening port to a target port, logging
// each complete frame in both directions. When the connecting side closes,
// the target side is kept open until the relay goes.
class Relay {
 public:
  explicit Relay(uint16_t target) : target_(target) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at);
    listen(listener_, 4);
    socklen_t n = sizeof at;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &n);
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    for (int fd : {listener_, from_, to_})
      if (fd >= 0) close(fd);
  }
  uint16_t port() const { return port_; }
  // The payloads seen so far from the connecting side and from the target.
  std::vector<Bytes> frames(bool fromConnecting) {
    std::lock_guard<std::mutex> hold(lock_);
    return fromConnecting ? forward_ : backward_;
  }
  bool connectingClosed() const { return fromClosed_; }

 private:
  void run() {
    pollfd wait{listener_, POLLIN, 0};
    while (!stop_ && poll(&wait, 1, 50) <= 0) {
    }
    if (stop_) return;
    from_ = accept(listener_, nullptr, nullptr);
    to_ = nettest::connectLoopback(target_);
    Bytes pendingForward, pendingBackward;
    while (!stop_) {
      pollfd fds[2] = {{fromClosed_ ? -1 : from_, POLLIN, 0}, {to_, POLLIN, 0}};
      if (poll(fds, 2, 50) <= 0) continue;
      if (fds[0].revents) pass(from_, fromClosed_ ? -1 : to_, pendingForward, forward_, fromClosed_);
      if (fds[1].revents) pass(to_, fromClosed_ ? -1 : from_, pendingBackward, backward_, toClosed_);
      if (toClosed_) return;
    }
  }
  void pass(int in, int out, Bytes& pending, std::vector<Bytes>& log, std::atomic<bool>& closed) {
    uint8_t buffer[65536];
    ssize_t n = recv(in, buffer, sizeof buffer, 0);
    if (n <= 0) {
      closed = true;
      return;
    }
    if (out >= 0) nettest::sendAll(out, Bytes(buffer, buffer + n));
    pending.insert(pending.end(), buffer, buffer + n);
    while (pending.size() >= 5) {
      uint32_t length = pending[1] | pending[2] << 8 | pending[3] << 16 | uint32_t(pending[4]) << 24;
      if (pending.size() < 5 + size_t{length}) break;
      std::lock_guard<std::mutex> hold(lock_);
      log.emplace_back(pending.begin() + 5, pending.begin() + 5 + length);
      pending.erase(pending.begin(), pending.begin() + 5 + length);
    }
  }

  uint16_t target_;
  uint16_t port_ = 0;
  int listener_ = -1, from_ = -1, to_ = -1;
  std::atomic<bool> stop_{false}, fromClosed_{false}, toClosed_{false};
  std::mutex lock_;
  std::vector<Bytes> forward_, backward_;
  std::thread thread_;
};

// A hello (withMark) or hello answer checked field by field against its
// layout: opcode, mark, user hash, ID, port, tags (each read by its type),
// buddy address and port, and a stamp that matches with the port read as a
// signed 16-bit seed. Answers the port, -1 when the layout is off.
int32_t checkHello(const Bytes& p, bool withMark, const std::array<uint8_t, 16>& userHash) {
  size_t at = withMark ? 2 : 1;
  if (p.empty() || p[0] != (withMark ? ICLT_HELLO : ICLT_HELLO_ANSWER)) return -1;
  if (withMark && (p.size() < 2 || p[1] != 0x10)) return -1;
  if (p.size() < at + 26 || !std::equal(userHash.begin(), userHash.end(), p.begin() + at)) return -1;
  auto u16 = [&](size_t i) { return uint32_t(p[i] | p[i + 1] << 8); };
  auto u32 = [&](size_t i) { return u16(i) | u16(i + 2) << 16; };
  uint32_t port = u16(at + 20);
  uint32_t tags = u32(at + 22);
  at += 26;
  for (uint32_t t = 0; t < tags; t++) {
    if (at + 3 > p.size()) return -1;
    uint8_t type = p[at];
    at += 3 + u16(at + 1);
    if (at > p.size()) return -1;
    switch (type) {
      case 2: at += 2 + u16(at); break;
      case 3: case 4: at += 4; break;
      case 5: at += 1; break;
      case 1: at += 16; break;
      case 8: at += 8; break;
      default: return -1;
    }
  }
  if (at + 10 != p.size()) return -1;
  Bytes again = p;
  referenceStamp(again, static_cast<int16_t>(port));
  return again == p ? static_cast<int32_t>(port) : -1;
}

TEST(PeerProcess, TwoClientsMeetThroughARelayWithStampedHellosAndListEachOther) {
  ScratchDir dir;
  swarm::ClientSettings settingsA = freshSettings(), settingsB = freshSettings();
  SwarmClient a(dir.file("a"), settingsA), b(dir.file("b"), settingsB);
  startNamed(a, "alpha");
  startNamed(b, "beta");

  Relay relay(b.doorPort());
  a.type("fcon 127.0.0.1 " + std::to_string(relay.port()));
  // A's Peer has no holder and no keep: it closes right after the answer.
  testsupport::pollUntil([&] { return relay.connectingClosed(); }, testsupport::kEventLimitMs, 25);
  ASSERT_TRUE(relay.connectingClosed());
  std::vector<Bytes> hello = relay.frames(true), answer = relay.frames(false);
  ASSERT_FALSE(hello.empty());
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(checkHello(hello[0], true, a.id()), a.doorPort()) << "A's hello, stamped with its door port";
  EXPECT_EQ(checkHello(answer[0], false, b.id()), b.doorPort()) << "B's answer, stamped with its door port";

  // B keeps its side: A is listed there, its stamp verified.
  EXPECT_TRUE(b.command("master -", ""));
  EXPECT_TRUE(b.command("vp", "(1) alpha"));
  EXPECT_TRUE(b.command("master", ""));
  EXPECT_TRUE(b.command("vp", "Total"));
  EXPECT_NE(b.sinceMark().find("alpha [127.0.0.1:"), std::string::npos) << b.sinceMark();
  EXPECT_NE(b.sinceMark().find("[1] keep: 0"), std::string::npos) << b.sinceMark();

  // And the other way, once B has let the relayed connection go (a listed
  // user is not connected again). B's side closes after the answer too, so
  // a relay keeps A's side open for A to list B while it is asked.
  EXPECT_TRUE(b.command("kick 1", "Kicking: alpha ..."));
  Relay back(a.doorPort());
  b.type("fcon 127.0.0.1 " + std::to_string(back.port()));
  EXPECT_TRUE(a.command("master -", ""));
  EXPECT_TRUE(waitForListing(a, "(1) beta"));
  EXPECT_EQ(a.quit(), 0);
  EXPECT_EQ(b.quit(), 0);
}

TEST(PeerProcess, AHelloFromDoorPort65535IsVerified) {
  if (testsupport::acceptsOnLoopback(65535)) GTEST_SKIP() << "port 65535 is taken on this machine";
  ScratchDir dir;
  swarm::ClientSettings high = freshSettings();
  high.doorPort = 65535;
  SwarmClient c(dir.file("c"), high), b(dir.file("b"), freshSettings());
  startNamed(c, "gamma");
  startNamed(b, "beta");
  // Both have answered a command, so their start-up has run.
  c.settle("vp");
  b.settle("vp");
  // C lets its connection go right after B's answer; the relay keeps B's
  // side open, so B's listing of C lasts while it is asked.
  Relay relay(b.doorPort());
  c.type("fcon 127.0.0.1 " + std::to_string(relay.port()));
  ASSERT_TRUE(waitForListing(b, "gamma [127.0.0.1:"));
  std::vector<Bytes> hello = relay.frames(true);
  ASSERT_FALSE(hello.empty());
  EXPECT_EQ(checkHello(hello[0], true, c.id()), 65535) << "C's hello, stamped with seed -1";
  std::string listing = b.settle("vp");
  size_t row = listing.find("gamma [127.0.0.1:");
  ASSERT_NE(row, std::string::npos) << listing;
  std::string line = listing.substr(row, listing.find('\n', row) - row);
  EXPECT_TRUE(line.ends_with("[1] keep: 0")) << "B verifies the stamp with seed -1: " << line;
  EXPECT_EQ(c.quit(), 0);
  EXPECT_EQ(b.quit(), 0);
}

// Whether a directory listing ("dir") holds an entry of serviceId with text
// among its fields (a file may have several entries: its own location too).
bool listsEntry(const std::string& listing, const std::string& serviceId, const std::string& text) {
  for (size_t at = listing.find("ServiceID: " + serviceId); at != std::string::npos;
       at = listing.find("ServiceID: " + serviceId, at + 1)) {
    size_t next = listing.find("ServiceID: ", at + 1);
    size_t found = listing.find(text, at);
    if (found < next) return true;
  }
  return false;
}

TEST(PeerProcess, AFakeLocationOfASharedFileReachesTheNodesClosestToItsHash) {
  if (!testsupport::haveProgram("openssl") || access(swarm::kFakeTimeLibrary, R_OK) != 0)
    GTEST_SKIP() << "openssl or libfaketime missing";
  ScratchDir dir;
  const std::string share = dir.file("share");
  mkdir(share.c_str(), 0755);
  writePatterned(share + "/one.bin", 100000, 3);
  // One part: the file hash is the MD4 of the bytes.
  const std::string hash =
      testsupport::runCommand("openssl dgst -md4 -provider legacy -provider default -r '" + share + "/one.bin'")
          .substr(0, 32);
  ASSERT_EQ(hash.size(), 32u);
  // Nothing is published before the firewall status is decided: a clock
  // 100 times faster brings that on quickly.
  swarm::ClientSwarm nodes(dir.file("swarm"), 4, swarm::fastClock(100));
  for (size_t i = 0; i < nodes.size(); i++) nodes.seedWithOthers(i);
  nodes.startAll();
  ASSERT_TRUE(nodes.meetAll());
  SwarmClient& a = nodes[0];
  const std::string location = "bcp://127.0.0.1:" + std::to_string(nodes[1].doorPort());
  a.settle("a " + share);

  // The two nodes other than A nearest the hash.
  std::vector<uint8_t> target = testsupport::unhex(hash);
  std::vector<size_t> nearest = {1, 2, 3};
  auto distance = [&](size_t i, size_t byte) { return nodes[i].id()[byte] ^ target[byte]; };
  std::sort(nearest.begin(), nearest.end(), [&](size_t x, size_t y) {
    for (size_t byte = 0; byte < 16; byte++)
      if (distance(x, byte) != distance(y, byte)) return distance(x, byte) < distance(y, byte);
    return false;
  });
  nearest.resize(2);
  for (size_t i : {size_t{0}, nearest[0], nearest[1]})
    ASSERT_NE(nodes[i].settle("master").find("Master mode on."), std::string::npos);

  // Whether both list an entry of the file with text, asking for a while.
  auto nearestList = [&](const std::string& text) {
    bool listed = false;
    for (testsupport::Deadline patience(60000); !patience.passed() && !listed;) {
      listed = std::all_of(nearest.begin(), nearest.end(),
                           [&](size_t i) { return listsEntry(nodes[i].settle("dir"), hash, text); });
      if (!listed) usleep(200000);
    }
    return listed;
  };
  // A's own location goes out once the file is shared and A's firewall
  // status is decided; a link decided later would be written over every
  // location entry, the fake one included.
  ASSERT_TRUE(nearestList("bcp://127.0.0.1:" + std::to_string(a.doorPort()))) << a.out();
  a.settle("fake 127.0.0.1 " + std::to_string(nodes[1].doorPort()));
  EXPECT_TRUE(nearestList(location)) << nodes[nearest[0]].settle("dir") << nodes[nearest[1]].settle("dir");
  EXPECT_TRUE(nodes.quitAll());
}

}  // namespace

// Private messages against a client process: the scripted peer sends one
// text as a stranger, as a friend (known by the user hash its hello brings,
// under another address), and as a user the client called with "message";
// "pmAllow" decides which are taken and which refused.
TEST(ChatProcess, PmAllowTakesOrRefusesTextsOfStrangersFriendsAndOpenChats) {
  if (!testsupport::haveProgram(TESSMAR_PYTHON)) GTEST_SKIP() << TESSMAR_PYTHON " missing";
  ScratchDir dir;
  SwarmClient b(dir.file("b"), freshSettings());
  const uint8_t kFriend = 0x32;
  // "friend.met": 0x0E, u32 count, then per friend u32 ID, u16 port, user
  // hash, u32 tag count.
  Bytes friends{0x0E};
  peertest::put32(friends, 1);
  peertest::put32(friends, 0x0200007F);  // 127.0.0.2
  peertest::put16(friends, 1);
  friends.insert(friends.end(), 16, kFriend);
  peertest::put32(friends, 0);
  testsupport::writeBytes(b.file("friend.met"), friends);
  b.start();
  ASSERT_TRUE(b.waitForPrompt());
  enum Who { kStranger, kFriendUser, kOpenChat };
  struct Case {
    int pmAllow;
    Who who;
    bool taken;
  };
  // Strictest first, so that no row meets a conversation an earlier row made
  // (each stranger and each called user is new).
  const Case cases[] = {
      {2, kStranger, false}, {2, kFriendUser, false}, {2, kOpenChat, true},   //
      {1, kStranger, false}, {1, kFriendUser, true},  {1, kOpenChat, true},   //
      {0, kStranger, true},  {0, kFriendUser, true},  {0, kOpenChat, true},
  };
  uint8_t fresh = 0x40;
  for (const Case& c : cases) {
    SCOPED_TRACE("pmAllow " + std::to_string(c.pmAllow) + " who " + std::to_string(c.who));
    ASSERT_NE(b.settle("pral " + std::to_string(c.pmAllow)).find("Private Message Status changed to"), std::string::npos);
    char hash[3];
    snprintf(hash, sizeof hash, "%02x", c.who == kFriendUser ? kFriend : fresh++);
    const uint16_t own = testsupport::freeTcpPort();
    const std::string mode = c.who == kOpenChat ? " wait " : " call ";
    Program peer(TESSMAR_PYTHON " " + kPeer + " --chat" + mode + std::to_string(b.doorPort()) + " " + hash + " " +
                 std::to_string(own));
    if (c.who == kOpenChat) {
      ASSERT_EQ(peer.line(), "LISTENING");
      b.type("message 127.0.0.1 " + std::to_string(own));
      ASSERT_EQ(peer.line(), "CALLED");
    }
    EXPECT_EQ(peer.line(), c.taken ? "TAKEN" : "REFUSED");
  }
  for (const char* line : {"message", "message 127.0.0.1", "message 127.0.0.1 0", "message 127.0.0.1 x"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(b.settle(line).find("Invalid arguments"), std::string::npos);
  }
  EXPECT_EQ(b.quit(), 0);
}

// Two clients: A opens a chat with B, whose connection the chat then holds;
// both list each other until B quits, and then A's connection is gone.
TEST(ChatProcess, AChatHoldsTheConnectionBetweenTwoClientsUntilOneQuits) {
  ScratchDir dir;
  SwarmClient a(dir.file("a"), freshSettings()), b(dir.file("b"), freshSettings());
  startNamed(a, "alpha");
  startNamed(b, "beta");
  ASSERT_TRUE(a.command("master -", ""));
  ASSERT_TRUE(b.command("master -", ""));
  b.settle("vp");
  a.type("message 127.0.0.1 " + std::to_string(b.doorPort()));
  ASSERT_TRUE(waitForListing(a, "(1) beta"));
  ASSERT_TRUE(waitForListing(b, "(1) alpha"));
  EXPECT_EQ(b.quit(), 0);
  EXPECT_TRUE(testsupport::waitUntil([&] { return a.settle("vp").find("beta") == std::string::npos; },
                                     testsupport::kEventLimitMs, [](int32_t) { usleep(50000); }))
      << a.sinceMark();
  EXPECT_EQ(a.quit(), 0);
}
