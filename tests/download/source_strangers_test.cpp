// Strangers against a client with many downloads (source_strangers.py,
// Python standard library, written from the byte layouts): low-ID users
// that name themselves sources of every download and leave, or stay and
// write queue ranks (92) or slot offers (85) as fast as their sockets take
// them. An honest download added afterwards must still go on (its source,
// scripted_uploader.py, serves it), and what the flooders left unread in
// the client's socket buffers must cost little once they are gone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "i4min/threads/linux/linux_threads.h"
#include "tests/support/client_swarm.h"
#include "tests/support/test_support.h"
#include "tests/transfer/client_files.h"

namespace {

using swarm::ScriptedPeer;
using swarm::SwarmClient;
using testsupport::contains;
using testsupport::ScratchDir;

const std::string kStrangers = TESSMAR_SOURCE_DIR "/tests/download/source_strangers.py";
const std::string kUploader = TESSMAR_SOURCE_DIR "/tests/transfer/scripted_uploader.py";
constexpr int kDownloads = 50;
constexpr uint64_t kHonestSize = 3000000;
constexpr uint64_t kSharedSize = 1500000;

// The tests' sizes. SOURCE_STRANGERS_FIGURES=92 (or 85) runs them at the
// size the figures in the history speak of: 400 strangers name sources of
// every download; 20 of them flood that frame for 20 s; 20 s after.
struct Size {
  int namers;  // before the honest download
  double honestLimit;  // seconds it is waited for (judged at 30 s)
  int strangers, flooders, seconds, afterSeconds;
  std::vector<std::string> opcodes;
};

Size testSize() {
  if (const char* figures = std::getenv("SOURCE_STRANGERS_FIGURES")) return {400, 200.0, 380, 20, 20, 20, {figures}};
  // Every source walk is several times dearer under a sanitizer: fewer
  // sources and a shorter flood show the same.
  if (testsupport::underSanitizer()) return {4, 30.0, 60, 4, 6, 6, {"92", "85"}};
  return {4, 30.0, 200, 8, 10, 8, {"92", "85"}};
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool holds(const std::string& path, const std::vector<uint8_t>& bytes) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && uint64_t(st.st_size) == bytes.size() && testsupport::readBytes(path) == bytes;
}

// Seconds until path holds bytes, or a negative number when it did not
// within limit.
double waitForFile(const std::string& path, const std::vector<uint8_t>& bytes, double limit) {
  const auto start = std::chrono::steady_clock::now();
  while (secondsSince(start) < limit) {
    if (holds(path, bytes)) return secondsSince(start);
    i4_sleep_ms(100);
  }
  return -1.0;
}

// A client with kDownloads downloads of made-up files that nobody serves,
// whose hashes lie in a file for the strangers.
class SourceStrangers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::haveProgram(TESSMAR_PYTHON) || !testsupport::haveProgram("openssl"))
      GTEST_SKIP() << TESSMAR_PYTHON " or openssl missing";
    swarm::ClientSettings settings;
    settings.annexPort = testsupport::freeUdpPort();
    settings.doorPort = testsupport::freeTcpPort();
    client_ = std::make_unique<SwarmClient>(dir_.file("client"), settings);
    client_->start();
    ASSERT_TRUE(client_->waitForPrompt());
    client_->settle("horde -");
    std::ofstream hashes(dir_.file("hashes.txt"));
    for (int i = 0; i < kDownloads; ++i) {
      char hash[33];
      std::snprintf(hash, sizeof hash, "%08x5c5c5c5c5c5c5c5c%08x", 0xD0000000u + i, 0x00C0FFEEu + i);
      hashes << hash << "\n";
      const std::string name = "nobody" + std::to_string(i) + ".bin";
      ASSERT_TRUE(contains(client_->settle("dllink qx3v://|file|" + name + "|20000000|" + hash + "|"),
                           "Downloading: " + name))
          << client_->sinceMark();
    }
  }

  // Strangers first, first + 1, ... name themselves sources of every
  // download listed in hashes (a file of the test's directory; by default
  // all of them), and with flood given, flood together; answers once all
  // have.
  // Without a flood they come kNamersAtOnce at a time: each waits for two
  // of the client's passes (hello answer, pong).
  ScriptedPeer& strangers(int first, int count, const std::vector<std::string>& flood = {},
                          const std::string& hashes = "hashes.txt") {
    const int group = flood.empty() ? kNamersAtOnce : count;
    const size_t from = peers_.size();
    for (int at = 0; at < count; at += group) {
      std::vector<std::string> args = flood;
      for (const std::string& a : {std::to_string(client_->doorPort()), std::to_string(first + at),
                                   std::to_string(std::min(group, count - at)), dir_.file(hashes)})
        args.push_back(a);
      peers_.push_back(
          std::make_unique<ScriptedPeer>(dir_.path(), "strangers" + std::to_string(peers_.size()), kStrangers, args));
    }
    for (size_t i = from; i < peers_.size(); ++i)
      EXPECT_FALSE(peers_[i]->waitForLine("SOURCES ").empty()) << peers_[i]->out();
    return *peers_.back();
  }
  static constexpr int kNamersAtOnce = 40;

  // The honest file's uploader and a link to it; the download is added.
  void addHonestDownload(const std::string& name = "honest.bin", uint32_t seed = 11) {
    honestName_ = name;
    bytes_ = testsupport::patternedBytes(kHonestSize, seed);
    testsupport::writeBytes(dir_.file(name), bytes_);
    peers_.push_back(std::make_unique<ScriptedPeer>(dir_.path(), "uploader-" + name, kUploader,
                                                    std::vector<std::string>{dir_.file(name)}));
    ScriptedPeer& uploader = *peers_.back();
    const std::string port = uploader.waitForLine("PORT ");
    const std::string hash = uploader.waitForLine("READY ");
    ASSERT_FALSE(hash.empty()) << uploader.out();
    const std::string link = "qx3v://|file|" + name + "|" + std::to_string(kHonestSize) + "|" + hash +
                             "|s=bcp://127.0.0.1:" + port + "|";
    ASSERT_TRUE(contains(client_->settle("dllink " + link), "Downloading: " + name)) << client_->sinceMark();
  }

  // Seconds until the incoming directory holds the whole honest file (equal
  // to the original), or a negative number when it did not within limit.
  double waitForHonestFile(double limit) {
    return waitForFile(client_->file("incoming/" + honestName_), bytes_, limit);
  }

  // The client shares count files of kSharedSize bytes ("shared<i>.bin"),
  // whose hashes are answered; empty when it did not list them.
  std::vector<std::string> shareFiles(int count) {
    const std::string share = dir_.file("share");
    mkdir(share.c_str(), 0755);
    std::vector<std::string> hashes;
    for (int i = 0; i < count; ++i) {
      shared_.push_back(testsupport::patternedBytes(kSharedSize, 20 + i));
      testsupport::writeBytes(share + "/" + sharedName(i), shared_.back());
      hashes.push_back(swarm::fileHash(share + "/" + sharedName(i)));
    }
    client_->settle("a " + share);
    const auto start = std::chrono::steady_clock::now();
    for (int listed = 0; listed < count && secondsSince(start) < 30; i4_sleep_ms(100)) {
      const std::string files = client_->settle("vf");
      listed = 0;
      for (int i = 0; i < count; ++i) listed += contains(files, sharedName(i));
    }
    return hashes;
  }
  static std::string sharedName(int i) { return "shared" + std::to_string(i) + ".bin"; }

  // Seconds a client of its own takes to fetch shared file i (hash) from the
  // client; negative when not done within limit.
  double fetchFromClient(int i, const std::string& hash, double limit) {
    if (!fetcher_) {
      fetcher_ = std::make_unique<SwarmClient>(dir_.file("fetcher"), clientfiles::freshSettings());
      fetcher_->start();
      if (!fetcher_->waitForPrompt()) return -1.0;
    }
    fetcher_->settle("dllink qx3v://|file|" + sharedName(i) + "|" + std::to_string(kSharedSize) + "|" + hash +
                     "|s=bcp://127.0.0.1:" + std::to_string(client_->doorPort()) + "|");
    return waitForFile(fetcher_->file("incoming/" + sharedName(i)), shared_[size_t(i)], limit);
  }

  ScratchDir dir_;
  std::unique_ptr<SwarmClient> client_;
  std::vector<std::unique_ptr<ScriptedPeer>> peers_;
  std::vector<uint8_t> bytes_;
  std::string honestName_;
  std::vector<std::vector<uint8_t>> shared_;
  std::unique_ptr<SwarmClient> fetcher_;
};

