// Strangers against a client with many downloads (source_strangers.py,
// Python standard library, written from the byte layouts): low-ID users
// that name themselves sources of every download and leave, or stay and
// write queue ranks (92) or slot offers (85) as fast as their sockets take
// them. An honest download added afterwards must still go on (its source,
// scripted_uploader.py, serves it), and what the flooders left unread in
// the client's socket buffers must cost little once they are gone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "i4min/threads/linux/linux_threads.h"
#include "tests/support/client_swarm.h"
#include "tests/support/test_support.h"

namespace {

using swarm::ScriptedPeer;
using swarm::SwarmClient;
using testsupport::ScratchDir;

const std::string kStrangers = TESSMAR_SOURCE_DIR "/tests/download/source_strangers.py";
const std::string kUploader = TESSMAR_SOURCE_DIR "/tests/transfer/scripted_uploader.py";
constexpr int kDownloads = 50;
constexpr uint64_t kHonestSize = 3000000;

#if defined(TESSMAR_ASAN) || defined(TESSMAR_TSAN)
// Every source walk is several times dearer under a sanitizer: fewer
// sources and a shorter flood show the same.
constexpr int kFloodStrangers = 60;
constexpr int kFlooders = 4;
constexpr int kFloodSeconds = 4;
#else
constexpr int kFloodStrangers = 200;
constexpr int kFlooders = 8;
constexpr int kFloodSeconds = 6;
#endif

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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
  // download (and with flood given, flood); answers once all have.
  ScriptedPeer& strangers(int first, int count, const std::vector<std::string>& flood = {}) {
    std::vector<std::string> args = flood;
    for (const std::string& a : {std::to_string(client_->doorPort()), std::to_string(first), std::to_string(count),
                                 dir_.file("hashes.txt")})
      args.push_back(a);
    peers_.push_back(
        std::make_unique<ScriptedPeer>(dir_.path(), "strangers" + std::to_string(peers_.size()), kStrangers, args));
    ScriptedPeer& peer = *peers_.back();
    EXPECT_FALSE(peer.waitForLine("SOURCES ").empty()) << peer.out();
    return peer;
  }

  // The honest file's uploader and a link to it; the download is added.
  void addHonestDownload() {
    bytes_ = testsupport::patternedBytes(kHonestSize, 11);
    testsupport::writeBytes(dir_.file("honest.bin"), bytes_);
    peers_.push_back(std::make_unique<ScriptedPeer>(dir_.path(), "uploader", kUploader,
                                                    std::vector<std::string>{dir_.file("honest.bin")}));
    ScriptedPeer& uploader = *peers_.back();
    const std::string port = uploader.waitForLine("PORT ");
    const std::string hash = uploader.waitForLine("READY ");
    ASSERT_FALSE(hash.empty()) << uploader.out();
    const std::string link = "qx3v://|file|honest.bin|" + std::to_string(kHonestSize) + "|" + hash +
                             "|s=bcp://127.0.0.1:" + port + "|";
    ASSERT_TRUE(contains(client_->settle("dllink " + link), "Downloading: honest.bin")) << client_->sinceMark();
  }

  // Seconds until the incoming directory holds the whole honest file (equal
  // to the original), or a negative number when it did not within limit.
  double waitForHonestFile(double limit) {
    const auto start = std::chrono::steady_clock::now();
    const std::string path = client_->file("incoming/honest.bin");
    while (secondsSince(start) < limit) {
      struct stat st {};
      if (stat(path.c_str(), &st) == 0 && uint64_t(st.st_size) == bytes_.size() &&
          testsupport::readBytes(path) == bytes_)
        return secondsSince(start);
      i4_sleep_ms(100);
    }
    return -1.0;
  }

  ScratchDir dir_;
  std::unique_ptr<SwarmClient> client_;
  std::vector<std::unique_ptr<ScriptedPeer>> peers_;
  std::vector<uint8_t> bytes_;
};

// Four strangers name 200 sources that nothing can reach; each answer of
// "unreachable" cost the whole pool a connect gate of 500 ms, and a queued
// download leaves the queue only through that gate.
TEST_F(SourceStrangers, AnHonestDownloadAddedAfterStrangersNamedSourcesCompletesWithin30s) {
  strangers(0, 4);
  addHonestDownload();
  const double took = waitForHonestFile(30.0);
  EXPECT_GE(took, 0.0) << "not complete 30 s after it was added:\n"
                       << client_->settle("vd") << "\n"
                       << peers_.back()->log().substr(0, 3000);
  std::printf("honest download complete after %.1f s\n", took);
}

// Flooders among many strangers' sources write queue ranks and slot
// offers, then close; the client reads what they left long after. Each
// frame may cost only its own peer's sources.
TEST_F(SourceStrangers, FramesAFloodLeftBehindCostLittleAfterTheFloodersLeft) {
  strangers(1000, kFloodStrangers);
  ScriptedPeer& ranks = strangers(0, kFlooders / 2, {"--flood", "92", std::to_string(kFloodSeconds)});
  ScriptedPeer& offers = strangers(100, kFlooders / 2, {"--flood", "85", std::to_string(kFloodSeconds)});
  EXPECT_FALSE(ranks.waitForLine("FLOODED ").empty()) << ranks.out();
  EXPECT_FALSE(offers.waitForLine("FLOODED ").empty()) << offers.out();
  std::printf("flooded: %s ranks, %s offers\n", ranks.waitForLine("FLOODED ").c_str(),
              offers.waitForLine("FLOODED ").c_str());
  // The leavers' closes are seen within a pass or two; what they left is
  // then read or dropped.
  i4_sleep_ms(2000);
  const double before = testsupport::cpuSeconds(client_->pid());
  const auto start = std::chrono::steady_clock::now();
  i4_sleep_ms(10000);
  const double share = (testsupport::cpuSeconds(client_->pid()) - before) / secondsSince(start);
  std::printf("client CPU over the 10 s after the flooders left: %.0f%% of a core\n", 100.0 * share);
  EXPECT_LT(share, 0.20);
  // And its user's downloads still go on.
  addHonestDownload();
  EXPECT_GE(waitForHonestFile(60.0), 0.0) << client_->settle("vd");
}

}  // namespace
