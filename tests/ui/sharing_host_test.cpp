// The console changes the shared directories while the hashing thread
// walks them and uploads change the known records: every record ends shared
// once, a removed directory stays removed, and (under ThreadSanitizer) no
// two threads touch a record or a list unguarded.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/meta/FileList.h"
#include "core/net/MessageQ.h"
#include "core/settings/CoreOptions.h"
#include "download/TransferSettings.h"
#include "i4min/threads/linux/linux_threads.h"
#include "tests/support/test_support.h"
#include "tests/ui/console_support.h"
#include "transfer/HashThread.h"
#include "transfer/TransferGateway.h"
#include "transfer/TransferHandler.h"
#include "ui/SharingHost.h"
#include "ui/console/FlockCLC.h"

namespace {

namespace fs = std::filesystem;

// The test's own thread is the task thread: it runs the console lines, the
// rescans of the main queue and the records of the hashing thread's queue.
class SharingRun : public ::testing::Test {
 protected:
  SharingRun() {
    // "share.dat" and "known.met" in the scratch directory, saved by both
    // threads.
    CoreOptions options;
    options.baseDir = dir_.path().c_str();
    TransferSettings::load(options);
    host_.bind();
    hashThread.host.pause = [](int) {};
    messageQ.setHandler(&transferHandler, IMSG_RESCANSHARED);
  }
  ~SharingRun() override {
    hashThread.stopAndWait();
    // As the program's shut-down does: a thread that ended its pass by
    // itself may still be leaving its entry function.
    i4_wait_for_threads();
    drain();
    transferGateway.setSharing({});
    transferGateway.sharedFiles().deleteAll();
    transferGateway.knownFiles().deleteAll();
  }

  void drain() {
    while (messageQ.size() > 0 || host_.records().size() > 0) {
      messageQ.doTask(0);
      host_.records().doTask(0);
    }
  }
  // An upload of every known file ends, and each gets a priority.
  void uploadsEnd() {
    std::vector<UniqueID> hashes;
    FileList& known = transferGateway.knownFiles();
    known.lock();
    LLIterator it(known.list());
    while (auto* record = static_cast<FileMeta*>(it.next())) hashes.push_back(record->fileHash);
    known.unlock();
    for (const UniqueID& hash : hashes) {
      transferGateway.addSent(hash, 1000);
      transferGateway.setFilePriority(hash, 2);
    }
  }
  // Waits, without running any message, until the hashing thread's pass
  // has ended.
  bool passEnds() {
    return testsupport::waitUntil([&] { return hashThread.passComplete(); });
  }
  // Runs the messages until the pass in progress has ended.
  bool settle() {
    return testsupport::waitUntil(
        [&] { return hashThread.passComplete() && messageQ.size() == 0 && host_.records().size() == 0; },
        testsupport::kEventLimitMs, [&](int32_t) {
          drain();
          std::this_thread::yield();
        });
  }
  std::set<std::string> sharedNames() {
    std::set<std::string> out;
    FileList& shared = transferGateway.sharedFiles();
    shared.lock();
    LLIterator it(shared.list());
    while (auto* record = static_cast<FileMeta*>(it.next())) out.insert(record->name());
    shared.unlock();
    return out;
  }

  testsupport::ScratchDir dir_;
  uitest::CapturedReporter out_;
  uitest::ScriptedInput input_;
  FlockCLC console_{&input_};
  SharingHost host_{transferGateway, hashThread, transferHandler};
};

TEST_F(SharingRun, RefreshAndUnshareWhileTheThreadHashesAndUploadsEnd) {
  const std::string kept = dir_.file("kept"), dropped = dir_.file("dropped");
  fs::create_directories(kept);
  fs::create_directories(dropped);
  std::set<std::string> keptNames;
  for (int i = 0; i < 12; ++i) {
    std::string name = "k" + std::to_string(i);
    std::ofstream(kept + "/" + name) << std::string(20000 + i * 1000, static_cast<char>('a' + i));
    keptNames.insert(name);
    std::ofstream(dropped + "/d" + std::to_string(i)) << std::string(15000 + i, static_cast<char>('A' + i));
  }
  console_.execute(("a " + kept).c_str());
  for (int round = 0; round < 20; ++round) {
    console_.execute(("a " + dropped).c_str());
    // The rescan starts a pass; its records wait in the queue while the
    // directory is removed.
    while (messageQ.size() > 0) messageQ.doTask(0);
    ASSERT_TRUE(passEnds()) << "the hashing pass did not end in time";
    uploadsEnd();
    // Kept is first, then the incoming directory, then dropped.
    console_.execute("u 3");
    // The waiting records come before the rescan that "u" asked for, as
    // they do when other messages stand before it in the main queue.
    while (host_.records().size() > 0) host_.records().doTask(0);
    drain();
    console_.execute("refresh");
    drain();
    uploadsEnd();
  }
  ASSERT_TRUE(settle()) << "the hashing pass and its messages did not end in time";
  EXPECT_EQ(sharedNames(), keptNames);
  std::vector<i4_str> dirs;
  transferGateway.forEachDirectory(dirs);
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_STREQ(dirs[0].c_str(), kept.c_str());
  // Each kept file is known once, whatever the passes that found it.
  EXPECT_GE(transferGateway.knownFiles().list()->size(), keptNames.size());
  std::set<std::string> known;
  FileList& list = transferGateway.knownFiles();
  list.lock();
  LLIterator it(list.list());
  while (auto* record = static_cast<FileMeta*>(it.next())) EXPECT_TRUE(known.insert(record->name()).second) << record->name();
  list.unlock();
}

}  // namespace
