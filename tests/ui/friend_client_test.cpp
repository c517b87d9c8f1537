// Friends in the client program as users drive three of them on loopback:
// a friend forced by address and a connection made a friend, kept in
// "friend.met" across restarts (read here from its byte layout), browsing a
// friend's shared directory and starting a download from it, and who may
// look ("fral").
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/client_swarm.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using swarm::ClientSettings;
using swarm::SwarmClient;

// ---- "friend.met" read from its layout:
//   0x0E count(u32) (id(u32) port(u16) userHash(16) tagList) x count
//   tagList = count(u32) tag x count; tag = type(u8) nameLength(u16) name
//   value (type 2 string: u16 length and bytes; 3 integer: u32; 4 float: 4
//   bytes)

struct StoredFriend {
  uint32_t id = 0;
  uint16_t port = 0;
  std::string hash;  // 32 hex digits
};

// The friends of the file; throws for a file that does not follow the layout.
std::vector<StoredFriend> readFriendFile(const std::string& path) {
  std::vector<uint8_t> b = testsupport::readBytes(path);
  size_t at = 0;
  auto need = [&](size_t n) {
    if (at + n > b.size()) throw std::runtime_error("friend.met cut short");
  };
  auto u8 = [&] {
    need(1);
    return b[at++];
  };
  auto u16 = [&] {
    need(2);
    uint16_t v = static_cast<uint16_t>(b[at] | b[at + 1] << 8);
    at += 2;
    return v;
  };
  auto u32 = [&] {
    need(4);
    uint32_t v = b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
    at += 4;
    return v;
  };
  if (u8() != 0x0E) throw std::runtime_error("friend.met marker");
  std::vector<StoredFriend> out;
  for (uint32_t n = u32(); n > 0; n--) {
    StoredFriend f;
    f.id = u32();
    f.port = u16();
    need(16);
    std::array<uint8_t, 16> hash;
    std::copy(b.begin() + long(at), b.begin() + long(at) + 16, hash.begin());
    f.hash = swarm::hexId(hash);
    at += 16;
    for (uint32_t tags = u32(); tags > 0; tags--) {
      uint8_t type = u8();
      at += u16();
      if (type == 2) at += u16();
      else if (type == 3 || type == 4) at += 4;
      else throw std::runtime_error("friend.met tag type " + std::to_string(type));
      need(0);
    }
    out.push_back(f);
  }
  if (at != b.size()) throw std::runtime_error("friend.met longer than its records");
  return out;
}

const uint32_t kLoopback = 0x0100007F;  // 127.0.0.1, first number in the lowest byte

// What a command line printed, up to the echo typed behind it; a prompt
// that output of earlier work (a list that arrived) printed late is not part
// of it.
std::string listing(SwarmClient& client, const std::string& line) {
  std::string out = client.settle(line);
  size_t end = out.rfind("> settled\n");
  if (end != std::string::npos) out.resize(end);
  while (out.rfind("> ", 0) == 0) out.erase(0, 2);
  return out;
}

