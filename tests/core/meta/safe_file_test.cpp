// The safe file: a file is replaced only by a complete, checked write; a
// crash, a full disk or a serialiser that gives up leaves the previous file.
#include "core/meta/SafeFile.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/meta/Meta.h"
#include "tests/core/meta/meta_test_support.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using metatest::diskForm;
using metatest::ReportCapture;
using testsupport::hex;
using testsupport::readBytes;
using testsupport::writeBytes;

// A record list of n records, each with a text tag of `width` characters.
std::unique_ptr<MetaList> listOf(int n, size_t width, char fill) {
  auto list = std::make_unique<MetaList>();
  std::string text(width > 128 ? 128 : width, fill);
  for (int i = 0; i < n; ++i) {
    auto* m = new Meta();
    m->set("t", text.c_str(), TAGTYPE_STRING);
    uint32_t number = static_cast<uint32_t>(i);
    m->setById(TAG_SIZE, &number);
    list->add(m);
  }
  return list;
}

// The disk form of what MetaList::load reads from path, or "" when it fails.
std::string loaded(const char* path) {
  MetaList list;
  bool ok = list.load(path);
  std::string form = ok ? hex(diskForm(list)) : "";
  list.deleteAll();
  return form;
}

// Runs body in a child process and answers its exit status (-1: killed).
int inChild(const std::function<int()>& body) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SafeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    WellKnownTagTable::fill();
    auto old = listOf(3, 10, 'o');
    oldForm_ = hex(diskForm(*old));
    old->deleteAll();
    auto fresh = listOf(4, 20, 'n');
    newBytes_ = diskForm(*fresh);
    fresh->deleteAll();
  }

  testsupport::ScratchDir dir_;
  ReportCapture reports_;
  std::string oldForm_;
  std::vector<uint8_t> newBytes_;
};

TEST_F(SafeFile, AWriteReplacesTheFileOnlyWhenClosed) {
  writeBytes("data.met", testsupport::unhex(oldForm_));
  i4_safe_file f("data.met", I4_FILE_WRITE | I4_FILE_TRUNCATE);
  ASSERT_NE(f.file(), nullptr);
  EXPECT_EQ(f.file()->write(newBytes_.data(), static_cast<int>(newBytes_.size())), static_cast<int>(newBytes_.size()));
  EXPECT_EQ(hex(readBytes("data.met")), oldForm_) << "nothing changes before close";
  EXPECT_EQ(readBytes("data.met.bak"), newBytes_) << "the new content lives under the .bak name";
  EXPECT_TRUE(f.close());
  EXPECT_TRUE(f.close()) << "a second close answers the first one's result";
  EXPECT_EQ(readBytes("data.met"), newBytes_);
  EXPECT_FALSE(fs::exists("data.met.bak"));
  EXPECT_EQ(reports_.take(), "");
}

