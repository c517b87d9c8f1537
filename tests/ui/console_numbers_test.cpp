// The console shows ports and sizes as the unsigned numbers they are: a peer
// on a port above 32,767 (high_port_peer.py, written from the peer
// protocol's layouts) in "vp", and a shared file of 3 GiB (a sparse file) in
// "vf", in the client program itself.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/client_swarm.h"
#include "tests/support/test_support.h"

namespace {

using swarm::ClientSettings;
using swarm::SwarmClient;

TEST(ConsoleNumbers, APeerPortAbove32767AndAFileOf3GiBShowUnsigned) {
  swarm::ClientDir dir;
  const std::string share = dir.path() + "/share";
  ASSERT_EQ(testsupport::runCommand("mkdir -p " + share), "");
  constexpr uint64_t kSize = 3ull << 30;  // 3,221,225,472: -1,073,741,824 when read signed
  swarm::writeSparseFile(share + "/big.bin", kSize, 7);
  SwarmClient client(dir.path() + "/a", ClientSettings{});
  client.start();
  ASSERT_TRUE(client.waitForPrompt());

  swarm::ScriptedPeer peer(dir.path(), "highport", TESSMAR_SOURCE_DIR "/tests/transfer/high_port_peer.py", {});
  const std::string port = peer.waitForLine("LISTENING ");
  ASSERT_FALSE(port.empty());
  ASSERT_GT(std::stoi(port), 32767);
  client.settle("message 127.0.0.1 " + port);
  peer.waitForLine("CALLED");
  ASSERT_TRUE(testsupport::contains(peer.out(), "CALLED")) << peer.out();
  EXPECT_TRUE(testsupport::contains(client.waitForAnswer("vp", "highport"), "highport"));
  client.settle("master");
  const std::string connections = client.waitForAnswer("vp", "[127.0.0.1:" + port + "]");
  EXPECT_TRUE(testsupport::contains(connections, "[127.0.0.1:" + port + "]")) << connections;
  EXPECT_FALSE(testsupport::contains(connections, ":-")) << connections;

  client.settle("a " + share);
  const std::string size = std::to_string(kSize);
  const std::string files = client.waitForAnswer("vf", size);
  EXPECT_TRUE(testsupport::contains(files, "big.bin")) << files;
  EXPECT_TRUE(testsupport::contains(files, size)) << files;
  EXPECT_FALSE(testsupport::contains(files, "-1073741824")) << files;
  const std::string record = client.settle("vf 1");
  EXPECT_TRUE(testsupport::contains(record, size)) << record;
  EXPECT_EQ(client.quit(), 0);
}

}  // namespace
