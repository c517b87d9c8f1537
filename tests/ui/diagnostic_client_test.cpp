// The master-mode diagnostics in the client program itself: a user hash set
// by "setID+" is the node ID after a restart, "pubtest" publishes the same
// entries from the same seed in every process, "exit" ends at once without
// saving, and in a loopback swarm whose clocks run fast the publish test
// finds its own entries and the collector counts exactly the requests an
// independent node sent.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/util/Digest.h"
#include "core/util/UniqueID.h"
#include "i4min/threads/linux/linux_threads.h"
#include "tests/support/client_swarm.h"
#include "tests/support/test_support.h"

namespace {

using swarm::ClientSwarm;
using swarm::SwarmClient;
using testsupport::ScratchDir;

constexpr int kPatienceMs = 90000;
constexpr int kPollMs = 250;
// The clocks of a fast swarm run this many times faster than the wall.
constexpr int kSpeedUp = 100;
// The publish test's first searches, 600 s of the client's time after the
// start, must find what was published then; under the address sanitizer a
// publish takes several times longer in real time, so that clock runs slower.
const int kPublishSpeedUp = testsupport::underAddressSanitizer() ? 25 : kSpeedUp;

const std::string kDriver = TESSMAR_SOURCE_DIR "/tests/ui/request_driver.py";

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// The log's lines after their time stamps that start with prefix.
std::vector<std::string> logLines(const SwarmClient& client, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& line : linesOf(client.log())) {
    size_t at = line.find(" ]: ");
    std::string text = at == std::string::npos ? line : line.substr(at + 4);
    if (text.rfind(prefix, 0) == 0) out.push_back(text);
  }
  return out;
}

std::string hexOf(const UniqueID& id) {
  char* hex = id.toHex();
  std::string out(hex);
  free(hex);
  return out;
}

void enterMasterMode(SwarmClient& client) {
  ASSERT_TRUE(client.waitForPrompt());
  ASSERT_TRUE(client.command("master", "Master mode on."));
  ASSERT_TRUE(client.waitForPrompt());
}

// A client's environment in which its clock (and every wait) runs
// kSpeedUp times faster, through the system's time-faking library.
std::vector<std::string> fastClock(int speedUp = kSpeedUp) {
  EXPECT_TRUE(std::filesystem::exists(swarm::kFakeTimeLibrary)) << "the libfaketime package is needed";
  return swarm::fastClock(speedUp);
}

TEST(DiagnosticClient, SetIdPlusIsTheNodeIdAfterARestart) {
  ScratchDir root;
  ClientSwarm swarm(root.path(), 1);
  SwarmClient& client = swarm[0];
  client.start();
  enterMasterMode(client);
  client.settle("setID+ x");
  ASSERT_EQ(client.quit(), 0);

  UniqueID expected;
  md4OfString(&expected, "x");
  expected.data[15] ^= 0x01;  // bit 127: the last bit of the last byte
  client.start();
  ASSERT_TRUE(client.waitForPrompt());
  ASSERT_TRUE(client.command("g", "Users:")) << client.sinceMark();
  EXPECT_NE(client.sinceMark().find("ID: " + hexOf(expected)), std::string::npos) << client.sinceMark();
  EXPECT_EQ(client.quit(), 0);
}

TEST(DiagnosticClient, PubtestLogsTheSameFortyEntriesInTwoFreshProcesses) {
  // What rand() gives after srand(7), one low byte per ID byte.
  std::srand(7);
  std::vector<std::string> expected;
  for (int i = 0; i < 40; i++) {
    UniqueID id;
    for (uint8_t& b : id.data) b = static_cast<uint8_t>(std::rand() & 0xFF);
    expected.push_back("PUBLISH: " + hexOf(id));
  }
  ScratchDir root;
  ClientSwarm swarm(root.path(), 2);
  for (size_t i = 0; i < swarm.size(); i++) {
    SCOPED_TRACE(i);
    SwarmClient& client = swarm[i];
    client.start();
    enterMasterMode(client);
    EXPECT_EQ(client.settle("pubtest 7").find("PUBLISH"), std::string::npos) << "logged only";
    EXPECT_EQ(logLines(client, "PUBLISH: "), expected);
    EXPECT_EQ(client.quit(), 0);
  }
}

TEST(DiagnosticClient, ExitEndsAtOnceWithStatusOneSavingNothing) {
  ScratchDir root;
  ClientSwarm swarm(root.path(), 2);
  // The same changed name, then "exit" in one client and "q" in the other.
  for (size_t i = 0; i < swarm.size(); i++) {
    SwarmClient& client = swarm[i];
    client.start();
    enterMasterMode(client);
    ASSERT_TRUE(client.command("name someone else", "ok."));
    ASSERT_TRUE(client.waitForPrompt());
  }
  std::string settingsBefore = testsupport::readFile(swarm[0].file("pref.met"));
  EXPECT_EQ(swarm[0].endAfter("exit"), 1);
  EXPECT_EQ(testsupport::readFile(swarm[0].file("pref.met")), settingsBefore);
  EXPECT_EQ(swarm[0].log().find("End Tessmar"), std::string::npos);
  // A quit saves both, which is what "exit" left out.
  std::string otherBefore = testsupport::readFile(swarm[1].file("pref.met"));
  EXPECT_EQ(swarm[1].quit(), 0);
  EXPECT_NE(testsupport::readFile(swarm[1].file("pref.met")), otherBefore);
  EXPECT_NE(swarm[1].log().find("End Tessmar"), std::string::npos);
}

