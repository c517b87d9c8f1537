// Strangers at the client program's peer door (door_flood.py, written from
// the peer protocol's layouts): connections that never say hello, or say
// hello and then nothing, opened again at once whenever the client closes
// one, cannot keep honest peers out, even one whose hello comes a moment
// after its connect, nor can hundreds from one address, nor hundreds that
// send one byte of a hello or a hello and nothing; and connections
// that closed behind a flood of unread
// frames leave at once instead of as fast as the client reads two frames a
// pass.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/client_swarm.h"
#include "tests/support/test_support.h"

namespace {

using swarm::ClientSettings;
using swarm::SwarmClient;

const std::string kFlood = TESSMAR_SOURCE_DIR "/tests/transfer/door_flood.py";

// The number after "key=" in a summary line; -1 when missing.
long field(const std::string& line, const std::string& key) {
  size_t at = line.find(key + "=");
  return at == std::string::npos ? -1 : std::stol(line.substr(at + key.size() + 1));
}

class DoorFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    ClientSettings settings;
    settings.doorPort = testsupport::freeTcpPort();
    client = std::make_unique<SwarmClient>(dir.path() + "/a", settings);
    client->start();
    ASSERT_TRUE(client->waitForPrompt());
  }
  // The door then admits below min(2 x 10, 10 + 10) = 20 connections.
  void tenConnections() { ASSERT_TRUE(testsupport::contains(client->settle("mcon 10"), "Done.")); }
  // The socket pool's connections, as "vp" counts them.
  int connections() {
    const std::string answer = client->settle("vp");
    size_t at = answer.find(" Connections.");
    if (at == std::string::npos) return -1;
    size_t from = answer.find_last_not_of("0123456789", at - 1);
    return std::stoi(answer.substr(from + 1, at - from - 1));
  }
  std::string flood(const std::string& args) {
    return testsupport::runCommand(TESSMAR_PYTHON " " + kFlood + " --port " + std::to_string(client->doorPort()) + " " +
                                   args + " 2>&1");
  }

  swarm::ClientDir dir;
  std::unique_ptr<SwarmClient> client;
};

// 30 silent connections, or 60 that say hello and then nothing, each from
// an address of its own, for the door's 20 places; ten honest tries 2 s
// apart, each answered within 5 s of its connect or missed. The honest
// hellos behind silent connections come 0.3 s after their connects, later
// than the flood would spare them if a new connection had no grace.
TEST_F(DoorFlood, ConnectionsThatAskForNothingReopenedAtOnceLeaveRoomForHonestHellos) {
  tenConnections();
  struct Case {
    const char* flood;
    const char* args;
  };
  const Case cases[] = {{"silent", "--hold 30 --sources 30 --delay 0.3"},
                        {"hello and nothing", "--hold 60 --sources 60 --hello"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flood);
    const std::string out = flood(std::string(c.args) + " --tries 10 --every 2 --deadline 5");
    std::printf("%s", out.c_str());
    EXPECT_GE(field(out, "answered"), 9) << out;
    EXPECT_GT(field(out, "reopened"), 10) << "the flood kept the door full: " << out;
  }
  EXPECT_TRUE(testsupport::contains(client->settle("echo serving"), "serving"));
  EXPECT_EQ(client->quit(), 0);
}

// 300 connections, far more than the listening queue holds, at the door of
// the default "maxCon", re-opened as they are closed: silent ones from one
// address, whose share is let in or waits while the rest is closed at once
// (and opened again); ones from 300 addresses that send one byte of a hello,
// which is no hello; and ones from 64 addresses that send a whole hello and
// then nothing. The queue drains whatever the newcomers hold, and honest
// peers from elsewhere, one every 4 s (every 2 s in the shorter runs; at once
// after a try answered later than that, while the old connection may still
// be in the client's pool), have their hellos answered within 5 s. The
// tries begin once the client answered every connect of the flood.
TEST_F(DoorFlood, HundredsOfConnectionsThatSayNothingMoreLeaveHonestPeersIn) {
  struct Case {
    const char* flood;
    const char* args;
    int tries;
    int answered;
  };
  const Case cases[] = {{"silent, one address", "--hold 300 --sources 1 --tries 8 --every 4", 8, 7},
                        {"one byte, 300 addresses", "--hold 300 --sources 300 --byte --tries 5 --every 2", 5, 4},
                        {"a hello, 64 addresses", "--hold 300 --sources 64 --hello --tries 5 --every 2", 5, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flood);
    const std::string out = flood(std::string(c.args) + " --deadline 5");
    std::printf("%s", out.c_str());
    EXPECT_EQ(field(out, "tries"), c.tries) << out;
    EXPECT_GE(field(out, "answered"), c.answered) << out;
    EXPECT_GT(field(out, "reopened"), 300) << "the connections beyond the door's were closed: " << out;
  }
  EXPECT_TRUE(testsupport::contains(client->settle("echo serving"), "serving"));
  EXPECT_EQ(client->quit(), 0);
}

TEST_F(DoorFlood, ConnectionsThatClosedBehindUnreadFramesLeaveAtOnce) {
  tenConnections();
  const int before = connections();
  ASSERT_GT(before, 0);
  // From as many addresses: one address holds at most a few of the door's
  // connections.
  const std::string out = flood("--unread 10 --sources 10");
  std::printf("%s", out.c_str());
  ASSERT_TRUE(testsupport::contains(out, "CLOSED 10")) << out;
  // About 11,000 frames a connection: reading them two a pass takes a
  // minute or so.
  EXPECT_GE(field(out, "sent"), 10 * 60000) << out;
  const auto closed = std::chrono::steady_clock::now();
  int now = connections();
  while (now > before && std::chrono::steady_clock::now() - closed < std::chrono::seconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    now = connections();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count();
  std::printf("connections back to %d after %.1f s\n", now, seconds);
  EXPECT_EQ(now, before);
  EXPECT_LT(seconds, 10.0);
  EXPECT_EQ(client->quit(), 0);
}

}  // namespace
