// Scripted users (asker_flood.py --parts, written from the byte layouts)
// that repeat one range request for a shared file as fast as a client takes
// it, as programs on loopback. One that reads nothing and one that reads
// everything hold one open file each, add little to "log.txt", and leave
// the client serving another downloader; one that reads nothing going
// through many files holds no file open per file; twenty for ninety seconds
// grow the client by little, however fast they ask.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/client_swarm.h"
#include "tests/support/test_support.h"
#include "tests/transfer/client_files.h"

namespace {

using clientfiles::freshSettings;
using clientfiles::md4Hex;
using clientfiles::writePatterned;
using swarm::ScriptedPeer;
using swarm::SwarmClient;
using testsupport::ScratchDir;

const std::string kAsker = TESSMAR_SOURCE_DIR "/tests/transfer/asker_flood.py";

bool fileComplete(const std::string& path, size_t size) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && size_t(st.st_size) == size;
}

// The number after word in an asker's summary line; -1 when missing.
long long after(const std::string& line, const std::string& word) {
  size_t at = line.find(word + " ");
  return at == std::string::npos ? -1 : std::stoll(line.substr(at + word.size() + 1));
}

// A client A sharing "flooded.bin" (what the users ask for) and
// "wanted.bin", in a scratch directory of the test's own.
class RangeFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::haveProgram(TESSMAR_PYTHON) || !testsupport::haveProgram("openssl"))
      GTEST_SKIP() << TESSMAR_PYTHON " or openssl missing";
    share = dir.file("share");
    mkdir(share.c_str(), 0755);
    writePatterned(share + "/wanted.bin", kWantedSize, 5);
    writePatterned(share + "/flooded.bin", 100000, 6);
    wanted = md4Hex(share + "/wanted.bin");
    flooded = md4Hex(share + "/flooded.bin");
    ASSERT_EQ(flooded.size(), 32u);
    a.start();
    ASSERT_TRUE(a.waitForPrompt());
    ASSERT_TRUE(a.waitForLog("Start Tessmar"));
    a.settle("a " + share);
    const bool listed = testsupport::waitUntil(
        [&] {
          const std::string files = a.settle("vf");
          return files.find("wanted.bin") != std::string::npos && files.find("flooded.bin") != std::string::npos;
        },
        60000, [](int32_t) { usleep(50000); });
    ASSERT_TRUE(listed);
  }

  // Users repeating a request for flooded.bin's bytes 0 to end, or with
  // filesList (a file of hashes) going through the files listed there.
  std::unique_ptr<ScriptedPeer> flood(const std::string& name, int users, int seconds, int end, bool deaf,
                                      const std::string& filesList = "") {
    std::vector<std::string> args{"--parts", flooded, std::to_string(end)};
    if (!filesList.empty()) args = {"--files", filesList, std::to_string(end)};
    if (deaf) args.push_back("--deaf");
    for (int n : {int(a.doorPort()), users, seconds}) args.push_back(std::to_string(n));
    return std::make_unique<ScriptedPeer>(dir.path(), name, kAsker, args);
  }

  // Shares count files of size bytes in a directory "many" and answers the
  // path of a list of their hashes, one a line, once the client lists them.
  std::string shareMany(int count, size_t size) {
    const std::string many = dir.file("many");
    mkdir(many.c_str(), 0755);
    std::string paths, names;
    for (int i = 0; i < count; i++) {
      std::string name = "many" + std::to_string(i) + ".bin";
      writePatterned(many + "/" + name, size, 100 + i);
      paths += " '" + many + "/" + name + "'";
    }
    // One openssl for them all: a line "<md4> *<path>" each.
    std::string hashes;
    std::istringstream out(testsupport::runCommand("openssl dgst -md4 -provider legacy -provider default -r" + paths));
    for (std::string line; std::getline(out, line);)
      if (line.size() > 32 && line[32] == ' ') hashes += line.substr(0, 32) + "\n";
    EXPECT_EQ(hashes.size(), size_t(count) * 33);
    const std::string list = dir.file("many.txt");
    testsupport::writeBytes(list, std::vector<uint8_t>(hashes.begin(), hashes.end()));
    a.settle("a " + many);
    const bool listed = testsupport::waitUntil(
        [&] {
          const std::string files = a.settle("vf");
          for (int i = 0; i < count; i++)
            if (files.find("many" + std::to_string(i) + ".bin") == std::string::npos) return false;
          return true;
        },
        90000, [](int32_t) { usleep(50000); });
    if (!listed) ADD_FAILURE() << "the client did not list the " << count << " files";
    return list;
  }

  // A client B fetching wanted.bin from A; null when it did not start.
  std::unique_ptr<SwarmClient> fetchWanted() {
    auto b = std::make_unique<SwarmClient>(dir.file("b"), freshSettings());
    b->start();
    if (!b->waitForPrompt()) return nullptr;
    b->settle("dllink qx3v://|file|wanted.bin|" + std::to_string(kWantedSize) + "|" + wanted +
              "|s=bcp://127.0.0.1:" + std::to_string(a.doorPort()) + "|");
    return b;
  }

  static constexpr size_t kWantedSize = 486401;  // a crumb and a byte
  ScratchDir dir;
  SwarmClient a{dir.file("a"), freshSettings()};
  std::string share, wanted, flooded;
};

