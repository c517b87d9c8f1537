/*
 * Checks the transfer side by driving its real pools: it hands out and releases random blocks of a
 * download, replays shared files into new downloads, walks a file source through failed connects
 * and counts upload slots across ticks. The download tests make a record with a random hash, keep
 * their own reference on the download and give it back at the end. Progress and source states are
 * touched under Download::Hold, and that lock has to be let go before the pool is ticked.
 */
#include "transfer/TransferTest.h"

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "core/meta/FileHash.h"
#include "core/meta/FileList.h"
#include "core/meta/FileMeta.h"
#include "core/report/UIGateway.h"
#include "core/settings/CoreOptions.h"
#include "core/util/BoolArray.h"
#include "download/DLPool.h"
#include "download/Download.h"
#include "download/DownloadState.h"
#include "download/FileSource.h"
#include "download/GapList.h"
#include "download/SharedFiles.h"
#include "i4min/error/error.h"
#include "i4min/file/file.h"
#include "i4min/threads/linux/linux_threads.h"
#include "transfer/HashThread.h"
#include "transfer/Peer.h"
#include "transfer/Upload.h"
#include "transfer/UploadPool.h"
#include "transfer/UploadSlot.h"

namespace {

// The source state codes the source test walks through.
constexpr int32_t kUnasked = 0;
constexpr int32_t kConnecting = 1;
// The end state: tick is expected to answer false in it, while a source in kGone comes back to
// kUnasked after enough back-off.
constexpr int32_t kBadSource = 6;
constexpr int32_t kGone = 7;
// Long enough for a gone source to be asked again.
constexpr int32_t kBackOffMs = 12000000;

std::unique_ptr<FileMeta> testRecord(const char* name, uint32_t size) {
  auto record = std::make_unique<FileMeta>();
  record->setName(name);
  record->setFileSize(size);
  // A random hash keeps the record apart from the client's own downloads and from those of earlier
  // runs, so a lookup by hash finds this one.
  record->fileHash.randomize();
  return record;
}

// A new download of the record, referenced by the caller; null when its
// partial file cannot be made.
Download* newDownload(DLPool& pool, FileMeta* record) {
  auto* download = new Download(&pool);
  // Taken before newFile, so that a failure is undone by the release below instead of a delete.
  download->addRef();
  if (download->newFile(record)) return download;
  download->release();
  return nullptr;
}

}  // namespace

TransferTest::TransferTest(Target source, Target uploadPeer, DLPool& downloads, UploadPool& uploads)
    : source_(source), uploadPeer_(uploadPeer), downloads_(downloads), uploads_(uploads) {}

bool TransferTest::run() {
  mainUI->report(" TransferTest test:");
  return testFileSource();
}

bool TransferTest::blockTest(uint32_t size) {
  auto record = testRecord("blocktest", size);
  Download* download = newDownload(downloads_, record.get());
  if (!download) return false;
  bool ok = true;
  {
    // The hold ends with this inner block: release may free the download, and the lock must not be
    // given back after that.
    Download::Hold hold(download);
    DLProgress& progress = download->progress;
    const uint32_t crumbs = progress.crumbCount();
    progress.print();
    progress.print();
    std::vector<Range> ranges(crumbs);
    for (int pass = 0; pass < 2 && ok; pass++) {
      for (uint32_t i = 0; i < crumbs && ok; i++) {
        BoolArray bits(crumbs);
        bits.randomize();
        uint32_t start = ranges[i].start, end = ranges[i].end;
        // start and end go in as the range this index had before, and come back as the new block.
        // False means that nothing in this random map can be handed out, and the old range stays.
        if (!progress.getNextBlock(&bits, start, end, 0)) continue;
        const uint32_t crumb = start / CRUMB_SIZE;
        // A block must not be empty, must lie within one crumb and must come from a crumb the map
        // offers. end is exclusive, hence end - 1: a block ending exactly at CRUMB_SIZE still
        // belongs to crumb 0.
        ok = end > start && crumb == (end - 1) / CRUMB_SIZE && bits.get(crumb);
        ranges[i].set(start, end);
      }
      for (Range& r : ranges) {
        if (r.empty()) continue;
        // Half of the blocks are given back whole. The others are given back from a random point
        // on, as if their front had arrived, which leaves broken crumbs for the second pass.
        if (i4_rand(2)) progress.releaseBlock(r.start, r.end);
        else progress.releaseBlock(r.start + i4_rand(r.length()), r.end);
      }
    }
    for (uint32_t i = 0; i < crumbs && ok; i++)
      for (uint32_t j = i + 1; j < crumbs && ok; j++) ok = !ranges[i].overlaps(ranges[j]);
    progress.print();
  }
  download->cancel();
  download->release();
  return ok;
}

