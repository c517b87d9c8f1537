// A download fed by a scripted source: blocks chosen by the crumb
// bookkeeping arrive as a peer's data blocks (one crumb's bytes wrong once),
// the file completes on its own thread into the incoming directory with
// OpenSSL's MD4, its transferred count survives a save, and nothing is left
// in the temporary directory. Around it: sources by link, the empty file,
// a completion tried again, and a block too short to read.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/meta/FileHash.h"
#include "core/meta/MetaTag.h"
#include "core/meta/UserMeta.h"
#include "download/CompPartialFile.h"
#include "download/DownloadState.h"
#include "download/PartialFile.h"
#include "download/SharedFiles.h"
#include "i4min/error/error.h"
#include "i4min/file/file.h"
#include "tests/core/net/reporter_capture.h"
#include "tests/download/download_support.h"

namespace {

using dltest::PoolFixture;
using dltest::ScriptedSource;

std::string opensslMd4(const std::string& path) {
  std::string out = testsupport::runCommand("openssl dgst -md4 -provider legacy -provider default -r '" + path + "'");
  return out.substr(0, 32);
}

// The "part trans" count in the state file at path.
uint32_t storedTransferred(const std::string& path) {
  FileMeta record;
  EXPECT_EQ(PartialFile::readStateFile(path.c_str(), 0xE1, record), StateFileRead::Whole);
  return record.getIntById(TAG_PARTTRANS);
}

// Delivers every block the source asked for; the first block of crumb
// `spoilt` arrives with wrong bytes once. Answers the blocks delivered.
size_t deliverAsked(Download* download, ScriptedSource* source, const std::vector<uint8_t>& data,
                    uint32_t& spoilt) {
  std::vector<ScriptedSource::Block> blocks;
  blocks.swap(source->asked);
  for (const auto& b : blocks) {
    if (b.start / CRUMB_SIZE == spoilt) {
      std::vector<uint8_t> wrong = data;
      wrong[b.start] ^= 0x5A;
      EXPECT_FALSE(dltest::deliver(*download, wrong, b.start, b.end));
      spoilt = UINT32_MAX;
      continue;
    }
    EXPECT_FALSE(dltest::deliver(*download, data, b.start, b.end));
  }
  return blocks.size();
}

TEST(DownloadRun, AThreePartFileCompletesIntoIncomingWithItsHash) {
  PoolFixture f;
  const uint32_t size = 2 * PART_SIZE + 123457;
  std::vector<uint8_t> data = dltest::content(size, 31);
  dltest::Hashes hashes = dltest::opensslHashes(data, f.scratch.path());
  auto record = dltest::record("three.bin", hashes, size, true, true);
  Download* download = f.start(*record);
  ASSERT_NE(download, nullptr);
  EXPECT_EQ(download->getStatus(), DL_QUEUED);
  ScriptedSource* source = f.addSource(download);
  std::string metPath = f.temp.file("three.bin") + "/" + std::to_string(download->partialFile()->fileNumber()) +
                        ".part.met";

  uint32_t spoilt = 5;
  uint64_t lastTransferred = 0;
  bool savedHalfway = false;
  for (int round = 0; round < 10000 && download->getStatus() != DL_COMPLETING; ++round) {
    f.tick(100);
    if (deliverAsked(download, source, data, spoilt) == 0 && download->getStatus() == DL_LOOKING) {
      // A block given back unfinished comes round again.
      continue;
    }
    uint64_t now = download->partialFile()->bytesTransferred();
    if (spoilt != UINT32_MAX) {
      EXPECT_GE(now, lastTransferred);
    }
    lastTransferred = now;
    if (!savedHalfway && now > size / 2) {
      savedHalfway = true;
      ASSERT_TRUE(download->save());
      EXPECT_EQ(storedTransferred(metPath), uint32_t(now)) << "Transferred survives the save";
    }
  }
  EXPECT_TRUE(savedHalfway);
  EXPECT_EQ(source->completions, 1);
  // The periodic save meets the completion thread's state change under the
  // download's lock.
  f.tick(DLPool::kSaveMs);
  EXPECT_EQ(PoolFixture::awaitCompletion(download), DL_COMPLETE);
  dltest::poolMessages().drain();
  EXPECT_EQ(f.pool.downloadCount(), 0u);

  std::string final = f.incoming + "/three.bin";
  EXPECT_EQ(testsupport::readBytes(final), data);
  EXPECT_EQ(dltest::opensslHashes(testsupport::readBytes(final), f.scratch.path()).file, hashes.file);
  EXPECT_TRUE(dltest::entries(f.temp.path()).empty()) << "the temporary directory ends empty";
  SharedFiles::current().removeSharedFile(record->fileHash);
}

// A file without bytes has no gap: it completes when made, in either form,
// and counts as fully available.
TEST(DownloadRun, AnEmptyFileCompletesWhenMade) {
  for (bool split : {false, true}) {
    SCOPED_TRACE(split ? "one file per part" : "one data file");
    PoolFixture f;
    f.pool.freeSpace = [](const char*) { return uint64_t(1) << 40; };
    auto record = std::make_unique<FileMeta>();
    record->setName("empty.txt");
    record->setFileSize(0);
    const std::string noBytes = opensslMd4("/dev/null");
    std::vector<uint8_t> none = testsupport::unhex(noBytes);
    std::memcpy(record->fileHash.data, none.data(), 16);
    auto* download = new Download(&f.pool);
    download->addRef();
    ASSERT_TRUE(download->newFile(record.get(), split));
    EXPECT_DOUBLE_EQ(download->getAvailability(), 1.0);
    EXPECT_EQ(PoolFixture::awaitCompletion(download), DL_COMPLETE);
    EXPECT_EQ(opensslMd4(f.incoming + "/empty.txt"), noBytes);
    EXPECT_TRUE(dltest::entries(f.temp.path()).empty());
    dltest::poolMessages().drain();
    download->release();
    SharedFiles::current().removeSharedFile(record->fileHash);
  }
}

// Completion that cannot move the file (every name taken) queues the
// download again with nothing missing; it completes on the first tick after
// a disk check that finds room, not before.
TEST(DownloadRun, ACompletionTriedAgainRunsAfterTheNextDiskCheckWithRoom) {
  PoolFixture f;
  const uint32_t size = 3000;
  std::vector<uint8_t> data = dltest::content(size, 8);
  auto record = dltest::record("x.bin", dltest::opensslHashes(data, f.scratch.path()), size, false, false);
  testsupport::writeFile(f.incoming + "/x.bin", "mine");
  for (int k = 2; k <= 99; ++k) testsupport::writeFile(f.incoming + "/" + std::to_string(k) + "_x.bin", "mine");
  Download* download = f.start(*record);
  ASSERT_NE(download, nullptr);
  ScriptedSource* source = f.addSource(download);
  f.tick(1);
  f.tick(1);
  ASSERT_EQ(source->asked.size(), 1u);
  {
    nettest::CapturedReporter quiet;
    EXPECT_FALSE(dltest::deliver(*download, data, 0, size));
    EXPECT_EQ(PoolFixture::awaitCompletion(download), DL_QUEUED);
  }
  EXPECT_EQ(download->completion, Download::Completion::TryAgain);
  f.tick(1000);
  EXPECT_EQ(download->getStatus(), DL_QUEUED) << "no disk check has found room yet";

  unlink((f.incoming + "/57_x.bin").c_str());
  dltest::poolMessages().drain();  // the disk check the completion thread asked for
  f.tick(1);
  EXPECT_EQ(PoolFixture::awaitCompletion(download), DL_COMPLETE);
  EXPECT_EQ(testsupport::readBytes(f.incoming + "/57_x.bin"), data);
  dltest::poolMessages().drain();
  EXPECT_EQ(f.pool.downloadCount(), 0u);
  SharedFiles::current().removeSharedFile(record->fileHash);
}

// The names "." and ".." are no file names: they are stored as "_" and "__".
TEST(DownloadRun, DotNamesAreStoredAsUnderscores) {
  PoolFixture f;
  struct Case {
    const char* name;
    const char* stored;
    uint8_t tag;
  };
  for (const Case& c : {Case{".", "_", 1}, Case{"..", "__", 2}, Case{".a", ".a", 3}}) {
    SCOPED_TRACE(c.name);
    auto record = f.smallRecord(c.name, c.tag, 100);
    Download* download = f.start(*record);
    ASSERT_NE(download, nullptr);
    EXPECT_STREQ(download->getName(), c.stored);
  }
  EXPECT_EQ(dltest::entries(f.temp.path()), (std::set<std::string>{"_", "__", ".a"}));
}

// A data block too short for its start and end raises; the download's lock
// is given back, so the next tick and status still run.
TEST(DownloadRun, AShortDataBlockLeavesTheLockFree) {
  PoolFixture f;
  const uint32_t size = 2 * CRUMB_SIZE;
  std::vector<uint8_t> data = dltest::content(size, 9);
  auto record = dltest::record("short.bin", dltest::opensslHashes(data, f.scratch.path()), size, false, true);
  Download* download = f.start(*record);
  ASSERT_NE(download, nullptr);
  f.tick(1);
  ASSERT_EQ(download->getStatus(), DL_LOOKING);
  for (uint32_t length : {0u, 3u, 7u}) {
    SCOPED_TRACE(length);
    std::vector<uint8_t> bytes(length, 0x11);
    i4_ram_file_class reader(bytes.data(), length, 0);
    EXPECT_THROW(download->gotData(&reader, nullptr), i4_err);
    ASSERT_TRUE(download->tryLock(1000)) << "the lock was left taken";
    download->unlock();
  }
  f.tick(100);
  EXPECT_EQ(download->getStatus(), DL_LOOKING);
}

// Source links: the two location forms, the default port, the scheme in any
// case; anything else adds nothing.
TEST(DownloadSources, LinksNameAPeerOrNothing) {
  PoolFixture f;
  auto record = f.smallRecord("s.bin", 1, 100);
  Download* download = f.start(*record);
  ASSERT_NE(download, nullptr);
  const std::string id = "00112233445566778899aabbccddeeff";
  struct Case {
    std::string link;
    bool made;
    uint32_t ip;
    uint16_t port;
    uint32_t buddyIP;
    uint16_t buddyPort;
  };
  const uint32_t ip10005 = 10u | (5u << 24);
  const Case cases[] = {
      {"bcp://10.0.0.5", true, ip10005, 4662, 0, 0},
      {"bcp://10.0.0.5:", true, ip10005, 4662, 0, 0},
      {"bcp://10.0.0.5:4665", true, ip10005, 4665, 0, 0},
      {"BCP://10.0.0.5:4665", true, ip10005, 4665, 0, 0},
      {"bcp://" + id + ":10.0.0.9:4672", true, 0, 0, 10u | (9u << 24), 4672},
      {"bcp:", false, 0, 0, 0, 0}, {"bcp", false, 0, 0, 0, 0}, {"bcp:/", false, 0, 0, 0, 0}, {"bcp:x", false, 0, 0, 0, 0}, {"bcp://", false, 0, 0, 0, 0},
      {"bcp:xx10.0.0.5", false, 0, 0, 0, 0}, {"bcp://10.0.0", false, 0, 0, 0, 0}, {"bcp://10.0.0.256", false, 0, 0, 0, 0},
      {"bcp://host.example:4662", false, 0, 0, 0, 0}, {"bcp://10.0.0.5:0", false, 0, 0, 0, 0}, {"bcp://10.0.0.5:65536", false, 0, 0, 0, 0},
      {"bcp://10.0.0.5:-1", false, 0, 0, 0, 0}, {"bcp://10.0.0.5:4662x", false, 0, 0, 0, 0},
      {"bcp://0011:10.0.0.9:4672", false, 0, 0, 0, 0}, {"bcp://" + id + "zz:10.0.0.9:4672", false, 0, 0, 0, 0},
      {"bcp://" + id + ":10.0.0.9", false, 0, 0, 0, 0}, {"http://10.0.0.5", false, 0, 0, 0, 0}, {"", false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    FileSource* source = download->addSourceSpec(c.link.c_str());
    ASSERT_EQ(source != nullptr, c.made);
    if (!source) continue;
    UserMeta* user = source->getUserMeta();
    EXPECT_EQ(user->id, c.ip);
    EXPECT_EQ(user->port, c.port);
    EXPECT_EQ(user->buddyIP, c.buddyIP);
    EXPECT_EQ(user->buddyPort, c.buddyPort);
    if (c.buddyIP) {
      EXPECT_EQ(testsupport::hex(user->hash.data, 16), testsupport::hex(testsupport::unhex(id)));
    }
    delete source;
  }
  // Through the download: one source per peer, a second link finds it again.
  download->addSourceLink("bcp://10.0.0.5:4665");
  download->addSourceLink("bcp://10.0.0.5:4665");
  download->addSourceLink("bcp://nonsense");
  EXPECT_EQ(download->getSources()->size(), 1u);
  UserMeta user;
  user.id = ip10005;
  user.port = 4665;
  EXPECT_EQ(f.pool.addSourceTo(record->fileHash, &user, nullptr), download->getSources()->get(0));
  EXPECT_EQ(download->getSources()->size(), 1u);
  UniqueID other;
  other.data[0] = 0x77;
  EXPECT_EQ(f.pool.addSourceTo(other, &user, nullptr), nullptr);
}

// The source listing names the sources that have requests outstanding.
TEST(DownloadSources, ListingShowsSourcesWithRequests) {
  PoolFixture f;
  auto record = f.smallRecord("l.bin", 2, 100);
  Download* download = f.start(*record);
  ASSERT_NE(download, nullptr);
  struct Asking : ScriptedSource {
    using ScriptedSource::ScriptedSource;
    const char* getName() override { return "peer"; }
    void getRequests(uint32_t starts[3], uint32_t ends[3]) override {
      for (uint32_t i = 0; i < 3; ++i) starts[i] = i * 10, ends[i] = i == 1 ? 0 : i * 10 + 5;
    }
  };
  {
    Download::Hold hold(download);
    download->getSources()->addFirst(new Asking(download));
    download->getSources()->addFirst(new ScriptedSource(download));  // nothing asked
  }
  nettest::CapturedReporter reporter;
  download->printSources();
  EXPECT_EQ(reporter.text(), "Source: peer Unasked, (0,5) (10,0) (20,25)\n");
}

}  // namespace