// Types line until its output holds text; the last output.
std::string until(SwarmClient& client, const std::string& line, const std::string& text) {
  std::string out;
  testsupport::waitUntil([&] { return (out = listing(client, line)).find(text) != std::string::npos; },
                         testsupport::kEventLimitMs,
                         [](int32_t) { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
  return out;
}

// The number "vp" gives the connection of the user named name, or 0.
int connectionNumber(SwarmClient& client, const std::string& name) {
  std::smatch m;
  std::string out = until(client, "vp", " " + name);
  std::regex line("\\((\\d+)\\) " + name);
  return std::regex_search(out, m, line) ? std::stoi(m[1].str()) : 0;
}

class FriendClients : public ::testing::Test {
 protected:
  // Clients in directories of their own, with door ports of their own.
  static std::vector<std::unique_ptr<SwarmClient>> make(testsupport::ScratchDir& root) {
    std::vector<std::unique_ptr<SwarmClient>> out;
    for (const char* name : {"alice", "bob", "carol"}) {
      ClientSettings s;
      s.annexPort = testsupport::freeUdpPort();
      s.doorPort = testsupport::freeTcpPort();
      out.push_back(std::make_unique<SwarmClient>(root.file(name), s));
    }
    return out;
  }
  void start(SwarmClient& client, const std::string& name) {
    client.start();
    ASSERT_TRUE(client.waitForPrompt()) << client.out();
    listing(client, "name " + name);
  }
  std::string port(SwarmClient& client) { return std::to_string(client.doorPort()); }

  testsupport::ScratchDir root;
  std::vector<std::unique_ptr<SwarmClient>> clients = make(root);
  SwarmClient& a = *clients.at(0);
  SwarmClient& b = *clients.at(1);
  SwarmClient& c = *clients.at(2);
};

TEST_F(FriendClients, FriendsAreKeptBrowsedAndAskedAsEachAllows) {
  ASSERT_EQ(clients.size(), 3u);
  const std::string share = root.file("a");
  fs::create_directory(share);
  struct File {
    std::string name;
    size_t size;
  };
  const std::vector<File> files = {{"plain.txt", 1000}, {"with space.bin", 2345}, {"per%cent %s.txt", 10},
                                   {"\xc3\xbcml\xc3\xa4ut.ogg", 777}};
  for (const File& f : files) testsupport::writeFile(share + "/" + f.name, std::string(f.size, 'x' + f.size % 3));
  start(a, "alice");
  start(b, "bob");
  start(c, "carol");
  listing(b, "a " + share);
  for (const File& f : files) ASSERT_NE(until(b, "vf", f.name).find(f.name), std::string::npos) << f.name;

  // A friend by address, shown by address while no connection to it is listed.
  listing(a, "master");
  EXPECT_EQ(listing(a, "ffriend 127.0.0.1 " + port(b)), "forced friend.\n");
  listing(a, "master -");  // "vp" numbers the connections again
  // The port is shown as a signed 16-bit number.
  const std::string bobOffline =
      "(1)\t127.0.0.1\t" + std::to_string(static_cast<int16_t>(b.doorPort())) + "\t [not connected]\n";
  EXPECT_EQ(listing(a, "gfr"), bobOffline);

  // Browsing: the directory list, then the directory's files, then a download.
  std::string asked = listing(a, "gfr 1");
  EXPECT_NE(asked.find("Waiting for connection.\nfetching requested dirs...\n"), std::string::npos) << asked;
  EXPECT_TRUE(a.waitFor("Asking bob for file list.")) << a.sinceMark();
  // The listing ends the answer: the line the client prints when a connection
  // comes up and it asks for the list can land in the same answer, before it
  // (seen under AddressSanitizer on two busy cores).
  std::string dirs = until(a, "gfr 1", "1 directories:");
  EXPECT_TRUE(dirs.ends_with("\n1 directories:\n1) " + share + "\n") || dirs == "1 directories:\n1) " + share + "\n")
      << dirs;
  EXPECT_NE(listing(a, "gfr 1 1").find("fetching requested files...\n"), std::string::npos);
  std::string shown = until(a, "gfr 1 1", "4 files:");
  ASSERT_NE(shown.find("4 files:\n"), std::string::npos) << shown;
  for (const File& f : files) {
    std::regex row("\\n[^\\n]*" + std::regex_replace(f.name, std::regex(R"([.%])"), "\\$&") + "[^\\n]*\\b" +
                   std::to_string(f.size) + "\\b");
    EXPECT_TRUE(std::regex_search(shown, row)) << f.name << "\n" << shown;
  }
  listing(a, "gfr 1 1 1");
  std::string downloads;
  size_t named = 0;
  testsupport::waitUntil([&] { return named != 0; }, testsupport::kEventLimitMs, [&](int32_t) {
    downloads = listing(a, "vd");
    for (const File& f : files) named += downloads.find(f.name) != std::string::npos;
  });
  EXPECT_EQ(named, 1u) << "one download of a listed file\n" << downloads;
  // The answer gave back the use that held the connection: it closes.
  EXPECT_EQ(until(a, "gfr", "not connected"), bobOffline);

  // A connection of carol's, held by her conversation, becomes a friend once.
  listing(c, "message 127.0.0.1 " + port(a));
  const int carol = connectionNumber(a, "carol");
  ASSERT_GT(carol, 0) << a.out();
  EXPECT_EQ(listing(a, "afr " + std::to_string(carol)), "added friend.\n");
  EXPECT_EQ(listing(a, "afr " + std::to_string(carol)), "added friend.\n");
  EXPECT_EQ(listing(a, "gfr"), bobOffline + "(2)\tcarol\t [connected]\n");

  // Who may look: friends only, then nobody.
  listing(b, "fral 1");
  a.mark();
  a.type("gfr 1r");
  EXPECT_TRUE(a.waitFor("Client does not give out files")) << a.sinceMark();
  listing(a, "message 127.0.0.1 " + port(b));
  const int alice = connectionNumber(b, "alice");
  ASSERT_GT(alice, 0) << b.out();
  EXPECT_EQ(listing(b, "afr " + std::to_string(alice)), "added friend.\n");
  a.mark();
  a.type("gfr 1 1r");
  EXPECT_TRUE(b.waitForLog("Sending Shared File List (" + share + "): alice")) << b.log();
  listing(b, "fral 2");
  a.mark();
  a.type("gfr 1r");
  EXPECT_TRUE(a.waitFor("Client does not give out files")) << a.sinceMark();

  // Across a restart, with "friend.met" as the layout says.
  ASSERT_EQ(a.quit(), 0);
  std::vector<StoredFriend> stored = readFriendFile(a.file("friend.met"));
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].id, kLoopback);
  EXPECT_EQ(stored[0].port, b.doorPort());
  EXPECT_EQ(stored[1].id, kLoopback);
  EXPECT_EQ(stored[1].port, c.doorPort());
  EXPECT_EQ(stored[1].hash, swarm::hexId(c.id())) << "carol's user hash came with her connection";
  start(a, "alice");
  std::string both = listing(a, "gfr");
  EXPECT_NE(both.find(bobOffline), std::string::npos) << both;
  EXPECT_NE(both.find("(2)\t"), std::string::npos) << both;
  EXPECT_EQ(listing(a, "rfr 1"), "");
  ASSERT_EQ(a.quit(), 0);
  stored = readFriendFile(a.file("friend.met"));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].port, c.doorPort());
  start(a, "alice");
  EXPECT_EQ(listing(a, "gfr").find(bobOffline), std::string::npos);
  EXPECT_EQ(a.quit(), 0);
  EXPECT_EQ(b.quit(), 0);
  EXPECT_EQ(c.quit(), 0);
}

