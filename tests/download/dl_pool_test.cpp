// The download pool in virtual time: the disk check at once and then every
// 60,000 ms (free space equal to the reserve is a full disk), the save of
// every state file every 300,000 ms, the connection gate, starting and
// ending downloads with the horde download, priorities, and crumb notices
// handed to the task thread.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/meta/FileHash.h"
#include "core/meta/MetaTag.h"
#include "core/settings/CoreOptions.h"
#include "core/settings/XMLStringTable.h"
#include "download/CrumbDoneHandler.h"
#include "download/DownloadState.h"
#include "download/FileSource.h"
#include "download/FileSourceState.h"
#include "download/PartialFile.h"
#include "download/PartnerHooks.h"
#include "download/SharedFiles.h"
#include "download/StandInCalls.h"
#include "download/TransferSettings.h"
#include "download/UploadHooks.h"
#include "i4min/file/file.h"
#include "tests/core/net/reporter_capture.h"
#include "tests/download/download_support.h"
#include "tests/download/fake_source_peers.h"
#include "tests/download/small_disk.h"

namespace {

using dltest::PoolFixture;

TEST(DLPoolDisk, ChecksAtOnceThenEveryMinute) {
  DLPool pool;
  int asked = 0;
  pool.freeSpace = [&asked](const char*) { return ++asked, uint64_t(1) << 40; };
  pool.doTask(1);
  EXPECT_EQ(asked, 2) << "the temporary and the incoming file system, at the first tick";
  pool.doTask(DLPool::kDiskCheckMs - 1);
  EXPECT_EQ(asked, 2);
  pool.doTask(1);
  EXPECT_EQ(asked, 4);
}

TEST(DLPoolDisk, FreeSpaceEqualToTheReserveIsAFullDisk) {
  PoolFixture f;
  TransferSettings::setResHD(5000);
  f.freeBytes = 5000;
  auto record = f.smallRecord("d.bin", 1);
  Download* download = f.start(*record);  // checks the disk
  ASSERT_NE(download, nullptr);
  EXPECT_EQ(download->getStatus(), DL_DISKFULL);
  EXPECT_STREQ(xmlStringTable.get(download->getStatus()), "Insufficient Disk Space.");
  dltest::ScriptedSource* source = f.addSource(download);
  f.tick(1);
  EXPECT_EQ(download->getStatus(), DL_DISKFULL);

  f.freeBytes = 5001;
  f.tick(DLPool::kDiskCheckMs - 2);
  EXPECT_EQ(download->getStatus(), DL_DISKFULL) << "the next check is 60,000 ms after the last";
  dltest::poolMessages().drain();
  dltest::poolMessages().seen.clear();
  f.pool.transferringCount = 2;  // the line full: the download stays queued
  f.tick(1);
  EXPECT_EQ(download->getStatus(), DL_QUEUED);
  EXPECT_STREQ(xmlStringTable.get(download->getStatus()), "Queued");
  EXPECT_EQ(source->resumes, 1);
  dltest::poolMessages().drain();
  EXPECT_EQ(dltest::poolMessages().seen, std::vector<uint32_t>{IMSG_SELECTACTIVE});
  f.pool.transferringCount = 0;
  f.tick(1);
  EXPECT_EQ(download->getStatus(), DL_LOOKING);

  // Sources are paused when the disk fills while downloading.
  f.freeBytes = 5000;
  f.pool.checkDiskSpace();
  EXPECT_EQ(download->getStatus(), DL_DISKFULL);
  EXPECT_EQ(source->pauses, 1);
}

// A write that falls short on a full disk: its bytes go back to the block
// choice, one line tells of the whole spell of failures, and the downloads
// pause until the disk has room for a part above the reserve.
TEST(DLPoolDisk, AFailedWriteGivesItsBytesBackAndPausesUntilAPartFits) {
  PoolFixture f;
  dltest::SmallDisk disk(f.scratch.file("small"), "2m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  TransferSettings::setTempDir(disk.path().c_str());
  TransferSettings::setResHD(5000);
  const uint32_t size = 3 * CRUMB_SIZE;
  std::vector<uint8_t> data = dltest::content(size, 9);
  auto record = dltest::record("full.bin", dltest::opensslHashes(data, f.scratch.path()), size, true, true);
  Download* download = f.start(*record);
  ASSERT_NE(download, nullptr);
  dltest::ScriptedSource* source = f.addSource(download);
  f.tick(int32_t(DLPool::kQuietMs));
  dltest::poolMessages().drain();
  f.tick(1);
  f.tick(1);
  ASSERT_EQ(download->getStatus(), DL_LOOKING);
  ASSERT_EQ(source->asked.size(), 2u);
  auto notHandedOut = [&] {
    uint64_t sum = 0;
    for (uint32_t c = 0; c < download->progress.crumbCount(); ++c) sum += download->progress.crumb(c).missingBytes();
    return sum;
  };
  const uint64_t before = notHandedOut();

  nettest::CapturedReporter reporter;
  disk.fillLeaving(20000);
  for (const auto& block : source->asked) EXPECT_FALSE(dltest::deliver(*download, data, block.start, block.end));
  EXPECT_EQ(notHandedOut(), before + (source->asked[0].end - source->asked[0].start) +
                                (source->asked[1].end - source->asked[1].start))
      << "both blocks can be handed out again";
  size_t lines = 0;
  for (size_t at = reporter.text().find("Not all written("); at != std::string::npos;
       at = reporter.text().find("Not all written(", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << reporter.text();

  // The disk check comes with the next message pass; a few bytes more than
  // the reserve are not room enough.
  f.freeBytes = 5000 + DLPool::kRoomAfterFailedWrite;
  dltest::poolMessages().drain();
  EXPECT_EQ(download->getStatus(), DL_DISKFULL);
  EXPECT_EQ(source->pauses, 1);
  f.tick(DLPool::kFailedDiskCheckMs);
  EXPECT_EQ(download->getStatus(), DL_DISKFULL);

  // Room again: the next check resumes it, and a later failure is a new
  // spell with a line of its own.
  disk.emptyFiller();
  f.freeBytes = 5001 + DLPool::kRoomAfterFailedWrite;
  f.tick(DLPool::kFailedDiskCheckMs);
  EXPECT_NE(download->getStatus(), DL_DISKFULL);
  EXPECT_EQ(source->resumes, 1);
  dltest::poolMessages().drain();
  f.tick(int32_t(DLPool::kQuietMs));
  ASSERT_EQ(download->getStatus(), DL_LOOKING);
  const auto& block = source->asked[0];
  EXPECT_FALSE(dltest::deliver(*download, data, block.start, block.end));
  disk.fillLeaving(0);
  const auto& next = source->asked[1];
  EXPECT_FALSE(dltest::deliver(*download, data, next.start, next.end));
  EXPECT_NE(reporter.text().rfind("Not all written("), reporter.text().find("Not all written(")) << reporter.text();
}

// A download that waits for sources lets the task thread sleep (the source
// states that keep the short pause are in the source states' tests). The
// connection gate shuts for 500 ms after a connect starts; the pool keeps
// the short pause once it opens within the idle pause, so what waits for it
// goes on time.
TEST(DLPoolBusy, BusyOnlyWhenTheGateOpensWithinTheIdlePause) {
  PoolFixture f;
  EXPECT_FALSE(f.pool.doTask(1)) << "no download";
  auto record = f.smallRecord("b.bin", 4);
  Download* download = f.start(*record);
  ASSERT_TRUE(download);
  EXPECT_FALSE(f.pool.doTask(1)) << "queued, no source";
  EXPECT_FALSE(f.pool.doTask(1)) << "looking, no source";
  struct Case {
    int32_t quietMs;
    bool busy;
  };
  const Case cases[] = {{449, false}, {450, true}, {499, true}, {500, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quietMs);
    f.pool.connectionStarted();
    EXPECT_EQ(f.pool.doTask(c.quietMs), c.busy);
  }
}

// Downloads tick in list order, and the sources of those ahead may keep the
// connect gate shut at every pass: a download added behind them still
// leaves the queue at its first pass.
TEST(DLPoolQueue, AQueuedDownloadBehindDownloadsThatKeepConnectingLeavesTheQueue) {
  PoolFixture f;
  std::vector<std::unique_ptr<FileMeta>> records;
  for (uint8_t i = 0; i < 5; ++i) {
    records.push_back(f.smallRecord(("busy" + std::to_string(i) + ".bin").c_str(), uint8_t(10 + i)));
    Download* busy = f.start(*records.back());
    ASSERT_TRUE(busy);
    for (int k = 0; k < 20; ++k) f.addSource(busy)->askAnswer = true;
  }
  f.tick(1);
  auto record = f.smallRecord("late.bin", 40);
  Download* late = f.start(*record);
  ASSERT_TRUE(late);
  f.pool.connectionStarted();
  f.tick(1);
  EXPECT_EQ(late->getStatus(), DL_LOOKING) << "leaving the queue starts no connection";
}

TEST(DLPoolSave, EveryStateFileIsWrittenEveryFiveMinutes) {
  PoolFixture f;
  coreOptions.partStyle = true;
  const uint32_t size = 2 * CRUMB_SIZE;
  std::vector<uint8_t> data = dltest::content(size, 3);
  auto a = dltest::record("a.bin", dltest::opensslHashes(data, f.scratch.path()), size, false, true);
  auto b = f.smallRecord("b.bin", 4);
  Download* first = f.start(*a);
  Download* second = f.start(*b);
  ASSERT_TRUE(first && second);
  f.tick(1);
  ASSERT_FALSE(dltest::deliver(*first, data, 0, 7000));
  ASSERT_FALSE(dltest::deliver(*second, dltest::content(1000, 4), 0, 10));
  auto transferred = [&](const char* met) {
    FileMeta record;
    EXPECT_EQ(PartialFile::readStateFile(f.temp.file(met).c_str(), 0xE0, record), StateFileRead::Whole);
    return record.getIntById(TAG_PARTTRANS);
  };
  EXPECT_EQ(transferred("1.part.met"), 0u);
  nettest::CapturedReporter reporter;
  f.tick(DLPool::kSaveMs - 2);
  EXPECT_EQ(reporter.text().find("Saving downloads."), std::string::npos);
  EXPECT_EQ(transferred("1.part.met"), 0u);
  f.tick(1);
  EXPECT_NE(reporter.text().find("Saving downloads.\n"), std::string::npos);
  EXPECT_EQ(transferred("1.part.met"), 7000u);
  EXPECT_EQ(transferred("2.part.met"), 10u);
}

// What the user changes of a download reaches its state file at once, so a
// crash right after it does not take it back: a pause, a resume, a priority;
// a change that did not take writes nothing.
TEST(DLPoolSave, WhatTheUserChangesIsWrittenAtOnce) {
  PoolFixture f;
  coreOptions.partStyle = true;
  auto a = f.smallRecord("a.bin", 1);
  auto b = f.smallRecord("b.bin", 2);
  ASSERT_NE(f.start(*a), nullptr);  // the horde download
  Download* download = f.start(*b);
  ASSERT_NE(download, nullptr);
  const std::string met = f.temp.file("2.part.met");
  struct Case {
    const char* change;
    std::function<void()> apply;
    bool written;
    uint32_t paused = 0, priority = 0;  // as a resume reads them
  } cases[] = {
      {"pause", [&] { download->pause(); }, true, 1, 1},
      {"pause again", [&] { download->pause(); }, false},
      {"highest, refused while paused", [&] { f.pool.setPriority(download, 3); }, false},
      {"low", [&] { f.pool.setPriority(download, 0); }, true, 1, 0},
      {"low again", [&] { f.pool.setPriority(download, 0); }, false},
      {"resume", [&] { download->resume(); }, true, 0, 0},
      {"resume again", [&] { download->resume(); }, false},
      {"high", [&] { f.pool.setPriority(download, 2); }, true, 0, 2},
      {"highest", [&] { f.pool.setPriority(download, 3); }, true, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    ASSERT_EQ(unlink(met.c_str()), 0);
    c.apply();
    dltest::poolMessages().drain();
    FileMeta record;
    if (!c.written) {
      EXPECT_EQ(PartialFile::readStateFile(met.c_str(), 0xE0, record), StateFileRead::Unusable);
      ASSERT_TRUE(download->save());
      continue;
    }
    ASSERT_EQ(PartialFile::readStateFile(met.c_str(), 0xE0, record), StateFileRead::Whole);
    EXPECT_EQ(record.getIntById(TAG_STATE), c.paused);
    EXPECT_EQ(record.getIntById(TAG_DLPRIORITY), c.priority);
  }
}

// A priority given while the hashing thread checks a resumed download's
// parts (without the download's lock) is written at the first tick after
// the check.
TEST(DLPoolSave, APriorityGivenWhileHashingIsWrittenAfterTheCheck) {
  PoolFixture f;
  Download* download = f.resumeOne("h.bin", false, false);
  ASSERT_NE(download, nullptr);
  ASSERT_EQ(download->getStatus(), DL_HASHING);
  const std::string met = f.temp.file("1.part.met");
  auto storedPriority = [&met] {
    FileMeta record;
    EXPECT_EQ(PartialFile::readStateFile(met.c_str(), 0xE0, record), StateFileRead::Whole);
    return record.getIntById(TAG_DLPRIORITY);
  };
  ASSERT_NE(storedPriority(), 0u);
  f.pool.setPriority(download, 0);
  f.tick(1);
  EXPECT_NE(storedPriority(), 0u) << "written while the parts are checked";
  download->addRef();  // the hashing thread's, given back by hashingDone
  std::thread([download] { download->hashingDone(false); }).join();
  EXPECT_NE(storedPriority(), 0u);
  f.tick(1);
  EXPECT_EQ(storedPriority(), 0u);
}

// Directories of the temporary directory that hold nothing (a download's
// directory a stop left empty) go at resume; any that holds something stays.
TEST(DLPoolResume, EmptyDirectoriesOfTheTemporaryDirectoryGo) {
  PoolFixture f;
  for (const char* d : {"empty.bin", "empty.bin.1", "holds.bin", "deeper", "deeper/inner"})
    ASSERT_EQ(mkdir(f.temp.file(d).c_str(), 0777), 0) << d;
  testsupport::writeBytes(f.temp.file("holds.bin/notes.txt"), {1, 2, 3});
  f.pool.resumeDownloads(f.temp.path().c_str());
  dltest::poolMessages().drain();
  EXPECT_FALSE(std::filesystem::exists(f.temp.file("empty.bin")));
  EXPECT_FALSE(std::filesystem::exists(f.temp.file("empty.bin.1")));
  EXPECT_EQ(testsupport::readBytes(f.temp.file("holds.bin/notes.txt")), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(std::filesystem::exists(f.temp.file("deeper/inner"))) << "a directory that holds one stays";
  EXPECT_EQ(f.pool.downloadCount(), 0u);
}

// The gate: a limit (or, without one, the larger of the line speed and the
// estimate) less the current speed must leave a tenth of the limit (at
// least 0.5) while two or more sources transfer; 500 ms after a connection
// began it stays shut anyway.
TEST(DLPoolGate, ConnectionsWaitForBandwidthAndQuiet) {
  struct Case {
    const char* label;
    double limit, lineDown, maxDown, current;
    int32_t transferring;
    uint32_t quietMs;
    bool allowed;
  };
  const Case cases[] = {
      {"nothing transfers", 0, 0, 0, 0, 0, 600, true},
      {"one source follows only the quiet rule", 10, 0, 0, 9.9, 1, 600, true},
      {"two sources, margin below a tenth", 10, 0, 0, 9.1, 2, 600, false},
      {"two sources, margin a tenth", 10, 0, 0, 9.0, 2, 600, true},
      {"a limit of 2: threshold 0.5, not 0.2", 2, 0, 0, 1.7, 2, 600, false},
      {"a limit of 2 with room", 2, 0, 0, 1.5, 2, 600, true},
      {"no limit: the line speed when larger", 0, 20, 5, 18.5, 3, 600, false},
      {"no limit: the estimate when larger", 0, 5, 20, 17.9, 3, 600, true},
      {"quiet for 499 ms", 0, 0, 0, 0, 0, 499, false},
      {"quiet for 500 ms", 0, 0, 0, 0, 0, 500, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PoolFixture f;
    coreOptions.setUploadLimit(0);
    coreOptions.setDownloadLimit(c.limit);
    coreOptions.lineDown = c.lineDown;
    coreOptions.maxDownSpeed = c.maxDown;
    f.pool.transferringCount = c.transferring;
    f.pool.connectionStarted();
    EXPECT_FALSE(f.pool.connectAllowed());
    coreOptions.currentDownSpeed = c.current;
    // The tick stores the (empty) pool's total after the gate used the old.
    f.pool.doTask(int32_t(c.quietMs));
    EXPECT_EQ(f.pool.connectAllowed(), c.allowed);
  }
}

TEST(DLPoolStart, RefusesWhatRunsOrIsSharedAndTheFirstIsTheHordeDownload) {
  PoolFixture f;
  auto a = f.smallRecord("a.bin", 1);
  auto b = f.smallRecord("b.bin", 2);
  auto shared = f.smallRecord("have.bin", 3);
  SharedFiles::current().addSharedFile(new FileMeta(*shared));
  nettest::CapturedReporter reporter;
  Download* first = f.start(*a);
  ASSERT_NE(first, nullptr);
  EXPECT_NE(reporter.text().find("Downloading: a.bin"), std::string::npos);
  EXPECT_EQ(PartnerHooks::current().getHighest(), first);
  EXPECT_EQ(first->priority, 3);
  f.start(*a);
  EXPECT_NE(reporter.text().find("You are already downloading a.bin."), std::string::npos);
  EXPECT_EQ(f.start(*shared), nullptr);
  EXPECT_NE(reporter.text().find("You already have have.bin."), std::string::npos);
  Download* second = f.start(*b);
  EXPECT_EQ(f.pool.downloadCount(), 2u);
  EXPECT_EQ(second->priority, 1);
  EXPECT_EQ(PartnerHooks::current().getHighest(), first);
  SharedFiles::current().removeSharedFile(shared->fileHash);

  // A temporary directory that cannot take files leaves no download.
  TransferSettings::setTempDir(f.scratch.file("missing/deeper").c_str());
  auto c = f.smallRecord("c.bin", 5);
  EXPECT_EQ(f.start(*c), nullptr);
  EXPECT_NE(reporter.text().find("Couldn't create temp file."), std::string::npos);
  EXPECT_EQ(f.pool.downloadCount(), 2u);
}

// A queued horde download that is cancelled ends in Done without leaving its
// state through the downloading state: the pool's end drops the role, so the
// partner manager never keeps a freed download.
TEST(DLPoolEnd, AnEndedDownloadLeavesNoHordeRoleBehind) {
  PoolFixture f;
  auto a = f.smallRecord("a.bin", 1);
  auto b = f.smallRecord("b.bin", 2);
  std::vector<std::string> events;
  f.pool.downloadChanged = [&](Download* d) { events.push_back(std::string("changed ") + d->getName()); };
  f.pool.downloadRemoved = [&](Download* d) { events.push_back(std::string("removed ") + d->getName()); };
  Download* first = f.start(*a);
  ASSERT_EQ(PartnerHooks::current().getHighest(), first);
  first->cancel();
  EXPECT_EQ(first->getStatus(), DL_DONE);
  dltest::poolMessages().drain();
  EXPECT_EQ(f.pool.downloadCount(), 0u);
  EXPECT_EQ(PartnerHooks::current().getHighest(), nullptr);
  EXPECT_EQ(events, (std::vector<std::string>{"changed a.bin", "removed a.bin"}));

  // The next download takes the role once the pool chooses again.
  Download* second = f.start(*b);
  EXPECT_EQ(PartnerHooks::current().getHighest(), second);
  EXPECT_EQ(dltest::entries(f.temp.path()).count("a.bin"), 0u);
}

// A Peer that goes tells only the listed downloads: one that ends lets go of
// its sources' Peers as it leaves the list, though another holder (as its
// completion thread) keeps it a while, and takes no new source.
TEST(DLPoolEnd, AnEndedDownloadLetsGoOfItsPeersAsItLeavesTheList) {
  PoolFixture f;
  dltest::FakeSourcePeers peers;
  f.pool.setPeers(&peers);
  auto record = f.smallRecord("a.bin", 1);
  Download* download = f.start(*record);
  Peer* peer = peers.add(0x0100007F, 4662);
  auto* source = static_cast<FileSource*>(download->addSource(&peers.of(peer).user, peer));
  ASSERT_NE(source, nullptr);
  peers.take();
  source->setState(new FSS_OnQueue(source));  // asks for a slot on the Peer, which it holds meanwhile
  ASSERT_EQ(peers.take(), std::vector<std::string>{"startUpload"});
  ASSERT_EQ(peers.of(peer).uses, 1);
  download->addRef();  // another holder
  download->cancel();
  dltest::poolMessages().drain();
  EXPECT_EQ(f.pool.downloadCount(), 0u);
  EXPECT_EQ(peers.of(peer).uses, 0);
  EXPECT_EQ(download->getSources()->count(), 0u);
  EXPECT_EQ(download->addSource(&peers.of(peer).user, peer), nullptr);
  EXPECT_EQ(peers.take(), std::vector<std::string>{}) << "nothing more was sent";
  download->release();
  f.pool.setPeers(nullptr);
}

// A horde download that is still hashing when the hashing thread fails to
// check it ends in Done without passing through the downloading state: the
// pool's end drops the role before the download goes. A hashing download
// cannot be cancelled, and a check that failed ends nothing twice.
TEST(DLPoolEnd, AHashingHordeDownloadWhoseCheckFailsLeavesNoRoleBehind) {
  PoolFixture f;
  Download* download = f.resumeOne("h.bin", false, false);
  ASSERT_NE(download, nullptr);
  ASSERT_TRUE(download->makeHighest());
  ASSERT_EQ(PartnerHooks::current().getHighest(), download);
  {
    nettest::CapturedReporter reporter;
    download->cancel();
    EXPECT_NE(reporter.text().find("Can't cancel while hashing."), std::string::npos);
  }
  download->addRef();  // the hashing thread's
  download->addRef();  // the test's, to see the end
  std::thread([download] { download->hashingFailed(); }).join();
  EXPECT_EQ(download->getStatus(), DL_ERROR_HASHING);
  dltest::poolMessages().drain();
  EXPECT_EQ(f.pool.downloadCount(), 0u);
  EXPECT_EQ(PartnerHooks::current().getHighest(), nullptr);
  // A late second failure changes nothing and ends nothing again.
  download->addRef();
  download->hashingFailed();
  EXPECT_EQ(download->getStatus(), DL_ERROR_HASHING);
  EXPECT_EQ(download->refCount(), 1);
  download->release();
}

TEST(DLPoolPriority, TheHordeDownloadHoldsThree) {
  PoolFixture f;
  auto a = f.smallRecord("a.bin", 1);
  auto b = f.smallRecord("b.bin", 2);
  Download* first = f.start(*a);
  Download* second = f.start(*b);
  f.pool.setPriority(second, 2);
  EXPECT_EQ(f.pool.downloadList.get(0), first) << "3 before 2";
  // Lowering the horde download lets the pool choose again; the priority
  // given stays.
  f.pool.setPriority(first, 0);
  dltest::poolMessages().drain();
  EXPECT_EQ(PartnerHooks::current().getHighest(), second);
  EXPECT_EQ(second->priority, 3);
  EXPECT_EQ(f.pool.downloadList.get(0), second);
  // A paused download cannot take the role; its priority stays.
  first->pause();
  dltest::poolMessages().drain();
  f.pool.setPriority(first, 3);
  EXPECT_EQ(first->priority, 0);
  EXPECT_EQ(PartnerHooks::current().getHighest(), second);
  // Pausing the horde download gives its old priority back.
  second->pause();
  EXPECT_EQ(second->priority, 2);
  dltest::poolMessages().drain();
  EXPECT_EQ(PartnerHooks::current().getHighest(), nullptr);
  EXPECT_EQ(f.pool.downloadCount(), 2u);
  nettest::CapturedReporter reporter;
  f.pool.dump();
  EXPECT_NE(reporter.text().find("\nDLPool:"), std::string::npos);
  EXPECT_NE(reporter.text().find("1) a.bin 0"), std::string::npos) << reporter.text();
}

// A crumb verified off the task thread is announced to the peers only when
// the task thread handles the notice message.
TEST(DLPoolNotices, CrumbsCheckedOnAnotherThreadAreAnnouncedOnTheTaskThread) {
  PoolFixture f;
  const uint32_t size = 2 * CRUMB_SIZE;
  std::vector<uint8_t> data = dltest::content(size, 6);
  auto record = dltest::record("n.bin", dltest::opensslHashes(data, f.scratch.path()), size, false, true);
  Download* download = f.start(*record);
  f.tick(1);
  UploadHooks::takeNotices();
  PartnerHooks::takeNotices();
  std::thread checker([&] { EXPECT_FALSE(dltest::deliver(*download, data, 0, CRUMB_SIZE)); });
  checker.join();
  EXPECT_TRUE(UploadHooks::takeNotices().empty());
  EXPECT_TRUE(PartnerHooks::takeNotices().empty());
  dltest::poolMessages().drain();
  std::vector<CrumbNotice> told = UploadHooks::takeNotices();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].crumb, 0u);
  EXPECT_EQ(told[0].fileHash, record->fileHash);
  EXPECT_EQ(PartnerHooks::takeNotices().size(), 1u);
}

// A resumed download's check ends on the hashing thread while the task
// thread looks downloads up by hash under the pool lock alone: the file hash
// is written only when the partial file's record holds another one, and
// then under the pool lock. (Under the thread sanitizer a write beside the
// look-ups, even of the same value, stops the test.)
TEST(DLPoolThreads, AResumedDownloadsCheckWritesItsHashOnlyWhenItChanged) {
  for (bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "another hash recorded" : "the same hash recorded");
    PoolFixture f;
    Download* download = f.resumeOne("h.bin", false, false);
    ASSERT_NE(download, nullptr);
    const UniqueID saved = download->fileHash;
    UniqueID recorded = saved;
    if (changed) {
      recorded.setBit(0, !recorded.getBit(0));
      Download::Hold hold(download);
      download->partialFile()->meta().fileHash = recorded;
    }
    download->addRef();  // the hashing thread's
    // Relaxed on purpose: the threads share no order but the pool's.
    std::atomic<int> looks{0};
    std::atomic<bool> checked{false};
    std::thread taskThread([&] {
      while (!checked.load(std::memory_order_relaxed) || looks.load(std::memory_order_relaxed) < 100) {
        for (const UniqueID& hash : {saved, recorded})
          if (Download* found = f.pool.findByHash(hash)) found->release();
        looks.fetch_add(1, std::memory_order_relaxed);
      }
    });
    std::thread hashingThread([&] {
      while (looks.load(std::memory_order_relaxed) < 50) std::this_thread::yield();
      download->hashingDone(false);
      checked.store(true, std::memory_order_relaxed);
    });
    hashingThread.join();
    taskThread.join();
    EXPECT_EQ(download->getStatus(), DL_QUEUED);
    EXPECT_EQ(download->fileHash, recorded);
    Download* found = f.pool.findByHash(recorded);
    EXPECT_EQ(found, download);
    if (found) found->release();
    if (changed) {
      EXPECT_EQ(f.pool.findByHash(saved), nullptr);
    }
  }
}

// The console lists names and priorities under the pool lock alone and sets
// priorities, on its own thread, while on the task thread a peer's crumb set
// replaces the record's tags and the periodic save stores the priority: the
// name read is the one the download was made with, and nothing is read
// while it is written.
TEST(DLPoolThreads, ListingsReadNamesAndPrioritiesWhileOtherThreadsChangeThem) {
  PoolFixture f;
  const uint32_t size = 2 * CRUMB_SIZE;
  dltest::Hashes hashes = dltest::opensslHashes(dltest::content(size, 7), f.scratch.path());
  auto record = dltest::record("listed.bin", hashes, size, false, false);
  Download* download = f.start(*record);
  ASSERT_NE(download, nullptr);
  const std::vector<uint8_t> set = dltest::hashSetBlock(hashes, size, true);
  nettest::CapturedReporter reporter;
  // Relaxed on purpose: the threads share no order but the locks'.
  std::atomic<bool> done{false};
  std::atomic<int> rounds{0};
  std::thread console([&] {
    for (int i = 0; !done.load(std::memory_order_relaxed); ++i) {
      f.pool.setPriority(download, i % 3);
      f.pool.dump();
      rounds.fetch_add(1, std::memory_order_relaxed);
    }
  });
  for (int i = 0; i < 200 || rounds.load(std::memory_order_relaxed) < 50; ++i) {
    {
      Download::Hold hold(download);
      i4_ram_file_class packet(const_cast<uint8_t*>(set.data()), uint32_t(set.size()), 0);
      download->partialFile()->gotCrumbSet(&packet);
    }
    f.tick(DLPool::kSaveMs);
  }
  done = true;
  console.join();
  EXPECT_STREQ(download->getName(), "listed.bin");
  EXPECT_NE(reporter.text().find("0) listed.bin "), std::string::npos);
  EXPECT_TRUE(download->partialFile()->meta().hasCrumbs());
}

// What the built-in hooks keep while nothing is bound stays within a cap:
// the latest records, oldest first.
TEST(BuiltInHooks, KeepTheirLatestRecordsUpToTheirCaps) {
  StandInCalls::take();
  CrumbNoticeLog log;
  const uint32_t past = 3;
  for (uint32_t i = 0; i < StandInCalls::kMaxKept + past; ++i) StandInCalls::record({"call", nullptr, {}, {i}, ""});
  for (uint32_t i = 0; i < CrumbNoticeLog::kMaxKept + past; ++i) log.add(UniqueID(), i);
  std::vector<StandInCall> calls = StandInCalls::take();
  ASSERT_EQ(calls.size(), StandInCalls::kMaxKept);
  EXPECT_EQ(calls.front().numbers, std::vector<uint32_t>{past});
  EXPECT_EQ(calls.back().numbers, std::vector<uint32_t>{uint32_t(StandInCalls::kMaxKept) + past - 1});
  EXPECT_TRUE(StandInCalls::take().empty());
  std::vector<CrumbNotice> notices = log.take();
  ASSERT_EQ(notices.size(), CrumbNoticeLog::kMaxKept);
  EXPECT_EQ(notices.front().crumb, past);
  EXPECT_EQ(notices.back().crumb, uint32_t(CrumbNoticeLog::kMaxKept) + past - 1);
  EXPECT_TRUE(log.take().empty());
}

}  // namespace
