// Remote control of the client program: started with "-g" (credentials and
// admin port given as argument lines), it lets the test's own GUI client
// (gui_client.py, written from the protocol's layouts) log in, decodes
// every packet it sends exactly, refuses wrong and blank credentials and a
// quit sent as the first frame, says so when its admin port is taken, and
// ends in order on a GUI's quit while its console waits at the prompt.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/core/net/loopback.h"
#include "tests/support/client_swarm.h"
#include "tests/support/test_support.h"

namespace {

using swarm::SwarmClient;
using testsupport::contains;

const std::string kGui = TESSMAR_SOURCE_DIR "/tests/ui/gui_client.py";

struct GuiRun {
  std::string output;
  int exitCode = -1;
  std::vector<std::string> lines() const { return testsupport::lines(output); }
};

// One run of the test's GUI: logs in, sends each request ("OP" or
// "OP:HEX"; several joined by "," in one write), prints every packet for
// the given seconds.
GuiRun runGui(uint16_t port, const std::string& user, const std::string& pass, const std::vector<std::string>& sends,
              double seconds = 1.5) {
  std::string cmd = TESSMAR_PYTHON " " + kGui + " --port " + std::to_string(port) + " --user '" + user + "' --password '" +
                    pass + "' --seconds " + std::to_string(seconds);
  for (const std::string& s : sends) cmd += " --send " + s;
  GuiRun run;
  run.output = testsupport::runCommand(cmd + " 2>&1", &run.exitCode);
  return run;
}

// OP:HEX of request 102 with a command line.
std::string commandLine(const std::string& line) {
  std::vector<uint8_t> b{static_cast<uint8_t>(line.size()), static_cast<uint8_t>(line.size() >> 8)};
  b.insert(b.end(), line.begin(), line.end());
  std::string hex = testsupport::hex(b);
  std::string packed;
  for (char c : hex)
    if (c != ' ') packed += c;
  return "102:" + packed;
}

size_t countStarting(const std::vector<std::string>& lines, const std::string& prefix) {
  size_t n = 0;
  for (const std::string& l : lines) n += l.rfind(prefix, 0) == 0;
  return n;
}

// The number after "key=" in line.
long long field(const std::string& line, const std::string& key) {
  size_t at = line.find(" " + key + "=");
  return at == std::string::npos ? -1 : std::stoll(line.substr(at + key.size() + 2));
}

// The real number after "key=" in line.
double realField(const std::string& line, const std::string& key) {
  size_t at = line.find(" " + key + "=");
  return at == std::string::npos ? -1 : std::stod(line.substr(at + key.size() + 2));
}

// The value of a "vo" line ("Label:<tabs>value") among the GUI's report
// lines (REPORT 'Label:\t\tvalue'); NaN when none names the label.
double voValue(const std::vector<std::string>& lines, const std::string& label) {
  const std::string head = "REPORT '" + label + "\\t";
  for (const std::string& l : lines) {
    if (l.rfind(head, 0) != 0) continue;
    size_t at = l.rfind("\\t");
    return std::stod(l.substr(at + 2));
  }
  return std::nan("");
}

class GuiProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    adminPort = testsupport::freeTcpPort();
    client = std::make_unique<SwarmClient>(dir.path() + "/a", swarm::ClientSettings{});
  }
  void startRemote() {
    client->start({"aport." + std::to_string(adminPort), "pass.zor.mivutar", "-g"});
    ASSERT_TRUE(client->waitForPrompt());
  }

  swarm::ClientDir dir;
  uint16_t adminPort = 0;
  std::unique_ptr<SwarmClient> client;
};

