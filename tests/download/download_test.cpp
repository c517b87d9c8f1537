// A download fed by a scripted source: blocks chosen by the crumb
// bookkeeping arrive as a peer's data blocks (one crumb's bytes wrong once),
// the file completes on its own thread into the incoming directory with
// OpenSSL's MD4, its transferred count survives a save, and nothing is left
// in the temporary directory. Around it: sources by link, the empty file,
// a completion tried again, and a block too short to read.
#include <gtest/gtest.h>
#include <algorithm>

#include <cstring>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "core/meta/FileHash.h"
#include "core/meta/MetaTag.h"
#include "core/meta/UserMeta.h"
#include "core/settings/XMLStringTable.h"
#include "core/settings/CoreOptions.h"
#include "download/CompPartialFile.h"
#include "download/DownloadState.h"
#include "download/PartialFile.h"
#include "download/SharedFiles.h"
#include "i4min/error/error.h"
#include "i4min/file/file.h"
#include "tests/core/net/reporter_capture.h"
#include "tests/download/download_support.h"
#include "tests/download/fake_source_peers.h"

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
// download again with nothing missing; it completes at the first tick after
// a disk check that finds room once the retry's wait is over, not before.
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
  // The disk check the completion thread asks for once it has set the
  // state: it may still be on its way.
  dltest::PoolMessages& messages = dltest::poolMessages();
  messages.seen.clear();
  EXPECT_TRUE(testsupport::waitUntil([&] {
    messages.drain();
    return std::find(messages.seen.begin(), messages.seen.end(), uint32_t{IMSG_CHECKDISKSPACE}) != messages.seen.end();
  })) << "the completion thread asked for no disk check";
  f.tick(1);
  EXPECT_EQ(download->getStatus(), DL_QUEUED) << "tried again at a pace";
  f.tick(Download::kCompletionRetryMs - 1002);  // 1 ms short of the wait
  EXPECT_EQ(download->getStatus(), DL_QUEUED);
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
    download->listSource(new Asking(download));
    download->listSource(new ScriptedSource(download));  // nothing asked
  }
  nettest::CapturedReporter reporter;
  download->printSources();
  EXPECT_EQ(reporter.text(), "Source: peer Unasked, (0,5) (10,0) (20,25)\n");
}

}  // namespace

namespace {

using dltest::PoolFixture;
using dltest::ScriptedSource;

// A link-style source: at each tick of a looking download it takes a
// contiguous run inside one part (getPartnerRange) and writes it at once
// through the download's interface, with the download's lock held as a
// source's tick has it.
class RunSource : public FileSourceInterface {
 public:
  RunSource(Download* download, const std::vector<uint8_t>& data, int32_t everyTicks)
      : download_(download), data_(data), every_(everyTicks) {}
  double getSpeed() override { return 0.0; }
  void pause() override {}
  void cancel() override {}
  void downloadComplete() override {}
  void shutdown() override {}
  bool tick(int32_t) override {
    if (held || download_->state()->code != DL_LOOKING || ++ticks_ % every_ != 0) return true;
    uint32_t start = 0, end = 0;
    if (!download_->getPartnerRange(start, end)) return true;
    if (end - start > longest) {
      download_->progress.releaseBlock(start + longest, end);
      end = start + longest;
    }
    EXPECT_LE(end, data_.size());
    EXPECT_EQ(start / PART_SIZE, (end - 1) / PART_SIZE) << "a run stays inside one part";
    ++runs;
    download_->writeData(data_.data() + start, start, end);
    return true;
  }
  int runs = 0;
  bool held = false;  // writes nothing while set
  uint32_t longest = UINT32_MAX;  // a longer run is cut here and its rest given back

 private:
  Download* download_;
  const std::vector<uint8_t>& data_;
  int32_t every_;
  int32_t ticks_ = 0;
};

// One download fed by its sources: a block source whose blocks the test
// delivers (one crumb's bytes wrong once, every fifth block withheld and
// given back a round later) and a run source writing through writeData.
struct Fed {
  Fed(const char* name, std::vector<uint8_t> data, uint32_t spoilt) : name(name), data(std::move(data)), spoilt(spoilt) {}
  const char* name;
  std::vector<uint8_t> data;
  dltest::Hashes hashes;
  std::unique_ptr<FileMeta> record;
  Download* download = nullptr;
  ScriptedSource* blocks = nullptr;
  RunSource* runs = nullptr;
  uint32_t spoilt;
  std::vector<ScriptedSource::Block> withheld;
  uint64_t lastTransferred = 0;
  int delivered = 0;

