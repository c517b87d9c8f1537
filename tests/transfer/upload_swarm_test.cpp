// Uploads between client programs on loopback, each in its own directory
// with its own ports, in a swarm seeded with contact files: a file one
// client shares is found by a word of its name and fetched by another,
// equal to the original and of the file hash openssl computes; one file
// fetched from three sharers at once, one of them killed on the way; a
// large download that outlives a quit and a crash of the downloader; and a
// download served from another's download still in progress, which goes on
// once that one completes under another name. And the upload queue, which
// a client lists alike before a quit and after its restart.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "i4min/threads/linux/linux_threads.h"
#include "tests/support/client_swarm.h"
#include "tests/support/test_support.h"
#include "tests/transfer/client_files.h"

namespace {

using swarm::ClientSwarm;
using swarm::SwarmClient;
using testsupport::ScratchDir;

// Large files only in the plain build: the sanitizer build runs each byte
// many times slower, and CI runs both.
const bool kSanitized = testsupport::underAddressSanitizer();

// The upload stories want the uploader and the downloader and at least
// five others, so that the firewall test and the index have contacts to ask.
constexpr size_t kSwarmSize = 7;
constexpr int kPollMs = 100;
// How long a sharer gets to notice that its downloader gave the slot
// back (a generous deadline, not a measure).
constexpr int kSlotPatienceMs = 60000;
// The clients' clocks run this many times faster: an upload's packets grow
// with its speed measured every 2,000 ms of the client's clock, and the
// firewall test waits 10,000 ms before it asks, so large files and the
// first location come in CI time. Nothing here reads the wall clock.
constexpr int kClockSpeedUp = 10;

constexpr int kStatusAgeSpeedUp = 30;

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

// The status text of the source of user name in a detail view ("m n v"),
// whose rows read "n) user: name\t\tstatus: text speed: ..."; "?" when the
// user is not listed. A paused source shows an empty text.
std::string sourceStatus(const std::string& view, const std::string& name) {
  for (const std::string& row : testsupport::lines(view)) {
    const size_t status = row.find("\tstatus: ");
    if (row.find(") user: " + name + "\t") == std::string::npos || status == std::string::npos) continue;
    const size_t from = status + 9;
    return row.substr(from, row.find(" speed:", from) - from);
  }
  return "?";
}

// Makes the directory "share" in dir with one file of that name, size and
// seed in it; answers the directory.
std::string shareOne(const ScratchDir& dir, const std::string& name, uint64_t size, uint32_t seed) {
  const std::string share = dir.file("share");
  mkdir(share.c_str(), 0755);
  swarm::writeSparseFile(share + "/" + name, size, seed);
  return share;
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

// One file shared by three clients: B fetches from all three at once (its
// "line" far above loopback rates, else the gate of new connections holds
// the third back), one of them is killed mid-way, and B finishes from the
// other two.
TEST(UploadSwarm, AFileOfThreeSharersComesFromAllThreeAndOutlivesOneKilled) {
  if (!haveTools()) GTEST_SKIP() << "openssl, cmp or libfaketime missing";
  const std::string name = "lapwing three.bin";
  const uint64_t size = kSanitized ? 8000000 : 30000000;
  ScratchDir dir;
  UploadSwarm swarm(dir.file("swarm"));
  ASSERT_TRUE(swarm.ready());
  SwarmClient& b = swarm.clients[1];
  const size_t sharers[] = {0, 2, 3};
  for (size_t i : sharers) {
    const std::string share = dir.file("share" + std::to_string(i));
    mkdir(share.c_str(), 0755);
    swarm::writeSparseFile(share + "/" + name, size, 11);
    swarm.clients[i].settle("a " + share);
  }
  const std::string original = dir.file("share0/" + name);
  const std::string hash = swarm::fileHash(original);
  for (size_t i : sharers) ASSERT_TRUE(swarm.clients[i].waitForOpen()) << i;
  ASSERT_NE(b.settle("line 1000000").find("Done."), std::string::npos) << b.sinceMark();

  std::string results = b.searchUntilListed("lapwing", name);
  ASSERT_NE(results.find("(1) " + name), std::string::npos) << results;
  b.settle("d 1");
  std::set<size_t> seen;
  while (seen.size() < std::size(sharers) && b.log().find("End Download: " + name) == std::string::npos) {
    for (size_t i : sharers)
      if (uploadsTo(swarm.clients[i].settle("vu"), "c1")) seen.insert(i);
    i4_sleep_ms(kPollMs);
  }
  EXPECT_EQ(seen.size(), std::size(sharers)) << "B fetched from every sharer";
  const int64_t atKill = swarm::transferredOf(b.settle("vd"), name);
  swarm.clients[3].kill9();
  EXPECT_LT(atKill, static_cast<int64_t>(size)) << "killed mid-way";
  ASSERT_TRUE(b.waitForDownloadEnd(name)) << b.log();
  const std::string got = b.file("incoming/" + name);
  EXPECT_TRUE(swarm::sameBytes(got, original));
  EXPECT_EQ(swarm::fileHash(got), hash);
  EXPECT_TRUE(swarm.clients.quitAll());
}

// A large download outlives a quit ("q"), a crash (SIGKILL) of the
// downloader and a pause: each time it comes back, finds the sharer again
// and goes on, and the file completes whole.
TEST(UploadSwarm, ALargeDownloadResumesAfterAQuitAndACrashAndCompletes) {
  if (!haveTools()) GTEST_SKIP() << "openssl, cmp or libfaketime missing";
  if (kSanitized) GTEST_SKIP() << "100 MB over loopback: plain build only";
  const std::string name = "curlew hundred.bin";
  const uint64_t size = 104857600;
  ScratchDir dir;
  const std::string share = shareOne(dir, name, size, 13);
  const std::string hash = swarm::fileHash(share + "/" + name);
  UploadSwarm swarm(dir.file("swarm"));
  ASSERT_TRUE(swarm.ready());
  SwarmClient& a = swarm.clients[0];
  SwarmClient& b = swarm.clients[1];
  a.settle("a " + share);
  ASSERT_TRUE(a.waitForOpen()) << a.sinceMark();
  std::string results = b.searchUntilListed("curlew", name);
  ASSERT_NE(results.find("(1) " + name), std::string::npos) << results;
  b.settle("d 1");

  const int64_t stepBytes = static_cast<int64_t>(size / 5);
  int64_t had = b.waitForTransferred(name, stepBytes);
  ASSERT_GE(had, stepBytes);
  EXPECT_EQ(b.quit(), 0);
  b.start();
  ASSERT_TRUE(b.waitForPrompt());
  // The quit saved it: nothing is lost (and nothing is fetched before B
  // has found A again).
  const int64_t afterQuit = swarm::transferredOf(b.settle("vd"), name);
  EXPECT_GE(afterQuit, had) << b.sinceMark();
  int64_t now = b.waitForTransferred(name, had + stepBytes);
  ASSERT_GE(now, had + stepBytes) << "resumed after the quit";
  b.kill9();
  b.start();
  ASSERT_TRUE(b.waitForPrompt());
  // Back as last saved, at least what the quit saved: not begun anew.
  EXPECT_GE(swarm::transferredOf(b.settle("vd"), name), afterQuit) << b.sinceMark();
  // Paused while A serves it: B gives A's slot back, which closes the
  // connection; the source stays paused (not gone), and the resume asks A
  // again at once.
  ASSERT_GE(b.waitForTransferred(name, now), now) << "running again after the crash";
  b.settle("m 1 p");
  testsupport::pollUntil([&] { return !uploadsTo(a.settle("vu"), "c1"); }, kSlotPatienceMs, kPollMs);
  EXPECT_FALSE(uploadsTo(a.settle("vu"), "c1")) << "A's slot was given back";
  const std::string sources = b.settle("m 1 v");
  EXPECT_EQ(sourceStatus(sources, "c0"), "") << sources;
  const int64_t paused = swarm::transferredOf(b.settle("vd"), name);
  b.settle("m 1 r");
  EXPECT_GE(b.waitForTransferred(name, paused + stepBytes / 4), paused + stepBytes / 4) << b.settle("m 1 v");
  ASSERT_TRUE(b.waitForDownloadEnd(name)) << b.log();
  const std::string got = b.file("incoming/" + name);
  EXPECT_TRUE(swarm::sameBytes(got, share + "/" + name));
  EXPECT_EQ(swarm::fileHash(got), hash);
  EXPECT_TRUE(swarm.clients.quitAll());
}

// A file link with the client's door as its one source.
std::string linkFrom(const SwarmClient& source, const std::string& name, uint64_t size, const std::string& hash) {
  return "dllink qx3v://|file|" + name + "|" + std::to_string(size) + "|" + hash + "|s=bcp://127.0.0.1:" +
         std::to_string(source.doorPort()) + "|";
}

// Names a client of a swarm that was not seeded (it knows no one: its
// downloads have only the sources their links name).
bool named(SwarmClient& client, const std::string& name) {
  return client.waitForPrompt() && client.command("name " + name, "ok.");
}

// C fetches from B what B has of a download still running from A, and goes
// on after B's download completed under a "2_" name (B's incoming directory
// held a file of that name): C's copy is A's file. C links once B shares
// what it verified (B holds the file's hashes by then), and B downloads
// slowly until C has its first bytes, so those come from B's partial file
// whatever the machine's load; then B goes on at full speed. C commonly
// catches up with B: its upload then ends with nothing left to ask, and C
// asks B again only once B's file status has grown old (900,000 ms), which
// a clock faster still brings into CI time.
TEST(UploadSwarm, ADownloadServesTheCrumbsItHasAndGoesOnFromTheFileItBecame) {
  if (!haveTools()) GTEST_SKIP() << "openssl, cmp or libfaketime missing";
  const std::string name = "wren partial.bin";
  const uint64_t size = 20000000;
  ScratchDir dir;
  const std::string share = shareOne(dir, name, size, 7);
  const std::string hash = swarm::fileHash(share + "/" + name);
  ASSERT_EQ(hash.size(), 32u);
  ClientSwarm clients(dir.file("clients"), 3, swarm::fastClock(kStatusAgeSpeedUp));
  SwarmClient& a = clients[0];
  SwarmClient& b = clients[1];
  SwarmClient& c = clients[2];
  mkdir(b.file("incoming").c_str(), 0755);
  testsupport::writeFile(b.file("incoming/" + name), "there before");
  clients.startAll();
  for (size_t i = 0; i < clients.size(); ++i) ASSERT_TRUE(named(clients[i], "c" + std::to_string(i)));
  // 20 KB per second of B's clock: a part takes B many seconds.
  ASSERT_NE(b.settle("dumax 20 0").find("Done."), std::string::npos) << b.sinceMark();
  a.settle("a " + share);
  ASSERT_NE(a.waitForAnswer("vf", name).find(name), std::string::npos);

  // A serves at most 200 bytes per ms of its clock (about 6 MB/s here): an
  // unthrottled upload over loopback can end before C has asked B.
  a.settle("dumax 0 200");
  b.settle(linkFrom(a, name, size, hash));
  // B's shared files list the download beside the older file of that name.
  const std::string partial = name + "\t" + std::to_string(size);
  ASSERT_NE(b.waitForAnswer("vf", partial).find(partial), std::string::npos) << "B shares what it verified";
  c.settle(linkFrom(b, name, size, hash));
  ASSERT_GT(c.waitForTransferred(name, 1), 0) << c.sinceMark() << c.settle("vpart") << b.settle("vq");
  EXPECT_NE(b.log().find("Start Upload: " + name), std::string::npos) << "B served C from its partial file";
  EXPECT_EQ(b.log().find("End Download: " + name), std::string::npos) << "B completed before C had a byte";
  b.settle("dumax 0 0");

  ASSERT_TRUE(b.waitForDownloadEnd(name)) << b.log();
  const int64_t atCompletion = swarm::transferredOf(c.settle("vd"), name);
  EXPECT_EQ(testsupport::readFile(b.file("incoming/" + name)), "there before");
  EXPECT_TRUE(swarm::sameBytes(b.file("incoming/2_" + name), share + "/" + name));
  ASSERT_TRUE(c.waitForDownloadEnd(name)) << c.settle("vpart") << b.settle("vu") << b.settle("vq") << c.log();
  EXPECT_LT(atCompletion, static_cast<int64_t>(size)) << "C went on after B's download completed";
  const std::string got = c.file("incoming/" + name);
  EXPECT_TRUE(swarm::sameBytes(got, share + "/" + name));
  EXPECT_EQ(swarm::fileHash(got), hash);
  EXPECT_TRUE(clients.quitAll());
}

const std::string kScripts = TESSMAR_SOURCE_DIR "/tests/transfer/";

// The listing in a "vq" answer: its head "Upload Queue (n): " (a prompt may
// stand before it), then the group rows "(n) name score:" and the user rows
// "\tn) name", one per line.
std::string queueListing(const std::string& answer) {
  std::string out;
  bool in = false;
  for (const std::string& line : testsupport::lines(answer)) {
    size_t head = line.find("Upload Queue (");
    if (head != std::string::npos) {
      in = true;
      out = line.substr(head) + "\n";
    } else if (in && !line.empty() && (line[0] == '(' || line[0] == '\t')) {
      out += line + "\n";
    } else if (in) {
      break;
    }
  }
  return out;
}

// "uploadq.dat" across a quit and a restart. Two users (X, Y) take the two
// slots in turn and never ask for a byte; six more wait for the same file.
// The restarted client queues X and Y first, as the saved slots' users, and
// its free slots take them again at once (X and Y answer the client's call
// with silence, so the slots keep waiting for them); "vq" then lists the
// same file, count and users in the same order as before the quit.
TEST(UploadSwarm, TheUploadQueueListsAlikeBeforeAQuitAndAfterTheRestart) {
  if (!testsupport::haveProgram(TESSMAR_PYTHON) || !testsupport::haveProgram("openssl"))
    GTEST_SKIP() << TESSMAR_PYTHON " or openssl missing";
  ScratchDir dir;
  const std::string share = dir.file("share");
  mkdir(share.c_str(), 0755);
  clientfiles::writePatterned(share + "/queued.bin", 1000, 3);
  const std::string hash = clientfiles::md4Hex(share + "/queued.bin");
  ASSERT_EQ(hash.size(), 32u);
  SwarmClient a(dir.file("a"), clientfiles::freshSettings());
  a.start();
  ASSERT_TRUE(named(a, "alpha"));
  a.settle("a " + share);
  ASSERT_NE(a.waitForAnswer("vf", "queued.bin").find("queued.bin"), std::string::npos);

  const std::string door = std::to_string(a.doorPort());
  std::vector<std::unique_ptr<swarm::ScriptedPeer>> holders;
  for (const char* index : {"300000", "300001"}) {
    holders.push_back(std::make_unique<swarm::ScriptedPeer>(dir.path(), std::string("x") + index,
                                                             kScripts + "upload_waiter.py",
                                                             std::vector<std::string>{door, index, hash}));
    ASSERT_EQ(holders.back()->waitForLine("SLOT OPEN "), "1") << holders.back()->out();
  }
  swarm::ScriptedPeer waiting(dir.path(), "flood", kScripts + "leecher_flood.py", {door, "6", hash, hash});
  ASSERT_FALSE(waiting.waitForLine("FLOOD DONE ").empty()) << waiting.out();
  const std::string before = queueListing(a.settle("vq"));
  std::string expected = "Upload Queue (6): \n(1) queued.bin 0:\n";
  for (int i = 0; i < 6; i++) expected += "\t" + std::to_string(i + 1) + ") leech" + std::to_string(i) + "\n";
  EXPECT_EQ(before, expected);

  EXPECT_EQ(a.quit(), 0);
  a.start();
  ASSERT_TRUE(a.waitForPrompt());
  for (auto& holder : holders) ASSERT_EQ(holder->waitForLine("CALLED "), "1") << holder->out();
  std::string slots = a.waitForAnswer("vu", "\tleech300001\t");
  ASSERT_TRUE(uploadsTo(slots, "leech300000") && uploadsTo(slots, "leech300001")) << slots;
  EXPECT_EQ(queueListing(a.settle("vq")), before);
  // Read while the slots still wait for X and Y (a minute at least).
  slots = a.settle("vu");
  EXPECT_TRUE(uploadsTo(slots, "leech300000") && uploadsTo(slots, "leech300001")) << slots;
  EXPECT_EQ(a.quit(), 0);
}

}  // namespace