bool TransferTest::testDLProgress() {
  mainUI->report(" TransferTest::testDLProgress()");
  for (uint32_t size : {23894u, 486400u, 24989293u})
    if (!blockTest(size)) return false;
  auto record = testRecord("crumbtest", 9728030);
  Download* download = newDownload(downloads_, record.get());
  if (!download) return false;
  bool ok;
  {
    Download::Hold hold(download);
    // The count rounds up, so the short rest at the end is a crumb of its own. 21 crumbs are
    // numbered 0 to 20, which makes crumb 10 valid below; a wrong count still goes through the
    // clean-up.
    ok = download->progress.crumbCount() == 21;
    if (ok) {
      download->progress.gotCrumb(10);
      download->progress.print();
    }
  }
  download->cancel();
  download->release();
  return ok;
}

bool TransferTest::feed(Download* download, const char* path, uint32_t size) {
  std::unique_ptr<i4_file> file(HashThread::openShareable(path));
  if (!file) return false;
  uint8_t block[5000];
  for (uint32_t offset = 0; offset < size;) {
    // At most 3999 bytes, so data and the 8 bytes in front fit the block. A draw of 0 sends an
    // empty range and the loop tries again from the same offset.
    uint32_t end = offset + i4_rand(4000);
    if (end > size) end = size;
    i4_ram_file_class writer(block, sizeof block, 0);
    writer.write_32(offset);
    writer.write_32(end);
    if (end > offset && file->read(block + 8, int(end - offset)) != int(end - offset)) return false;
    // The message is start, end, then the data. A first draw of 1500 writes 0 and 1500, reads 1500
    // bytes to block + 8, and the reader covers 1508. The file is read in order, so no seek is
    // needed.
    i4_ram_file_class reader(block, 8 + (end - offset), 0);
    try {
      download->gotData(&reader, nullptr);
    } catch (i4_err&) {
      return false;  // the download could not take it (a full disk): next file
    }
    offset = end;
  }
  return true;
}

bool TransferTest::testTransfer() {
  mainUI->report(" TransferTest::testTransfer()");
  coreOptions.partStyle = false;
  // Copies, so that completing a download (which touches the shared list)
  // never meets the list held.
  std::vector<std::unique_ptr<FileMeta>> records;
  {
    FileList& files = SharedFiles::current().sharedFiles();
    std::lock_guard<LLsafe> hold(*files.list());
    for (LLIterator it(files.list()); it.hasMore();)
      records.push_back(std::make_unique<FileMeta>(*static_cast<FileMeta*>(it.next())));
  }
  for (auto& record : records) {
    Download* download = newDownload(downloads_, record.get());
    if (!download) continue;
    {
      Download::Hold hold(download);
      // Set by hand, since no peer takes part that would bring the download into this state.
      download->setState(new DLS_Downloading(download));
    }
    // The result is not looked at: one unreadable file does not keep the others from being fed.
    feed(download, record->path.c_str(), record->fileSize());
    download->release();
  }
  return true;
}

namespace {

// The source's state code is expected; otherwise the step is reported.
bool expectCode(FileSource& source, int32_t code, const char* step) {
  if (source.getStateCode() == code) return true;
  mainUI->report("\t%s: code %d, expected %d", step, source.getStateCode(), code);
  return false;
}

}  // namespace

