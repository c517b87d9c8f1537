// The download states: each state's status text and flags as one table,
// the transitions as another, the speed samples (first at full weight, a
// falling count reads as no speed), and the saved state of a download that
// did not load or held a priority out of range.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "core/meta/FileHash.h"
#include "core/meta/MetaTag.h"
#include "core/settings/CoreOptions.h"
#include "core/settings/XMLStringTable.h"
#include "download/DownloadState.h"
#include "download/PartialFile.h"
#include "download/PartnerHooks.h"
#include "download/SharedFiles.h"
#include "i4min/file/file.h"
#include "tests/core/net/reporter_capture.h"
#include "tests/download/download_support.h"

namespace {

using dltest::PoolFixture;
using Make = std::function<DownloadState*(Download*)>;

// A download without a partial file in the state make gives.
Download* downloadIn(DLPool& pool, const Make& make) {
  auto* download = new Download(&pool);
  download->addRef();
  Download::Hold hold(download);
  download->setState(make(download));
  return download;
}

TEST(DownloadStates, EachStateShowsItsText) {
  PoolFixture f;
  struct Case {
    Make make;
    int32_t code;
    const char* text;
    bool paused, active, highest;
  };
  auto done = [](int32_t code) { return [code](Download* d) -> DownloadState* { return new DLS_Done(d, code); }; };
  const Case cases[] = {
      {[](Download* d) { return new DLS_Queued(d); }, 1, "Queued", false, true, true},
      {[](Download* d) { return new DLS_Downloading(d); }, 2, "Looking...", false, true, true},
      {[](Download* d) { return new DLS_Paused(d); }, 4, "Paused", true, false, false},
      {[](Download* d) { return new DLS_DiskFull(d); }, 5, "Insufficient Disk Space.", false, false, false},
      {done(DL_DONE), 7, "Done", false, false, false},
      {[](Download* d) { return new DLS_Done(d); }, 7, "Done", false, false, false},
      {[](Download* d) { return new DLS_Hashing(d); }, 8, "Hashing...", false, true, true},
      {[](Download* d) { return new DLS_PausedHashing(d); }, 8, "Hashing...", true, false, false},
      {[](Download* d) { return new DLS_ErrorLoading(d); }, 9, "Error loading.", false, false, false},
      {done(DL_COMPLETING), 10, "Completing", false, false, false},
      {done(DL_COMPLETE), 11, "Complete", false, false, false},
      {done(DL_CORRUPTED), 12, "Corrupted", false, false, false},
      {done(DL_ERROR_HASHING), 13, "Error hashing.", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Download* download = downloadIn(f.pool, c.make);
    download->speed = 3.0;
    EXPECT_EQ(download->getStatus(), c.code);
    EXPECT_STREQ(xmlStringTable.get(c.code), c.text);
    EXPECT_EQ(download->isPaused(), c.paused);
    EXPECT_EQ(download->isActive(), c.active);
    EXPECT_EQ(download->makeHighest(), c.highest);
    EXPECT_EQ(PartnerHooks::current().getHighest() == download, c.highest);
    PartnerHooks::resetBuiltIn();
    download->release();
  }
  // Texts that belong to no state.
  EXPECT_STREQ(xmlStringTable.get(3), "Downloading");
  EXPECT_STREQ(xmlStringTable.get(6), "No Sources");
  EXPECT_STREQ(xmlStringTable.get(14), "Transferring.");
}

TEST(DownloadStates, EventsMoveBetweenStates) {
  PoolFixture f;
  Make queued = [](Download* d) { return new DLS_Queued(d); };
  Make looking = [](Download* d) { return new DLS_Downloading(d); };
  Make paused = [](Download* d) { return new DLS_Paused(d); };
  Make full = [](Download* d) { return new DLS_DiskFull(d); };
  Make hashing = [](Download* d) { return new DLS_Hashing(d); };
  Make pausedHashing = [](Download* d) { return new DLS_PausedHashing(d); };
  Make error = [](Download* d) { return new DLS_ErrorLoading(d); };
  Make done = [](Download* d) { return new DLS_Done(d, DL_COMPLETE); };
  using Event = std::function<void(Download*)>;
  Event tick = [](Download* d) { d->tick(10); };
  Event pause = [](Download* d) { d->pause(); };
  Event resume = [](Download* d) { d->resume(); };
  Event cancel = [](Download* d) { d->cancel(); };
  Event diskFull = [](Download* d) { d->diskFull(); };
  Event diskOk = [](Download* d) { d->diskAvailable(); };
  Event hashedPartly = [](Download* d) {
    d->addRef();  // the hashing thread's reference, given back by hashingDone
    d->hashingDone(false);
  };
  struct Case {
    const char* label;
    Make from;
    Event event;
    int32_t to;
    std::vector<uint32_t> posted;
  };
  const Case cases[] = {
      {"queued, tick with the gate open", queued, tick, 2, {}},
      {"queued, pause", queued, pause, 4, {IMSG_SELECTACTIVE}},
      {"queued, disk full", queued, diskFull, 5, {}},
      {"looking, pause", looking, pause, 4, {IMSG_CHECKDISKSPACE, IMSG_SELECTACTIVE}},
      {"looking, disk full", looking, diskFull, 5, {}},
      {"paused, resume", paused, resume, 1, {IMSG_CHECKDISKSPACE, IMSG_SELECTACTIVE}},
      {"paused, pause", paused, pause, 4, {IMSG_SELECTACTIVE}},
      {"disk full, room", full, diskOk, 1, {IMSG_SELECTACTIVE}},
      {"disk full, pause", full, pause, 4, {IMSG_SELECTACTIVE}},
      {"hashing, gaps left", hashing, hashedPartly, 1, {IMSG_CHECKDISKSPACE}},
      {"paused hashing, gaps left", pausedHashing, hashedPartly, 4, {}},
      {"hashing, cancel refused", hashing, cancel, 8, {IMSG_SELECTACTIVE}},
      {"queued, cancel", queued, cancel, 7, {IMSG_ENDDOWNLOAD, IMSG_SELECTACTIVE}},
      {"looking, cancel", looking, cancel, 7, {IMSG_ENDDOWNLOAD, IMSG_SELECTACTIVE}},
      {"paused, cancel", paused, cancel, 7, {IMSG_ENDDOWNLOAD, IMSG_SELECTACTIVE}},
      {"disk full, cancel", full, cancel, 7, {IMSG_ENDDOWNLOAD, IMSG_SELECTACTIVE}},
      {"error loading, cancel", error, cancel, 7, {IMSG_ENDDOWNLOAD, IMSG_SELECTACTIVE}},
      {"error loading, pause", error, pause, 9, {IMSG_SELECTACTIVE}},
      {"done, cancel", done, cancel, 11, {IMSG_SELECTACTIVE}},
      {"done, resume", done, resume, 11, {IMSG_SELECTACTIVE}},
      {"looking, disk room", looking, diskOk, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Download* download = downloadIn(f.pool, c.from);
    dltest::poolMessages().drain();
    dltest::poolMessages().seen.clear();
    {
      nettest::CapturedReporter reporter;
      c.event(download);
      if (c.to == DL_HASHING) {
        EXPECT_NE(reporter.text().find("Can't cancel while hashing."), std::string::npos);
      }
    }
    EXPECT_EQ(download->getStatus(), c.to);
    dltest::poolMessages().drain();
    EXPECT_EQ(dltest::poolMessages().seen, c.posted);
    download->release();
  }
}

// The speed is sampled after more than 2,000 ms: the first sample counts at
// full weight, later ones average over eight. A count that falls (a crumb
// failed its check) is no speed, and the line-speed estimate stays.
TEST(DownloadStates, SpeedSamples) {
  PoolFixture f;
  const uint32_t size = 3 * CRUMB_SIZE;
  std::vector<uint8_t> data = dltest::content(size, 12);
  auto record = dltest::record("speed.bin", dltest::opensslHashes(data, f.scratch.path()), size, false, true);
  Download* download = f.start(*record);
  ASSERT_NE(download, nullptr);
  f.tick(1);
  ASSERT_EQ(download->getStatus(), DL_LOOKING);

  ASSERT_FALSE(dltest::deliver(*download, data, 0, 100000));
  f.tick(2000);
  EXPECT_EQ(download->speed, 0.0) << "no sample before more than 2,000 ms";
  f.tick(1);
  const double first = 100000.0 / 2001.0;
  EXPECT_DOUBLE_EQ(download->speed, first);
  EXPECT_DOUBLE_EQ(coreOptions.currentDownSpeed, first);
  EXPECT_DOUBLE_EQ(coreOptions.maxDownSpeed, first);

  ASSERT_FALSE(dltest::deliver(*download, data, 100000, 150000));
  f.tick(2001);
  const double second = 50000.0 / 2001.0;
  EXPECT_DOUBLE_EQ(download->speed, (7 * first + second) / 8.0);

  // The rest of crumb 0 arrives wrong: the crumb fails and the count falls.
  std::vector<uint8_t> wrong = data;
  wrong[200000] ^= 1;
  uint64_t before = download->partialFile()->bytesTransferred();
  ASSERT_FALSE(dltest::deliver(*download, wrong, 150000, CRUMB_SIZE));
  ASSERT_LT(download->partialFile()->bytesTransferred(), before);
  f.tick(2001);
  EXPECT_DOUBLE_EQ(download->speed, (6 * first + second + 0.0) / 8.0);
  EXPECT_DOUBLE_EQ(coreOptions.maxDownSpeed, first) << "a falling count raises no estimate";
}

// A download whose state file did not load keeps that file as it is through
// the periodic and the shut-down save; a stored priority out of range loads
// as low.
TEST(DownloadStates, WhatWasSavedComesBackSound) {
  PoolFixture f;
  const uint32_t size = 2 * CRUMB_SIZE;
  std::vector<uint8_t> data = dltest::content(size, 14);
  auto bad = dltest::record("odd.bin", dltest::opensslHashes(data, f.scratch.path()), size, false, false);
  auto cut = dltest::record("cut.bin", dltest::opensslHashes(data, f.scratch.path()), size, false, false);
  cut->fileHash.data[0] ^= 1;
  coreOptions.partStyle = true;  // one data file, its state file beside it
  {
    Download* odd = f.start(*bad);
    ASSERT_NE(odd, nullptr);
    odd->priority = 7;
    ASSERT_TRUE(odd->save());
    ASSERT_NE(f.start(*cut), nullptr);
    f.pool.stopAll();
  }
  std::vector<uint8_t> whole = testsupport::readBytes(f.temp.file("2.part.met"));
  std::vector<uint8_t> shortened(whole.begin(), whole.end() - 5);
  testsupport::writeBytes(f.temp.file("2.part.met"), shortened);
  std::set<std::string> before = dltest::entries(f.temp.path());

  DLPool pool;
  pool.freeSpace = f.pool.freeSpace;
  dltest::poolMessages().pool = &pool;
  pool.resumeDownloads(f.temp.path().c_str());
  ASSERT_EQ(pool.downloadCount(), 2u);
  Download* odd = pool.findByHash(bad->fileHash);
  // The cut record reads no sound hash: the download is found by its state.
  Download* broken = static_cast<Download*>(pool.downloadList.get(0) == odd ? pool.downloadList.get(1)
                                                                              : pool.downloadList.get(0));
  ASSERT_TRUE(odd && broken);
  broken->addRef();
  EXPECT_EQ(odd->priority, 0);
  EXPECT_EQ(broken->getStatus(), DL_ERROR_LOADING);
  {
    nettest::CapturedReporter reporter;
    pool.doTask(DLPool::kSaveMs);
    EXPECT_NE(reporter.text().find("Saving downloads.\n"), std::string::npos);
  }
  odd->release();
  broken->release();
  pool.stopAll();
  dltest::poolMessages().pool = &f.pool;
  EXPECT_EQ(testsupport::readBytes(f.temp.file("2.part.met")), shortened);
  EXPECT_EQ(dltest::entries(f.temp.path()), before);
}

// Listings never wait behind a long operation: a busy lock reads as status 0
// and as the availability last read.
TEST(DownloadStates, ABusyDownloadShowsNoStatus) {
  PoolFixture f;
  Download* download = downloadIn(f.pool, [](Download* d) { return new DLS_Queued(d); });
  download->lock();
  int32_t seenElsewhere = -1;
  std::thread([&] { seenElsewhere = download->getStatus(); }).join();
  EXPECT_EQ(seenElsewhere, 0);
  EXPECT_EQ(download->getStatus(), DL_QUEUED) << "the holder reads its own code";
  download->unlock();
  EXPECT_EQ(download->getStatus(), DL_QUEUED);
  download->release();

  auto record = f.smallRecord("busy.bin", 17, 3 * CRUMB_SIZE);
  Download* listed = f.start(*record);
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ(listed->getAvailability(), 0.0);
  {
    Download::Hold hold(listed);
    BoolArray all(3);
    for (uint32_t c = 0; c < 3; ++c) all.set(c, true);
    listed->progress.changeWeight(&all, 1);
    double seen = -1.0;
    std::thread([&] { seen = listed->getAvailability(); }).join();
    EXPECT_EQ(seen, 0.0) << "the lock is busy: the share last read";
    EXPECT_EQ(listed->getAvailability(), 1.0) << "the holder reads it under its lock";
  }
  double seen = -1.0;
  std::thread([&] { seen = listed->getAvailability(); }).join();
  EXPECT_EQ(seen, 1.0);
}

// While the hash set is incomplete the sources are asked at the first tick,
// again every 10,000 ms until one takes the request, then after 60,000 ms.
TEST(DownloadStates, TheHashSetIsAskedForUntilASourceTakesIt) {
  PoolFixture f;
  const uint32_t size = 3 * CRUMB_SIZE;
  auto record = dltest::record("set.bin", dltest::opensslHashes(dltest::content(size, 15), f.scratch.path()), size,
                               false, false);
  Download* download = f.start(*record);
  ASSERT_NE(download, nullptr);
  dltest::ScriptedSource* source = f.addSource(download);
  f.tick(1);  // now looking
  ASSERT_EQ(download->getStatus(), DL_LOOKING);
  f.tick(1);
  EXPECT_EQ(source->hashSetAsks, 1) << "at the first tick";
  f.tick(10000);
  EXPECT_EQ(source->hashSetAsks, 1);
  f.tick(1);
  EXPECT_EQ(source->hashSetAsks, 2) << "after more than 10,000 ms without a taker";
  source->hashSetAnswer = true;
  f.tick(10001);
  EXPECT_EQ(source->hashSetAsks, 3);
  f.tick(60000);
  EXPECT_EQ(source->hashSetAsks, 3) << "a taker was found: the next ask waits more than 60,000 ms";
  f.tick(1);
  EXPECT_EQ(source->hashSetAsks, 4);
}

// A small download (at most 737,280 bytes) asks for no further source while
// it gets 1.0 byte per millisecond or more; a larger one always does.
TEST(DownloadStates, SmallFastDownloadsLookForNoMoreSources) {
  struct Case {
    uint32_t size;
    double speed;
    bool asks;
  };
  const Case cases[] = {{737280, 1.0, false}, {737280, 0.99, true}, {737281, 5.0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes at " + std::to_string(c.speed));
    PoolFixture f;
    auto record = dltest::record("small.bin", dltest::opensslHashes(dltest::content(c.size, 16), f.scratch.path()),
                                 c.size, false, true);
    Download* download = f.start(*record);
    ASSERT_NE(download, nullptr);
    dltest::ScriptedSource* source = f.addSource(download);
    f.tick(1);
    ASSERT_EQ(download->getStatus(), DL_LOOKING);
    download->speed = c.speed;
    f.tick(1);
    EXPECT_EQ(source->asks, c.asks ? 1 : 0);
  }
}

}  // namespace

namespace {

// Writes the whole content at once through the download's interface, as
// a link source does, and answers the code the download then shows; the
// completion thread waits for the lock until the answer is read.
int32_t writeAll(Download* download, const std::vector<uint8_t>& data) {
  Download::Hold hold(download);
  download->writeData(data.data(), 0, uint32_t(data.size()));
  return download->state()->code;
}

// Every status text in the state that shows it, each reached the way the
// program reaches it. The end message (11) is held back, so a cancelled,
// completed, corrupted or failed download can still be read; no state shows
// 3, 6 or 14.
TEST(DownloadStates, EveryStatusTextInTheStateThatShowsIt) {
  struct Case {
    const char* text;
    int32_t code;
    bool paused;
    std::function<Download*(PoolFixture&)> reach;
  };
  auto started = [](PoolFixture& f) {
    auto record = f.smallRecord("s.bin", 22, 3 * CRUMB_SIZE);
    return f.start(*record);
  };
  auto finished = [](bool wrong) {
    return [wrong](PoolFixture& f) -> Download* {
      // Two parts without part hashes: nothing is checked before the
      // whole file, which one wrong byte fails.
      coreOptions.partStyle = true;
      std::vector<uint8_t> data = dltest::content(wrong ? PART_SIZE + 1000 : 1000, 23);
      auto record = dltest::record("w.bin", dltest::opensslHashes(data, f.scratch.path()), uint32_t(data.size()), false,
                              false);
      Download* download = f.start(*record);
      if (wrong) data[PART_SIZE + 7] ^= 1;
      EXPECT_EQ(writeAll(download, data), DL_COMPLETING);
      PoolFixture::awaitCompletion(download);
      return download;
    };
  };
  const Case cases[] = {
      {"Queued", DL_QUEUED, false, started},
      {"Looking...", DL_LOOKING, false, [started](PoolFixture& f) {
         Download* d = started(f);
         f.tick(1);
         return d;
       }},
      {"Paused", DL_PAUSED, true, [started](PoolFixture& f) {
         Download* d = started(f);
         d->pause();
         return d;
       }},
      {"Insufficient Disk Space.", DL_DISKFULL, false, [started](PoolFixture& f) {
         f.freeBytes = 0;
         return started(f);
       }},
      {"Done", DL_DONE, false, [started](PoolFixture& f) {
         Download* d = started(f);
         d->cancel();
         return d;
       }},
      {"Hashing...", DL_HASHING, false, [](PoolFixture& f) { return f.resumeOne("h.bin", false, false); }},
      {"Hashing...", DL_HASHING, true, [](PoolFixture& f) { return f.resumeOne("p.bin", true, false); }},
      {"Error loading.", DL_ERROR_LOADING, false, [](PoolFixture& f) { return f.resumeOne("e.bin", false, true); }},
      {"Complete", DL_COMPLETE, false, finished(false)},
      {"Corrupted", DL_CORRUPTED, false, finished(true)},
      {"Error hashing.", DL_ERROR_HASHING, false, [](PoolFixture& f) {
         Download* d = f.resumeOne("x.bin", false, false);
         d->addRef();  // the hashing thread's, given back by hashingFailed
         std::thread([d] { d->hashingFailed(); }).join();
         return d;
       }},
  };
  std::set<int32_t> shown;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.paused ? " (paused)" : ""));
    PoolFixture f;
    nettest::CapturedReporter quiet;
    Download* download = c.reach(f);
    ASSERT_NE(download, nullptr);
    EXPECT_EQ(download->getStatus(), c.code);
    EXPECT_STREQ(xmlStringTable.get(download->getStatus()), c.text);
    EXPECT_EQ(download->isPaused(), c.paused);
    EXPECT_EQ(f.pool.downloadCount(), 1u) << "still listed until the end message is handled";
    shown.insert(download->getStatus());
    SharedFiles::current().removeSharedFile(download->fileHash);
    dltest::poolMessages().drain();
    bool ends = c.code == DL_DONE || c.code >= DL_COMPLETE;
    EXPECT_EQ(f.pool.downloadCount(), ends ? 0u : 1u);
  }
  for (int32_t never : {3, 6, 14}) EXPECT_EQ(shown.count(never), 0u) << never;
}

}  // namespace

