// Completing a single-file download: the whole file checked against OpenSSL's
// MD4 and moved into the incoming directory under the last component of its
// name; taken names get a prefix and are never replaced (not even a dangling
// link); a corrupted download kept aside in the temporary directory or
// deleted; hostile names never reach outside the two directories; a failure
// of the disk (a full incoming directory, a data file that cannot be read)
// loses nothing, and completion run again then finishes the download; the
// same across two file systems, and two completions at once.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>


#include "core/meta/FileHash.h"
#include "download/DLPool.h"
#include "download/SharedFiles.h"
#include "download/TransferSettings.h"
#include "tests/core/net/reporter_capture.h"
#include "tests/download/partial_file_support.h"
#include "tests/download/small_disk.h"

namespace {

using dltest::SmallDisk;
using testsupport::readBytes;
using testsupport::runCommand;
using testsupport::writeBytes;
using testsupport::writeFile;
using Completion = Download::Completion;

bool exists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

// The entries of a directory, one line each ("<path> <type> <size>"), sorted;
// the pruned directories are left out with everything below them.
std::string tree(const std::string& root, const std::vector<std::string>& pruned = {}) {
  std::string command = "cd '" + root + "' && find . -mindepth 1";
  for (const std::string& p : pruned) command += " -path './" + p + "' -prune -o";
  return runCommand(command + " -printf '%p %y %s\\n' | LC_ALL=C sort");
}

std::set<std::string> lines(const std::string& text) {
  std::set<std::string> out;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    out.insert(text.substr(at, end - at));
  return out;
}

// OpenSSL's MD4 of a file's bytes, as 16 bytes.
std::vector<uint8_t> opensslMd4(const std::string& path) {
  std::string out = runCommand("openssl dgst -md4 -provider legacy -provider default -r '" + path + "'");
  return testsupport::unhex(out.substr(0, 32));
}

// A download whose every byte has arrived, saved, waiting for completion.
struct Finished {
  std::vector<uint8_t> onDisk;  // the data file's bytes
  std::unique_ptr<FileMeta> meta;
  std::unique_ptr<dltest::NewDownload> dl;
  std::string dataPath;
  std::string metPath;
  PartialFile& file() { return dl->file(); }
  Download& download() { return *dl->download; }
};

// Downloads live in <root>/work/temp and finish in <root>/work/incoming; the
// user's own files lie around them.
class CompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = scratch_.file("work");
    temp_ = work_ + "/temp";
    incoming_ = work_ + "/incoming";
    oracle_ = scratch_.file("oracle");
    for (const std::string& dir : {work_, temp_, incoming_, oracle_}) mkdir(dir.c_str(), 0777);
    writeFile(scratch_.file("x"), "the user's x");
    writeFile(work_ + "/z", "the user's z");
    TransferSettings::setTempDir(temp_.c_str());
    TransferSettings::setIncoming(incoming_.c_str());
    TransferSettings::setSaveCor(true);
  }
  void TearDown() override { TransferSettings::setSaveCor(true); }

  // A finished download of bytes named name; with corrupt, one byte of its
  // data file changes after every check of crumbs and parts has passed.
  Finished finished(const char* name, const std::vector<uint8_t>& bytes, bool corrupt = false) {
    Finished f;
    uint32_t size = uint32_t(bytes.size());
    if (size == 0) {
      f.meta = std::make_unique<FileMeta>();
      f.meta->setName(name);
      f.meta->setFileSize(0);
      std::vector<uint8_t> none = opensslMd4("/dev/null");
      std::memcpy(f.meta->fileHash.data, none.data(), 16);
    } else {
      auto known = hashes_.find(bytes);
      if (known == hashes_.end()) known = hashes_.emplace(bytes, dltest::opensslHashes(bytes, oracle_)).first;
      f.meta = dltest::record(name, known->second, size, false, false);
    }
    f.dl = std::make_unique<dltest::NewDownload>(*f.meta);
    dltest::writeRange(f.file(), bytes, 0, size);
    EXPECT_EQ(dltest::gapsText(f.file()), "none");
    EXPECT_TRUE(f.file().save(&f.download()));
    f.dataPath = temp_ + "/" + f.file().tempFileName().c_str();
    f.metPath = f.dataPath + ".met";
    EXPECT_TRUE(exists(f.metPath));
    f.onDisk = bytes;
    if (corrupt && size > 0) {
      f.onDisk[size / 2] ^= 0x40;
      writeBytes(f.dataPath, f.onDisk);
    }
    return f;
  }

  // Expects the download back where it was before completion: active, no
  // gap, its data and state file untouched, nothing in the incoming directory.
  void expectKeptForLater(Finished& f, const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& met) {
    EXPECT_EQ(f.download().completion, Completion::TryAgain);
    EXPECT_EQ(f.file().state(), PF_ACTIVE);
    EXPECT_EQ(dltest::gapsText(f.file()), "none");
    EXPECT_EQ(readBytes(f.dataPath), bytes);
    EXPECT_EQ(readBytes(f.metPath), met);
  }

  testsupport::ScratchDir scratch_;
  std::string work_, temp_, incoming_;
  std::string oracle_;  // OpenSSL's working directory
  std::map<std::vector<uint8_t>, dltest::Hashes> hashes_;  // OpenSSL's answers so far
};