// The latest dump's result line of each tracker, "SID <n>, <r0>, <r1>, ...".
std::vector<std::string> latestResults(const SwarmClient& client) {
  std::vector<std::string> lines = logLines(client, "SID ");
  if (lines.size() < 25) return {};
  return std::vector<std::string>(lines.end() - 25, lines.end());
}

// Whether a result line records step 1 (the first search) as found.
bool foundAtFirstSearch(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  std::string field;
  while (std::getline(in, field, ',')) fields.push_back(field);
  return fields.size() >= 3 && (fields[2] == " 2" || fields[2] == " 3");
}

TEST(DiagnosticClient, ThePublishTestFindsItsOwnEntriesInAFastSwarm) {
  ScratchDir root;
  ClientSwarm swarm(root.path(), 3, fastClock(kPublishSpeedUp));
  for (size_t i = 0; i < swarm.size(); i++) swarm.seedWithOthers(i);
  swarm.startAll();
  ASSERT_TRUE(swarm.meetAll());
  SwarmClient& tester = swarm[0];
  enterMasterMode(tester);
  ASSERT_TRUE(tester.command("testDrop", "start publish test"));
  // The first searches come 600 s of the client's time after the start.
  std::vector<std::string> results;
  bool found = false;
  for (testsupport::Deadline patience(kPatienceMs); !patience.passed() && !found;) {
    i4_sleep_ms(kPollMs);
    ASSERT_TRUE(tester.waitForPrompt());
    ASSERT_TRUE(tester.command("testDrop", "done."));
    results = latestResults(tester);
    found = results.size() == 25 && std::all_of(results.begin(), results.end(), [](const std::string& l) {
              return std::count(l.begin(), l.end(), ',') >= 2;
            });
  }
  ASSERT_TRUE(found) << tester.log();
  for (size_t t = 0; t < results.size(); t++) {
    SCOPED_TRACE(t);
    EXPECT_EQ(results[t].rfind("SID " + std::to_string(t + 1) + ", 2, ", 0), 0u) << results[t];
    EXPECT_TRUE(foundAtFirstSearch(results[t])) << results[t];
  }
  EXPECT_TRUE(swarm.quitAll());
}

// The four counts of a collector line "Time(t), Hello(h), Publish(p),
// Search(s), Route(r)".
std::vector<long> countsOf(const std::string& line) {
  std::vector<long> out;
  for (const char* name : {"Hello(", "Publish(", "Search(", "Route("}) {
    size_t at = line.find(name);
    out.push_back(at == std::string::npos ? -1 : std::strtol(line.c_str() + at + std::strlen(name), nullptr, 10));
  }
  return out;
}

TEST(DiagnosticClient, TheCollectorCountsExactlyTheRequestsAnIndependentNodeSent) {
  ScratchDir root;
  ClientSwarm swarm(root.path(), 1, fastClock());
  SwarmClient& client = swarm[0];
  client.start();
  enterMasterMode(client);
  ASSERT_TRUE(client.command("collect", "start collecting stats"));
  ASSERT_TRUE(client.waitForPrompt());
  EXPECT_EQ(client.settle("collect").find("start collecting"), std::string::npos) << "a second collect prints nothing";
  int code = -1;
  std::string sent = testsupport::runCommand(
      TESSMAR_PYTHON " " + kDriver + " " + std::to_string(client.port()) + " 7 5 4 3", &code);
  ASSERT_EQ(code, 0) << sent;
  EXPECT_EQ(sent, "SENT 7 5 4 3\n");
  // Every period's counts, summed once a period has ended after the last
  // request.
  size_t periodsAtEnd = logLines(client, "Time(").size();
  for (testsupport::Deadline patience(kPatienceMs); !patience.passed() && logLines(client, "Time(").size() <= periodsAtEnd;)
    i4_sleep_ms(kPollMs);
  std::vector<std::string> periods = logLines(client, "Time(");
  ASSERT_GT(periods.size(), periodsAtEnd) << client.log();
  std::vector<long> total(4, 0);
  for (const std::string& line : periods) {
    std::vector<long> counts = countsOf(line);
    for (size_t k = 0; k < 4; k++) total[k] += counts[k];
  }
  EXPECT_EQ(total, (std::vector<long>{7, 4, 5, 3})) << client.log();
  EXPECT_EQ(logLines(client, "Data Collector:").size(), periods.size());
  EXPECT_EQ(logLines(client, "OHDown(").size(), periods.size());
  EXPECT_EQ(client.quit(), 0);
}

}  // namespace