bool TransferTest::testFileSource() {
  mainUI->report(" TransferTest::testFileSource()");
  auto record = testRecord("test.file", 100);
  downloads_.startDownload(record.get());
  Download* download = downloads_.findByHash(record->fileHash);
  if (!download) return false;
  download->lock();
  // The lock must refuse its own holder. Should it be granted after all, the extra unlock keeps
  // the count even before the test fails.
  const bool recursive = download->tryLock(1);
  if (recursive) download->unlock();
  download->unlock();
  const bool ok = !recursive && sourceStates(download);
  download->release();
  return ok;
}

bool TransferTest::sourceStates(Download* download) {
  // Optional, so that awaitGate can let go of the lock in the middle of the walk and take it
  // again.
  std::optional<Download::Hold> hold(download);
  // A connect waits for the pool's gate, which the last one shut: the pool's
  // clock runs past it, without the lock its pass takes.
  auto awaitGate = [&] {
    if (download->pool().connectAllowed()) return;
    hold.reset();
    downloads_.doTask(int32_t(DLPool::kQuietMs));
    hold.emplace(download);
  };
  mainUI->report("\ttest1");
  {
    FileSource own(&coreOptions.ownUser(), download, nullptr);
    if (!expectCode(own, kUnasked, "own address")) return false;
    awaitGate();
    own.ask();
    // The client's own address must be turned down by ask at once, without passing through
    // kConnecting.
    if (!expectCode(own, kBadSource, "own address asked")) return false;
    if (own.tick(10)) return false;
  }
  mainUI->report("\ttest2");
  UserMeta user;
  user.id = source_.ip;
  user.port = source_.port;
  FileSource source(&user, download, nullptr);
  for (int cycle = 0; cycle < 6; cycle++) {
    if (!expectCode(source, kUnasked, "before ask")) return false;
    awaitGate();
    source.ask();
    if (!expectCode(source, kConnecting, "asked")) return false;
    // The failure is reported by hand with the address that was asked, so the walk does not wait
    // for the network.
    source.connectFailed(source_.ip, source_.port);
    if (!expectCode(source, kGone, "connect failed")) return false;
    if (source.ask() || !expectCode(source, kGone, "asked again")) return false;
    // Four ticks make 48000000 ms. After each of the first five failures they must bring the
    // source back to kUnasked, which the next cycle checks; after the sixth it must be bad for
    // good.
    for (int i = 0; i < 4; i++) source.tick(kBackOffMs);
  }
  return expectCode(source, kBadSource, "six failures") && !source.tick(10);
}

bool TransferTest::testPartners() {
  mainUI->report("\ttestPartners");
  return true;
}

bool TransferTest::uploadPoolTest() {
  mainUI->report("\tuploadPoolTest");
  // Lives on the stack, so peerDeleted has to run before this method returns, or the pool would
  // keep a pointer to it.
  Peer peer(uploadPeer_.ip, uploadPeer_.port, false, nullptr);
  peer.pr = 1;
  peer.user.setName("Peer");
  // No tick gives a slot the partner score: the peer takes one as a
  // partner's range request does.
  UploadSlot* taken = uploads_.takeSlotForPartner(&peer);
  if (!taken) return false;
  taken->setScore(Upload::kPartnerScore);
  bool ok = true;
  for (int round = 0; round < 2 && ok; round++) {
    uploads_.doTask(10);
    int partnerSlots = 0, peerSlots = 0;
    for (UploadSlot* slot : uploads_.slots()) {
      if (slot->getScore() == Upload::kPartnerScore) partnerSlots++;
      if (slot->isUser(&peer.user)) peerSlots++;
    }
    // The ticks must neither take the slot away nor give the same peer a second one.
    ok = partnerSlots == 1 && peerSlots == 1;
  }
  if (UploadSlot* slot = uploads_.findSlotForUser(&peer.user)) slot->dropRequest();
  taken->setScore(UploadSlot::kIdleScore);
  uploads_.peerDeleted(&peer);
  return ok;
}