TEST_F(CompletionTest, FinishedFileMovesIntoIncomingUnderItsName) {
  struct Case {
    const char* label;
    uint32_t size;
    const char* name;
    const char* finalName;
  };
  const Case cases[] = {
      {"one short crumb", 1000, "small.bin", "small.bin"},
      {"three crumbs", 3 * CRUMB_SIZE - 7, "song.mp3", "song.mp3"},
      {"two parts, hashed part by part", PART_SIZE + 5000, "big.iso", "big.iso"},
      {"directories in the name", 1000, "a/b\\c.txt", "c.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<uint8_t> bytes = dltest::content(c.size, c.size);
    Finished f = finished(c.name, bytes);
    ASSERT_EQ(f.download().runCompletion(), Completion::Complete);
    std::string final = incoming_ + "/" + c.finalName;
    EXPECT_EQ(f.file().state(), PF_COMPLETED);
    EXPECT_EQ(readBytes(final), bytes);
    // A file of at most one part is known by the MD4 of its bytes.
    if (partCountFor(c.size) < 2) {
      EXPECT_EQ(opensslMd4(final), std::vector<uint8_t>(f.meta->fileHash.data, f.meta->fileHash.data + 16));
    }
    EXPECT_FALSE(exists(f.dataPath));
    EXPECT_FALSE(exists(f.metPath));
    EXPECT_FALSE(exists(f.metPath + ".bak"));
    FileMeta* shared = SharedFiles::current().sharedFiles().findByHash(f.meta->fileHash);
    ASSERT_NE(shared, nullptr);
    EXPECT_STREQ(shared->path.c_str(), final.c_str());
    struct stat status;
    ASSERT_EQ(stat(final.c_str(), &status), 0);
    EXPECT_EQ(shared->date, uint32_t(status.st_mtime));
    EXPECT_EQ(f.file().read(bytes.data(), 0, 1), PF_READ_COMPLETED);
  }
  EXPECT_EQ(tree(temp_), "");
}

TEST_F(CompletionTest, TakenNamesGetAPrefixAndAreNeverReplaced) {
  struct Case {
    const char* label;
    std::vector<std::string> taken;  // entries in incoming; a trailing '/' makes a directory
    std::string finalName;
  };
  const Case cases[] = {
      {"free", {}, "x.bin"},
      {"x.bin taken", {"x.bin"}, "2_x.bin"},
      {"x.bin and 2_x.bin taken", {"x.bin", "2_x.bin"}, "3_x.bin"},
      {"a gap in the prefixes is used", {"x.bin", "3_x.bin"}, "2_x.bin"},
      {"a directory of that name", {"x.bin/"}, "2_x.bin"},
      {"a dangling link of that name", {"x.bin@"}, "2_x.bin"},
  };
  int seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    runCommand("rm -rf '" + incoming_ + "' && mkdir '" + incoming_ + "'");
    for (const std::string& t : c.taken) {
      std::string path = incoming_ + "/" + t.substr(0, t.size() - 1);
      if (t.back() == '/') {
        mkdir(path.c_str(), 0777);
      } else if (t.back() == '@') {
        ASSERT_EQ(symlink(scratch_.file("not-there").c_str(), path.c_str()), 0);
      } else {
        writeFile(incoming_ + "/" + t, "the user's " + t);
      }
    }
    std::string before = tree(incoming_);
    std::vector<uint8_t> bytes = dltest::content(2000, ++seed);
    Finished f = finished("x.bin", bytes);
    ASSERT_EQ(f.download().runCompletion(), Completion::Complete);
    EXPECT_EQ(readBytes(incoming_ + "/" + c.finalName), bytes);
    // Everything that was there is there unchanged, and only the new file was added.
    std::string after = tree(incoming_);
    std::string added = "./" + c.finalName + " f 2000\n";
    ASSERT_NE(after.find(added), std::string::npos) << after;
    EXPECT_EQ(after.erase(after.find(added), added.size()), before);
    for (const std::string& t : c.taken) {
      if (t.back() != '/' && t.back() != '@') {
        EXPECT_EQ(testsupport::readFile(incoming_ + "/" + t), "the user's " + t);
      }
    }
    EXPECT_FALSE(exists(scratch_.file("not-there")));
  }
}