// Four strangers name 200 sources that nothing can reach; each answer of
// "unreachable" cost the whole pool a connect gate of 500 ms, and a queued
// download leaves the queue only through that gate.
TEST_F(SourceStrangers, AnHonestDownloadAddedAfterStrangersNamedSourcesCompletesWithin30s) {
  strangers(0, testSize().namers);
  addHonestDownload();
  const double took = waitForHonestFile(testSize().honestLimit);
  EXPECT_TRUE(took >= 0.0 && took <= 30.0) << took << " s; not complete 30 s after it was added:\n"
                       << client_->settle("vd") << "\n"
                       << peers_.back()->log().substr(0, 3000);
  const double before = testsupport::cpuSeconds(client_->pid());
  const auto start = std::chrono::steady_clock::now();
  i4_sleep_ms(5000);
  std::printf("%d strangers' sources: honest download complete after %.1f s; client CPU %.0f%% of a core after\n",
              testSize().namers, took, 100.0 * (testsupport::cpuSeconds(client_->pid()) - before) / secondsSince(start));
}

// Flooders among many strangers' sources write queue ranks and slot
// offers as fast as their sockets take them, then close; the client reads
// what they left long after. Each frame may cost only its own peer's
// sources: while they flood, another user fetches a shared file from the
// client at most three times slower than before the flood, and once they
// left the client is nearly idle.
TEST_F(SourceStrangers, AFloodOfFramesSlowsAFetchFromTheClientLittleAndCostsLittleOnceTheFloodersLeft) {
  const Size size = testSize();
  const std::vector<std::string> hashes = shareFiles(2);
  ASSERT_EQ(hashes.size(), 2u);
  strangers(1000, size.strangers);
  const double calm = fetchFromClient(0, hashes[0], 60.0);
  ASSERT_GE(calm, 0.0) << "no fetch before the flood: " << fetcher_->settle("vd");
  std::vector<ScriptedPeer*> flooders;
  const int each = size.flooders / int(size.opcodes.size());
  for (size_t k = 0; k < size.opcodes.size(); ++k)
    flooders.push_back(
        &strangers(int(100 * k), each, {"--flood", size.opcodes[k], std::to_string(size.seconds)}));
  const double cpuBefore = testsupport::cpuSeconds(client_->pid());
  const auto floodStart = std::chrono::steady_clock::now();
  const double flooded = fetchFromClient(1, hashes[1], 120.0);
  const auto consoleStart = std::chrono::steady_clock::now();
  client_->settle("echo here");
  const double console = secondsSince(consoleStart);
  for (ScriptedPeer* flooder : flooders) EXPECT_FALSE(flooder->waitForLine("FLOODED ").empty()) << flooder->out();
  const double floodCpu = (testsupport::cpuSeconds(client_->pid()) - cpuBefore) / secondsSince(floodStart);
  const double cpuLeft = testsupport::cpuSeconds(client_->pid());
  const auto leftStart = std::chrono::steady_clock::now();
  i4_sleep_ms(uint32_t(size.afterSeconds) * 1000);
  const double afterCpu = (testsupport::cpuSeconds(client_->pid()) - cpuLeft) / secondsSince(leftStart);
  std::printf("%d strangers' sources of %d downloads, %d flooders (", size.strangers + size.flooders, kDownloads,
              size.flooders);
  for (ScriptedPeer* flooder : flooders) std::printf(" %s", flooder->waitForLine("FLOODED ").c_str());
  std::printf(" frames): fetch %.1f s before, %.1f s during; console %.0f ms; client CPU %.0f%% of a core "
              "while flooded, %.0f%% over the %d s after\n",
              calm, flooded, 1000.0 * console, 100.0 * floodCpu, 100.0 * afterCpu, size.afterSeconds);
  EXPECT_GE(flooded, 0.0) << "no fetch during the flood: " << fetcher_->settle("vd");
  // A second's grace: a fetch of about a second is not judged by its noise.
  EXPECT_LE(flooded, 3.0 * std::max(calm, 1.0)) << "before the flood: " << calm << " s";
  EXPECT_LT(afterCpu, 0.20);
  // And its user's downloads still go on.
  addHonestDownload();
  EXPECT_GE(waitForHonestFile(60.0), 0.0) << client_->settle("vd");
}