TEST_F(GuiProcess, LoginRefusalsRequestsAndAQuitThatEndsTheRunInOrder) {
  startRemote();
  // Refused: wrong password, blank credentials, a quit as the first frame.
  struct Refusal {
    const char* label;
    std::string user, pass;
    std::vector<std::string> sends;
    bool printed;
  };
  const Refusal refusals[] = {
      {"wrong password", "zor", "wrong", {}, true},
      {"blank credentials", "", "", {}, true},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.label);
    client->mark();
    GuiRun run = runGui(adminPort, r.user, r.pass, r.sends);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.lines(), std::vector<std::string>{"CLOSED"});
    EXPECT_TRUE(client->waitFor("Invalid name and pass"));
  }
  // A correct login: the options first (this process, this admin port),
  // then "vo" as report lines that the console prints too, the options
  // again for 225 and the disk status for 228.
  // Free MiB as statvfs tells (available blocks x block size / 1 MiB,
  // floored); other programs write and delete meanwhile, so the answer lies
  // near what was seen before and after. The slack (64 MiB) is far below
  // what a wrong unit or field would make; the exact arithmetic is the
  // packet tests' subject.
  auto freeMiB = [&] {
    struct statvfs fs {};
    EXPECT_EQ(statvfs(client->dir().c_str(), &fs), 0);
    return static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_frsize) / 1048576;
  };
  long long freeBefore = freeMiB();
  GuiRun run = runGui(adminPort, "zor", "mivutar", {commandLine("pass zor mivutar"), commandLine("vo"), "225", "228",
                                                  commandLine("a /no-such-dir-for-tessmar"), commandLine("master"),
                                                  commandLine("ffriend 127.0.0.9 4662")});
  long long freeAfter = freeMiB();
  EXPECT_EQ(run.exitCode, 0) << run.output;
  std::vector<std::string> got = run.lines();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].rfind("OPTIONS ", 0), 0u) << got[0];
  EXPECT_EQ(field(got[0], "pid"), client->pid());
  EXPECT_EQ(field(got[0], "admin"), adminPort);
  EXPECT_GE(countStarting(got, "REPORT "), 3u) << run.output;
  EXPECT_EQ(countStarting(got, "OPTIONS "), 2u);
  ASSERT_EQ(countStarting(got, "DISK_STATUS "), 1u);
  for (const std::string& l : got) {
    if (l.rfind("DISK_STATUS ", 0) != 0) continue;
    for (const char* key : {"temp", "incoming"}) {
      EXPECT_GE(field(l, key), std::min(freeBefore, freeAfter) - 64) << l;
      EXPECT_LE(field(l, key), std::max(freeBefore, freeAfter) + 64) << l;
    }
  }
  EXPECT_FALSE(contains(run.output, "CLOSED"));
  // The options agree with what "vo" tells.
  struct Agreement {
    const char* label;
    const char* key;
  };
  const Agreement agreements[] = {
      {"Max Download Speed:", "down"}, {"Max Upload Speed:", "up"},    {"Line Speed Down:", "line"},
      {"TCP Port:", "door"},           {"Admin Port:", "admin"},       {"MaxConnections:", "maxcon"},
      {"SaveCorrupted:", "savecor"},   {"Allow Private Messages:", "pm"},
  };
  for (const Agreement& a : agreements) {
    SCOPED_TRACE(a.label);
    EXPECT_NEAR(voValue(got, a.label), realField(got[0], a.key), 0.01) << run.output;
  }
  // An error line reaches the GUI alone; a forced friend tells the GUI.
  EXPECT_EQ(countStarting(got, "ERROR 'directory not valid"), 1u) << run.output;
  EXPECT_GE(countStarting(got, "FRIENDS_CHANGED"), 1u) << run.output;
  // The console answers at once after every refusal and request (GUI
  // output may follow its prompt), and printed the GUI's "vo" too.
  EXPECT_TRUE(contains(client->settle("echo still here"), "still here"));
  EXPECT_TRUE(contains(client->out(), "Max Download Speed:"));
  EXPECT_FALSE(contains(client->out(), "directory not valid"));
  // A quit ends the run while the console waits at its prompt.
  ASSERT_TRUE(client->waitForPrompt());
  runGui(adminPort, "zor", "mivutar", {"101"}, 0.5);
  EXPECT_EQ(client->stopWith(0), 0);
  EXPECT_TRUE(contains(client->log(), "End Tessmar"));
  EXPECT_FALSE(contains(client->log(), "mivutar"));
}

