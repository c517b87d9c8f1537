// Five client programs and one file: a seed with its upload limited and four
// downloaders that name each other as sources. The downloaders become each
// other's horde partners (never the seed's, which downloads nothing) and all
// end with the seed's file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>

#include "tests/support/test_support.h"
#include "tests/transfer/horde_swarm.h"

namespace {

using hordetest::HordeSwarm;
using testsupport::contains;

// Nearly a part from a seed slow enough that the downloads overlap (under a
// sanitizer, which runs every byte many times slower, a smaller file).
// Files of several parts are left to the benchmark (bench/horde_bench.cpp),
// which takes longer.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint64_t kSize = 5000000;
#else
constexpr uint64_t kSize = 9000000;
#endif
constexpr int kUpKBps = 2000;

// The "d<n>" partner slots (state 10) of a "vpart" listing.
std::set<std::string> partnersIn(const std::string& listing) {
  std::set<std::string> names;
  for (size_t at = listing.find(" state(10)"); at != std::string::npos; at = listing.find(" state(10)", at + 1)) {
    size_t begin = listing.rfind(' ', at - 1);
    names.insert(listing.substr(begin + 1, at - begin - 1));
  }
  return names;
}

TEST(HordeSwarm, DownloadersPartnerEachOtherNeverTheSeedAndAllGetTheSeedsFile) {
  if (!testsupport::haveProgram("python3") || !testsupport::haveProgram("openssl"))
    GTEST_SKIP() << "python3 or openssl missing";
  testsupport::ScratchDir dir;
  HordeSwarm swarm(dir.path(), kSize);
  ASSERT_EQ(swarm.hash().size(), 32u);
  ASSERT_TRUE(swarm.start(kUpKBps, true)) << swarm.seed().out();
  swarm.download();

  // Within seconds each downloader has the file as its horde download and
  // other downloaders as partners.
  std::set<size_t> partnered;
  for (int i = 0; i < 600 && partnered.size() < HordeSwarm::kDownloaders && !swarm.allComplete();
       ++i, usleep(100000)) {
    for (size_t d = 1; d <= HordeSwarm::kDownloaders; ++d) {
      if (partnered.count(d)) continue;
      const std::string listing = swarm.downloader(d).settle("vpart");
      EXPECT_FALSE(contains(listing, "seed state(10)")) << "the seed downloads nothing: " << listing;
      const std::set<std::string> names = partnersIn(listing);
      EXPECT_FALSE(names.count("d" + std::to_string(d))) << listing;
      if (contains(listing, "Highest: horde.bin") && !names.empty()) partnered.insert(d);
    }
  }
  EXPECT_EQ(partnered.size(), HordeSwarm::kDownloaders) << "every downloader has partners";

  ASSERT_TRUE(swarm.waitAll(120000));
  bool accepted = false;
  for (size_t d = 1; d <= HordeSwarm::kDownloaders; ++d) {
    SCOPED_TRACE(d);
    const std::string out = swarm.downloader(d).out();
    accepted = accepted || contains(out, "ICLT_YES_PARTNER d");
    EXPECT_FALSE(contains(out, "Partner didn't get slot")) << out;
    EXPECT_EQ(testsupport::readBytes(swarm.downloaded(d)), testsupport::readBytes(swarm.path()));
    EXPECT_EQ(hordetest::hordeFileHash(swarm.downloaded(d)), swarm.hash());
  }
  // A downloader whose slots others' requests filled first asks nobody.
  EXPECT_TRUE(accepted) << "a downloader's partner request was answered yes";
  for (size_t d = 0; d <= HordeSwarm::kDownloaders; ++d) EXPECT_EQ(swarm.downloader(d).quit(), 0);
}

}  // namespace