// Flooders from as many addresses, sources of nothing (so that nothing the
// client sends them on its own tells it they left), write queue ranks that
// change and then close. Each close waits in the client's receive buffer
// behind hundreds of thousands of frames, unseen until they are read (once a
// quarter of an hour): the client lets the connections go within a minute of
// the close, and is then nearly idle.
// SOURCE_STRANGERS_LEFT="<flooders> <addresses> <seconds>" runs it at other
// figures.
TEST_F(SourceStrangers, AFloodThatLeftIsReadToItsCloseWithinAMinute) {
  int flooders = testsupport::underSanitizer() ? 4 : 20, addresses = flooders, seconds = 5;
  if (const char* figures = std::getenv("SOURCE_STRANGERS_LEFT"))
    std::istringstream(figures) >> flooders >> addresses >> seconds;
  strangers(1000, testSize().strangers);
  // The namers closed their connections; the client lets them go within a
  // pass or two.
  long before = testsupport::openDescriptors(client_->pid());
  for (testsupport::Deadline patience(10000); !patience.passed();) {
    i4_sleep_ms(500);
    const long now = testsupport::openDescriptors(client_->pid());
    if (now >= before) break;
    before = now;
  }
  testsupport::writeBytes(dir_.file("none.txt"), {});
  ScriptedPeer& flood = strangers(0, flooders,
                                  {"--flood", "92", std::to_string(seconds), "--random-ranks", "--sources",
                                   std::to_string(addresses)},
                                  "none.txt");
  long most = before;
  for (const auto start = std::chrono::steady_clock::now();
       flood.out().find("FLOODED ") == std::string::npos && secondsSince(start) < 60.0;) {
    most = std::max(most, testsupport::openDescriptors(client_->pid()));
    i4_sleep_ms(100);
  }
  const std::string flooded = flood.waitForLine("FLOODED ");
  ASSERT_FALSE(flooded.empty()) << flood.out();
  const double cpuAtClose = testsupport::cpuSeconds(client_->pid());
  const auto closed = std::chrono::steady_clock::now();
  double back = -1.0;
  while (back < 0.0 && secondsSince(closed) < 60.0) {
    if (testsupport::openDescriptors(client_->pid()) <= before) back = secondsSince(closed);
    i4_sleep_ms(200);
  }
  const double backlogCpu = testsupport::cpuSeconds(client_->pid()) - cpuAtClose;
  const double cpuLeft = testsupport::cpuSeconds(client_->pid());
  const auto leftStart = std::chrono::steady_clock::now();
  i4_sleep_ms(5000);
  const double afterCpu = (testsupport::cpuSeconds(client_->pid()) - cpuLeft) / secondsSince(leftStart);
  std::printf("%d flooders from %d addresses for %d s (%s frames): descriptors %ld before, %ld during, back %.1f s after their close "
              "(%.1f s of processor); client CPU %.0f%% of a core over the 5 s after\n",
              flooders, addresses, seconds, flooded.c_str(), before, most, back, backlogCpu, 100.0 * afterCpu);
  // All of them at the default figures; the door's admission limit may
  // keep some of a larger crowd out.
  EXPECT_GT(most, before + flooders / 2) << "the flooders were let in";
  EXPECT_GE(back, 0.0) << testsupport::openDescriptors(client_->pid()) << " descriptors 60 s after the close, "
                       << before << " before the flood";
  EXPECT_LT(afterCpu, 0.20);
}