TEST_F(GuiProcess, AQuitAsTheFirstFrameIsRefusedAndTheClientRunsOn) {
  startRemote();
  GuiRun run = runGui(adminPort, "zor", "mivutar", {}, 0.5);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // A raw connection whose first frame is the quit.
  int fd = nettest::connectLoopback(adminPort);
  ASSERT_GE(fd, 0);
  nettest::sendAll(fd, nettest::frame({101}));
  EXPECT_TRUE(nettest::receive(fd, 1, 5000).empty());  // closed, no packet
  close(fd);
  EXPECT_TRUE(contains(client->settle("echo alive"), "alive"));
  GuiRun after = runGui(adminPort, "zor", "mivutar", {}, 0.5);
  EXPECT_EQ(countStarting(after.lines(), "OPTIONS "), 1u) << after.output;
  EXPECT_EQ(client->quit(), 0);
}

// Both subscriptions, then download status off and on again in one write:
// every status report is the upload status directly followed by the
// download status.
TEST_F(GuiProcess, StatusComesUploadFirstAndSurvivesOffAndOnInOneBurst) {
  startRemote();
  GuiRun run = runGui(adminPort, "zor", "mivutar", {"219", "217", "218,217"}, 7.0);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  std::vector<std::string> got = run.lines();
  size_t pairs = 0;
  for (size_t i = 0; i < got.size(); i++) {
    if (got[i].rfind("DOWNLOAD_STATUS ", 0) == 0) {
      ASSERT_GT(i, 0u);
      EXPECT_EQ(got[i - 1].rfind("UPLOAD_STATUS ", 0), 0u) << run.output;
    }
    if (got[i].rfind("UPLOAD_STATUS ", 0) == 0) {
      if (i + 1 == got.size()) break;  // the window closed between the two
      EXPECT_EQ(got[i + 1].rfind("DOWNLOAD_STATUS ", 0), 0u) << run.output;
      pairs++;
    }
  }
  EXPECT_GE(pairs, 1u) << run.output;
  EXPECT_EQ(client->quit(), 0);
}

TEST_F(GuiProcess, UnderMinusLAQuitEndsTheRun) {
  client->start({"aport." + std::to_string(adminPort), "pass.zor.mivutar", "-g", "-l"});
  GuiRun run;
  testsupport::waitUntil([&] { return contains(run.output, "OPTIONS "); }, testsupport::kEventLimitMs,
                         [&](int32_t) { run = runGui(adminPort, "zor", "mivutar", {}, 0.3); });
  ASSERT_TRUE(contains(run.output, "OPTIONS ")) << run.output;
  runGui(adminPort, "zor", "mivutar", {"101"}, 0.5);
  EXPECT_EQ(client->stopWith(0), 0);
  EXPECT_TRUE(contains(client->log(), "End Tessmar"));
}