namespace {

// A saved "Transferred" count above 2^31 (a file near 4 GiB) comes back
// unchanged after a restart, measures no speed of its own and is saved
// again as it was.
TEST(DownloadStates, ASavedCountAbove2To31ComesBackUnchanged) {
  PoolFixture f;
  coreOptions.partStyle = true;
  const uint32_t size = 4000000000u, count = 3000000000u;
  FileMeta record;
  record.setName("big.bin");
  record.setFileSize(size);
  for (int i = 0; i < 16; ++i) record.fileHash.data[i] = uint8_t(0xA0 + i);
  ASSERT_NE(f.start(record), nullptr);
  f.pool.stopAll();
  const std::string met = f.temp.file("1.part.met");
  auto storedCount = [&met] {
    FileMeta stored;
    EXPECT_EQ(PartialFile::readStateFile(met.c_str(), 0xE0, stored), StateFileRead::Whole);
    return stored.getIntById(TAG_PARTTRANS);
  };
  {
    FileMeta stored;
    ASSERT_EQ(PartialFile::readStateFile(met.c_str(), 0xE0, stored), StateFileRead::Whole);
    stored.setById(TAG_PARTTRANS, &count);
    i4_file* out = i4_open_file(met.c_str(), I4_FILE_WRITE | I4_FILE_TRUNCATE);
    ASSERT_NE(out, nullptr);
    out->write_8(0xE0);
    EXPECT_TRUE(stored.toDisk(out));
    delete out;
  }
  ASSERT_EQ(storedCount(), count);

  DLPool pool;
  pool.freeSpace = f.pool.freeSpace;
  dltest::poolMessages().pool = &pool;
  pool.checkResumed = [](Download* d) { d->addRef(), d->hashingDone(false); };
  pool.resumeDownloads(f.temp.path().c_str());
  Download* download = pool.findByHash(record.fileHash);
  ASSERT_NE(download, nullptr);
  EXPECT_EQ(download->partialFile()->bytesTransferred(), count);
  pool.doTask(1);
  ASSERT_EQ(download->getStatus(), DL_LOOKING);
  pool.doTask(2001);
  EXPECT_EQ(download->speed, 0.0);
  EXPECT_EQ(download->partialFile()->bytesTransferred(), count);
  pool.doTask(DLPool::kSaveMs);
  EXPECT_EQ(storedCount(), count);
  download->release();
  pool.stopAll();
  dltest::poolMessages().drain();
  dltest::poolMessages().pool = &f.pool;
  EXPECT_EQ(storedCount(), count);
}

}  // namespace
