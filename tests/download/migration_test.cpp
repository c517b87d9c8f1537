// Split downloads that an older layout left directly in the temporary
// directory ("7.part.met" with "7.1.part", "7.2.part" beside it) are moved
// into a directory of their own and loaded in the same resume, whatever the
// file's name holds, and a move stopped at any step (the process killed)
// is completed by the next resume into the same directory.
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "download/DLPool.h"
#include "download/DownloadState.h"
#include "download/TransferSettings.h"
#include "tests/download/partial_file_support.h"
#include "tests/download/split_download_support.h"

namespace {

using dltest::bytesOf;
using dltest::gapsText;

constexpr uint32_t kSize = PART_SIZE + 5000;

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A temporary directory inside an outer one, so that anything made or
// removed beside it shows.
struct Dirs {
  testsupport::ScratchDir outer;
  std::string temp = outer.file("temp");
  Dirs() {
    mkdir(temp.c_str(), 0777);
    testsupport::writeFile(outer.file("beside"), "the user's");
    TransferSettings::setTempDir(temp.c_str());
    partialFileNameLock.counter = 0;
  }
  std::string at(const std::string& name) const { return temp + "/" + name; }
};

// Leaves the split download of data (all but its last 100 bytes) in the
// older layout: "<n>.part.met" and "<n>.<j>.part" directly in the temporary
// directory.
void leaveOldLayout(const Dirs& dirs, const char* name, const std::vector<uint8_t>& data, int n) {
  FileMeta meta;
  meta.setName(name);
  meta.setFileSize(kSize);
  meta.fileHash.data[0] = 3;
  std::string dir;
  {
    dltest::SplitDownload dl(meta);
    ASSERT_TRUE(dl.made);
    dltest::writeRange(dl.file(), data, 0, kSize - 100);
    ASSERT_TRUE(dl.file().save(dl.download));
    dir = dl.file().partDir().c_str();
  }
  std::string number = std::to_string(n);
  ASSERT_EQ(rename((dir + "1.part.met").c_str(), dirs.at(number + ".part.met").c_str()), 0);
  for (int j = 1; j <= 2; ++j)
    ASSERT_EQ(rename((dir + "1." + std::to_string(j) + ".part").c_str(),
                     dirs.at(number + "." + std::to_string(j) + ".part").c_str()),
              0);
  ASSERT_EQ(rmdir(dir.c_str()), 0);
}

// The one download resumed from dirName/7.part.met, with its parts intact.
void expectResumedFrom(DLPool& pool, const Dirs& dirs, const std::string& dirName, const std::vector<uint8_t>& data) {
  ASSERT_EQ(pool.downloadList.size(), 1u);
  auto* download = static_cast<Download*>(pool.downloadList.get(0));
  ASSERT_EQ(download->getStatus(), DL_HASHING);
  auto* file = dynamic_cast<CompPartialFile*>(download->partialFile());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(std::string(file->partDir().c_str()), dirs.at(dirName) + "/");
  EXPECT_EQ(file->fileNumber(), 7);
  EXPECT_EQ(gapsText(*file), "[" + std::to_string(kSize - 100) + "," + std::to_string(kSize) + ")");
  std::string dir = dirs.at(dirName) + "/";
  for (const char* name : {"7.part.met", "7.1.part", "7.2.part"}) {
    EXPECT_TRUE(exists(dir + name)) << name;
    EXPECT_FALSE(exists(dirs.at(name))) << name << " left in the temporary directory";
  }
  EXPECT_EQ(bytesOf(dir + "7.1.part", 0, PART_SIZE), std::vector<uint8_t>(data.begin(), data.begin() + PART_SIZE));
  EXPECT_EQ(bytesOf(dir + "7.2.part", 0, kSize - PART_SIZE - 100),
            std::vector<uint8_t>(data.begin() + PART_SIZE, data.end() - 100));
  EXPECT_TRUE(file->partVerified(0) || !file->hashSetKnown());
}

// The entries of the temporary directory that are directories.
std::set<std::string> subdirectories(const Dirs& dirs) {
  std::set<std::string> found;
  for (const std::string& path : dltest::tree(dirs.temp))
    if (path.back() == '/' && path != dirs.temp + "/") found.insert(path);
  return found;
}

// Every path under the outer directory but not under the temporary one.
std::set<std::string> outsideTemp(const Dirs& dirs) {
  std::set<std::string> found;
  for (const std::string& path : dltest::tree(dirs.outer.path()))
    if (path.rfind(dirs.temp + "/", 0) != 0) found.insert(path);
  return found;
}

TEST(OldLayout, MovesIntoADirectoryOfItsOwnAndLoadsInTheSameCall) {
  struct Case {
    const char* name;
    bool nameTaken;  // song.mp3/ already holds another download's files
    const char* dir;
  };
  const std::vector<Case> cases = {
      {"the name is free", false, "song.mp3"},
      {"the name is another download's", true, "song.mp31"},
  };
  std::vector<uint8_t> data = dltest::content(kSize, 21);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dirs dirs;
    leaveOldLayout(dirs, "song.mp3", data, 7);
    if (c.nameTaken) {
      mkdir(dirs.at("song.mp3").c_str(), 0777);
      testsupport::writeFile(dirs.at("song.mp3/1.part.met"), std::string(1, '\0'));
    }
    DLPool pool;
    pool.resumeDownloads(dirs.temp.c_str());
    expectResumedFrom(pool, dirs, c.dir, data);
    if (c.nameTaken) {
      EXPECT_TRUE(exists(dirs.at("song.mp3/1.part.met")));
    }
  }
}