  void attach(PoolFixture& f, Download* d) {
    download = d;
    ASSERT_NE(download, nullptr);
    blocks = f.addSource(download);
    runs = new RunSource(download, data, 9);
    Download::Hold hold(download);
    download->listSource(runs);
  }
  // Delivers what was asked, gives back what was withheld last round.
  void round() {
    {
      Download::Hold hold(download);
      for (const auto& b : withheld) download->progress.releaseBlock(b.start, b.end);
    }
    withheld.clear();
    std::vector<ScriptedSource::Block> asked;
    asked.swap(blocks->asked);
    for (const auto& b : asked) {
      if (++delivered % 5 == 0) {
        withheld.push_back(b);
        continue;
      }
      std::vector<uint8_t> bytes = data;
      if (b.start / CRUMB_SIZE == spoilt) {
        bytes[b.start] ^= 0x5A;
        spoilt = UINT32_MAX;
      }
      EXPECT_FALSE(dltest::deliver(*download, bytes, b.start, b.end));
    }
  }
  uint64_t transferred() { return download->partialFile()->bytesTransferred(); }
};

// Two downloads, one kept one file per part and one in a single data file,
// fed in-process: blocks chosen by the crumb bookkeeping arrive as data
// blocks (wrong bytes once, some withheld and given back), runs arrive
// through writeData. Once each has a third and a run (runs of a crumb at
// most until then, so that whatever blocks chance hands out, no run completes
// a file early) the pool shuts down and a new pool resumes both from their
// state files, their check running on a thread of its own while
// the pool ticks: "Transferred" comes back as saved and grows on. Both end in
// the incoming directory with OpenSSL's MD4, the temporary directory empty.
TEST(DownloadRun, TwoDownloadsSurviveAReloadAndCompleteWithTheirHashes) {
  PoolFixture f;
  Fed fed[2] = {{"split.bin", dltest::content(PART_SIZE + 123457, 41), 3},
                {"single.bin", dltest::content(5 * CRUMB_SIZE + 300001, 42), 4}};
  for (int i = 0; i < 2; ++i) {
    Fed& d = fed[i];
    d.hashes = dltest::opensslHashes(d.data, f.scratch.path());
    d.record = dltest::record(d.name, d.hashes, uint32_t(d.data.size()), true, true);
    coreOptions.partStyle = i == 1;
    d.attach(f, f.start(*d.record));
  }
  // Feeds each download until it has had enough: from then on its sources
  // give it nothing, whatever chance gave the other one meanwhile.
  auto run = [&](DLPool& pool, const std::function<bool(Fed&)>& enough) {
    auto allHad = [&] { return std::all_of(std::begin(fed), std::end(fed), enough); };
    for (int round = 0; round < 20000 && !allHad(); ++round) {
      pool.doTask(50);
      for (Fed& d : fed) {
        d.runs->held = enough(d);
        if (d.runs->held || d.download->getStatus() != DL_LOOKING) continue;
        d.round();
        uint64_t now = d.transferred();
        if (d.spoilt != UINT32_MAX) {
          EXPECT_GE(now, d.lastTransferred) << d.name << ": grows but for a failed crumb";
        }
        d.lastTransferred = now;
      }
    }
  };
  for (Fed& d : fed) d.runs->longest = CRUMB_SIZE;
  run(f.pool, [](Fed& d) { return d.transferred() > d.data.size() / 3 && d.runs->runs > 0; });
  uint64_t saved[2];
  for (int i = 0; i < 2; ++i) {
    saved[i] = fed[i].transferred();
    EXPECT_LT(saved[i], fed[i].data.size());
    EXPECT_GT(fed[i].runs->runs, 0) << fed[i].name;
  }
  f.pool.stopAll();

  // The next start: a new pool resumes the state files; the hashing
  // thread's check runs beside the pool's ticks.
  DLPool pool;
  pool.freeSpace = f.pool.freeSpace;
  dltest::poolMessages().pool = &pool;
  std::vector<Download*> toCheck;
  pool.checkResumed = [&toCheck](Download* d) { toCheck.push_back(static_cast<Download*>(d->addRef())); };
  pool.resumeDownloads(f.temp.path().c_str());
  ASSERT_EQ(pool.downloadCount(), 2u);
  ASSERT_EQ(toCheck.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    Download* d = pool.findByHash(fed[i].record->fileHash);
    ASSERT_NE(d, nullptr);
    d->release();
    EXPECT_EQ(d->getStatus(), DL_HASHING);
    EXPECT_EQ(d->partialFile()->bytesTransferred(), saved[i]) << fed[i].name << ": Transferred as saved";
    fed[i].download = d;
  }
  std::thread checker([&toCheck] {
    for (Download* d : toCheck) d->checkResumedParts();
  });
  // The pool ticks until the check has ended for both, however long the
  // other thread takes; a tick after its end may already have taken a
  // download off the queue.
  auto fetching = [](Fed& d) {
    int32_t code = d.download->getStatus();
    return code == DL_QUEUED || code == DL_LOOKING;
  };
  const bool checked = testsupport::waitUntil(
      [&] { return std::none_of(std::begin(fed), std::end(fed), [](Fed& d) { return d.download->getStatus() == DL_HASHING; }); },
      60000, [&](int32_t) {
        pool.doTask(1);
        for (Fed& d : fed) (void)d.download->getAvailability();
      });
  checker.join();
  EXPECT_TRUE(checked) << "the check did not end within 60 s";
  dltest::poolMessages().drain();
  for (int i = 0; i < 2; ++i) {
    Fed& d = fed[i];
    EXPECT_TRUE(fetching(d)) << d.name << ": status " << d.download->getStatus();
    EXPECT_EQ(d.transferred(), saved[i]) << d.name << ": nothing saved was lost in the check";
    d.lastTransferred = saved[i];
    d.download->addRef();  // kept past the pool's end, to read the final count
    d.attach(f, d.download);
  }
  run(pool, [&](Fed& d) { return !fetching(d); });
  for (Fed& d : fed) {
    SCOPED_TRACE(d.name);
    EXPECT_GT(d.transferred(), uint64_t(0));
    EXPECT_EQ(PoolFixture::awaitCompletion(d.download), DL_COMPLETE);
    EXPECT_EQ(d.transferred(), d.data.size());
  }
  dltest::poolMessages().drain();
  EXPECT_EQ(pool.downloadCount(), 0u);
  for (Fed& d : fed) {
    SCOPED_TRACE(d.name);
    std::string final = f.incoming + "/" + d.name;
    EXPECT_EQ(testsupport::readBytes(final), d.data);
    EXPECT_EQ(dltest::opensslHashes(testsupport::readBytes(final), f.scratch.path()).file, d.hashes.file);
    d.download->release();
    SharedFiles::current().removeSharedFile(d.record->fileHash);
  }
  EXPECT_TRUE(dltest::entries(f.temp.path()).empty()) << "the temporary directory ends empty";
  dltest::poolMessages().pool = &f.pool;
}

}  // namespace