TEST_F(SafeFile, AReaderTakesTheFileElseTheBakFileAndRenamesNothing) {
  struct Case {
    const char* what;
    const char* target;  // null: absent
    const char* bak;
    const char* read;  // null: nothing opened
  };
  const std::vector<Case> cases = {
      {"both", "main", "leftover", "main"},
      {"only the file", "main", nullptr, "main"},
      {"only the .bak file", nullptr, "leftover", "leftover"},
      {"neither", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    fs::remove("r.met");
    fs::remove("r.met.bak");
    if (c.target) testsupport::writeFile("r.met", c.target);
    if (c.bak) testsupport::writeFile("r.met.bak", c.bak);
    {
      i4_safe_file f("r.met", I4_FILE_READ);
      if (!c.read) {
        EXPECT_EQ(f.file(), nullptr) << c.what;
        EXPECT_FALSE(f.close());
        continue;
      }
      ASSERT_NE(f.file(), nullptr) << c.what;
      char text[16] = {};
      f.file()->read(text, sizeof text - 1);
      EXPECT_STREQ(text, c.read) << c.what;
    }
    EXPECT_EQ(fs::exists("r.met"), c.target != nullptr) << c.what;
    EXPECT_EQ(fs::exists("r.met.bak"), c.bak != nullptr) << c.what;
  }
  i4_safe_file none(nullptr, I4_FILE_READ);
  EXPECT_EQ(none.file(), nullptr);
}

// A file that did not load whole goes aside under a name of its own before
// a save could replace it: the file a reader opens, never another.
TEST_F(SafeFile, AFileThatDidNotLoadWholeIsKeptAsideUnderAFreeName) {
  struct Case {
    const char* what;
    std::vector<const char*> before;  // files present: name and content alike
    const char* keptAs;               // null: nothing kept aside
    const char* content;
  };
  const std::vector<Case> cases = {
      {"the file", {"k.met"}, "k.met.bad", "k.met"},
      {"only the .bak file", {"k.met.bak"}, "k.met.bad", "k.met.bak"},
      {"the file before its .bak", {"k.met", "k.met.bak"}, "k.met.bad", "k.met"},
      {".bad taken", {"k.met", "k.met.bad"}, "k.met.bad.2", "k.met"},
      {".bad and .bad.2 taken", {"k.met", "k.met.bad", "k.met.bad.2"}, "k.met.bad.3", "k.met"},
      {"neither", {}, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* name : {"k.met", "k.met.bak", "k.met.bad", "k.met.bad.2", "k.met.bad.3"}) fs::remove(name);
    for (const char* name : c.before) testsupport::writeFile(name, name);
    EXPECT_EQ(i4_safe_file::keepAside("k.met"), c.keptAs != nullptr);
    std::string said = reports_.take();
    if (!c.keptAs) {
      EXPECT_EQ(said, "");
      continue;
    }
    EXPECT_EQ(testsupport::readFile(c.keptAs), c.content);
    EXPECT_FALSE(fs::exists(c.content)) << "renamed, not copied";
    EXPECT_EQ(said, std::string(c.content) + " did not load whole; kept as " + c.keptAs + "\n");
    for (const char* name : c.before)
      if (std::string(name) != c.content) {
        EXPECT_EQ(testsupport::readFile(name), name) << "untouched: " << name;
      }
  }
  EXPECT_FALSE(i4_safe_file::keepAside(nullptr));
  EXPECT_FALSE(i4_safe_file::keepAside(""));
}

TEST_F(SafeFile, AnAbandonedSaveKeepsTheOldFileAndIsReported) {
  writeBytes("data.met", testsupport::unhex(oldForm_));
  {
    i4_safe_file f("data.met", I4_FILE_WRITE | I4_FILE_TRUNCATE);
    f.file()->write(newBytes_.data(), 7);
    f.abandon();
  }
  EXPECT_EQ(hex(readBytes("data.met")), oldForm_);
  EXPECT_FALSE(fs::exists("data.met.bak"));
  EXPECT_EQ(reports_.take(), "ERROR: data.met not saved, the previous file is kept\n");
}

// The states a save can start from: the previous content under the name, or
// (left by an older run) only under the ".bak" name, or nothing yet.
enum class Before { File, OnlyBak, Nothing };

void prepare(Before before, const std::string& oldForm) {
  fs::remove("data.met");
  fs::remove("data.met.bak");
  if (before == Before::File) writeBytes("data.met", testsupport::unhex(oldForm));
  if (before == Before::OnlyBak) writeBytes("data.met.bak", testsupport::unhex(oldForm));
}

TEST_F(SafeFile, ASaveInterruptedAtAnyPointLeavesThePreviousFile) {
  for (Before before : {Before::File, Before::OnlyBak}) {
    for (size_t cut = 0; cut <= newBytes_.size(); ++cut) {
      prepare(before, oldForm_);
      int status = inChild([&] {
        i4_safe_file f("data.met", I4_FILE_WRITE | I4_FILE_TRUNCATE);
        if (!f.file()) return 1;
        f.file()->write(newBytes_.data(), static_cast<int>(cut));
        _exit(0);  // the process ends here, as in a crash
      });
      ASSERT_EQ(status, 0);
      ASSERT_EQ(loaded("data.met"), oldForm_) << "cut at " << cut;
    }
  }
  // Finished, the save is in place.
  prepare(Before::File, oldForm_);
  {
    i4_safe_file f("data.met", I4_FILE_WRITE | I4_FILE_TRUNCATE);
    f.file()->write(newBytes_.data(), static_cast<int>(newBytes_.size()));
  }
  EXPECT_EQ(readBytes("data.met"), newBytes_);
}

// Saves a list of `records` records through the safe file in a child whose
// files may not grow beyond `limit` bytes; answers the child's exit status:
// 0 when the save answered false, 2 when it answered true.
int saveUnderFileSizeLimit(rlim_t limit, int records) {
  return inChild([&] {
    signal(SIGXFSZ, SIG_IGN);  // a write beyond the limit then fails with EFBIG
    rlimit r{limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &r) != 0) return 3;
    auto list = listOf(records, 100, 'n');
    bool ok = list->save("data.met", true);
    list->deleteAll();
    return ok ? 2 : 0;
  });
}