// Hostile visitors of the door, one after the other: after each the console
// answers at once and a correct login still works. Resident memory is
// printed before, during and after.
TEST_F(GuiProcess, HostileVisitorsStopNothingFreezeNothingBloatNothing) {
  startRemote();
  // A login dripped a byte at a time across the whole campaign and never
  // finished: it holds up no one, and the login deadline closes it.
  const std::vector<uint8_t> login =
      nettest::frame({100, 3, 0, 'z', 'o', 'r', 7, 0, 'm', 'i', 'v', 'u', 't', 'a', 'r'});
  int drip = nettest::connectLoopback(adminPort);
  ASSERT_GE(drip, 0);
  size_t dripped = 0;
  auto stillServes = [&](const char* after) {
    SCOPED_TRACE(after);
    if (dripped + 1 < login.size()) send(drip, &login[dripped++], 1, MSG_NOSIGNAL);
    EXPECT_TRUE(contains(client->settle("echo serving"), "serving"));
    GuiRun run = runGui(adminPort, "zor", "mivutar", {"225"}, 0.5);
    EXPECT_EQ(countStarting(run.lines(), "OPTIONS "), 2u) << run.output;
  };
  long before = testsupport::residentKiB(client->pid());
  // The runtime's frame limit announced before any login.
  int big = nettest::connectLoopback(adminPort);
  ASSERT_GE(big, 0);
  nettest::sendAll(big, {0xE3, 0xFF, 0xFF, 0xFF, 0xFF, 100});
  EXPECT_TRUE(nettest::receive(big, 1, 5000).empty());
  close(big);
  stillServes("a frame of 0xFFFFFFFF bytes announced");
  // A flood of idle connections: the door keeps a few waiting and closes the rest.
  std::vector<int> flood;
  for (int i = 0; i < 40; i++) flood.push_back(nettest::connectLoopback(adminPort));
  long during = testsupport::residentKiB(client->pid());
  EXPECT_TRUE(contains(client->settle("echo serving"), "serving"));
  for (int fd : flood) close(fd);
  stillServes("a flood of idle connections");
  // A logged-in GUI that never reads while it asks for the shared files.
  int deaf = nettest::connectLoopback(adminPort);
  ASSERT_GE(deaf, 0);
  std::vector<uint8_t> burst = nettest::frame({100, 3, 0, 'z', 'o', 'r', 7, 0, 'm', 'i', 'v', 'u', 't', 'a', 'r'});
  for (int i = 0; i < 2000; i++) {
    std::vector<uint8_t> f = nettest::frame({224});
    burst.insert(burst.end(), f.begin(), f.end());
  }
  nettest::sendAll(deaf, burst);
  EXPECT_TRUE(contains(client->settle("echo serving"), "serving"));
  close(deaf);
  stillServes("a GUI that never reads");
  ASSERT_TRUE(nettest::readable(drip, 60000));
  uint8_t byte = 0;
  EXPECT_LE(recv(drip, &byte, 1, 0), 0);  // closed, no packet
  close(drip);
  long after = testsupport::residentKiB(client->pid());
  std::printf("resident KiB: before %ld, during the flood %ld, after %ld\n", before, during, after);
  EXPECT_LT(after, before + 64 * 1024);
  EXPECT_EQ(client->quit(), 0);
  EXPECT_FALSE(contains(client->log(), "mivutar"));
}

// The whole story between two clients, each driven by its GUI (see
// gui_story.py): B shares, A searches and downloads one file, pauses,
// resumes and cancels another; the file A gets is B's.
TEST(GuiStory, AGuiSharesAnotherFindsAndDownloadsThroughTheOverlay) {
  testsupport::ScratchDir root;
  swarm::ClientSwarm clients(root.path(), 4);
  for (size_t i = 0; i < clients.size(); ++i) clients.seedWithOthers(i);
  const std::string shared = root.file("to share");
  std::filesystem::create_directory(shared);
  std::string content;
  for (int i = 0; i < 12000000; i++) content += static_cast<char>('a' + (i * 7) % 26);
  testsupport::writeFile(shared + "/quokkabook.txt", content);
  testsupport::writeFile(shared + "/wombatbook.txt", content + "second");
  const uint16_t sharerPort = testsupport::freeTcpPort(), searcherPort = testsupport::freeTcpPort();
  auto remote = [](uint16_t port) {
    return std::vector<std::string>{"aport." + std::to_string(port), "pass.zor.mivutar", "-g"};
  };
  SwarmClient& sharer = clients[0];
  SwarmClient& searcher = clients[2];
  sharer.start(remote(sharerPort));
  searcher.start(remote(searcherPort));
  clients[1].start();
  clients[3].start();
  for (size_t i = 0; i < clients.size(); ++i) ASSERT_TRUE(clients[i].waitForPrompt());
  int code = -1;
  std::string story = testsupport::runCommand(TESSMAR_PYTHON " " TESSMAR_SOURCE_DIR "/tests/ui/gui_story.py --sharer " +
                                                  std::to_string(sharerPort) + " --searcher " +
                                                  std::to_string(searcherPort) + " --user zor --password mivutar" +
                                                  " --dir '" + shared + "' --file quokkabook.txt --word quokkabook" +
                                                  " --second wombatbook.txt --second-word wombatbook 2>&1",
                                              &code);
  EXPECT_EQ(code, 0) << story;
  ASSERT_TRUE(contains(story, "STORY OK")) << story << searcher.out() << sharer.out();
  std::string got = testsupport::readFile(searcher.file("incoming/quokkabook.txt"));
  EXPECT_TRUE(got == content);
  // Network results go to the GUI alone: the console's result list stays empty.
  EXPECT_TRUE(contains(searcher.settle("vr"), "None."));
  EXPECT_TRUE(clients.quitAll());
}

