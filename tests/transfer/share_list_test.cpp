// The shared-directory list: path equality, "share.dat" read from fixtures
// written byte by byte, saved in list order, kept whole when a save fails,
// directories kept when they cannot be listed, and the records filed under
// their directories and "!Incomplete Files".
#include "transfer/ShareList.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <string>
#include <vector>

#include "core/meta/FileMeta.h"
#include "core/util/LL.h"
#include "tests/core/net/reporter_capture.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::ScratchDir;

// The stored form of one entry: u16 length, the bytes.
std::string entry(const std::string& path) {
  std::string out;
  out += char(path.size() & 0xFF);
  out += char(path.size() >> 8);
  return out + path;
}

// The path as samePath still knows it: letters upper-cased, '\\' for '/'.
std::string upperWithBackslashes(std::string path) {
  for (char& c : path) c = c == '/' ? '\\' : char(std::toupper(static_cast<unsigned char>(c)));
  return path;
}

std::vector<std::string> paths(ShareList& list) {
  LL copies;
  list.forEachDirectory(&copies);
  std::vector<std::string> out;
  LLNode* cursor = nullptr;
  while (auto* path = static_cast<i4_str*>(copies.next(cursor))) {
    out.push_back(path->c_str());
    delete path;
  }
  return out;
}

struct ShareListFixture : ::testing::Test {
  ShareListFixture() {
    incoming = scratch.file("incoming");
    mkdir(incoming.c_str(), 0755);
    mkdir(scratch.file("a").c_str(), 0755);
    mkdir(scratch.file("b").c_str(), 0755);
    list.incomingDir = [this] { return i4_str(incoming.c_str()); };
  }
  std::string dir(const char* name) { return scratch.file(name); }

  ScratchDir scratch;
  nettest::CapturedReporter reporter;
  std::string incoming;
  ShareList list;
};

TEST(SharePaths, EqualityIgnoresCaseSeparatorKindAndOneTrailingSeparator) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"/data/x/", "/DATA/X", true},   {"\\data\\x", "/data/x", true},  {"/data/x//", "/data/x", false},
      {"", "/", true},                 {nullptr, "", true},             {"/data/x", "/data/xy", false},
      {"/data/x", "/data/x\\", true},  {"/data/x", "/data/y", false},   {"/data/x", "/data\\x", true},
      {"/data/x/", "/data/x/", true},  {"/dAtA", "/DaTa", true},        {"/data", "\\data/", true},
      {"/d\xc3\xa4", "/D\xc3\x84", false},  // only ASCII letters are folded
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " | " + (c.b ? c.b : "(null)"));
    EXPECT_EQ(ShareList::samePath(c.a, c.b), c.same);
    EXPECT_EQ(ShareList::samePath(c.b, c.a), c.same);
  }
}