TEST_F(CompletionTest, EveryNameTakenKeepsTheFileUntilOneIsFree) {
  writeFile(incoming_ + "/x.bin", "mine");
  for (int k = 2; k <= 99; ++k) writeFile(incoming_ + "/" + std::to_string(k) + "_x.bin", "mine");
  std::string before = tree(incoming_);
  std::vector<uint8_t> bytes = dltest::content(3000, 7);
  Finished f = finished("x.bin", bytes);
  std::vector<uint8_t> met = readBytes(f.metPath);

  nettest::CapturedReporter reporter;
  f.download().runCompletion();
  expectKeptForLater(f, bytes, met);
  EXPECT_EQ(tree(incoming_), before);
  EXPECT_NE(reporter.text().find("could not be moved to " + incoming_ + "/x.bin"), std::string::npos)
      << reporter.text();
  EXPECT_NE(reporter.text().find("every name from x.bin to 99_x.bin is taken"), std::string::npos);

  // The user frees a name; completion runs again and takes it.
  unlink((incoming_ + "/57_x.bin").c_str());
  ASSERT_EQ(f.download().runCompletion(), Completion::Complete);
  EXPECT_EQ(readBytes(incoming_ + "/57_x.bin"), bytes);
  EXPECT_EQ(testsupport::readFile(incoming_ + "/99_x.bin"), "mine");
  EXPECT_FALSE(exists(f.metPath));
}

TEST_F(CompletionTest, CorruptedDownloadIsKeptAsideOrDeleted) {
  struct Case {
    const char* label;
    bool saveCor;
    const char* name;
    std::vector<std::string> takenInTemp;
    const char* keptAs;  // null: deleted
  };
  const Case cases[] = {
      {"kept aside under its name", true, "x.bin", {}, "x.bin"},
      {"deleted without saveCor", false, "x.bin", {}, nullptr},
      {"a taken name in the temporary directory", true, "x.bin", {"x.bin"}, "2_x.bin"},
      {"a name the resume would read as a state file", true, "evil.part.met", {}, "evil.part.met_"},
      {"a hostile name", true, "../../x", {}, "x"},
  };
  int seed = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    runCommand("rm -rf '" + temp_ + "' && mkdir '" + temp_ + "'");
    for (const std::string& t : c.takenInTemp) writeFile(temp_ + "/" + t, "the user's " + t);
    TransferSettings::setSaveCor(c.saveCor);
    std::vector<uint8_t> bytes = dltest::content(5000, ++seed);
    Finished f = finished(c.name, bytes, true);

    nettest::CapturedReporter reporter;
    ASSERT_EQ(f.download().runCompletion(), Completion::Corrupted);
    EXPECT_EQ(f.file().state(), PF_DISCARDED);
    EXPECT_NE(reporter.text().find(std::string("Corrupted Download: ") + c.name), std::string::npos)
        << reporter.text();
    EXPECT_EQ(SharedFiles::current().sharedFiles().findByHash(f.meta->fileHash), nullptr);
    EXPECT_FALSE(exists(f.dataPath));
    EXPECT_FALSE(exists(f.metPath));
    EXPECT_EQ(tree(incoming_), "");
    std::set<std::string> expected;
    if (c.keptAs) {
      EXPECT_EQ(readBytes(temp_ + "/" + c.keptAs), f.onDisk);
      expected.insert("./" + std::string(c.keptAs) + " f 5000");
    }
    for (const std::string& t : c.takenInTemp) {
      EXPECT_EQ(testsupport::readFile(temp_ + "/" + t), "the user's " + t);
      expected.insert("./" + t + " f " + std::to_string(11 + t.size()));
    }
    EXPECT_EQ(lines(tree(temp_)), expected);
  }
}

