// A running client questioned by an independent node written from the
// datagram layouts alone (overlay_peer.py, Python standard library): every
// request type gets its answer, stamps are checked, a short datagram has no
// effect, answers count only from the address that was asked, and the
// console's "check" sends a stamped ping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/client_swarm.h"
#include "tests/support/test_support.h"

namespace {

using swarm::SwarmClient;
using testsupport::ScratchDir;

const std::string kPeer = TESSMAR_SOURCE_DIR "/tests/overlay/overlay_peer.py";

// A program running beside the test whose output is read line by line.
class Program {
 public:
  explicit Program(const std::string& command) : pipe_(popen((command + " 2>&1").c_str(), "r")) {}
  ~Program() { finish(); }
  // The next line without its end; false at the end of the output.
  bool line(std::string& out) {
    char buffer[1024];
    if (pipe_ == nullptr || fgets(buffer, sizeof buffer, pipe_) == nullptr) return false;
    out = buffer;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return true;
  }
  // Waits for the end; the shell's status.
  int finish() {
    int status = pipe_ ? pclose(pipe_) : -1;
    pipe_ = nullptr;
    return status;
  }

 private:
  FILE* pipe_;
};

TEST(IndependentNode, EveryRequestGetsTheAnswerItsTypeCallsFor) {
  if (!testsupport::haveProgram(TESSMAR_PYTHON)) GTEST_SKIP() << TESSMAR_PYTHON " missing";
  ScratchDir dir;
  std::vector<uint16_t> ports;
  while (ports.size() < 3) {
    uint16_t p = testsupport::freeUdpPort();
    if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
  }
  swarm::ClientSettings settings;
  settings.annexPort = ports[0];
  SwarmClient client(dir.file("client"), settings);
  // The client boots from the independent node: its first request goes there.
  swarm::ContactRecord peer;
  peer.id.fill(0x5A);
  peer.port = ports[1];
  swarm::writeContactFile(client.file("contact.dat"), {peer});

  Program node(TESSMAR_PYTHON " " + kPeer + " " + std::to_string(ports[0]) + " " + swarm::hexId(client.id()) + " " +
               std::to_string(ports[1]) + " " + std::to_string(ports[2]) + " " + swarm::hexId(peer.id));
  std::string line;
  ASSERT_TRUE(node.line(line));
  ASSERT_EQ(line, "LISTENING");
  client.start();

  std::vector<std::string> passed;
  bool done = false;
  while (node.line(line)) {
    SCOPED_TRACE(line);
    if (line == "DONE") {
      done = true;
    } else if (line == "AWAITING CHECK") {
      // The client prints the buddy-count requests it got after its
      // prompt, so the commands are typed without waiting for one.
      client.type("master");
      client.type("check 127.0.0.1 " + std::to_string(ports[1]));
    } else {
      EXPECT_EQ(line.rfind("PASS ", 0), 0u);
      passed.push_back(line);
    }
  }
  EXPECT_EQ(node.finish(), 0);
  EXPECT_TRUE(done);
  EXPECT_FALSE(passed.empty());

  // The buddy-count request is also printed at the console.
  EXPECT_TRUE(client.waitFor("INODE_GETNUMBUDDIES: 127.0.0.1 : ")) << client.out();
  EXPECT_EQ(client.quit(), 0);
}

}  // namespace
