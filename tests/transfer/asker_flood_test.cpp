// Hostile peers that make the client log: forty connections of scripted
// users (asker_flood.py, written from the byte layouts) ask a client for its
// shared directories and files as fast as it takes the requests, for a
// minute, with names and directories that change with every request. The
// client answers them all, yet "log.txt" grows by a few lines of each kind a
// minute and says how many it left out; the console keeps answering. Forty
// that ask for a large file list and read nothing hold the client's total
// of answers, yet an honest user (list_asker.py) still gets its lists.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/client_swarm.h"
#include "tests/support/test_support.h"
#include "tests/transfer/client_files.h"

namespace {

using swarm::SwarmClient;
using testsupport::contains;

const std::string kAsker = TESSMAR_SOURCE_DIR "/tests/transfer/asker_flood.py";
const std::string kListAsker = TESSMAR_SOURCE_DIR "/tests/transfer/list_asker.py";
constexpr int kConnections = 40;
constexpr int kSeconds = 60;
constexpr uintmax_t kMaxLogGrowth = 100 * 1024;

// The number after word in the asker's summary line; -1 when missing.
long long after(const std::string& line, const std::string& word) {
  size_t at = line.find(word + " ");
  return at == std::string::npos ? -1 : std::stoll(line.substr(at + word.size() + 1));
}

TEST(AskerFlood, FortyConnectionsAskingForAMinuteAddLittleToTheLog) {
  if (!testsupport::haveProgram(TESSMAR_PYTHON)) GTEST_SKIP() << TESSMAR_PYTHON " missing";
  swarm::ClientDir dir;
  SwarmClient a(dir.path() + "/a", clientfiles::freshSettings());
  a.start();
  ASSERT_TRUE(a.waitForPrompt());
  // One address holds at most half the door's places: with "maxCon" 80
  // (places min(160, 90)) all forty askers from 127.0.0.1 fit.
  ASSERT_TRUE(contains(a.settle("mcon 80"), "Done."));
  const std::string log = a.file("log.txt");
  ASSERT_TRUE(a.waitForLog("Start Tessmar"));
  const uintmax_t before = std::filesystem::file_size(log);
  std::string summary = testsupport::runCommand(TESSMAR_PYTHON " " + kAsker + " " + std::to_string(a.doorPort()) + " " +
                                                      std::to_string(kConnections) + " " +
                                                      std::to_string(kSeconds) + " 2>&1");
  while (!summary.empty() && summary.back() == '\n') summary.pop_back();
  const uintmax_t grown = std::filesystem::file_size(log) - before;
  std::printf("%s log.txt grew by %ju bytes\n", summary.c_str(), grown);
  ASSERT_GE(after(summary, "ASKED"), 0) << summary;
  EXPECT_EQ(after(summary, "OPEN"), kConnections) << summary;
  EXPECT_GT(after(summary, "ANSWERS"), 1000) << "the requests were answered: " << summary;
  EXPECT_LT(grown, kMaxLogGrowth);
  const std::string text = a.log();
  for (const char* kind : {"Sending Shared Directory List: %s", "Sending Shared File List (%s): %s"}) {
    SCOPED_TRACE(kind);
    EXPECT_TRUE(contains(text, "Lines like \"" + std::string(kind) + "\" come too often")) << text;
  }
  EXPECT_TRUE(contains(text, "Sending Shared Directory List: asker")) << "a few lines still reach the log";
  EXPECT_TRUE(contains(a.settle("echo serving"), "serving"));
  EXPECT_EQ(a.quit(), 0);
}

// Forty listed strangers from four addresses, each with a 4 KiB receive
// buffer, ask for the files of a directory of many files and read nothing,
// opened again whenever the client closes them: what the client queues for
// them reaches the total of all answers. Those that took nothing give way
// to an honest user asking for the lists, who gets them within 5 s.
TEST(AskerFlood, StrangersThatReadNothingGiveWayToAnHonestListAsker) {
  if (!testsupport::haveProgram(TESSMAR_PYTHON)) GTEST_SKIP() << TESSMAR_PYTHON " missing";
  constexpr int kFiles = 100, kDeaf = 40, kTries = 10;
  swarm::ClientDir dir;
  const std::string many = dir.path() + "/many";
  mkdir(many.c_str(), 0755);
  // A long name each makes a large list; contents of their own, hashes of
  // their own (one hash is listed once).
  const std::string longName(150, 'n');
  for (int i = 0; i < kFiles; i++) testsupport::writeFile(many + "/" + std::to_string(i) + longName, std::to_string(i));
  SwarmClient a(dir.path() + "/a", clientfiles::freshSettings());
  a.start();
  ASSERT_TRUE(a.waitForPrompt());
  ASSERT_TRUE(a.waitForLog("Start Tessmar"));
  a.settle("a " + many);
  std::string files;
  const bool listed = testsupport::waitUntil(
      [&] { return contains(files = a.settle("vf"), "(" + std::to_string(kFiles) + ")"); }, 60000,
      [](int32_t) { usleep(50000); });
  ASSERT_TRUE(listed) << files.substr(0, 2000);
  const std::string port = std::to_string(a.doorPort());
  swarm::ScriptedPeer deaf(dir.path(), "deaf", kAsker,
                           {"--dir", many, "--deaf", "--sources", "4", "--rcvbuf", "4096", "--reopen", port,
                            std::to_string(kDeaf), "120"});
  sleep(8);  // their answers fill the total
  std::string tries = testsupport::runCommand(TESSMAR_PYTHON " " + kListAsker + " --dir '" + many + "' --tries " +
                                              std::to_string(kTries) + " --every 1 " + port + " 2>&1");
  std::printf("%s", tries.c_str());
  const size_t at = tries.find("answered=");
  ASSERT_NE(at, std::string::npos) << tries;
  EXPECT_GE(std::stoi(tries.substr(at + 9)), kTries - 1) << tries;
  deaf.stop();
  EXPECT_TRUE(contains(a.settle("echo serving"), "serving"));
  EXPECT_EQ(a.quit(), 0);
}

}  // namespace