TEST_F(CompletionTest, ACorruptedStateFileLookalikeIsNotResumed) {
  // Corrupted data is whatever peers sent: here the bytes of a state file
  // (one of them changed by the corruption), under a state file's name.
  std::vector<uint8_t> decoy;
  {
    Finished other = finished("other.bin", dltest::content(1000, 3));
    decoy = readBytes(other.metPath);
    other.file().discard();
  }
  ASSERT_EQ(decoy.at(0), 0xE0);
  Finished f = finished("9.part.met", decoy, true);
  ASSERT_EQ(f.download().runCompletion(), Completion::Corrupted);
  EXPECT_EQ(readBytes(temp_ + "/9.part.met_"), f.onDisk);
  DLPool pool;
  pool.resumeDownloads(temp_.c_str());
  EXPECT_EQ(pool.downloadList.size(), 0u);
}

TEST_F(CompletionTest, HostileNamesStayInsideTheirDirectories) {
  struct Case {
    const char* name;
    std::string component;
  };
  const std::string longName(300, 'n');
  const Case cases[] = {
      {"../x", "x"},
      {"a/b\\c", "c"},
      {"x:y", "x:y"},
      {"c:/z", "z"},
      {".", "_"},
      {"..", "__"},
      {"../../../../../../../../etc/passwd", "passwd"},
      {longName.c_str(), std::string(128, 'n')},  // a record's text keeps 128 bytes
      {"bad\x01name\n", "bad_name_"},
  };
  const std::vector<std::string> pruned = {"work/temp", "work/incoming", "oracle"};
  std::string outside = tree(scratch_.path(), pruned);
  const std::vector<uint8_t> bytes = dltest::content(1500, 200);
  for (bool corrupt : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (corrupt ? " (corrupted)" : ""));
      Finished f = finished(c.name, bytes, corrupt);
      f.download().runCompletion();
      std::string dir = corrupt ? temp_ : incoming_;
      EXPECT_EQ(readBytes(dir + "/" + c.component), f.onDisk);
      unlink((dir + "/" + c.component).c_str());
      EXPECT_EQ(tree(temp_), "");
      EXPECT_EQ(tree(incoming_), "");
    }
  }
  EXPECT_EQ(tree(scratch_.path(), pruned), outside);
  EXPECT_EQ(testsupport::readFile(scratch_.file("x")), "the user's x");
  EXPECT_EQ(testsupport::readFile(work_ + "/z"), "the user's z");
}

TEST_F(CompletionTest, UnreadableDataIsTriedAgainWithNothingLost) {
  struct Case {
    const char* label;
    bool directoryInItsPlace;  // else the data file is simply gone
  };
  const Case cases[] = {
      {"the data file cannot be opened", false},
      {"the data file cannot be read", true},
  };
  int seed = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<uint8_t> bytes = dltest::content(CRUMB_SIZE + 10, ++seed);
    Finished f = finished("later.bin", bytes);
    std::vector<uint8_t> met = readBytes(f.metPath);
    std::string away = scratch_.file("away");
    ASSERT_EQ(rename(f.dataPath.c_str(), away.c_str()), 0);
    if (c.directoryInItsPlace) mkdir(f.dataPath.c_str(), 0777);

    nettest::CapturedReporter reporter;
    ASSERT_EQ(f.download().runCompletion(), Completion::TryAgain);
    EXPECT_EQ(f.file().state(), PF_ACTIVE);
    EXPECT_EQ(dltest::gapsText(f.file()), "none");
    EXPECT_EQ(readBytes(f.metPath), met);
    EXPECT_EQ(tree(incoming_), "");
    EXPECT_NE(reporter.text().find("could not be read to check it"), std::string::npos) << reporter.text();
    // Nothing was made in the data file's place.
    EXPECT_EQ(exists(f.dataPath), c.directoryInItsPlace);

    // The data comes back; completion runs again and finishes.
    rmdir(f.dataPath.c_str());
    ASSERT_EQ(rename(away.c_str(), f.dataPath.c_str()), 0);
    ASSERT_EQ(f.download().runCompletion(), Completion::Complete);
    EXPECT_EQ(f.download().completionRetries, 1);
    EXPECT_EQ(readBytes(incoming_ + "/later.bin"), bytes);
    unlink((incoming_ + "/later.bin").c_str());
  }
}

