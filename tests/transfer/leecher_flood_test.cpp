// A client under a flood of leechers, as programs on loopback: thousands of
// scripted users (leecher_flood.py, written from the byte layouts) say hello,
// ask for an upload slot and leave, claiming ports where nothing listens;
// some ask for files nobody shares. The upload queue never passes its cap,
// the unshared hashes are answered not found, the memory stays flat, the
// console keeps answering, and a downloader queued before the flood still
// gets its file while the slots drop the users they cannot reach.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/client_swarm.h"
#include "tests/support/test_support.h"
#include "tests/transfer/client_files.h"
#include "transfer/UploadQueue.h"

namespace {

using clientfiles::freshSettings;
using clientfiles::md4Hex;
using clientfiles::writePatterned;
using swarm::SwarmClient;
using testsupport::ScratchDir;

const std::string kFlooder = TESSMAR_SOURCE_DIR "/tests/transfer/leecher_flood.py";

// Instrumented, the client takes each user several times slower.
const bool kSmallFlood = testsupport::underAddressSanitizer();

// The count "vq" heads its listing with ("Upload Queue (n): "); -1 when
// the answer holds none.
long queued(SwarmClient& client) {
  std::string answer = client.settle("vq");
  size_t at = answer.find("Upload Queue (");
  if (at == std::string::npos) return -1;
  return std::stol(answer.substr(at + 14));
}

bool fileComplete(const std::string& path, size_t size) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && size_t(st.st_size) == size;
}

TEST(LeecherFlood, TheQueueHoldsItsCapAndAQueuedDownloaderStillGetsItsFile) {
  if (!testsupport::haveProgram(TESSMAR_PYTHON) || !testsupport::haveProgram("openssl"))
    GTEST_SKIP() << TESSMAR_PYTHON " or openssl missing";
  ScratchDir dir;
  const std::string share = dir.file("share");
  mkdir(share.c_str(), 0755);
  // A crumb and a byte: B asks for all of it at once.
  const size_t wantedSize = 486401;
  writePatterned(share + "/wanted.bin", wantedSize, 5);
  writePatterned(share + "/flooded.bin", 1000, 6);
  const std::string wanted = md4Hex(share + "/wanted.bin"), flooded = md4Hex(share + "/flooded.bin");
  ASSERT_EQ(wanted.size(), 32u);
  const std::string unshared(32, 'e');

  SwarmClient a(dir.file("a"), freshSettings()), b(dir.file("b"), freshSettings());
  for (auto [client, name] : {std::pair{&a, "alpha"}, std::pair{&b, "beta"}}) {
    client->start();
    ASSERT_TRUE(client->waitForPrompt());
    ASSERT_TRUE(client->command("name " + std::string(name), "ok."));
  }
  // All users come from 127.0.0.1, and one address holds at most half the
  // door's places: with "maxCon" 300 (places min(600, 310)) the holders, B
  // and two windows of flood users fit (the users of one window that left
  // may count until the pass that sees them gone).
  ASSERT_TRUE(testsupport::contains(a.settle("mcon 300"), "Done."));
  a.settle("a " + share);
  bool shared = false;
  for (testsupport::Deadline patience(20000); !patience.passed() && !shared; usleep(50000)) {
    std::string files = a.settle("vf");
    shared = files.find("wanted.bin") != std::string::npos && files.find("flooded.bin") != std::string::npos;
  }
  ASSERT_TRUE(shared);

  // Two users take both slots and never ask for a byte: for the flood the
  // slots are busy, and nothing has been uploaded yet (no speed to tune).
  swarm::ScriptedPeer holders(dir.path(), "hold", kFlooder,
                              {"--hold", std::to_string(a.doorPort()), "2", flooded, "2"});
  ASSERT_EQ(holders.waitForLine("HOLDING "), "2 2") << holders.out();
  // B asks next and waits in the queue.
  b.settle("dllink qx3v://|file|wanted.bin|" + std::to_string(wantedSize) + "|" + wanted + "|s=bcp://127.0.0.1:" +
           std::to_string(a.doorPort()) + "|");
  bool queuedB = false;
  for (testsupport::Deadline patience(20000); !patience.passed() && !queuedB; usleep(50000)) queuedB = a.settle("vq").find("beta") != std::string::npos;
  ASSERT_TRUE(queuedB) << "A never queued B";

  const long before = testsupport::residentKiB(a.pid());
  ASSERT_GT(before, 0);
  const uint32_t cap = UploadQueue::kMaxRequests;
  const int users = kSmallFlood ? 1200 : static_cast<int>(cap + cap / 4);
  swarm::ScriptedPeer flooder(dir.path(), "flood", kFlooder,
                              {std::to_string(a.doorPort()), std::to_string(users), flooded, unshared});
  // While the users come, the console answers and the queue never passes
  // its cap.
  for (testsupport::Deadline patience(600000); !patience.passed() && flooder.out().find("FLOOD DONE") == std::string::npos &&
                                               flooder.out().find("FAIL") == std::string::npos;) {
    std::string echoed = a.settle("echo still here");
    ASSERT_NE(echoed.find("still here"), std::string::npos);
    EXPECT_LE(queued(a), long(cap));
    usleep(200000);
  }
  std::string done = flooder.waitForLine("FLOOD DONE ");
  ASSERT_FALSE(done.empty()) << flooder.out();
  int total = 0, askedUnshared = 0, notFound = 0, ranks = 0;
  ASSERT_EQ(std::sscanf(done.c_str(), "%d %d %d %d", &total, &askedUnshared, &notFound, &ranks), 4) << done;
  EXPECT_EQ(total, users);
  EXPECT_GT(askedUnshared, 0);
  EXPECT_EQ(notFound, askedUnshared) << "every unshared hash is answered not found";
  // The shared asks outnumber the cap: the queue stands at it.
  const long full = queued(a);
  if (kSmallFlood) {
    EXPECT_EQ(full, long(total - askedUnshared + 1));
  } else {
    EXPECT_EQ(full, long(cap));
  }
  const long after = testsupport::residentKiB(a.pid());
  // Flat: a generous bound for the queue's records and the allocator's
  // slack, far below what a record kept per user would take.
  EXPECT_LT(after - before, 64 * 1024) << before << " KiB before, " << after << " KiB after";

  // The holders leave: the slots work through the users they cannot reach,
  // and B, queued before them, gets its file.
  holders.stop();
  bool complete = false;
  // Generous: on a loaded machine A may still be calling flood users back.
  for (testsupport::Deadline patience(240000); !patience.passed() && !complete; usleep(50000))
    complete = fileComplete(b.file("incoming/wanted.bin"), wantedSize);
  ASSERT_TRUE(complete) << b.out() << b.settle("m 1 v") << a.settle("vu") << a.settle("vq").substr(0, 2000);
  EXPECT_EQ(testsupport::readBytes(b.file("incoming/wanted.bin")), testsupport::readBytes(share + "/wanted.bin"));
  long left = queued(a);
  for (testsupport::Deadline patience(120000); !patience.passed() && left > 0; usleep(100000)) left = queued(a);
  EXPECT_EQ(left, 0) << "the unreachable users are dropped";
  EXPECT_EQ(a.quit(), 0);
  EXPECT_EQ(b.quit(), 0);
}

}  // namespace