TEST_F(RangeFlood, ARepeatedRangeRequestHoldsOneOpenFileAndLogsLittleWhileAnotherPeerDownloads) {
  const size_t descriptorsBefore = size_t(testsupport::openDescriptors(a.pid()));
  ASSERT_GT(descriptorsBefore, 0u);
  const uintmax_t logBefore = std::filesystem::file_size(a.file("log.txt"));
  // Each asks for 500 bytes, less than a first packet: its upload runs out
  // of ranges with its packet still queued when the user reads nothing.
  std::unique_ptr<ScriptedPeer> deaf = flood("deaf", 1, 25, 500, true);
  std::unique_ptr<ScriptedPeer> reader = flood("reader", 1, 25, 500, false);
  std::unique_ptr<SwarmClient> b = fetchWanted();
  ASSERT_TRUE(b);
  size_t most = descriptorsBefore;
  bool complete = false;
  std::string deafDone, readerDone;
  // The users stop after 25 s; the descriptors are watched while they ask.
  for (testsupport::Deadline patience(60000); !patience.passed() && (deafDone.empty() || readerDone.empty()); usleep(100000)) {
    most = std::max(most, size_t(testsupport::openDescriptors(a.pid())));
    complete = complete || fileComplete(b->file("incoming/wanted.bin"), kWantedSize);
    if (deaf->out().find("ASKED ") != std::string::npos) deafDone = deaf->waitForLine("ASKED ");
    if (reader->out().find("ASKED ") != std::string::npos) readerDone = reader->waitForLine("ASKED ");
  }
  ASSERT_FALSE(deafDone.empty()) << deaf->out();
  ASSERT_FALSE(readerDone.empty()) << reader->out();
  const uintmax_t logGrown = std::filesystem::file_size(a.file("log.txt")) - logBefore;
  std::printf("descriptors %zu before, at most %zu; log.txt grew by %ju bytes; deaf: %s; reader: %s\n",
              descriptorsBefore, most, logGrown, deafDone.c_str(), readerDone.c_str());
  EXPECT_EQ(after(deafDone, "OPEN"), 1) << deafDone;
  EXPECT_EQ(after(readerDone, "OPEN"), 1) << readerDone;
  EXPECT_GT(after(readerDone, "ANSWERS"), 1000) << "the requests were answered: " << readerDone;
  // Two users, B and their files: a few descriptors, not one per request.
  EXPECT_LE(most, descriptorsBefore + 10);
  EXPECT_LT(logGrown, uintmax_t{200 * 1024});
  EXPECT_TRUE(complete) << "B downloaded while the users asked: " << b->settle("vd") << a.settle("vu");
  EXPECT_EQ(testsupport::readBytes(b->file("incoming/wanted.bin")), testsupport::readBytes(share + "/wanted.bin"));
  const std::string text = a.log();
  EXPECT_NE(text.find("Start Upload: flooded.bin"), std::string::npos) << "a few lines still reach the log";
  EXPECT_NE(text.find("Lines like \"Start Upload: %s\" come too often"), std::string::npos) << text.substr(0, 4000);
  EXPECT_EQ(b->quit(), 0);
  EXPECT_EQ(a.quit(), 0);
}

