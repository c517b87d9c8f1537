// Five client programs and one file of several parts: a seed with its upload
// limited and four downloaders that name each other as sources. The
// downloaders become each other's horde partners (never the seed's, which
// downloads nothing), serve their partners from slots of the top score that
// the slot tuner leaves alone, and all end with the seed's file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "download/FileSourceState.h"
#include "tests/support/test_support.h"
#include "tests/transfer/horde_swarm.h"

namespace {

using hordetest::HordeSwarm;
using swarm::SwarmClient;
using testsupport::contains;

// Five parts of 9,728,000 bytes (part hashes must come from a peer before a
// crumb can be verified and announced). Under a sanitizer, which runs every
// byte many times slower, two parts.
const uint64_t kSize = testsupport::underSanitizer() ? 12000000 : 40000000;
constexpr int kUpKBps = 4000;

// The "d<n>" partner slots (state 10) of a "vpart" listing.
std::set<std::string> partnersIn(const std::string& listing) {
  std::set<std::string> names;
  for (size_t at = listing.find(" state(10)"); at != std::string::npos; at = listing.find(" state(10)", at + 1)) {
    size_t begin = listing.rfind(' ', at - 1);
    names.insert(listing.substr(begin + 1, at - begin - 1));
  }
  return names;
}

// The users a master-mode "vu" listing shows served at the top score:
// "(n) file\tuser\trate (30000)".
std::set<std::string> topScored(const std::string& listing) {
  std::set<std::string> users;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    const std::string top = "(30000)";
    if (line.size() < top.size() || line.compare(line.size() - top.size(), top.size(), top) != 0) continue;
    size_t first = line.find('\t'), second = line.find('\t', first + 1);
    // A slot kept for a partner whose upload has not started names nobody.
    if (first != std::string::npos && second != std::string::npos && second > first + 1)
      users.insert(line.substr(first + 1, second - first - 1));
  }
  return users;
}

// The users whose uploads the slot tuner paused for its drop test (the step
// before it drops a slot) while the "vu" listings just before and just
// after showed them served at the top score: a client's whole output, read
// in order.
std::set<std::string> partnersTheTunerTouched(const std::string& out) {
  std::set<std::string> touched, before, pending;
  std::istringstream lines(out);
  std::string listing;
  bool inListing = false;
  for (std::string line; std::getline(lines, line);) {
    if (contains(line, "File Name\t\tWho\t\tSpeed")) {
      inListing = true;
      listing.clear();
      continue;
    }
    if (inListing) {
      if (line.rfind("(", 0) == 0) {
        listing += line + "\n";
        continue;
      }
      inListing = false;
      const std::set<std::string> after = topScored(listing);
      for (const std::string& user : pending)
        if (after.count(user)) touched.insert(user);
      pending.clear();
      before = after;
    }
    const std::string word = "Test Drop: ";
    size_t at = line.find(word);
    if (at != std::string::npos && before.count(line.substr(at + word.size()))) pending.insert(line.substr(at + word.size()));
  }
  return touched;
}

TEST(HordeSwarm, DownloadersPartnerEachOtherServePartnersFirstAndAllGetTheSeedsFile) {
  if (!testsupport::haveProgram(TESSMAR_PYTHON) || !testsupport::haveProgram("openssl"))
    GTEST_SKIP() << TESSMAR_PYTHON " or openssl missing";
  testsupport::ScratchDir dir;
  HordeSwarm swarm(dir.path(), kSize);
  ASSERT_EQ(swarm.hash().size(), 32u);
  ASSERT_TRUE(swarm.start(kUpKBps, true, true)) << swarm.seed().out();
  swarm.download();

  // Within seconds each downloader has the file as its horde download and
  // other downloaders as partners; while they download, their slots serve
  // partners at the top score.
  std::set<size_t> partnered;
  std::map<size_t, std::set<std::string>> servedFirst;
  // One deadline for the whole run, well inside the suite's time limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  for (; std::chrono::steady_clock::now() < deadline && !swarm.allComplete(); usleep(100000)) {
    for (size_t d = 1; d <= HordeSwarm::kDownloaders; ++d) {
      if (swarm.complete(d)) continue;
      SwarmClient& client = swarm.downloader(d);
      for (const std::string& user : topScored(client.settle("vu"))) servedFirst[d].insert(user);
      if (partnered.count(d)) continue;
      const std::string listing = client.settle("vpart");
      // A source whose status has not come yet may be asked, and the seed
      // says no: it downloads nothing, so it never holds a partner's place.
      EXPECT_FALSE(contains(listing, "seed state(" + std::to_string(FSS_PARTNER) + ")"))
          << "the seed downloads nothing: " << listing;
      const std::set<std::string> names = partnersIn(listing);
      EXPECT_FALSE(names.count("d" + std::to_string(d))) << listing;
      if (contains(listing, "Highest: horde.bin") && !names.empty()) partnered.insert(d);
    }
  }
  EXPECT_EQ(partnered.size(), HordeSwarm::kDownloaders) << "every downloader has partners";
  ASSERT_TRUE(swarm.allComplete()) << "every downloader holds the file within 240 s";

  bool accepted = false, servedPartners = false;
  for (size_t d = 1; d <= HordeSwarm::kDownloaders; ++d) {
    SCOPED_TRACE(d);
    const std::string out = swarm.downloader(d).out();
    accepted = accepted || contains(out, "ICLT_YES_PARTNER d");
    for (const std::string& user : servedFirst[d]) {
      EXPECT_TRUE(user.size() == 2 && user[0] == 'd' && user != "d" + std::to_string(d)) << user;
      servedPartners = true;
    }
    EXPECT_EQ(partnersTheTunerTouched(out), std::set<std::string>()) << out;
    EXPECT_FALSE(contains(out, "Partner didn't get slot")) << out;
    EXPECT_EQ(hordetest::hordeFileHash(swarm.downloaded(d)), swarm.hash());
    EXPECT_EQ(testsupport::readBytes(swarm.downloaded(d)), testsupport::readBytes(swarm.path()));
  }
  EXPECT_EQ(hordetest::hordeFileHash(swarm.path()), swarm.hash()) << "the seed's file is unchanged";
  // A downloader whose slots others' requests filled first asks nobody.
  EXPECT_TRUE(accepted) << "a downloader's partner request was answered yes";
  EXPECT_TRUE(servedPartners) << "a downloader's slot served a partner at score 30000";
  for (size_t d = 0; d <= HordeSwarm::kDownloaders; ++d) EXPECT_EQ(swarm.downloader(d).quit(), 0);
}

}  // namespace
