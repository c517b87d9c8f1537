// The split form of a download: one file per part in a directory of its own,
// saved and resumed with unchanged parts trusted by their modification times,
// joined on completion, checked against OpenSSL's MD4 and moved into the
// incoming directory; a failed check reopens only the parts that differ, and
// a completion that cannot decide changes nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <dirent.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/meta/MetaTag.h"
#include "download/DLPool.h"
#include "download/DownloadState.h"
#include "download/SharedFiles.h"
#include "download/TransferSettings.h"
#include "download/UploadHooks.h"
#include "i4min/file/file.h"
#include "tests/core/net/reporter_capture.h"
#include "tests/download/partial_file_support.h"
#include "tests/download/small_disk.h"
#include "tests/download/split_download_support.h"

namespace {

using dltest::bytesOf;
using dltest::gapsText;
using dltest::SplitDownload;
using dltest::writeRange;
using testsupport::readBytes;

// Answers for directories as well as files; the tests use it for both.
bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Gives whole seconds, and 0 for a file that is not there.
uint32_t mtimeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? uint32_t(st.st_mtime) : 0;
}

// Sets the access time along with the modification time. A failed ASSERT leaves only this helper,
// not the test that called it.
void setMtime(const std::string& path, uint32_t when) {
  struct utimbuf times = {time_t(when), time_t(when)};
  ASSERT_EQ(utime(path.c_str(), &times), 0);
}

// Changes one byte through a descriptor of its own, so the download object knows nothing of it.
// XOR with a non-zero value is sure to alter the byte, and the file keeps its length.
void flipByte(const std::string& path, uint32_t at) {
  int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  uint8_t b = 0;
  ASSERT_EQ(pread(fd, &b, 1, at), 1);
  b ^= 0x5A;
  ASSERT_EQ(pwrite(fd, &b, 1, at), 1);
  close(fd);
}

// Half-open, in the same notation as gapsText, so the two can be compared as strings.
std::string range(uint32_t start, uint32_t end) { return "[" + std::to_string(start) + "," + std::to_string(end) + ")"; }

// OpenSSL's MD4 of a file, in hex.
std::string opensslMd4(const std::string& path) {
  // OpenSSL 3 keeps MD4 in the legacy provider, and naming one provider stops the default one from
  // loading by itself, so both are named. With -r the digest comes first in the output, and MD4
  // takes 32 hex digits.
  std::string out = testsupport::runCommand("openssl dgst -md4 -provider legacy -provider default -r '" + path + "'");
  return out.substr(0, 32);
}

std::string hex(const UniqueID& id) {
  char* text = id.toHex();
  std::string s = text;
  free(text);
  return s;
}

// A temporary and an incoming directory; content with its OpenSSL hashes.
struct Fixture {
  dltest::TempDir temp;
  testsupport::ScratchDir work;
  // Built from work, so it has to be declared after it: members are initialised in the order of
  // their declaration.
  std::string incoming = work.file("incoming");
  // The incoming directory is a static setting shared by all downloads, so each Fixture points it
  // at its own fresh directory.
  Fixture() {
    mkdir(incoming.c_str(), 0777);
    TransferSettings::setIncoming(incoming.c_str());
  }
  std::string incomingFile(const std::string& name) const { return incoming + "/" + name; }
  // The files needed for hashing go into work, apart from the temporary directory that
  // resumeDownloads scans.
  dltest::Hashes hashesOf(const std::vector<uint8_t>& data) { return dltest::opensslHashes(data, work.path()); }
};

Download* onlyDownload(DLPool& pool) {
  EXPECT_EQ(pool.downloadList.size(), 1u);
  return static_cast<Download*>(pool.downloadList.get(0));
}

// ---------------------------------------------------------------- parts on disk, saved and resumed

