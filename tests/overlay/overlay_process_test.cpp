// The client program against independent nodes written from the datagram
// layouts: "boot <ip> <port>" asks the named node at once, however many
// silent contacts the contact file holds.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "i4min/threads/linux/linux_threads.h"
#include "tests/support/client_swarm.h"
#include "tests/support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using swarm::ScriptedPeer;
using swarm::SwarmClient;
using testsupport::ScratchDir;

const std::string kAnswerer = TESSMAR_SOURCE_DIR "/tests/overlay/boot_answerer.py";

swarm::ClientSettings settingsWithPort() {
  swarm::ClientSettings settings;
  settings.annexPort = testsupport::freeUdpPort();
  return settings;
}

TEST(OverlayProcess, BootAsksTheNamedNodeAtOnceBesideThirtySilentContacts) {
  if (!testsupport::haveProgram("python3")) GTEST_SKIP() << "python3 missing";
  ScratchDir dir;
  SwarmClient client(dir.file("client"), settingsWithPort());
  // Thirty contacts at ports where nothing answers (claimed by this test,
  // so no other test's client sits there).
  std::vector<swarm::ContactRecord> silent;
  for (int i = 0; i < 30; i++) {
    swarm::ContactRecord r;
    r.id.fill(static_cast<uint8_t>(0x10 + i));
    r.port = testsupport::freeUdpPort();
    silent.push_back(r);
  }
  swarm::writeContactFile(client.file("contact.dat"), silent);
  uint16_t livePort = testsupport::freeUdpPort();
  ScriptedPeer live(dir.path(), "live", kAnswerer, {std::to_string(livePort)});
  ASSERT_EQ(live.waitForLine("LISTEN"), "ING") << live.out();
  client.start();
  ASSERT_TRUE(client.waitForPrompt());

  auto typed = Clock::now();
  client.type("boot 127.0.0.1 " + std::to_string(livePort));
  ASSERT_FALSE(live.waitForLine("BOOT").empty()) << live.out();
  double askedMs = std::chrono::duration<double, std::milli>(Clock::now() - typed).count();
  EXPECT_LT(askedMs, 2000) << "the named node was asked only after " << askedMs << " ms";
  // The answer's nodes fill the contact list: the boot succeeded.
  std::string listing = client.waitForContacts({}, 5);
  EXPECT_NE(listing.find("127.0.0.1:" + std::to_string(livePort)), std::string::npos) << listing;
  EXPECT_EQ(client.quit(), 0);
}

}  // namespace