namespace {

// A run of a whole part (what getPartnerRange hands a link source) written
// at once through writeData is taken whole, crumb by crumb: none of it is
// lost from the bookkeeping while the file still misses it.
TEST(DownloadRun, ARunOfAWholePartWrittenAtOnceIsTakenWhole) {
  PoolFixture f;
  const uint32_t size = PART_SIZE + 5000;
  std::vector<uint8_t> data = dltest::content(size, 43);
  auto record = dltest::record("run.bin", dltest::opensslHashes(data, f.scratch.path()), size, true, true);
  Download* download = f.start(*record);
  ASSERT_NE(download, nullptr);
  Download::Hold hold(download);
  uint32_t start = 0, end = 0;
  while (download->getPartnerRange(start, end) && end - start < PART_SIZE) {
  }
  ASSERT_EQ(start, 0u);
  ASSERT_EQ(end, PART_SIZE);
  download->writeData(data.data(), start, end);
  EXPECT_FALSE(download->partialFile()->overlaps(0, PART_SIZE));
  EXPECT_TRUE(download->partialFile()->partVerified(0));
  EXPECT_EQ(download->partialFile()->bytesTransferred(), PART_SIZE);
}

}  // namespace

namespace {

// A source as the detail view sees it.
class ShownSource : public ScriptedSource {
 public:
  ShownSource(Download* download, const char* name, int32_t code, double speed, const char* file)
      : ScriptedSource(download), name_(name), code_(code), speed_(speed), file_(file) {}
  const char* getName() override { return name_; }
  int32_t getStateCode() override { return code_; }
  double getSpeed() override { return speed_; }
  const char* getFileName() override { return file_; }