TEST(SplitDownload, PartsLiveInTheirOwnFilesAndResumeTrustingOnlyUnchangedOnes) {
  Fixture fx;
  // Part 2 holds crumbs 40 to 42; the last 1000 bytes stay missing.
  const uint32_t size = 2 * PART_SIZE + 3 * CRUMB_SIZE;
  std::vector<uint8_t> data = dltest::content(size, 3);
  auto meta = dltest::record("three.bin", fx.hashesOf(data), size, true, true);
  std::string dir = fx.temp.file("three.bin/");
  {
    // The download lives in a block of its own. It is destroyed before the pool resumes, which
    // therefore has only the files on disk to go by.
    SplitDownload dl(*meta);
    ASSERT_TRUE(dl.made);
    EXPECT_EQ(std::string(dl.file().partDir().c_str()), dir);
    writeRange(dl.file(), data, 0, size - 1000);
    ASSERT_TRUE(dl.file().save(dl.download));
    for (uint32_t p = 0; p < 3; ++p) {
      // The last part's file is compared only up to what was written, 1000 bytes before the end of
      // the download.
      uint32_t end = std::min(size - 1000, (p + 1) * PART_SIZE);
      // File names count parts from 1 and the code counts from 0, so part 0 is in 1.1.part.
      EXPECT_EQ(bytesOf(dir + "1." + std::to_string(p + 1) + ".part", 0, end - p * PART_SIZE),
                std::vector<uint8_t>(data.begin() + p * PART_SIZE, data.begin() + end))
          << "part " << p;
    }
    FileMeta stored;
    ASSERT_EQ(PartialFile::readStateFile((dir + "1.part.met").c_str(), 0xE1, stored), StateFileRead::Whole);
    for (uint32_t p = 0; p < 3; ++p) {
      uint32_t modified = 0;
      // The state file holds each part's modification time under a key such as "0mod", counted
      // from 0. Resuming compares it with the file on disk to decide whether the part must be
      // hashed again.
      EXPECT_TRUE(stored.tryGetInt((std::to_string(p) + "mod").c_str(), &modified));
      EXPECT_EQ(modified, mtimeOf(dir + "1." + std::to_string(p + 1) + ".part"));
    }
  }
  // Part 1 is touched without a change; part 2 is touched and damaged.
  setMtime(dir + "1.2.part", mtimeOf(dir + "1.2.part") - 1000);
  // Byte 10 lies in crumb 40, the first of part 2. The damage comes before the time is set,
  // because writing updates the modification time; the other way round it could end up in the same
  // second as the saved one, and the part would be trusted.
  flipByte(dir + "1.3.part", 10);
  setMtime(dir + "1.3.part", mtimeOf(dir + "1.3.part") - 1000);

  DLPool pool;
  pool.resumeDownloads(fx.temp.path().c_str());
  Download* download = onlyDownload(pool);
  ASSERT_EQ(download->getStatus(), DL_HASHING);
  PartialFile& file = *download->partialFile();
  // The damaged part is not yet a gap. Until it is hashed it is merely unverified, so the only gap
  // is the end that was never written.
  EXPECT_EQ(gapsText(file), range(size - 1000, size));
  EXPECT_TRUE(file.partVerified(0)) << "unchanged: trusted without hashing";
  EXPECT_FALSE(file.partVerified(1));
  EXPECT_FALSE(file.crumbVerified(40)) << "the touched part's crumbs wait for their hash";

  // Hashes the parts that resuming left in doubt. The touched but intact part becomes verified,
  // while the damaged one loses only the crumb that fails.
  file.checkParts();
  EXPECT_TRUE(file.partVerified(1)) << "the touched part passes once hashed";
  EXPECT_FALSE(file.crumbVerified(40)) << "the damaged crumb is missing again";
  EXPECT_TRUE(file.crumbVerified(41));
  // The reopened crumb is listed after the old gap although it starts earlier, so the text follows
  // the order of the gap list and not that of the offsets.
  EXPECT_EQ(gapsText(file), range(size - 1000, size) + " " + range(2 * PART_SIZE, 2 * PART_SIZE + CRUMB_SIZE));
}


// ---------------------------------------------------------------- completion

