// An upload of a file still downloading: it reads what has arrived, and once
// the download completed it goes on from the finished file wherever its
// shared record says it now is.
#include "transfer/Upload.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "download/Download.h"
#include "download/DownloadState.h"
#include "tests/download/download_support.h"
#include "tests/download/partial_file_support.h"
#include "tests/transfer/upload_fixture.h"

namespace uploadtest {
namespace {

// The fake pool, with the download of the test as the only download.
class DownloadPeers : public FakePeers {
 public:
  Download* findDownload(const UniqueID&) override {
    if (download) download->addRef();
    return download;
  }
  void releaseDownload(Download* d) override { d->release(); }
  Download* download = nullptr;
};

// The first crumb of the download arrives; answers the blocks asked beyond
// it, which wait.
std::vector<dltest::ScriptedSource::Block> firstCrumbArrives(dltest::PoolFixture& f, Download* download,
                                                             dltest::ScriptedSource* source,
                                                             const std::vector<uint8_t>& data) {
  std::vector<dltest::ScriptedSource::Block> later;
  for (int round = 0; round < 100 && download->partialFile()->bytesTransferred() < 486400; ++round) {
    f.tick(100);
    std::vector<dltest::ScriptedSource::Block> blocks;
    blocks.swap(source->asked);
    for (auto& b : blocks) {
      if (b.end <= 486400) dltest::deliver(*download, data, b.start, b.end);
      else later.push_back(b);
    }
  }
  return later;
}

TEST(PartUploadTest, ReadsArrivedBytesThenTheFinishedFileWhereItsRecordSays) {
  dltest::PoolFixture f;
  const uint32_t size = 3 * 486400 + 1000;
  std::vector<uint8_t> data = dltest::content(size, 7);
  dltest::Hashes hashes = dltest::opensslHashes(data, f.scratch.path());
  auto record = dltest::record("moving.bin", hashes, size, true, true);
  const UniqueID fileHash = record->fileHash;
  Download* download = f.start(*record);
  ASSERT_NE(download, nullptr);
  download->addRef();  // kept past the pool's end of it
  dltest::ScriptedSource* source = f.addSource(download);

  auto peers = std::make_unique<DownloadPeers>();
  peers->download = download;
  peers->shared.push_back({fileHash, {"moving.bin", "", 0}});  // a download's record: no path
  UploadPool pool(peers.get());
  Peer peer(parseIP("127.0.0.2"), 4002, false, nullptr);
  peer.user.verified = 1;
  peers->listed[peer.user.id] = &peer;
  peers->answers[peer.user.id] = ClientPool::kListed;
  nettest::CapturedReporter reporter;

  std::vector<dltest::ScriptedSource::Block> later = firstCrumbArrives(f, download, source, data);
  pool.onStartUploadRequest(&peer, fileHash);
  pool.doTask(1);
  uint32_t starts[3] = {1000, 0, 0}, ends[3] = {2000, 0, 0};
  pool.onRequestParts(&peer, fileHash, starts, ends);
  ASSERT_EQ(peers->frames.size(), 2u);
  for (const DataFrame& frame : peers->frames)
    EXPECT_EQ(frame.data, std::string(data.begin() + frame.start, data.begin() + frame.end));

  // Not arrived yet: the upload ends with nothing sent.
  uint32_t missing[3] = {486400, 0, 0}, missingEnd[3] = {487400, 0, 0};
  while (peers->write(&peer)) {
  }
  pool.onStartUploadRequest(&peer, fileHash);
  pool.doTask(1);
  size_t before = peers->frames.size();
  pool.onRequestParts(&peer, fileHash, missing, missingEnd);
  EXPECT_EQ(peers->frames.size(), before);
  EXPECT_NE(reporter.text().find("Part not there\n"), std::string::npos);
  while (peers->write(&peer)) {
  }

  // The download completes; its file then lies under another name.
  for (auto& b : later) dltest::deliver(*download, data, b.start, b.end);
  for (int round = 0; round < 1000 && download->getStatus() != DL_COMPLETING; ++round) {
    f.tick(100);
    std::vector<dltest::ScriptedSource::Block> blocks;
    blocks.swap(source->asked);
    for (auto& b : blocks) dltest::deliver(*download, data, b.start, b.end);
  }
  ASSERT_EQ(dltest::PoolFixture::awaitCompletion(download), DL_COMPLETE);
  std::string moved = f.incoming + "/2_moving.bin";
  ASSERT_EQ(std::rename((f.incoming + "/moving.bin").c_str(), moved.c_str()), 0);
  struct Case {
    const char* name;
    std::string recordPath;
    bool served;
  } cases[] = {
      {"the record's path, not the download's name", moved, true},
      {"no path known: not found", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peers->shared[0].second.path = c.recordPath;
    peers->directories = {f.incoming};
    // A PartUpload opened while the download still ran meets the completion.
    Upload* upload = new PartUpload(download, &peer, nullptr, peers.get());
    upload->fileHash = fileHash;
    upload->addRef();
    uint32_t s[3] = {2 * 486400, 0, 0}, e[3] = {2 * 486400 + 500, 0, 0};
    upload->setRanges(s, e);
    size_t n = peers->frames.size();
    EXPECT_EQ(upload->sendNext(), c.served);
    if (c.served) {
      ASSERT_EQ(peers->frames.size(), n + 1);
      EXPECT_EQ(peers->frames.back().data,
                std::string(data.begin() + 2 * 486400, data.begin() + 2 * 486400 + 500));
    } else {
      EXPECT_NE(reporter.text().find("Part done but not found\n"), std::string::npos);
    }
    upload->release();
    while (peers->write(&peer)) {
    }
  }
  pool.peerDeleted(&peer);
  download->release();
}


// A download being completed holds its uploads; the release that follows
// may find the partial file unready: a completion that failed, or one still
// running when the download ended. Such an upload must not keep its slot
// for ever; one whose completion ends after the release goes on from the
// finished file.
TEST(PartUploadTest, AnUploadReleasedUnreadyGivesUpItsSlotOrGoesOnOnceReady) {
  enum Outcome { kKept, kDropped, kServed };
  struct Case {
    const char* name;
    bool release;        // the hold is given back while the file is completing
    int32_t afterState;  // the partial file's state after the release
    Outcome outcome;     // past the stall time: still held, dropped, or the range sent
  } cases[] = {
      {"held while the download completes", false, PF_COMPLETING, kKept},
      {"released after the completion failed", true, PF_DISCARDED, kDropped},
      {"released while completing, the download gone", true, PF_COMPLETING, kDropped},
      {"released while completing, completed after", true, PF_COMPLETED, kServed},
  };
  uint32_t seed = 11;  // each case its own file: a known one is not downloaded again
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dltest::PoolFixture f;
    const uint32_t size = 3 * 486400 + 1000;
    std::vector<uint8_t> data = dltest::content(size, seed++);
    dltest::Hashes hashes = dltest::opensslHashes(data, f.scratch.path());
    auto record = dltest::record("held.bin", hashes, size, true, true);
    const UniqueID fileHash = record->fileHash;
    Download* download = f.start(*record);
    ASSERT_NE(download, nullptr);
    download->addRef();
    firstCrumbArrives(f, download, f.addSource(download), data);
    // Where the finished file lies once the completion has ended.
    const std::string finished = f.scratch.file("finished.bin");
    testsupport::writeBytes(finished, data);

    auto peers = std::make_unique<DownloadPeers>();
    peers->download = download;
    peers->shared.push_back({fileHash, {"held.bin", "", 0}});
    peers->directories = {f.scratch.path()};
    UploadPool pool(peers.get());
    Peer peer(parseIP("127.0.0.3"), 4003, false, nullptr);
    peer.user.verified = 1;
    peers->listed[peer.user.id] = &peer;
    peers->answers[peer.user.id] = ClientPool::kListed;
    nettest::CapturedReporter reporter;

    pool.onStartUploadRequest(&peer, fileHash);
    pool.doTask(1);
    uint32_t starts[3] = {0, 0, 0}, ends[3] = {400000, 0, 0};
    pool.onRequestParts(&peer, fileHash, starts, ends);
    UploadSlot* slot = pool.findSlotForUser(&peer.user);
    ASSERT_NE(slot, nullptr);
    Upload* upload = slot->upload();
    ASSERT_NE(upload, nullptr);
    upload->addRef();  // looked at after the slot let it go

    PartialFile* partial = download->partialFile();
    partial->setState(PF_COMPLETING);
    pool.stopUploadsOf(fileHash, true);
    if (c.release) pool.stopUploadsOf(fileHash, false);
    EXPECT_TRUE(upload->held());
    partial->setState(c.afterState);
    if (c.afterState == PF_COMPLETED) peers->shared[0].second.path = finished;
    size_t framesBefore = peers->frames.size();

    // The downloader reads everything it is sent.
    for (int32_t t = 0; t < UploadSlot::kStalledMs + 5000; t += 1000) {
      pool.doTask(1000);
      while (peers->write(&peer)) {
      }
    }
    EXPECT_EQ(slot->upload() == upload, c.outcome == kKept) << reporter.text();
    EXPECT_EQ(upload->peerGone(), c.outcome == kDropped);
    std::string sent;
    for (size_t i = framesBefore; i < peers->frames.size(); i++) {
      const DataFrame& frame = peers->frames[i];
      EXPECT_EQ(frame.start, 1024 + sent.size());
      sent += frame.data;
    }
    if (c.outcome == kServed) {
      // The two packets sent before the hold, then the rest from the file.
      EXPECT_EQ(peers->frames[framesBefore - 1].end, 1024u);
      EXPECT_EQ(sent.size() + 1024, 400000u);
      EXPECT_TRUE(sent == std::string(data.begin() + 1024, data.begin() + 400000)) << "not the file's bytes";
    } else {
      EXPECT_EQ(sent.size(), 0u);
    }
    // Once its packets are gone the ended upload gives the peer back.
    peers->dropQueued(&peer);
    upload->release();
    if (c.outcome == kDropped) {
      EXPECT_EQ(peers->uses[&peer], 0);
    }
    pool.peerDeleted(&peer);
    partial->setState(PF_ACTIVE);
    download->release();
  }
}

// A split download without part hashes whose whole-file check fails with no
// part found differing drops its hash sets at every completion, which
// replaces the record's tags. The download completes three times on its own
// thread, as the client completes it again and again, while read runs on
// this thread over and over.
void whileCompletionsDropTheHashSets(const std::function<void(Download*)>& read) {
  dltest::TempDir temp;
  const uint32_t size = PART_SIZE + 5000;
  std::vector<uint8_t> data = dltest::content(size, 23);
  dltest::Hashes hashes = dltest::opensslHashes(data, temp.path());
  auto record = dltest::record("unsure.bin", hashes, size, false, false);
  Download* download = new Download;
  download->addRef();
  ASSERT_TRUE(download->newFile(record.get(), true));
  std::vector<uint8_t> sent = data;
  sent[PART_SIZE + 10] ^= 1;  // one wrong byte that nothing could tell
  dltest::writeRange(*download->partialFile(), sent, 0, size);
  ASSERT_TRUE(download->partialFile()->isEmpty());

  std::atomic<bool> completing{true};
  std::vector<Download::Completion> outcomes;
  std::thread completion([&] {
    for (int i = 0; i < 3; ++i) outcomes.push_back(download->runCompletion());
    completing = false;
  });
  while (completing) read(download);
  completion.join();
  EXPECT_EQ(outcomes, std::vector<Download::Completion>(3, Download::Completion::TryAgain));
  EXPECT_STREQ(download->partialFile()->displayName(), "unsure.bin");
  download->release();
}

// Uploads of the file made meanwhile, as requests for it arrive: each takes
// the file's name, never the record's tags the completion frees.
TEST(PartUploadTest, UploadsMadeWhileCompletionsDropTheHashSetsKeepTheName) {
  nettest::CapturedReporter reporter;
  FakePeers peers;
  whileCompletionsDropTheHashSets([&](Download* download) {
    Upload* upload = new PartUpload(download, nullptr, nullptr, &peers);
    upload->addRef();
    upload->release();
  });
}

// The record read whole meanwhile, as the console dump and the GUI packets
// read it: a reader never meets tags or hash sets half replaced.
TEST(PartUploadTest, TheRecordReadWhileCompletionsDropTheHashSetsIsWhole) {
  int reads = 0, whole = 0;
  UniqueID fileHash;
  whileCompletionsDropTheHashSets([&](Download* download) {
    PartialFile* file = download->partialFile();
    std::unique_ptr<FileMeta> copy(file->withRecord([](FileMeta& record) { return new FileMeta(record); }));
    if (reads++ == 0) fileHash = copy->fileHash;
    if (std::strcmp(copy->name(), "unsure.bin") == 0 && copy->fileHash == fileHash) whole++;
  });
  EXPECT_GT(reads, 0);
  EXPECT_EQ(whole, reads);
}

}  // namespace
}  // namespace uploadtest