 private:
  const char* name_;
  int32_t code_;
  double speed_;
  const char* file_;
};

// The console's view of one download: without sources its status and
// priority (only for a priority 0-3), with sources one numbered line each
// (a nameless source shows "???", one on queue an empty line), the page
// viewer capturing from the head line on.
TEST(DownloadSources, TheDetailViewShowsStatusPriorityAndEverySource) {
  PoolFixture f;
  if (!priorityNames) initStringTables("");
  auto record = f.smallRecord("v.bin", 3, 100);
  Download* download = f.start(*record);
  ASSERT_NE(download, nullptr);
  int paging = 0;
  f.pool.startPaging = [&paging] { ++paging; };
  struct Case {
    int32_t priority;
    const char* shown;
  };
  const Case cases[] = {
      {0, "No sources for: v.bin:\n status: Queued\t\tpriority: Low\n"},
      {2, "No sources for: v.bin:\n status: Queued\t\tpriority: High\n"},
      {7, "No sources for: v.bin:\n"},
      {-1, "No sources for: v.bin:\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.priority);
    download->priority = c.priority;
    nettest::CapturedReporter reporter;
    download->showUserFileStatus();
    EXPECT_EQ(reporter.text(), c.shown);
  }
  EXPECT_EQ(paging, 0);

  {
    Download::Hold hold(download);
    LL* sources = download->getSources();
    sources->addFirst(new ShownSource(download, "waiting", 3, 0.0, "q.bin"));
    sources->addFirst(new ShownSource(download, "", 0, 0.0, nullptr));
    sources->addFirst(new ShownSource(download, "peer", 0, 1.5, "remote.bin"));
  }
  nettest::CapturedReporter reporter;
  download->showUserFileStatus();
  EXPECT_EQ(paging, 1);
  EXPECT_EQ(reporter.text(),
            "Showing user, filename, and status for 3 sources\n"
            "1) user: peer\t\tstatus: Unasked speed: 1.50\n   file name: remote.bin\n"
            "2) user: ???\t\tstatus: Unasked speed: 0.00\n   file name: \n"
            "\n");
}

// A slot a peer offers goes to the first download, in list order, whose
// state and source of that peer take it; nobody taking it answers false for
// the caller to decline.
TEST(DownloadSources, AnOfferedSlotGoesToTheFirstDownloadThatTakesIt) {
  PoolFixture f;
  auto a = f.smallRecord("a.bin", 4, 100);
  auto b = f.smallRecord("b.bin", 5, 100);
  Download* first = f.start(*a);
  Download* second = f.start(*b);
  ASSERT_TRUE(first && second);
  dltest::FakeSourcePeers peers;
  f.pool.setPeers(&peers);
  Peer* offering = peers.add(0x0100007F, 4662);
  Peer* refused = peers.add(0x0200007F, 4662);
  Peer* gone = peers.add(0x0300007F, 4662);
  peers.of(gone).listed = false;
  struct Taker : ScriptedSource {
    Taker(Download* d, Peer* mine) : ScriptedSource(d), mine(mine) {}
    bool openSlot(Peer* peer) override { return ++offers, peer == mine; }
    Peer* connection() override { return mine; }
    Peer* mine;
    int offers = 0;
  };
  auto* queued = new Taker(first, offering);
  auto* looking = new Taker(second, offering);
  for (auto [d, s] : {std::pair{first, queued}, std::pair{second, looking}}) {
    Download::Hold hold(d);
    d->listSource(s);
  }
  second->tick(1);  // only the second is looking: a queued download takes no slot
  ASSERT_EQ(second->getStatus(), DL_LOOKING);
  ASSERT_EQ(first->getStatus(), DL_QUEUED);
  // Each caller holds one use, which the pool gives back while the peer is
  // listed; an offer nobody takes is declined.
  for (Peer* p : {offering, refused, gone}) peers.of(p).uses = 1;
  EXPECT_TRUE(f.pool.openSlot(offering));
  EXPECT_EQ(queued->offers, 0);
  EXPECT_EQ(looking->offers, 1);
  EXPECT_EQ(peers.take(), std::vector<std::string>{});
  EXPECT_FALSE(f.pool.openSlot(refused));
  EXPECT_EQ(peers.take(), std::vector<std::string>{"cancel"});
  EXPECT_FALSE(f.pool.openSlot(gone));
  EXPECT_FALSE(f.pool.openSlot(nullptr));
  EXPECT_EQ(looking->offers, 1) << "only the sources a peer's connection or user names are offered its slot";
  EXPECT_EQ(peers.of(offering).uses, 0);
  EXPECT_EQ(peers.of(refused).uses, 0);
  EXPECT_EQ(peers.of(gone).uses, 1) << "a peer no longer listed is not touched";
  EXPECT_EQ(peers.take(), std::vector<std::string>{});
  f.pool.setPeers(nullptr);
}

}  // namespace