TEST(SplitDownload, ACompleteDownloadIsJoinedCheckedAndMovedIntoIncoming) {
  struct Case {
    const char* name;
    uint32_t size;
  };
  // The sizes cover a download with nothing to join, one that ends exactly on a part boundary and
  // one with a short last part.
  const std::vector<Case> cases = {
      {"one part cut to its size", 1000},
      {"exactly two parts", 2 * PART_SIZE},
      {"three parts, the last one short", 2 * PART_SIZE + 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    std::vector<uint8_t> data = dltest::content(c.size, 4);
    dltest::Hashes hashes = fx.hashesOf(data);
    auto meta = dltest::record("joined.bin", hashes, c.size, true, false);
    SplitDownload dl(*meta);
    ASSERT_TRUE(dl.made);
    writeRange(dl.file(), data, 0, c.size);
    // isEmpty means that no gaps are left, not that there is no data.
    ASSERT_TRUE(dl.file().isEmpty());
    ASSERT_TRUE(dl.file().save(dl.download));

    EXPECT_EQ(dl.download->runCompletion(), Download::Completion::Complete);
    std::string final = fx.incomingFile("joined.bin");
    EXPECT_EQ(readBytes(final), data);
    // OpenSSL names the moved file by the record's hash.
    if (c.size < PART_SIZE) {
      // The hash of a file shorter than one part is the plain MD4 of its content, so OpenSSL's
      // digest of the whole file can be compared directly. Longer files are hashed by parts and go
      // through hashesOf.
      EXPECT_EQ(opensslMd4(final), hex(meta->fileHash));
    } else {
      EXPECT_EQ(fx.hashesOf(readBytes(final)).file, hashes.file);
    }
    EXPECT_EQ(dl.file().state(), PF_COMPLETED);
    EXPECT_FALSE(exists(fx.temp.file("joined.bin"))) << "the part directory is gone";
    FileMeta* entry = SharedFiles::current().sharedFiles().findByHash(meta->fileHash);
    // The entry is tested first, so a missing one fails the check instead of being dereferenced.
    EXPECT_TRUE(entry && std::string(entry->path.c_str()) == final);
    // The shared list outlives the Fixture, so the entry is taken out before its file goes away
    // with the directory.
    SharedFiles::current().removeSharedFile(meta->fileHash);
  }
}

TEST(SplitDownload, AFailedWholeFileCheckReopensOnlyTheDifferingParts) {
  Fixture fx;
  const uint32_t size = 2 * PART_SIZE + 5000;
  std::vector<uint8_t> data = dltest::content(size, 5);
  auto meta = dltest::record("bad.bin", fx.hashesOf(data), size, true, true);
  SplitDownload dl(*meta);
  ASSERT_TRUE(dl.made);
  writeRange(dl.file(), data, 0, size);
  // Part 1 has already passed its own check, so only the check of the whole file at completion can
  // notice the change made next.
  ASSERT_TRUE(dl.file().partVerified(1));
  // The disk changes part 1 after it passed.
  std::string dir = dl.file().partDir().c_str();
  flipByte(dir + "1.2.part", 777);

  nettest::CapturedReporter reporter;
  // Requeued means that the failure was traced to certain parts and these are to be downloaded
  // again. TryAgain, used in the tests below, leaves the gaps as they were.
  EXPECT_EQ(dl.download->runCompletion(), Download::Completion::Requeued);
  EXPECT_NE(reporter.text().find("Corrupted Download: bad.bin"), std::string::npos);
  EXPECT_EQ(dl.file().state(), PF_ACTIVE);
  // One byte differs, yet the gap covers all of part 1, from PART_SIZE up to but not including 2 *
  // PART_SIZE.
  EXPECT_EQ(gapsText(dl.file()), range(PART_SIZE, 2 * PART_SIZE));
  EXPECT_TRUE(dl.file().partVerified(0));
  EXPECT_FALSE(dl.file().partVerified(1));
  EXPECT_TRUE(dl.file().partVerified(2));
  // Crumb 20 is the first of part 1. Its weight is 0 once it is wanted again, while crumb 0, which
  // is still held, has -1.
  EXPECT_EQ(dltest::weightOf(dl.download, 20), 0) << "part 1's crumbs are asked for again";
  EXPECT_EQ(dltest::weightOf(dl.download, 0), -1);
  // Each part is back in a file of its own length.
  EXPECT_EQ(readBytes(dir + "1.1.part").size(), PART_SIZE);
  EXPECT_EQ(readBytes(dir + "1.3.part").size(), 5000u);
  EXPECT_TRUE(exists(dir + "1.part.met"));
  EXPECT_FALSE(exists(fx.incomingFile("bad.bin")));

  // Supplying just the reopened range is enough for the next completion to pass.
  writeRange(dl.file(), data, PART_SIZE, 2 * PART_SIZE);
  EXPECT_EQ(dl.download->runCompletion(), Download::Completion::Complete);
  EXPECT_EQ(readBytes(fx.incomingFile("bad.bin")), data);
  SharedFiles::current().removeSharedFile(meta->fileHash);
}

TEST(SplitDownload, WithoutPartHashesAFailedCheckAsksForANewSetAndKeepsTheData) {
  Fixture fx;
  const uint32_t size = 2 * PART_SIZE + 5000;
  std::vector<uint8_t> data = dltest::content(size, 6);
  dltest::Hashes hashes = fx.hashesOf(data);
  // The part hashes are not given to the record, so wrong data is accepted when written and the
  // whole-file check cannot tell which part is to blame.
  auto meta = dltest::record("unsure.bin", hashes, size, false, false);
  SplitDownload dl(*meta);
  ASSERT_TRUE(dl.made);
  std::vector<uint8_t> sent = data;
  sent[PART_SIZE + 10] ^= 1;  // a peer sent part 1 wrong; nothing could tell
  writeRange(dl.file(), sent, 0, size);
  ASSERT_TRUE(dl.file().isEmpty());

  // With no way to find the bad part, no data is thrown away: the download stays active and asks
  // once for a hash set.
  EXPECT_EQ(dl.download->runCompletion(), Download::Completion::TryAgain);
  EXPECT_EQ(dl.download->hashSetRequests.load(), 1);
  EXPECT_EQ(dl.file().state(), PF_ACTIVE);
  EXPECT_FALSE(dl.file().hashSetKnown());
  std::string dir = dl.file().partDir().c_str();
  EXPECT_EQ(readBytes(dir + "1.1.part"), std::vector<uint8_t>(data.begin(), data.begin() + PART_SIZE));
  // Only the length of part 1 is checked, since its content is the wrong data that was sent.
  EXPECT_EQ(readBytes(dir + "1.2.part").size(), PART_SIZE);

  // The right set arrives: only the part that fails it is missing again.
  std::vector<uint8_t> block = dltest::partHashBlock(hashes);
  i4_ram_file_class packet(block.data(), uint32_t(block.size()), 0);
  // gotHashSet checks the data already held against the new hashes at once; the gap appears
  // without a call to checkParts.
  dl.file().gotHashSet(&packet);
  EXPECT_EQ(gapsText(dl.file()), range(PART_SIZE, 2 * PART_SIZE));
  EXPECT_TRUE(dl.file().partVerified(0));
  EXPECT_TRUE(dl.file().partVerified(2));
  writeRange(dl.file(), data, PART_SIZE, 2 * PART_SIZE);
  EXPECT_EQ(dl.download->runCompletion(), Download::Completion::Complete);
  EXPECT_EQ(readBytes(fx.incomingFile("unsure.bin")), data);
  SharedFiles::current().removeSharedFile(meta->fileHash);
}

TEST(SplitDownload, ACompletionThatCannotDecideChangesNothingAndSucceedsLater) {
  // Each case pairs a way to block completion with the way to undo it. The lambdas capture
  // nothing, so they convert to plain function pointers and get both directories as arguments.
  struct Case {
    const char* name;
    void (*spoil)(const std::string& partDir, const std::string& incoming);
    void (*mend)(const std::string& partDir, const std::string& incoming);
  };
  const std::vector<Case> cases = {
      {"the incoming directory is a plain file",
       [](const std::string&, const std::string& in) {
         // rmdir succeeds because the incoming directory is still empty. A plain file then takes
         // its path, so nothing can be moved into it.
         rmdir(in.c_str());
         testsupport::writeFile(in, "not a directory");
       },
       [](const std::string&, const std::string& in) {
         unlink(in.c_str());
         mkdir(in.c_str(), 0777);
       }},
      {"part 0's file cannot be joined to",
       [](const std::string& dir, const std::string&) {
         // The part is set aside under another name and a directory takes its place, which cannot
         // be opened for writing. The data itself is not touched, so mending is just a matter of
         // renaming it back.
         rename((dir + "1.1.part").c_str(), (dir + "kept").c_str());
         mkdir((dir + "1.1.part").c_str(), 0777);
       },
       [](const std::string& dir, const std::string&) {
         rmdir((dir + "1.1.part").c_str());
         rename((dir + "kept").c_str(), (dir + "1.1.part").c_str());
       }},
  };
  const uint32_t size = PART_SIZE + 5000;
  std::vector<uint8_t> data = dltest::content(size, 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    auto meta = dltest::record("later.bin", fx.hashesOf(data), size, true, false);
    SplitDownload dl(*meta);
    ASSERT_TRUE(dl.made);
    writeRange(dl.file(), data, 0, size);
    // Saving first puts 1.part.met on disk, so its presence after the failed attempt means that it
    // was kept.
    ASSERT_TRUE(dl.file().save(dl.download));
    std::string dir = dl.file().partDir().c_str();
    std::string in = fx.incoming;
    c.spoil(dir, in);
    // The same result is expected whether the attempt fails at joining or at moving. Both times
    // the parts stay verified and no gap is opened, because a failing disk says nothing about the
    // data.
    EXPECT_EQ(dl.download->runCompletion(), Download::Completion::TryAgain);
    EXPECT_EQ(dl.file().state(), PF_ACTIVE);
    EXPECT_TRUE(dl.file().isEmpty()) << "no gap reopened";
    EXPECT_TRUE(dl.file().partVerified(0) && dl.file().partVerified(1));
    EXPECT_TRUE(exists(dir + "1.part.met"));
    c.mend(dir, in);
    // Part 0 can be compared only after mending, since in the second case its path was a directory
    // until then.
    EXPECT_EQ(bytesOf(dir + "1.1.part", 0, PART_SIZE), std::vector<uint8_t>(data.begin(), data.begin() + PART_SIZE));
    EXPECT_EQ(readBytes(dir + "1.2.part"), std::vector<uint8_t>(data.begin() + PART_SIZE, data.end()));
    EXPECT_EQ(dl.download->runCompletion(), Download::Completion::Complete);
    EXPECT_EQ(readBytes(fx.incomingFile("later.bin")), data);
    SharedFiles::current().removeSharedFile(meta->fileHash);
  }
}

TEST(SplitDownload, ADiskThatFillsWhileJoiningLosesNothingAndFinishesOnceThereIsRoom) {
  Fixture fx;
  // Declared after fx, so it is destroyed first, before the directory that contains its mount
  // point.
  dltest::SmallDisk disk(fx.work.file("small"), "48m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  std::string temp = disk.path() + "/temp";
  mkdir(temp.c_str(), 0777);
  // Must come before the download is made, so that its part directory lies on the small disk. The
  // incoming directory stays outside it, so the finished file has to cross from one file system to
  // another.
  TransferSettings::setTempDir(temp.c_str());
  const uint32_t size = 2 * PART_SIZE + 5000;
  std::vector<uint8_t> data = dltest::content(size, 12);
  auto meta = dltest::record("full.bin", fx.hashesOf(data), size, true, false);
  SplitDownload dl(*meta);
  ASSERT_TRUE(dl.made);
  writeRange(dl.file(), data, 0, size);
  // The state is saved while there is still room, before the filler takes up the rest of the disk.
  ASSERT_TRUE(dl.file().save(dl.download));
  std::string dir = dl.file().partDir().c_str();
  // Room for less than one more part.
  disk.fillLeaving(PART_SIZE / 2);

  // Capturing starts before the attempt, because the error is reported while runCompletion runs.
  nettest::CapturedReporter reporter;
  EXPECT_EQ(dl.download->runCompletion(), Download::Completion::TryAgain);
  EXPECT_NE(reporter.text().find("Error assembling complete file"), std::string::npos);
  EXPECT_EQ(dl.file().state(), PF_ACTIVE);
  EXPECT_TRUE(dl.file().isEmpty());
  EXPECT_TRUE(exists(dir + "1.part.met"));
  // All three parts are compared in full, lengths included. A join that stopped halfway must leave
  // no appended bytes in part 0 and must not have removed a part it had already taken.
  for (uint32_t p = 0; p < 3; ++p) {
    uint32_t end = std::min(size, (p + 1) * PART_SIZE);
    EXPECT_EQ(readBytes(dir + "1." + std::to_string(p + 1) + ".part"),
              std::vector<uint8_t>(data.begin() + p * PART_SIZE, data.begin() + end))
        << "part " << p << " as downloaded";
  }
  EXPECT_FALSE(exists(fx.incomingFile("full.bin")));

  disk.emptyFiller();
  // The same object completes once there is room, with no reload and no further writes.
  EXPECT_EQ(dl.download->runCompletion(), Download::Completion::Complete);
  EXPECT_EQ(readBytes(fx.incomingFile("full.bin")), data);
  EXPECT_FALSE(exists(dir));
  SharedFiles::current().removeSharedFile(meta->fileHash);
}

// ---------------------------------------------------------------- names and directories

TEST(SplitDownload, HostileNamesMakeOneDirectoryInsideTheTemporaryDirectory) {
  struct Case {
    std::string name;
    std::string dir;  // the part directory's name
  };
  // Only what follows the last '/' or '\\' is used, so "../x" becomes "x" and "../.." becomes
  // "..". Names made of dots alone have each dot replaced by '_', and so is a control character
  // such as the tab. A colon inside a name is kept.
  const std::vector<Case> cases = {
      {"../x", "x"},
      {"a/b\\c", "c"},
      {"x:y", "x:y"},
      {"c:/z", "z"},
      {".", "_"},
      {"..", "__"},
      {"../..", "__"},
      {"tab\there", "tab_here"},
      {std::string(300, 'n'), ""},  // as long as a name tag holds
  };
  testsupport::ScratchDir outer;
  std::string temp = outer.file("temp"), incoming = outer.file("incoming");
  mkdir(temp.c_str(), 0777);
  mkdir(incoming.c_str(), 0777);
  TransferSettings::setTempDir(temp.c_str());
  TransferSettings::setIncoming(incoming.c_str());
  // The snapshot is taken of the outer directory, not just of temp, so a file that escaped to a
  // neighbouring place would show up as a difference.
  std::set<std::string> before = dltest::tree(outer.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileMeta meta;
    meta.setName(c.name.c_str());
    meta.setFileSize(1000);
    meta.fileHash.data[0] = 1;
    // An empty dir in the table means that the directory is named exactly as the record gives the
    // name back.
    std::string expected = c.dir.empty() ? std::string(meta.name()) : c.dir;
    {
      SplitDownload dl(meta);
      ASSERT_TRUE(dl.made);
      EXPECT_EQ(std::string(dl.file().partDir().c_str()), temp + "/" + expected + "/");
      ASSERT_TRUE(dl.file().save(dl.download));
      // The same name again gets a directory of its own.
      SplitDownload second(meta);
      ASSERT_TRUE(second.made);
      EXPECT_EQ(std::string(second.file().partDir().c_str()), temp + "/" + expected + ".1/");
      // Both are discarded inside the block, so the tree must be back to the snapshot when it is
      // compared.
      second.file().discard();
      dl.file().discard();
    }
    EXPECT_EQ(dltest::tree(outer.path()), before) << "everything made was inside and is gone";
  }
}

TEST(SplitDownload, DiscardRemovesThePartFilesAndLeavesWhatElseTheDirectoryHolds) {
  Fixture fx;
  const uint32_t size = PART_SIZE + 5000;
  std::vector<uint8_t> data = dltest::content(size, 13);
  FileMeta meta;
  meta.setName("cancel.bin");
  meta.setFileSize(size);
  meta.fileHash.data[0] = 4;
  SplitDownload dl(meta);
  ASSERT_TRUE(dl.made);
  // The last 10 bytes stay missing, so this is a download given up midway with files for both
  // parts on disk.
  writeRange(dl.file(), data, 0, size - 10);
  ASSERT_TRUE(dl.file().save(dl.download));
  std::string dir = dl.file().partDir().c_str();
  // A file that the download did not make. It shows that discard removes its own files by name and
  // does not empty the directory.
  testsupport::writeFile(dir + "notes.txt", "the user's");
  dl.file().discard();
  for (const char* name : {"1.1.part", "1.2.part", "1.part.met", "1.part.met.bak"})
    EXPECT_FALSE(exists(dir + name)) << name;
  EXPECT_TRUE(exists(dir + "notes.txt"));
  // discard left this file behind, so the test takes it away itself.
  unlink((dir + "notes.txt").c_str());
}

TEST(SplitDownload, ThePartDirectorySearchEndsAndTheDownloadReportsIt) {
  struct Case {
    const char* name;
    bool tempExists;
    int takenNames;  // x.bin, x.bin.1, ... made beforehand
  };
  // The search for a free name has two ways to fail: no directory can be made at all, or all the
  // names it may try are in use. In both the download is refused with a message and the search
  // does not go on without end.
  const std::vector<Case> cases = {
      {"no temporary directory", false, 0},
      {"every name taken", true, CompPartialFile::kMaxDirectoryNames},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScratchDir outer;
    std::string temp = outer.file("temp");
    if (c.tempExists) mkdir(temp.c_str(), 0777);
    // The numbers run from 0 to kMaxDirectoryNames - 1 and 0 stands for the bare name, so "x.bin"
    // counts as one of the names tried.
    for (int k = 0; k < c.takenNames; ++k)
      mkdir((temp + "/x.bin" + (k ? "." + std::to_string(k) : "")).c_str(), 0777);
    TransferSettings::setTempDir(temp.c_str());
    FileMeta meta;
    meta.setName("x.bin");
    meta.setFileSize(10);
    // Set up before the download is made, since the message is reported during its construction.
    nettest::CapturedReporter reporter;
    SplitDownload dl(meta);
    EXPECT_FALSE(dl.made);
    EXPECT_NE(reporter.text().find("Couldn't create temp file. Check temp directory in options."), std::string::npos);
  }
}

// ---------------------------------------------------------------- open part files

size_t openFilesUnder(const std::string& dir) {
  // Counts through /proc/self/fd, where Linux shows each open descriptor as a link to its file.
  // This is the system's own view, independent of what the download says about itself.
  size_t n = 0;
  DIR* fds = opendir("/proc/self/fd");
  while (dirent* e = fds ? readdir(fds) : nullptr) {
    char target[4096];
    // readlinkat does not end the text with a 0, so the returned length is used to build the
    // string. For "." and ".." it fails with -1, and they are not counted.
    ssize_t len = readlinkat(dirfd(fds), e->d_name, target, sizeof target - 1);
    // Searching backwards from position 0 can match only at the start, which makes this a test for
    // a prefix.
    if (len > 0 && std::string(target, size_t(len)).rfind(dir, 0) == 0) ++n;
  }
  if (fds) closedir(fds);
  return n;
}

TEST(SplitDownload, ALargeDownloadKeepsFewPartFilesOpen) {
  Fixture fx;
  // Close to the largest 32-bit size, so that the number of parts, 442, is far above the limit on
  // open files.
  const uint32_t size = 0xFFFFFFFFu - 100;
  FileMeta meta;
  meta.setName("large.bin");
  meta.setFileSize(size);
  meta.fileHash.data[0] = 2;
  SplitDownload dl(meta);
  ASSERT_TRUE(dl.made);
  ASSERT_EQ(dl.file().partCount(), 442u);
  std::vector<uint8_t> block = dltest::content(1000, 8);
  // Writing 1000 bytes at the start of each part touches all 442 files while less than half a
  // megabyte is written.
  for (uint32_t p = 0; p < 442; ++p) {
    // Reading moves the position in the source, so a new one is made for each write.
    i4_ram_file_class source(block.data(), 1000, 0);
    dl.file().write(&source, p * PART_SIZE, p * PART_SIZE + 1000);
  }
  std::string dir = dl.file().partDir().c_str();
  // The download's own count and the system's are both held to the limit; a descriptor forgotten
  // in the list would show only in the second.
  EXPECT_LE(dl.file().openPartFiles(), CompPartialFile::kMaxOpenPartFiles);
  EXPECT_LE(openFilesUnder(dir), CompPartialFile::kMaxOpenPartFiles);
  // A part whose file was closed opens it again when read.
  std::vector<uint8_t> back(1000);
  // Part 0 was the first one written, with 441 others opened after it.
  EXPECT_EQ(dl.file().read(back.data(), 0, 1000), PF_READ_DATA);
  EXPECT_EQ(back, block);
  EXPECT_EQ(bytesOf(dir + "1.442.part", 0, 1000), block);
  ASSERT_TRUE(dl.file().save(dl.download));
  // After close no descriptor may be left, including the one reopened for reading.
  dl.file().close();
  EXPECT_EQ(openFilesUnder(dir), 0u);
  dl.file().discard();
}

// Parts sharing a small open-file list, read and hashed from several threads
// at once: every read and hash gives the part's own bytes while files are
// closed and opened again under them.
TEST(SplitDownload, PartsReadAndHashedFromSeveralThreadsShareFewOpenFiles) {
  dltest::TempDir temp;
  constexpr uint32_t kParts = 12, kLength = 3000;
  // Twelve parts share three places, so files are closed and reopened throughout. The parts keep a
  // pointer to this list, so it is declared before them and destroyed after them.
  OpenPartFiles openFiles(3);
  std::vector<std::unique_ptr<CompFilePart>> parts;
  std::vector<std::vector<uint8_t>> contents;
  for (uint32_t p = 0; p < kParts; ++p) {
    std::string path = temp.file(std::to_string(p) + ".part");
    // A different seed for each part gives different contents, so a read from another part's file
    // would be noticed.
    contents.push_back(dltest::content(kLength, 30 + p));
    testsupport::writeBytes(path, contents.back());
    parts.push_back(std::make_unique<CompFilePart>(path.c_str(), p * PART_SIZE, p * PART_SIZE + kLength, 0, &openFiles));
  }
  // The expected hashes are taken before any thread starts, with nothing competing for the files.
  std::vector<std::vector<uint8_t>> expectedHashes;
  for (auto& part : parts) {
    uint8_t hash[8];
    ASSERT_TRUE(part->hash(part->start(), part->end(), hash));
    expectedHashes.emplace_back(hash, hash + 8);
  }
  // The threads only count errors here, and the assertion is made once in the main thread after
  // they are joined.
  std::atomic<int> wrong{0};
  auto reader = [&](uint32_t seed) {
    for (uint32_t i = 0; i < 300; ++i) {
      // 7 has no common factor with 12, so twelve steps visit all the parts before one repeats.
      // From seed 1 the order begins 1, 8, 3, 10. The hasher's step of 5 has the same property but
      // another order, which keeps the threads on different files.
      uint32_t p = (i * 7 + seed) % kParts;
      std::vector<uint8_t> back(kLength);
      // Offsets are those of the whole download, so part p is read from p * PART_SIZE although its
      // file begins at 0.
      if (!parts[p]->read(back.data(), p * PART_SIZE, kLength) || back != contents[p]) ++wrong;
    }
  };
  auto hasher = [&](uint32_t seed) {
    for (uint32_t i = 0; i < 100; ++i) {
      uint32_t p = (i * 5 + seed) % kParts;
      uint8_t hash[8];
      if (!parts[p]->hash(parts[p]->start(), parts[p]->end(), hash) ||
          std::vector<uint8_t>(hash, hash + 8) != expectedHashes[p])
        ++wrong;
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(reader, 1);
  threads.emplace_back(reader, 2);
  threads.emplace_back(hasher, 3);
  // The lambdas use the local vectors by reference, so the threads must end before anything is
  // checked or destroyed.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(openFiles.openCount(), 3u);
  for (auto& part : parts) part->close();
  EXPECT_EQ(openFiles.openCount(), 0u);
}

// ---------------------------------------------------------------- killed while saving

TEST(SplitDownload, KilledWhileSavingItResumesWithItsPartsAndGaps) {
  const uint32_t size = PART_SIZE + 3 * CRUMB_SIZE;
  std::vector<uint8_t> data = dltest::content(size, 11);
  for (int savesBeforeKill : {1, 30, 150}) {
    SCOPED_TRACE("killed after " + std::to_string(savesBeforeKill) + " saves");
    dltest::TempDir temp;
    {
      // A separate process does the saving, because it has to die without running any destructor.
      // It gets the same size and the seed 11 used for data above, so its output can be compared
      // with this process's copy.
      dltest::Child child({"save", temp.path(), std::to_string(size), "11"});
      ASSERT_GT(child.pid, 0);
      // Waits until the child has announced this many saves, so the kill comes at an unknown
      // moment of some later step.
      ASSERT_TRUE(child.waitFor("saved " + std::to_string(savesBeforeKill)));
      ASSERT_TRUE(child.kill9());
    }
    DLPool pool;
    pool.resumeDownloads(temp.path().c_str());
    Download* download = onlyDownload(pool);
    // The file on disk is still being changed when the kill comes, so the resumed download has
    // parts to hash before it can go on.
    ASSERT_EQ(download->getStatus(), DL_HASHING);
    PartialFile& file = *download->partialFile();
    EXPECT_FALSE(file.isEmpty());
    std::string dir = temp.file("split.bin/");
    std::vector<uint8_t> disk = bytesOf(dir + "1.1.part", 0, PART_SIZE);
    std::vector<uint8_t> second = bytesOf(dir + "1.2.part", 0, size - PART_SIZE);
    // The two part files are put end to end, so that an index into disk is the offset in the whole
    // download, as it is in data.
    disk.insert(disk.end(), second.begin(), second.end());
    uint32_t present = dltest::presentBytes(file, disk, data);
    // What the gap list calls present must be just what is correct on disk. A state file ahead of
    // the data would claim bytes that were never written.
    EXPECT_EQ(present, file.bytesTransferred());
    // The kill may cost the progress of one save, 50000 bytes, but not more. After 30 saves at
    // least 1450000 bytes must be there; after a single save the bound is 0.
    EXPECT_GE(present, uint32_t(savesBeforeKill) * 50000 - 50000);
  }
}

}  // namespace
