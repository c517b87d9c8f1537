/*
 * Supplies the machinery for running real downloads in-process, without a network. A source's tick
 * claims block ranges from the download's crumb bookkeeping, and the test turns those ranges into
 * peer-style messages that go into gotData. Finished work comes back as messages on the global
 * queue, which have an effect on the pool only once they are drained. The queue handler, the
 * settings and the shared file list outlive a single test, so the fixture resets them when it is
 * built and clears up again when it ends.
 */
#include "tests/download/download_support.h"

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "core/settings/CoreOptions.h"
#include "download/CrumbDoneHandler.h"
#include "download/DownloadState.h"
#include "download/PartnerHooks.h"
#include "download/SharedFiles.h"
#include "download/TransferSettings.h"
#include "i4min/error/error.h"
#include "i4min/file/file.h"
#include "i4min/memory/malloc4.h"
#include "tests/support/test_support.h"

namespace dltest {

ScriptedSource::ScriptedSource(Download* download, uint32_t blockSize)
    : download_(download), crumbs_(download->getCrumbCount()), blockSize_(blockSize) {
  for (uint32_t i = 0; i < crumbs_.size(); ++i) crumbs_.set(i, true);
}

// Claims at most one block per tick. A claimed block stays claimed in the bookkeeping until the
// test delivers it or gives it back with releaseBlock.
bool ScriptedSource::tick(int32_t elapsedMs) {
  (void)elapsedMs;
  if (download_->state()->code != DL_LOOKING) return true;
  Block block{};
  if (download_->progress.getNextBlock(&crumbs_, block.start, block.end, blockSize_)) asked.push_back(block);
  return true;
}

// Writes both offsets low byte first, and end is exclusive. With start 10 and end 12 the message
// is 0A 00 00 00 0C 00 00 00 followed by data[10] and data[11], 10 bytes in all. Needs start <=
// end <= data.size().
std::vector<uint8_t> dataMessage(const std::vector<uint8_t>& data, uint32_t start, uint32_t end) {
  std::vector<uint8_t> out;
  for (uint32_t v : {start, end})
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
  out.insert(out.end(), data.begin() + start, data.begin() + end);
  return out;
}

// Only i4_err counts as a raised error; an exception of another type passes through to the test.
bool deliver(Download& download, const std::vector<uint8_t>& data, uint32_t start, uint32_t end) {
  std::vector<uint8_t> message = dataMessage(data, start, end);
  i4_ram_file_class reader(message.data(), uint32_t(message.size()), 0);
  try {
    download.gotData(&reader, nullptr);
  } catch (i4_err&) {
    return true;
  }
  return false;
}

void PoolMessages::handleMessage(MessageQ::Message* message) {
  // Recorded before the pool check, so ids are also seen while no pool is attached.
  seen.push_back(message->id);
  if (!pool) return;
  switch (message->id) {
    case IMSG_ENDDOWNLOAD:
      pool->endDownload(static_cast<Download*>(message->pointer()));
      break;
    case IMSG_CHECKDISKSPACE:
      pool->checkDiskSpace();
      break;
    case IMSG_SELECTACTIVE:
      pool->selectHighest(message->data != 0);
      break;
    case IMSG_OPENSLOT:
      pool->openSlotBySerial(message->data);
      break;
    default:
      break;
  }
}

// The size is read again on each turn, so messages posted by a handler during the drain are run
// too.
void PoolMessages::drain() {
  while (messageQ.size() > 0) messageQ.doTask(0);
}

PoolMessages& poolMessages() {
  // One instance for the whole process: the queue keeps a pointer to this handler after a fixture
  // has ended.
  static PoolMessages messages;
  return messages;
}

PoolFixture::PoolFixture() : incoming(scratch.file("incoming")) {
  mkdir(incoming.c_str(), 0755);
  TransferSettings::setIncoming(incoming.c_str());
  TransferSettings::setResHD(0);
  TransferSettings::setHordeEnabled(true);
  PartnerHooks::resetBuiltIn();
  // coreOptions is global and tests change it (resumeOne leaves partStyle set), so each fixture
  // sets these fields afresh.
  coreOptions.setUploadLimit(0);
  coreOptions.setDownloadLimit(0);
  coreOptions.maxDownSpeed = 0;
  coreOptions.lineDown = 0;
  coreOptions.currentDownSpeed = 0;
  coreOptions.partStyle = false;
  // Reads freeBytes at each call, so a test can change the free space midway.
  pool.freeSpace = [this](const char*) { return freeBytes; };
  PoolMessages& messages = poolMessages();
  for (uint32_t id : {IMSG_ENDDOWNLOAD, IMSG_CHECKDISKSPACE, IMSG_SELECTACTIVE, IMSG_CRUMBDONE, IMSG_OPENSLOT})
    messageQ.setHandler(id == IMSG_CRUMBDONE ? static_cast<MessageHandler*>(&crumbDoneHandler) : &messages, id);
  // Leftover messages may carry downloads of an earlier test, so they are drained with no pool
  // attached, and their ids are then forgotten.
  messages.pool = nullptr;
  messages.drain();
  messages.seen.clear();
  messages.pool = &pool;
}

PoolFixture::~PoolFixture() {
  PoolMessages& messages = poolMessages();
  // Pending messages still reach the pool here; those posted while it stops are only recorded.
  messages.drain();
  messages.pool = nullptr;
  pool.stopAll();
  messages.drain();
  PartnerHooks::resetBuiltIn();
  // A download whose first data passed its check shared its record: the
  // next test (or the next repeat of this one) starts with none shared.
  FileList& shared = SharedFiles::current().sharedFiles();
  // Hashes are copied first and removed after the walk, so no removal changes the list under the
  // cursor.
  std::vector<UniqueID> hashes;
  shared.lock();
  LLNode* cursor = nullptr;
  while (void* item = shared.list()->next(cursor)) hashes.push_back(static_cast<FileMeta*>(item)->fileHash);
  shared.unlock();
  for (const UniqueID& hash : hashes) SharedFiles::current().removeSharedFile(hash);
}

// The answered pointer is borrowed: a test that reads the download after it may have left the list
// must addRef it first.
Download* PoolFixture::start(FileMeta& record) {
  pool.startDownload(&record);
  Download* download = pool.findByHash(record.fileHash);
  if (download) download->release();  // the list keeps its own
  return download;
}

std::unique_ptr<FileMeta> PoolFixture::smallRecord(const char* name, uint32_t seed, uint32_t size) {
  return record(name, opensslHashes(content(size, seed), scratch.path()), size, false, false);
}

Download* PoolFixture::resumeOne(const char* name, bool paused, bool cut) {
  coreOptions.partStyle = true;
  auto record = smallRecord(name, 21, 2 * CRUMB_SIZE);
  Download* first = start(*record);
  if (!first) return nullptr;
  if (paused) first->pause();
  pool.stopAll();
  poolMessages().drain();
  const std::string met = temp.file("1.part.met");
  if (cut) {
    std::vector<uint8_t> whole = testsupport::readBytes(met);
    testsupport::writeBytes(met, std::vector<uint8_t>(whole.begin(), whole.end() - 5));
  }
  pool.resumeDownloads(temp.path().c_str());
  return pool.downloadList.size() ? static_cast<Download*>(pool.downloadList.get(0)) : nullptr;
}

ScriptedSource* PoolFixture::addSource(Download* download, uint32_t blockSize) {
  auto* source = new ScriptedSource(download, blockSize);
  Download::Hold hold(download);
  download->listSource(source);
  return source;
}

// The wait's result is not checked: on a timeout the current status is answered, and the caller's
// comparison fails on it. The pool's message is left queued, so callers drain before they count
// downloads.
int32_t PoolFixture::awaitCompletion(Download* download) {
  // The thread's end posts the pool's message behind the final state: a
  // drain right after the state changed could come before it.
  testsupport::waitUntil(
      [download] {
        int32_t code = download->getStatus();
        return code != DL_COMPLETING && code != 0 && !download->completionRunning();
      },
      120000);
  return download->getStatus();
}

// A directory that cannot be opened gives an empty set, just as an empty one does.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

}  // namespace dltest
