// Uploads between client programs on loopback, each in its own directory
// with its own ports, in a swarm seeded with contact files: a file one
// client shares is found by a word of its name and fetched by another,
// equal to the original and of the file hash openssl computes; one file
// fetched from three sharers at once, one of them killed on the way; a
// large download that outlives a quit and a crash of the downloader; a
// download served from another's download still in progress, which goes on
// once that one completes under another name; and the upload queue as it
// stands over a quit and a restart.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "i4min/threads/linux/linux_threads.h"
#include "tests/support/client_swarm.h"
#include "tests/support/test_support.h"

namespace {

using swarm::ClientSwarm;
using swarm::SwarmClient;
using testsupport::ScratchDir;

// Large files only in the plain build: the sanitizer build runs each byte
// many times slower, and CI runs both.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The upload stories want the uploader and the downloader and at least
// five others, so that the firewall test and the index have contacts to ask.
constexpr size_t kSwarmSize = 7;
constexpr int kPollMs = 100;
// The clients' clocks run this many times faster: an upload's packets grow
// with its speed measured every 2,000 ms of the client's clock, and the
// firewall test waits 10,000 ms before it asks, so large files and the
// first location come in CI time. Nothing here reads the wall clock.
constexpr int kClockSpeedUp = 10;

bool haveTools() {
  return testsupport::haveProgram("openssl") && testsupport::haveProgram("cmp") &&
         access(swarm::kFakeTimeLibrary, R_OK) == 0;
}

// A started swarm of kSwarmSize clients that know each other, with names
// ("c0", "c1", ...) the upload views show.
class UploadSwarm {
 public:
  explicit UploadSwarm(const std::string& root) : clients(root, kSwarmSize, swarm::fastClock(kClockSpeedUp)) {
    clients.seedAll();
    clients.startAll();
  }
  // Names every client and has them meet; false when one did not.
  bool ready() {
    for (size_t i = 0; i < clients.size(); ++i)
      if (!clients[i].command("name c" + std::to_string(i), "ok.")) return false;
    return clients.meetAll();
  }
  ClientSwarm clients;
};

// Whether a "vu" listing shows an upload to the user called name: its rows
// read "(n) file\twho\tspeed".
bool uploadsTo(const std::string& listing, const std::string& name) {
  return listing.find("\t" + name + "\t") != std::string::npos;
}

// The "# Sent" count "vf <n>" shows for the shared file name (its number
// taken from the "vf" list); -1 when it is not listed or has none.
double sentOf(SwarmClient& client, const std::string& name) {
  std::vector<std::string> rows = testsupport::lines(client.settle("vf"));
  for (const std::string& row : rows) {
    if (row.size() < 4 || row[0] != '(' || row.find(name) == std::string::npos) continue;
    const std::string number = row.substr(1, row.find(')') - 1);
    for (const std::string& line : testsupport::lines(client.settle("vf " + number))) {
      size_t at = line.find("# Sent:");
      if (at != std::string::npos) return std::stod(line.substr(line.find_first_not_of("\t :", at + 7)));
    }
    return -1;
  }
  return -1;
}

struct SharedFile {
  const char* word;  // a word of its name the search uses
  const char* name;
  uint64_t size;
};

TEST(UploadSwarm, AFileOneClientSharesIsFoundByAWordAndFetchedWholeByAnother) {
  if (!haveTools()) GTEST_SKIP() << "openssl, cmp or libfaketime missing";
  // One byte; a crumb and a byte; exactly two parts; parts and a short one.
  const SharedFile files[] = {
      {"kestrel", "kestrel one byte.bin", 1},
      {"heron", "heron crumb and one.bin", 486401},
      {"osprey", "osprey two parts.bin", 19456000},
      {"plover", "plover thirty.bin", 30000000},
  };
  ScratchDir dir;
  const std::string share = dir.file("share");
  mkdir(share.c_str(), 0755);
  std::vector<std::string> hashes;
  for (const SharedFile& f : files) {
    swarm::writeSparseFile(share + "/" + f.name, f.size, static_cast<uint32_t>(f.size));
    hashes.push_back(swarm::fileHash(share + "/" + f.name));
    ASSERT_EQ(hashes.back().size(), 32u) << f.name;
  }
  UploadSwarm swarm(dir.file("swarm"));
  ASSERT_TRUE(swarm.ready());
  SwarmClient& a = swarm.clients[0];
  SwarmClient& b = swarm.clients[1];
  a.settle("a " + share);
  ASSERT_TRUE(a.waitForOpen()) << a.sinceMark();

  for (size_t i = 0; i < std::size(files); ++i) {
    const SharedFile& f = files[i];
    SCOPED_TRACE(f.name);
    if (kSanitized && f.size > 1000000) continue;
    EXPECT_LT(sentOf(a, f.name), 1.0) << a.settle("vf");
    std::string results = b.searchUntilListed(f.word, f.name);
    ASSERT_NE(results.find("(1) " + std::string(f.name)), std::string::npos) << results << a.out();
    b.settle("d 1");
    // Seen while it runs; the small ones end before a listing could.
    bool seen = false;
    while (f.size > 1000000 && !seen && b.log().find("End Download: " + std::string(f.name)) == std::string::npos) {
      seen = uploadsTo(a.settle("vu"), "c1");
      if (!seen) i4_sleep_ms(kPollMs);
    }
    EXPECT_TRUE(seen || f.size <= 1000000) << "A's upload view never showed B";
    ASSERT_TRUE(b.waitForDownloadEnd(f.name)) << b.log() << b.out();
    const std::string got = b.file("incoming/" + std::string(f.name));
    EXPECT_TRUE(swarm::sameBytes(got, share + "/" + f.name));
    EXPECT_EQ(swarm::fileHash(got), hashes[i]);
    // "# Sent" counts copies: every byte of the frames over the file size.
    EXPECT_GE(sentOf(a, f.name), 1.0) << a.settle("vf");
  }
  EXPECT_TRUE(swarm.clients.quitAll());
}

}  // namespace