// A user that reads nothing and asks for one shared file after another
// leaves an upload behind each, held by packets that never leave: they keep
// no file open, so the client holds a few descriptors more, not one per
// file, and another peer downloads meanwhile.
TEST_F(RangeFlood, AUserThatReadsNothingGoingThroughManyFilesLeavesNoFileOpenBehindThem) {
  constexpr int kFiles = 120;
  const std::string list = shareMany(kFiles, 3000);
  const size_t descriptorsBefore = size_t(testsupport::openDescriptors(a.pid()));
  ASSERT_GT(descriptorsBefore, 0u);
  std::unique_ptr<ScriptedPeer> deaf = flood("deaf", 1, 10, 3000, true, list);
  std::unique_ptr<SwarmClient> b = fetchWanted();
  ASSERT_TRUE(b);
  size_t most = descriptorsBefore;
  bool complete = false;
  std::string done;
  for (testsupport::Deadline patience(40000); !patience.passed() && done.empty(); usleep(100000)) {
    most = std::max(most, size_t(testsupport::openDescriptors(a.pid())));
    complete = complete || fileComplete(b->file("incoming/wanted.bin"), kWantedSize);
    if (deaf->out().find("ASKED ") != std::string::npos) done = deaf->waitForLine("ASKED ");
  }
  ASSERT_FALSE(done.empty()) << deaf->out();
  std::printf("descriptors %zu before, at most %zu over %d files; deaf: %s\n", descriptorsBefore, most, kFiles,
              done.c_str());
  EXPECT_EQ(after(done, "OPEN"), 1) << done;
  EXPECT_GT(std::stoll(done), 4 * kFiles) << "it went through the files several times: " << done;
  EXPECT_LE(most, descriptorsBefore + 12);
  for (testsupport::Deadline patience(30000); !patience.passed() && !complete; usleep(100000))
    complete = fileComplete(b->file("incoming/wanted.bin"), kWantedSize);
  EXPECT_TRUE(complete) << "B downloaded while the user asked: " << b->settle("vd") << a.settle("vu");
  EXPECT_EQ(testsupport::readBytes(b->file("incoming/wanted.bin")), testsupport::readBytes(share + "/wanted.bin"));
  EXPECT_EQ(a.log().find("No descriptor left"), std::string::npos);
  EXPECT_EQ(b->quit(), 0);
  EXPECT_EQ(a.quit(), 0);
}

// The lowest descriptor number the process does not use.
int lowestFreeDescriptor(pid_t pid) {
  std::set<int> used;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    used.insert(std::stoi(entry.path().filename().string()));
  int lowest = 0;
  while (used.count(lowest)) lowest++;
  return lowest;
}

// The lowest descriptor number the process keeps free over a moment: one it
// holds only briefly (the log, opened for each write) would otherwise leave
// a second number free once it is closed.
int lowestSettledFreeDescriptor(pid_t pid) {
  int lowest = lowestFreeDescriptor(pid);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < until) {
    usleep(10000);
    lowest = std::min(lowest, lowestFreeDescriptor(pid));
  }
  return lowest;
}

