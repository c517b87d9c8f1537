// The directory lock: one holder per working directory, read-only
// directories, and what the lock leaves behind.
#include "ui/DirectoryLock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using Result = DirectoryLock::Result;
using testsupport::ScratchDir;

TEST(DirectoryLock, OneHolderPerDirectoryUntilItLetsGo) {
  ScratchDir dir;
  fs::create_directory("other");
  // Held through a pointer so that the lock can be released in the middle of the test while the
  // directory stays.
  auto first = std::make_unique<DirectoryLock>();
  ASSERT_EQ(first->acquire(nullptr), Result::Held);
  EXPECT_TRUE(first->held());
  struct Case {
    const char* what;
    const char* directory;
    Result expected;
  };
  // Separate opens of the lock file conflict within one process too, as
  // between two clients.
  const std::vector<Case> cases = {
      {"the working directory again", nullptr, Result::HeldElsewhere},
      {"the same directory by name", ".", Result::HeldElsewhere},
      {"the same directory by its full path", dir.path().c_str(), Result::HeldElsewhere},
      {"another directory", "other", Result::Held},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each row, so the lock taken on "other" is released before the next step.
    DirectoryLock second;
    EXPECT_EQ(second.acquire(c.directory), c.expected);
    EXPECT_EQ(second.held(), c.expected == Result::Held);
  }
  first.reset();
  DirectoryLock next;
  EXPECT_EQ(next.acquire(nullptr), Result::Held) << "released with its holder";
  // The file stays, empty, and nothing else was made.
  EXPECT_EQ(testsupport::readFile(DirectoryLock::kFileName), "");
  // The two entries are the lock file and "other". The lock file that the last row made lies
  // inside "other" and is not counted here.
  EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 2);
}

TEST(DirectoryLock, AReadOnlyDirectoryIsLockedWhenItHoldsTheFile) {
  ScratchDir dir;
  {
    // Nothing is put into this directory, so the lock file is absent and cannot be created: the
    // result is Unavailable, not HeldElsewhere, and no file appears.
    testsupport::ReadOnlyDirectory ro("ro", [] {});
    if (!ro.usable()) GTEST_SKIP() << "no read-only directory can be made here";
    DirectoryLock lock;
    EXPECT_EQ(lock.acquire("ro"), Result::Unavailable);
    EXPECT_FALSE(lock.held());
    EXPECT_TRUE(fs::is_empty("ro"));
  }
  fs::remove_all("ro");
  // This time the lock file is written by the callback, so it is there when the lock is tried. An
  // existing file is enough to lock, and the lock still excludes a second holder.
  testsupport::ReadOnlyDirectory ro("ro", [] { testsupport::writeFile(std::string("ro/") + DirectoryLock::kFileName, ""); });
  DirectoryLock first;
  EXPECT_EQ(first.acquire("ro"), Result::Held) << "left by an earlier run";
  DirectoryLock second;
  EXPECT_EQ(second.acquire("ro"), Result::HeldElsewhere);
}

}  // namespace