// Strangers name 200 sources of one download that need a connect (high IDs
// where nothing answers) and leave: the client dials one of them a gate
// period (500 ms). Users whose connection is there then name themselves
// sources too, each shuffled in among the strangers': asked in its
// connection's turn, never behind the dials of the sources ahead of it
// (once a gate period for each of them, most of 100 s).
TEST_F(SourceStrangers, SourcesWithAConnectionAreAskedWithinASecondBehindStrangersThatNeedAConnect) {
  constexpr int kUnconnected = 200, kConnected = 5, kFirstConnected = 4000;
#if defined(TESSMAR_ASAN) || defined(TESSMAR_TSAN)
  constexpr double kLimit = 5.0;  // every pass several times dearer
#else
  constexpr double kLimit = 1.0;
#endif
  std::string hash;
  std::getline(std::ifstream(dir_.file("hashes.txt")) >> std::ws, hash);
  testsupport::writeFile(dir_.file("one.txt"), hash + "\n");
  strangers(3000, kUnconnected, {"--high", "--sources", "20"}, "one.txt");
  ScriptedPeer& connected = strangers(kFirstConnected, kConnected, {"--stay", "--asked"}, "one.txt");
  double slowest = 0.0;
  for (int i = kFirstConnected; i < kFirstConnected + kConnected; ++i) {
    const std::string ms = connected.waitForLine("ASKED " + std::to_string(i) + " ");
    ASSERT_FALSE(ms.empty()) << "user " << i << " never asked:\n" << connected.out() << client_->settle("m 1 v");
    slowest = std::max(slowest, std::stod(ms) / 1000.0);
  }
  std::printf("%d sources that need a connect ahead: %d connected sources asked within %.2f s\n", kUnconnected,
              kConnected, slowest);
  EXPECT_LE(slowest, kLimit) << connected.out();
}

