// What the download and pool tests share: a pool in a scratch directory with
// its free space set by the test, the queue messages a transfer handler
// would run (end, disk check, horde choice), a scripted source that asks the
// crumb bookkeeping for blocks and a test that hands them over as a peer's
// data blocks, and a wait for a completion thread.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/net/MessageQ.h"
#include "core/util/BoolArray.h"
#include "download/DLPool.h"
#include "download/Download.h"
#include "download/FileSource.h"
#include "tests/download/partial_file_support.h"

namespace dltest {

// A peer source that has every crumb: each tick it asks the bookkeeping for
// one block while the download is looking, and keeps it for the test to
// deliver. It counts what the download told it.
class ScriptedSource : public FileSourceInterface {
 public:
  ScriptedSource(Download* download, uint32_t blockSize = 184320);
  double getSpeed() override { return 0.0; }
  void pause() override { ++pauses; }
  void resume() override { ++resumes; }
  void cancel() override { ++cancels; }
  void downloadComplete() override { ++completions; }
  void shutdown() override { ++shutdowns; }
  bool tick(int32_t elapsedMs) override;
  bool ask() override { return ++asks, askAnswer; }
  bool requestHashSet() override { return ++hashSetAsks, hashSetAnswer; }

  struct Block {
    uint32_t start;
    uint32_t end;
  };
  std::vector<Block> asked;  // blocks handed out, not yet delivered
  int pauses = 0, resumes = 0, cancels = 0, completions = 0, shutdowns = 0, asks = 0, hashSetAsks = 0;
  bool askAnswer = false, hashSetAnswer = false;

 private:
  Download* download_;
  BoolArray crumbs_;
  uint32_t blockSize_;
};

// The message a peer's data block arrives in, after the file hash:
// u32 start, u32 end, the bytes.
std::vector<uint8_t> dataMessage(const std::vector<uint8_t>& data, uint32_t start, uint32_t end);
// Hands the block to the download as a data block; answers whether an
// error was raised.
bool deliver(Download& download, const std::vector<uint8_t>& data, uint32_t start, uint32_t end);

// Runs the download messages of the global queue against a pool, as the
// transfer handler does: 11 ends the download, 23 checks the disk, 34
// chooses the horde download; every id handled is recorded.
class PoolMessages : public MessageHandler {
 public:
  void handleMessage(MessageQ::Message* message) override;
  // Runs every queued message.
  void drain();
  DLPool* pool = nullptr;
  std::vector<uint32_t> seen;
};
PoolMessages& poolMessages();

// A pool over a scratch temporary and incoming directory whose free space
// is `freeBytes`; settings at their defaults; the global queue emptied and
// its download messages run against this pool.
struct PoolFixture {
  PoolFixture();
  ~PoolFixture();
  // Starts a download of the record and answers it (null when none listed).
  Download* start(FileMeta& record);
  // A record of size bytes of content `seed`, hashed by OpenSSL, without
  // part or crumb hashes.
  std::unique_ptr<FileMeta> smallRecord(const char* name, uint32_t seed, uint32_t size = 1000);
  // A download the pool resumes from the state file an earlier run left
  // (one data file of two crumbs): running or paused, its state file whole
  // or cut short. The pool is stopped first. Answers the download, or null.
  Download* resumeOne(const char* name, bool paused, bool cut);
  // Puts a new scripted source on the download.
  ScriptedSource* addSource(Download* download, uint32_t blockSize = 184320);
  // Every listed download; a pool tick of ms.
  void tick(int32_t ms) { pool.doTask(ms); }
  // Waits (polling, two minutes at most) until the download's completion
  // thread has set its final state and ended, its message to the pool
  // posted; answers the status.
  static int32_t awaitCompletion(Download* download);

  TempDir temp;
  testsupport::ScratchDir scratch;
  std::string incoming;
  uint64_t freeBytes = uint64_t(1) << 40;
  DLPool pool;
};

// The names in a directory, "." and ".." left out.
std::set<std::string> entries(const std::string& dir);

}  // namespace dltest