// "pass" counts from the next login: the GUI that set it stays, the old
// password is refused at once. "aport" counts from the next start: the door
// stays where it was until the client starts again from its stored
// settings. Neither password ever reaches the log.
TEST_F(GuiProcess, ANewPasswordCountsFromTheNextLoginANewPortFromTheNextStart) {
  startRemote();
  GuiRun setter = runGui(adminPort, "zor", "mivutar", {commandLine("pass zor kelumbra"), "225"});
  EXPECT_EQ(countStarting(setter.lines(), "OPTIONS "), 2u) << setter.output;
  EXPECT_FALSE(contains(setter.output, "CLOSED")) << setter.output;
  GuiRun old = runGui(adminPort, "zor", "mivutar", {});
  EXPECT_EQ(old.lines(), std::vector<std::string>{"CLOSED"});
  GuiRun renewed = runGui(adminPort, "zor", "kelumbra", {}, 0.5);
  EXPECT_EQ(countStarting(renewed.lines(), "OPTIONS "), 1u) << renewed.output;

  const uint16_t newPort = testsupport::freeTcpPort();
  ASSERT_TRUE(contains(client->settle("aport " + std::to_string(newPort)), "Port will change when you restart."));
  renewed = runGui(adminPort, "zor", "kelumbra", {}, 0.5);
  EXPECT_EQ(countStarting(renewed.lines(), "OPTIONS "), 1u) << renewed.output;
  EXPECT_FALSE(testsupport::acceptsOnLoopback(newPort));
  EXPECT_EQ(client->quit(), 0);

  client->start({"-g"});
  ASSERT_TRUE(client->waitForPrompt());
  GuiRun moved = runGui(newPort, "zor", "kelumbra", {}, 0.5);
  ASSERT_EQ(countStarting(moved.lines(), "OPTIONS "), 1u) << moved.output;
  EXPECT_EQ(field(moved.lines()[0], "admin"), newPort);
  EXPECT_FALSE(testsupport::acceptsOnLoopback(adminPort));
  EXPECT_EQ(client->quit(), 0);
  for (const char* secret : {"mivutar", "kelumbra"}) EXPECT_FALSE(contains(client->log(), secret)) << secret;
}

TEST_F(GuiProcess, ATakenAdminPortLeavesTheClientRunningAndSaysSo) {
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = nettest::loopback(adminPort);
  int one = 1;
  setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder, 4), 0);
  client->start({"aport." + std::to_string(adminPort), "pass.zor.mivutar", "-g"});
  EXPECT_TRUE(client->waitFor("can't listen on remote-control port"));
  ASSERT_TRUE(client->waitForPrompt());
  ASSERT_TRUE(client->command("echo alive", "alive"));
  EXPECT_EQ(client->quit(), 0);
  close(holder);
}

}  // namespace