TEST(OldLayout, HostileNamesMoveIntoADirectoryInsideTheTemporaryDirectory) {
  struct Case {
    const char* name;
    const char* dir;
  };
  const std::vector<Case> cases = {
      {"../x", "x"}, {"a/b\\c", "c"}, {"x:y", "x:y"}, {"c:/z", "z"}, {".", "_"}, {"..", "__"}, {"bell\a", "bell_"},
  };
  std::vector<uint8_t> data = dltest::content(kSize, 22);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dirs dirs;
    leaveOldLayout(dirs, c.name, data, 7);
    std::set<std::string> before = outsideTemp(dirs);
    DLPool pool;
    pool.resumeDownloads(dirs.temp.c_str());
    expectResumedFrom(pool, dirs, c.dir, data);
    EXPECT_EQ(outsideTemp(dirs), before) << "nothing made or removed outside the temporary directory";
  }
}

TEST(OldLayout, AMoveKilledAtAnyStepEndsInOneDirectoryOnTheNextResume) {
  std::vector<uint8_t> data = dltest::content(kSize, 23);
  // Step 0 makes the directory, steps 1 and 2 move the parts, step 3 the
  // state file; 4 stops nowhere.
  for (int stopAt = 0; stopAt <= 4; ++stopAt) {
    SCOPED_TRACE("killed before step " + std::to_string(stopAt));
    Dirs dirs;
    leaveOldLayout(dirs, "song.mp3", data, 7);
    {
      dltest::Child child({"move", dirs.temp, std::to_string(stopAt)});
      ASSERT_GT(child.pid, 0);
      if (stopAt <= 3) {
        ASSERT_TRUE(child.waitFor("step " + std::to_string(stopAt)));
        ASSERT_TRUE(child.kill9());
      } else {
        ASSERT_TRUE(child.waitFor("done"));
      }
    }
    DLPool pool;
    pool.resumeDownloads(dirs.temp.c_str());
    expectResumedFrom(pool, dirs, "song.mp3", data);
    EXPECT_EQ(subdirectories(dirs), std::set<std::string>{dirs.at("song.mp3") + "/"});
  }
}

}  // namespace