// The independent peer of the peer tests (Python standard library), its
// output read line by line.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(const std::string& args)
      : pipe_(popen((TESSMAR_PYTHON " " TESSMAR_SOURCE_DIR "/tests/transfer/independent_peer.py " + args + " 2>&1").c_str(),
                    "r")) {}
  ~ScriptedPeer() {
    if (pipe_) pclose(pipe_);
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;
  // Reads lines until one starts with text; false at the end of the output.
  bool waitFor(const std::string& text) {
    char buffer[1024];
    while (pipe_ && fgets(buffer, sizeof buffer, pipe_)) {
      said += buffer;
      if (std::string(buffer).rfind(text, 0) == 0) return true;
    }
    return false;
  }
  std::string said;

 private:
  FILE* pipe_;
};

// A firewalled peer's unasked lists make no friend; made a friend, it is
// stored without an address and after a restart can only wait to be found.
TEST_F(FriendClients, AFirewalledFriendComesBackWithoutAnAddressAndStrangersListsMakeNoFriend) {
  if (!testsupport::haveProgram(TESSMAR_PYTHON)) GTEST_SKIP() << TESSMAR_PYTHON " missing";
  start(a, "alice");
  ScriptedPeer peer("--friend " + port(a));
  ASSERT_TRUE(peer.waitFor("UNASKED SENT")) << peer.said;
  EXPECT_EQ(listing(a, "gfr"), "");
  const int scripted = connectionNumber(a, "scripted");
  ASSERT_GT(scripted, 0) << a.out();
  EXPECT_EQ(listing(a, "afr " + std::to_string(scripted)), "added friend.\n");
  EXPECT_EQ(listing(a, "gfr"), "(1)\tscripted\t [connected]\n");
  ASSERT_EQ(a.quit(), 0);
  EXPECT_TRUE(peer.waitFor("CLOSED")) << peer.said;
  std::vector<StoredFriend> stored = readFriendFile(a.file("friend.met"));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, 0u);
  EXPECT_EQ(stored[0].port, 0u);
  EXPECT_EQ(stored[0].hash, std::string(32, '7'));
  start(a, "alice");
  EXPECT_EQ(listing(a, "gfr"), "(1)\t0.0.0.0\t0\t [not connected]\n");
  EXPECT_EQ(listing(a, "gfr 1"), "Need to look for user. Not yet implemented.\nfetching requested dirs...\n");
  EXPECT_EQ(a.quit(), 0);
}