// Strangers that stay connected: some named themselves sources of every
// download and then read and answer nothing (each ask over their connections
// once shut the pool's connect gate for 500 ms: 500 asks before the honest
// source's turn); others only say hello and ping every 30 s (the core's
// "maxCon" + 2 connections, 47 by default, once held every connect of the
// user back, while the door lets in 55). One client meets them in turn,
// each crowd added to the last; an honest download added after each
// completes within 30 s.
TEST_F(SourceStrangers, StrangersThatStayConnectedHoldNoHonestDownloadBack) {
  struct Case {
    const char* what;
    const char* mode;
    int more;  // strangers added to those of the case before
  };
  const Case cases[] = {
      {"10 that answer no ask", "--stay", 10},
      {"50 that answer no ask", "--stay", 40},
      {"47 idle", "--idle", 47},
      {"55 idle", "--idle", 8},
  };
  std::vector<ScriptedPeer*> crowd;
  std::string mode;
  int first = 2000, present = 0;
  uint32_t seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (mode != c.mode) {
      for (ScriptedPeer* stranger : crowd) stranger->stop();  // a crowd of another kind leaves
      crowd.clear();
      present = 0;
      mode = c.mode;
    }
    crowd.push_back(&strangers(first, c.more, {c.mode, "--sources", "4"}));
    first += c.more;
    present += c.more;
    const std::string name = "honest" + std::to_string(seed) + ".bin";
    addHonestDownload(name, seed++);
    const double took = waitForHonestFile(30.0);
    std::printf("%d strangers (%s): honest download complete after %.1f s\n", present, c.mode, took);
    EXPECT_GE(took, 0.0) << "not complete 30 s after it was added:\n" << client_->settle("vd");
  }
}

}  // namespace