// With no descriptor left, the file a user asks for cannot be opened, and
// neither can "log.txt": the line saying so shows on the console at once
// and reaches the log, stamped when it happened, once a descriptor is free.
TEST_F(RangeFlood, NoDescriptorLeftShowsOnTheConsoleAndReachesTheLogOnceOneIsFree) {
  // The sanitizer's runtime opens a pipe to tell whether memory can be read
  // for its type checks; with no descriptor left it reports every object
  // it checks as invalid.
  if (testsupport::underAddressSanitizer()) GTEST_SKIP() << "the sanitizer needs descriptors of its own";
  const std::string kLine = "No descriptor left to open a shared file for upload: " + share + "/flooded.bin";
  rlimit before{};
  ASSERT_EQ(prlimit(a.pid(), RLIMIT_NOFILE, nullptr, &before), 0);
  // A new descriptor takes the lowest free number below the limit: one
  // free number is left, which the user's connection takes.
  const rlimit tight{rlim_t(lowestSettledFreeDescriptor(a.pid()) + 1), before.rlim_max};
  ASSERT_EQ(prlimit(a.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  std::unique_ptr<ScriptedPeer> deaf = flood("deaf", 1, 12, 500, true);
  bool shown = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!shown && std::chrono::steady_clock::now() < until) {
    shown = a.out().find(kLine) != std::string::npos;
    if (!shown) usleep(100000);
  }
  EXPECT_TRUE(shown) << a.out();
  EXPECT_EQ(a.log().find(kLine), std::string::npos) << "no descriptor for the log either";
  ASSERT_EQ(prlimit(a.pid(), RLIMIT_NOFILE, &before, nullptr), 0);
  EXPECT_TRUE(a.waitForLog(kLine)) << a.log();
  EXPECT_NE(deaf->waitForLine("ASKED ").find("OPEN 1"), std::string::npos) << "queued, not dropped";
  EXPECT_EQ(a.quit(), 0);
}

// Every byte runs slower under the sanitizer: fewer users, more time.
const int kDeafUsers = testsupport::underAddressSanitizer() ? 8 : 20;
const int kHonestFetchSeconds = testsupport::underAddressSanitizer() ? 60 : 40;

// Users that read nothing take the slots and keep asking, and their
// connections take what the kernel buffers hold before nothing moves: a
// slot gives way once its user has taken no byte for a while, counted from
// when it stopped taking, not from when our buffers filled, so an honest
// downloader that comes after them is served within a bounded time.
TEST_F(RangeFlood, UsersThatReadNothingDelayAnHonestFetchByABoundedTime) {
  // A file larger than what a connection's buffers take, asked whole: an
  // upload to a user that reads nothing never runs out of ranges.
  constexpr int kBigSize = 9000000;  // one part: its hash is the MD4 of its bytes
  const std::string big = shareMany(1, kBigSize);
  std::unique_ptr<ScriptedPeer> deaf = flood("deaf", kDeafUsers, kHonestFetchSeconds + 30, kBigSize, true, big);
  // Let them take both slots and fill their connections first.
  usleep(3000000);
  ASSERT_EQ(deaf->out().find("FAIL"), std::string::npos) << deaf->out();
  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<SwarmClient> b = fetchWanted();
  ASSERT_TRUE(b);
  bool complete = false;
  for (testsupport::Deadline patience(kHonestFetchSeconds * 1000); !patience.passed() && !complete; usleep(100000))
    complete = fileComplete(b->file("incoming/wanted.bin"), kWantedSize);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d users that read nothing: the honest fetch %s after %.1f s\n", kDeafUsers,
              complete ? "completed" : "was still waiting", seconds);
  EXPECT_TRUE(complete) << "B waited " << seconds << " s: " << b->settle("vd") << a.settle("vu");
  if (complete) {
    EXPECT_EQ(testsupport::readBytes(b->file("incoming/wanted.bin")), testsupport::readBytes(share + "/wanted.bin"));
  }
  EXPECT_EQ(b->quit(), 0);
  EXPECT_EQ(a.quit(), 0);
}

// The sanitizer keeps freed memory aside: the resident size says nothing.
const bool kMeasuresMemory = !testsupport::underAddressSanitizer();

TEST_F(RangeFlood, TwentyUsersRepeatingRangeRequestsForNinetySecondsGrowTheClientLittle) {
  if (!kMeasuresMemory) GTEST_SKIP() << "no memory figure under the address sanitizer";
  const long before = testsupport::residentKiB(a.pid());
  ASSERT_GT(before, 0);
  // They read everything, yet ask faster than the client's queues to them
  // are written.
  std::unique_ptr<ScriptedPeer> users = flood("users", 20, 90, 10000, false);
  long most = before;
  std::string done;
  for (testsupport::Deadline patience(240000); !patience.passed() && done.empty(); usleep(100000)) {
    most = std::max(most, testsupport::residentKiB(a.pid()));
    if (users->out().find("ASKED ") != std::string::npos) done = users->waitForLine("ASKED ");
  }
  ASSERT_FALSE(done.empty()) << users->out();
  std::printf("resident %ld KiB before, at most %ld KiB; %s\n", before, most, done.c_str());
  EXPECT_EQ(after(done, "OPEN"), 20) << "slowed, not dropped: " << done;
  EXPECT_GT(after(done, "ANSWERS"), 10000) << done;
  EXPECT_LT(most - before, 32 * 1024) << before << " KiB before, " << most << " KiB at most";
  EXPECT_NE(a.settle("echo still here").find("still here"), std::string::npos);
  EXPECT_EQ(a.quit(), 0);
}

}  // namespace