// ---- a damaged "friend.met": three intact records behind a count or a
// marker that lies. What reads is loaded, the damaged file is kept aside as
// "friend.met.bad" before anything is saved, and the save of "q" holds the
// friends that were read.

std::vector<uint8_t> friendFileBytes(const std::vector<std::pair<uint16_t, std::string>>& friends) {
  std::vector<uint8_t> b{0x0E};
  auto put16 = [&](uint16_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); };
  auto put32 = [&](uint32_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); };
  put32(uint32_t(friends.size()));
  uint8_t hashByte = 0xA0;
  for (const auto& [port, name] : friends) {
    put32(kLoopback);
    put16(port);
    b.insert(b.end(), 16, hashByte++);
    put32(1);                               // one tag: the name
    b.insert(b.end(), {0x02, 0x01, 0x00, 0x01});  // string, name length 1, id 1
    put16(uint16_t(name.size()));
    b.insert(b.end(), name.begin(), name.end());
  }
  return b;
}

TEST_F(FriendClients, ADamagedFriendListIsKeptAsideAndWhatReadsIsSavedAgain) {
  // Ports below 21,000: users nothing serves.
  const std::vector<std::pair<uint16_t, std::string>> three = {{20011, "dora"}, {20012, "emil"}, {20013, "fritz"}};
  const std::vector<uint8_t> intact = friendFileBytes(three);
  struct Case {
    const char* what;
    size_t at;          // the byte changed
    size_t length;      // how many
    uint8_t value;
    size_t friendsRead;
  };
  const std::vector<Case> cases = {
      {"count 0xFFFFFFFF", 1, 4, 0xFF, 3},
      {"marker 0x0F", 0, 1, 0x0F, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<uint8_t> damaged = intact;
    std::fill(damaged.begin() + long(k.at), damaged.begin() + long(k.at + k.length), k.value);
    ClientSettings s;
    s.annexPort = testsupport::freeUdpPort();
    SwarmClient client(root.file(std::string("damaged-") + (k.at == 0 ? "marker" : "count")), s);
    testsupport::writeBytes(client.file("friend.met"), damaged);
    client.start();
    // Loading reports from the task thread, maybe after the first prompt.
    ASSERT_TRUE(client.waitFor("> ")) << client.out();
    const std::string friends = listing(client, "gfr");
    for (size_t i = 0; i < three.size(); i++)
      EXPECT_EQ(friends.find("\t" + std::to_string(three[i].first) + "\t") != std::string::npos, i < k.friendsRead)
          << friends;
    EXPECT_EQ(testsupport::readBytes(client.file("friend.met.bad")), damaged) << "kept aside before any save";
    ASSERT_EQ(client.quit(), 0);
    EXPECT_NE((client.out() + client.err()).find("friend.met did not load whole; kept as "), std::string::npos)
        << client.out() << client.err();
    EXPECT_NE((client.out() + client.err()).find("friend.met.bad"), std::string::npos);
    EXPECT_EQ(testsupport::readBytes(client.file("friend.met.bad")), damaged) << "the save replaced nothing kept";
    std::vector<StoredFriend> saved = readFriendFile(client.file("friend.met"));
    ASSERT_EQ(saved.size(), k.friendsRead);
    for (size_t i = 0; i < saved.size(); i++) {
      EXPECT_EQ(saved[i].id, kLoopback);
      EXPECT_EQ(saved[i].port, three[i].first);
      std::array<uint8_t, 16> hash;
      hash.fill(uint8_t(0xA0 + i));
      EXPECT_EQ(saved[i].hash, swarm::hexId(hash));
    }
  }
}

}  // namespace