TEST_F(CompletionTest, AFullIncomingDiskLosesNothingAndFinishesOnceThereIsRoom) {
  SmallDisk disk(incoming_, "4m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  std::vector<uint8_t> bytes = dltest::content(3 * CRUMB_SIZE, 400);
  Finished f = finished("full.bin", bytes);
  std::vector<uint8_t> met = readBytes(f.metPath);
  disk.fillLeaving(CRUMB_SIZE);

  nettest::CapturedReporter reporter;
  ASSERT_EQ(f.download().runCompletion(), Completion::TryAgain);
  expectKeptForLater(f, bytes, met);
  const std::string failed = "could not be moved to " + incoming_ + "/full.bin";
  EXPECT_NE(reporter.text().find(failed), std::string::npos) << reporter.text();
  // Tried again while the disk stays full: the spell has had its line.
  ASSERT_EQ(f.download().runCompletion(), Completion::TryAgain);
  EXPECT_EQ(reporter.text().find(failed), reporter.text().rfind(failed)) << reporter.text();
  // No cut copy under any name: only the filler is there.
  EXPECT_EQ(runCommand("ls -A '" + incoming_ + "'"), "filler\n");
  // Uploads read the file again while it waits.
  std::vector<uint8_t> piece(100);
  EXPECT_EQ(f.file().read(piece.data(), 1000, 1100), PF_READ_DATA);
  EXPECT_EQ(piece, std::vector<uint8_t>(bytes.begin() + 1000, bytes.begin() + 1100));

  disk.emptyFiller();
  ASSERT_EQ(f.download().runCompletion(), Completion::Complete);
  EXPECT_EQ(readBytes(incoming_ + "/full.bin"), bytes);
  EXPECT_EQ(runCommand("ls -A '" + incoming_ + "'"), "full.bin\n");
  EXPECT_FALSE(exists(f.dataPath));
  EXPECT_FALSE(exists(f.metPath));
}

TEST_F(CompletionTest, TemporaryDirectoryOnAnotherFileSystem) {
  SmallDisk disk(temp_, "32m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  writeFile(incoming_ + "/big.iso", "the user's big.iso");
  std::vector<uint8_t> bytes = dltest::content(PART_SIZE + 12345, 500);
  Finished good = finished("big.iso", bytes);
  ASSERT_EQ(good.download().runCompletion(), Completion::Complete);
  EXPECT_EQ(readBytes(incoming_ + "/2_big.iso"), bytes);
  EXPECT_EQ(testsupport::readFile(incoming_ + "/big.iso"), "the user's big.iso");
  EXPECT_EQ(runCommand("ls -A '" + incoming_ + "'"), "2_big.iso\nbig.iso\n");
  EXPECT_EQ(tree(temp_), "");

  std::vector<uint8_t> other = dltest::content(2 * CRUMB_SIZE, 501);
  Finished bad = finished("bad.bin", other, true);
  ASSERT_EQ(bad.download().runCompletion(), Completion::Corrupted);
  EXPECT_EQ(readBytes(temp_ + "/bad.bin"), bad.onDisk);
  EXPECT_EQ(runCommand("ls -A '" + incoming_ + "'"), "2_big.iso\nbig.iso\n");
}

TEST_F(CompletionTest, TwoCompletionsAtOnceNeverShareAName) {
  std::vector<uint8_t> first = dltest::content(CRUMB_SIZE, 600), second = dltest::content(CRUMB_SIZE, 601);
  Finished a = finished("same.bin", first), b = finished("same.bin", second);
  std::thread other([&] { a.download().runCompletion(); });
  b.download().runCompletion();
  other.join();
  EXPECT_EQ(a.download().completion, Completion::Complete);
  EXPECT_EQ(b.download().completion, Completion::Complete);
  std::vector<uint8_t> plain = readBytes(incoming_ + "/same.bin"), prefixed = readBytes(incoming_ + "/2_same.bin");
  EXPECT_TRUE((plain == first && prefixed == second) || (plain == second && prefixed == first));
}

// Sources keep reporting the file while its completion runs on a thread of
// its own, which copies and moves the record unlocked: "Last Seen Complete"
// is written before and after, never while the file completes.
TEST_F(CompletionTest, SourceNewsWhileCompletingLeavesTheRecordAlone) {
  Finished f = finished("news.bin", dltest::content(2 * CRUMB_SIZE, 602));
  f.download().progress.init(&f.file());  // every crumb here: seen complete
  FileMeta& record = f.file().meta();
  struct Step {
    int32_t state;
    bool written;
  } steps[] = {{PF_COMPLETING, false}, {PF_ACTIVE, true}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.state);
    record.removeTag("Last Seen Complete");
    f.file().setState(step.state);
    f.download().updateLastSeenComplete();
    EXPECT_EQ(record.findTag("Last Seen Complete") != nullptr, step.written);
  }
  f.file().setState(PF_COMPLETING);
  std::atomic<bool> done{false};
  std::thread completion([&] {
    f.download().runCompletion();
    done = true;
  });
  while (!done) f.download().updateLastSeenComplete();
  completion.join();
  EXPECT_EQ(f.download().completion, Completion::Complete);
}

}  // namespace