TEST_F(SafeFile, ASaveThatRunsOutOfRoomKeepsThePreviousFile) {
  for (Before before : {Before::File, Before::OnlyBak, Before::Nothing}) {
    prepare(before, oldForm_);
    EXPECT_EQ(saveUnderFileSizeLimit(200, 50), 0);
    EXPECT_EQ(loaded("data.met"), before == Before::Nothing ? "" : oldForm_);
    EXPECT_FALSE(fs::exists("data.met.bak"));
  }
  prepare(Before::File, oldForm_);
  EXPECT_EQ(saveUnderFileSizeLimit(1 << 20, 50), 2) << "the same save fits without the limit";
}

TEST_F(SafeFile, ASaveOnAFullDiskKeepsThePreviousFile) {
  fs::create_directory("small");
  if (mount("tmpfs", "small", "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "no permission to mount a small file system here";
  }
  struct Unmount {
    ~Unmount() { umount2("small", MNT_DETACH); }
  } unmount;
  writeBytes("small/data.met", testsupport::unhex(oldForm_));
  auto big = listOf(2000, 128, 'b');
  EXPECT_FALSE(big->save("small/data.met", true));
  EXPECT_EQ(loaded("small/data.met"), oldForm_);
  EXPECT_FALSE(fs::exists("small/data.met.bak"));
  std::string reported = reports_.take();
  EXPECT_NE(reported.find("ERROR: Serializable::saveList()\n"), std::string::npos) << "records that could not be written";
  EXPECT_TRUE(reported.ends_with("\nERROR: small/data.met not saved, the previous file is kept\n"));

  auto fits = listOf(3, 10, 'f');
  EXPECT_TRUE(fits->save("small/data.met", true)) << "the room is given back";
  EXPECT_EQ(loaded("small/data.met"), hex(diskForm(*fits)));
  big->deleteAll();
  fits->deleteAll();
}

TEST_F(SafeFile, ASaveThatCannotStartKeepsThePreviousFileAndIsReported) {
  struct Case {
    const char* what;
    Before before;
  };
  const std::vector<Case> cases = {
      {"previous file", Before::File},
      {"previous content only under the .bak name", Before::OnlyBak},
      {"no file yet", Before::Nothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::ReadOnlyDirectory ro("ro", [&] {
      fs::current_path("ro");
      prepare(c.before, oldForm_);
      fs::current_path("..");
    });
    if (!ro.usable()) GTEST_SKIP() << "no read-only directory can be made here";
    auto list = listOf(4, 20, 'n');
    EXPECT_FALSE(list->save("ro/data.met", true));
    list->deleteAll();
    EXPECT_EQ(reports_.take(), "ERROR: ro/data.met not saved, the previous file is kept\n");
    EXPECT_EQ(loaded("ro/data.met"), c.before == Before::Nothing ? "" : oldForm_);
    EXPECT_EQ(fs::exists("ro/data.met"), c.before == Before::File);
    EXPECT_EQ(fs::exists("ro/data.met.bak"), c.before == Before::OnlyBak);
  }
  // A reader that finds nothing is no failed save.
  testsupport::ReadOnlyDirectory ro("ro", [] {});
  {
    i4_safe_file reader("ro/data.met", I4_FILE_READ);
    EXPECT_EQ(reader.file(), nullptr);
  }
  EXPECT_EQ(reports_.take(), "");
}

}  // namespace