TEST_F(ShareListFixture, LoadingFixtures) {
  const std::string a = dir("a"), b = dir("b");
  struct Case {
    const char* what;
    bool write;
    std::string bytes;
    std::vector<std::string> expected;
    const char* message;  // expected in the reporter's output, or null
  } cases[] = {
      {"missing file", false, "", {incoming}, nullptr},
      {"empty file", true, "", {incoming}, nullptr},
      {"two entries", true, entry(a) + entry(b), {a, b, incoming}, nullptr},
      {"second of three cut short", true, entry(a) + entry(b).substr(0, 5) , {a, incoming},
       "Error loading shared directory list."},
      {"length 0xFFFF", true, entry(a) + std::string("\xFF\xFF", 2) + b, {a, incoming},
       "Error loading shared directory list."},
      {"one length byte only", true, entry(a) + std::string("\x05", 1), {a, incoming},
       "Error loading shared directory list."},
      {"same path twice", true, entry(a + "/") + entry(a), {a + "/", incoming}, "directory already added."},
      {"same path in other letters and separators", true, entry(a) + entry(upperWithBackslashes(a) + "\\"),
       {a, incoming}, "directory already added."},
      {"one more trailing separator than a listed path", true, entry(a + "/") + entry(a + "//"), {a + "/", incoming},
       "directory already added."},
      {"two more trailing separators name another path", true, entry(a) + entry(a + "//"),
       {a, a + "//", incoming}, nullptr},
      {"incoming with a trailing separator", true, entry(incoming + "/") + entry(a), {incoming + "/", a}, nullptr},
      {"empty entry skipped", true, entry("") + entry(a), {a, incoming}, nullptr},
      {"a directory that cannot be listed now is kept", true, entry(dir("unmounted")) + entry(a),
       {dir("unmounted"), a, incoming}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = dir("share.dat");
    unlink(file.c_str());
    if (c.write) testsupport::writeFile(file, c.bytes);
    std::string before = reporter.text();
    ShareList fresh;
    fresh.incomingDir = list.incomingDir;
    fresh.load(file.c_str());
    EXPECT_EQ(paths(fresh), c.expected);
    std::string said = reporter.text().substr(before.size());
    if (c.message)
      EXPECT_NE(said.find(c.message), std::string::npos) << said;
    else
      EXPECT_EQ(said, "");
  }
}

TEST_F(ShareListFixture, SaveWritesTheListInOrderAndAFailedSaveKeepsTheOldFile) {
  const std::string file = dir("share.dat");
  testsupport::writeFile(file, entry(dir("b")) + entry(dir("gone")));
  list.load(file.c_str());
  ASSERT_TRUE(list.save(file.c_str()));
  const std::string saved = entry(dir("b")) + entry(dir("gone")) + entry(incoming);
  EXPECT_EQ(testsupport::readFile(file), saved);

  // A path too long for the format makes the writer give up: the file on
  // disk stays the previous one, whole.
  list.addDirectory(std::string(70000, 'x').c_str(), false);
  EXPECT_FALSE(list.save(file.c_str()));
  EXPECT_EQ(testsupport::readFile(file), saved);
  EXPECT_NE(reporter.text().find("**I4 error in ShareList::save()"), std::string::npos);
}

TEST_F(ShareListFixture, AddingAndReplacingDirectories) {
  list.addDirectory(dir("a").c_str(), true);
  list.addDirectory((dir("A") + "/").c_str(), true);  // cannot be listed: refused silently
  list.addDirectory((dir("a") + "/").c_str(), true);  // same path
  list.addDirectory(dir("nowhere").c_str(), false);   // unchecked
  EXPECT_EQ(paths(list), (std::vector<std::string>{dir("a"), dir("nowhere")}));
  EXPECT_NE(reporter.text().find("directory already added.\n"), std::string::npos);

  // "u" and "a+" replace the whole list: an unmounted disk stays shared,
  // duplicates go, the incoming directory comes back last.
  LL next;
  i4_str b(dir("b").c_str()), unmounted(dir("unmounted").c_str()), again(dir("b/").c_str());
  next.add(&b);
  next.add(&unmounted);
  next.add(&again);
  list.setDirectories(&next);
  EXPECT_EQ(paths(list), (std::vector<std::string>{dir("b"), dir("unmounted"), incoming}));

  list.removeDirectory((dir("UNMOUNTED") + "/").c_str());
  list.removeDirectory(dir("never").c_str());
  EXPECT_EQ(paths(list), (std::vector<std::string>{dir("b"), incoming}));
}

TEST_F(ShareListFixture, RecordsAreFiledUnderTheirDirectories) {
  list.addDirectory(dir("a").c_str(), false);
  list.addDirectory(ShareList::kIncomplete, false);  // a real directory of that name
  FileMeta one, two, three;
  list.addFile(dir("A/").c_str(), &one);
  list.addFile(ShareList::kIncomplete, &two);
  list.addFile(dir("b").c_str(), &three);  // not listed yet: the directory is made
  EXPECT_NE(reporter.text().find("adding sharedirector from add(): " + dir("b")), std::string::npos);
  list.addFile(dir("a").c_str(), nullptr);
  EXPECT_NE(reporter.text().find("attempting to add null meta to shared directory"), std::string::npos);

  FileList* a = list.findDirectory(dir("a").c_str());
  FileList* incomplete = list.findDirectory(ShareList::kIncomplete);
  FileList* b = list.findDirectory((dir("b") + "/").c_str());
  ASSERT_TRUE(a && incomplete && b);
  EXPECT_EQ(a->get(0), &one);
  EXPECT_EQ(incomplete->get(0), &two);  // the virtual directory, not the real one
  EXPECT_EQ(b->get(0), &three);
  EXPECT_EQ(list.findDirectory(dir("c").c_str()), nullptr);
  EXPECT_EQ(paths(list), (std::vector<std::string>{dir("a"), ShareList::kIncomplete, dir("b")}));

  // A record is taken out wherever it is filed, whatever name the caller
  // gives (its path may have changed since it was filed).
  list.removeFile(dir("c").c_str(), &one);
  list.removeFile(nullptr, &three);
  list.removeFile(dir("a").c_str(), &two);
  EXPECT_EQ(a->list()->size(), 0u);
  EXPECT_EQ(b->list()->size(), 0u);
  EXPECT_EQ(incomplete->list()->size(), 0u);

  list.addFile(dir("a").c_str(), &one);
  list.addFile(ShareList::kIncomplete, &two);
  list.clearFiles();
  EXPECT_EQ(a->list()->size(), 0u);
  EXPECT_EQ(incomplete->list()->size(), 0u);
  EXPECT_EQ(list.directoryCount(), 3u);  // directories stay; records were never owned
}

}  // namespace
