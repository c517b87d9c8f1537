// File-system calls on real temporary directories: listing, status,
// directories, truncation, path splitting, free space and moving files
// within and across file systems.
#include "i4min/file/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "i4min/file/file.h"
#include "tests/support/test_support.h"

using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::writeFile;

namespace {

// A null text is shown as "<null>", since a std::string cannot be built from a null pointer.
std::vector<std::string> texts(const std::vector<i4_str>& v) {
  std::vector<std::string> out;
  for (const i4_str& s : v) out.push_back(s.c_str() ? s.c_str() : "<null>");
  return out;
}

// Names exactly as readdir delivers them, "." and ".." included. That order is up to the file
// system, so the listing test takes its expectation from here instead of from a fixed list.
std::vector<std::string> readdirOrder(const char* path) {
  std::vector<std::string> names;
  DIR* d = opendir(path);
  while (dirent* e = readdir(d)) names.push_back(e->d_name);
  closedir(d);
  return names;
}

// Sets whole seconds, access time first as utimensat requires. A link's own times would be set,
// not its target's. A failed ASSERT leaves only this helper, and the calling test goes on.
void setTimes(const char* name, time_t access, time_t modification) {
  timespec t[2] = {{access, 0}, {modification, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, name, t, AT_SYMLINK_NOFOLLOW), 0) << name;
}

// ---------------------------------------------------------------- listing

TEST(Listing, SplitsEntriesByWhetherTheyOpenAsDirectories) {
  ScratchDir scratch;
  ASSERT_EQ(mkdir("list", 0777), 0);
  writeFile("list/a.txt", "hello");
  writeFile("list/b.bin", "");
  ASSERT_EQ(mkdir("list/d1", 0777), 0);
  // Link targets are resolved from the directory that holds the link, so "d1" means list/d1.
  ASSERT_EQ(symlink("d1", "list/link_dir"), 0);
  ASSERT_EQ(symlink("a.txt", "list/link_file"), 0);
  ASSERT_EQ(symlink("nowhere", "list/dangling"), 0);
  ASSERT_EQ(mkfifo("list/fifo", 0666), 0);  // must not block the listing
  setTimes("list/a.txt", 1000, 2000);

  // What the listing should report for one name. The size is compared for files only, because
  // directories get no status entry.
  struct Expect {
    const char* name;
    bool directory;
    uint32_t size;
  };
  // Links are judged by their target: link_dir counts as a directory, while dangling, which leads
  // nowhere, counts as a file. Its size is 0 and not 7, the length of the link text "nowhere".
  const std::vector<Expect> entries = {
      {".", true, 0},         {"..", true, 0},       {"d1", true, 0},
      {"link_dir", true, 0},  {"a.txt", false, 5},   {"b.bin", false, 0},
      {"link_file", false, 5}, {"dangling", false, 0}, {"fifo", false, 0},
  };
  std::vector<std::string> want_dirs, want_files;
  std::vector<uint32_t> want_sizes;
  // Walking the real directory sorts the expected names into two lists while keeping readdir's
  // order. A name not in the table stops the test.
  for (const std::string& name : readdirOrder("list")) {
    auto e = std::find_if(entries.begin(), entries.end(), [&](const Expect& x) { return name == x.name; });
    ASSERT_NE(e, entries.end()) << name;
    if (e->directory) {
      want_dirs.push_back(name);
    } else {
      want_files.push_back(name);
      want_sizes.push_back(e->size);
    }
  }

  DirectoryListing listing;
  ASSERT_EQ(i4_get_directory(i4_str(scratch.file("list").c_str()), listing, true), 1);
  EXPECT_EQ(texts(listing.dirs), want_dirs);
  EXPECT_EQ(texts(listing.files), want_files);
  // file_status runs parallel to files, one entry for each file at the same index. This has to be
  // an ASSERT, because the loop below indexes by it.
  ASSERT_EQ(listing.file_status.size(), want_files.size());
  for (size_t i = 0; i < want_files.size(); i++) {
    EXPECT_EQ(listing.file_status[i].size, want_sizes[i]) << want_files[i];
    EXPECT_EQ(listing.file_status[i].directory, 0u) << want_files[i];
    if (want_files[i] == "a.txt") {
      EXPECT_EQ(listing.file_status[i].last_modified, 2000u);
      EXPECT_EQ(listing.file_status[i].last_accessed, 1000u);
    }
  }

  // A second listing, relative and without status, appends to the first.
  ASSERT_EQ(i4_get_directory(i4_str("list"), listing), 1);
  EXPECT_EQ(listing.dirs.size(), 2 * want_dirs.size());
  EXPECT_EQ(listing.files.size(), 2 * want_files.size());
  // With 4 directories and 5 files, two listings give 8 and 10 names but still 5 status entries.
  // After a listing without status, file_status is therefore shorter than files.
  EXPECT_EQ(listing.file_status.size(), want_files.size());
}

TEST(Listing, RefusesWhatIsNoDirectory) {
  ScratchDir scratch;
  writeFile("plain", "x");
  for (const char* path : {"missing", "plain", ""}) {
    i4_directory_struct listing;
    EXPECT_EQ(i4_get_directory(i4_str(path), listing, true), 0) << path;
    EXPECT_TRUE(listing.files.empty() && listing.dirs.empty()) << path;
  }
}

TEST(Listing, NeverMovesTheWorkingDirectory) {
  ScratchDir scratch;
  ASSERT_EQ(mkdir("elsewhere", 0777), 0);
  writeFile("elsewhere/x", "");
  std::string here = scratch.path();
  std::atomic<bool> done{false};
  // The working directory belongs to the whole process, so a chdir inside the listing would be
  // visible from the main thread. The listing uses an absolute path and needs no particular
  // working directory.
  std::thread lister([&] {
    for (int i = 0; i < 300; i++) {
      i4_directory_struct listing;
      i4_get_directory(i4_str((here + "/elsewhere").c_str()), listing, true);
    }
    done = true;
  });
  int moved = 0;
  char cwd[4096];
  // Samples the working directory until the lister is done. One sample can miss a brief change, so
  // the 300 listings give it many chances. A failing getcwd counts as a move too.
  while (!done)
    if (!getcwd(cwd, sizeof cwd) || here != cwd) moved++;
  lister.join();
  EXPECT_EQ(moved, 0);
}

TEST(Listing, SortsFilesWithTheirStatusByOneField) {
  ScratchDir scratch;
  ASSERT_EQ(mkdir("s", 0777), 0);
  struct File {
    const char* name;
    size_t size;
    time_t modified;
  };
  // Sizes and times run in opposite directions: small, mid, big has times 30, 20, 10 and sizes 1,
  // 20, 300. The orders expected for keys 3 and 0 are thus exact reverses of each other. The
  // access time is 5 for all three, so it cannot decide an order.
  const std::vector<File> files = {{"big", 300, 10}, {"small", 1, 30}, {"mid", 20, 20}};
  for (const File& f : files) {
    writeFile(std::string("s/") + f.name, std::string(f.size, 'x'));
    setTimes((std::string("s/") + f.name).c_str(), 5, f.modified);
  }
  struct Case {
    int key;
    std::vector<std::string> order;  // empty: unchanged
  };
  const std::vector<Case> cases = {
      {3, {"small", "mid", "big"}},
      {0, {"big", "mid", "small"}},
      {4, {}},
      {-1, {}},
  };
  for (const Case& c : cases) {
    i4_directory_struct listing;
    ASSERT_EQ(i4_get_directory(i4_str("s"), listing, true), 1);
    // The order before sorting depends on the file system, so "unchanged" can only be checked
    // against this copy. Keys 4 and -1 have to leave it alone.
    std::vector<std::string> before = texts(listing.files);
    i4_sort_directory(listing, c.key);
    std::vector<std::string> after = texts(listing.files);
    if (c.order.empty()) {
      EXPECT_EQ(after, before) << c.key;
      continue;
    }
    EXPECT_EQ(after, c.order) << c.key;
    // Each status still belongs to its name.
    for (size_t i = 0; i < after.size(); i++) {
      // The status is fetched again by name. All three sizes differ, so a status that did not move
      // along with its name is noticed.
      i4_file_status st;
      ASSERT_EQ(i4_get_status(i4_str(("s/" + after[i]).c_str()), st), 1);
      EXPECT_EQ(listing.file_status[i].size, st.size) << after[i];
    }
  }
}

// ---------------------------------------------------------------- status, directories, truncation

TEST(Status, ReportsDirectoriesFilesAndMissingNames) {
  ScratchDir scratch;
  writeFile("f", std::string(1234, 'x'));
  setTimes("f", 111, 222);
  ASSERT_EQ(mkdir("d", 0777), 0);
  struct Case {
    const char* name;
    int result;
    uint32_t directory, size, modified, accessed;
  };
  // The zeros in the rows for "d" and "missing" are fillers: for a directory only the flag is
  // compared, and after a failed call the status is not looked at.
  const std::vector<Case> cases = {
      {"f", 1, 0, 1234, 222, 111},
      {"d", 1, 1, 0, 0, 0},
      {"missing", 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    i4_file_status st;
    EXPECT_EQ(i4_get_status(i4_str(c.name), st), c.result) << c.name;
    if (!c.result) continue;
    EXPECT_EQ(st.directory, c.directory) << c.name;
    if (c.directory) continue;
    EXPECT_EQ(st.size, c.size);
    EXPECT_EQ(st.last_modified, c.modified);
    EXPECT_EQ(st.last_accessed, c.accessed);
    // The change time is set by the system and cannot be chosen through setTimes, so the test only
    // asks that it is filled in.
    EXPECT_NE(st.last_changed, 0u);
  }
  struct stat raw;
  // i4_stat answers 0 for success, the opposite of i4_get_status, which answers 1.
  EXPECT_EQ(i4_stat(i4_str("f"), &raw), 0);
  EXPECT_EQ(raw.st_size, 1234);
  EXPECT_NE(i4_stat(i4_str("missing"), &raw), 0);
}

TEST(Directories, MakeAndRemove) {
  ScratchDir scratch;
  // Fixes the mode of new directories for the check below: 0777 without the bits of 022 is 0755.
  // The mask belongs to the whole process, so the old one is put back afterwards.
  mode_t old_mask = umask(022);
  writeFile("plain", "");
  struct Case {
    const char* what;
    std::function<int()> call;
    int result;
  };
  // The cases build on each other and must run in this order. "one" is created, refused a second
  // time, removed and then missing; "a" cannot be removed because make_path has put b/c/d below
  // it. The lambdas delay each call until the loop reaches it.
  const std::vector<Case> cases = {
      {"mkdir new", [] { return i4_mkdir(i4_str("one")); }, 1},
      {"mkdir existing", [] { return i4_mkdir(i4_str("one")); }, 0},
      {"mkdir under a file", [] { return i4_mkdir(i4_str("plain/x")); }, 0},
      {"make_path deep", [] { return i4_make_path(i4_str("a/b/c/d")); }, 1},
      {"make_path existing", [] { return i4_make_path(i4_str("a/b/")); }, 1},
      {"make_path through a file", [] { return i4_make_path(i4_str("plain/q/r")); }, 0},
      {"make_path empty", [] { return i4_make_path(i4_str("")); }, 0},
      {"rmdir non-empty", [] { return i4_rmdir(i4_str("a")); }, 0},
      {"rmdir empty", [] { return i4_rmdir(i4_str("one")); }, 1},
      {"rmdir missing", [] { return i4_rmdir(i4_str("one")); }, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.result) << c.what;
  struct stat st;
  ASSERT_EQ(stat("a/b/c/d", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The failed make_path through a file must leave nothing behind under that name.
  EXPECT_EQ(stat("plain/q", &st), -1);
  umask(old_mask);

  // The same call with an absolute path, where both x and x/y are still missing.
  std::string absolute = scratch.file("x/y");
  EXPECT_EQ(i4_make_path(i4_str(absolute.c_str())), 1);
  EXPECT_EQ(stat(absolute.c_str(), &st), 0);
}

TEST(Truncate, CutsAndExtends) {
  ScratchDir scratch;
  writeFile("f", "0123456789");
  EXPECT_EQ(i4_truncate("f", 4), 1);
  EXPECT_EQ(readFile("f"), "0123");
  EXPECT_EQ(i4_truncate("f", 6), 1);
  // The length is given because the constructor would otherwise stop at the first NUL. Extending
  // from 4 to 6 bytes adds two zero bytes; the digits cut off before do not come back.
  EXPECT_EQ(readFile("f"), std::string("0123\0\0", 6));
  EXPECT_EQ(i4_truncate("missing", 1), 0);
  // Truncating a missing file must not create it.
  EXPECT_NE(access("missing", F_OK), 0);
}

// ---------------------------------------------------------------- names

TEST(Paths, SplitPath) {
  struct Case {
    const char* path;
    const char* dir;  // "=" : left unchanged
    const char* name;
    const char* ext;
  };
  // The last slash or backslash ends the directory, and the last dot after it starts the
  // extension. In "a.b/c" the dot lies in the directory part, so there is no extension. "d/name."
  // has an empty extension, which is set to "", while "plain" has none and leaves ext untouched.
  // "d/.hidden" gives an empty name with the extension "hidden".
  const std::vector<Case> cases = {
      {"/a/b.c.txt", "/a", "b.c", "txt"},
      {"plain", "=", "plain", "="},
      {"dir\\f.x", "dir", "f", "x"},
      {"a.b/c", "a.b", "c", "="},
      {"/x", "", "x", "="},
      {"d/.hidden", "d", "", "hidden"},
      {"d/name.", "d", "name", ""},
      {"", "=", "", "="},
  };
  for (const Case& c : cases) {
    // All three outputs start with a marker, which tells a part that was set to empty from one
    // that was never written.
    i4_str dir("=before"), name("=before"), ext("=before");
    EXPECT_EQ(i4_split_path(c.path, dir, name, ext), 1);
    EXPECT_STREQ(dir.c_str(), strcmp(c.dir, "=") ? c.dir : "=before") << c.path;
    EXPECT_STREQ(name.c_str(), c.name) << c.path;
    EXPECT_STREQ(ext.c_str(), strcmp(c.ext, "=") ? c.ext : "=before") << c.path;
  }
}

TEST(Paths, FullRelativeAndCurrent) {
  ScratchDir scratch;
  ASSERT_EQ(mkdir("in", 0777), 0);
  ASSERT_EQ(mkdir("in/deep", 0777), 0);
  ASSERT_EQ(mkdir("inner", 0777), 0);
  writeFile("in/deep/f", "");
  writeFile("inner/g", "");
  char real[4096];
  // Resolves links in the scratch path, so that it can be compared with the resolved names the
  // calls return.
  ASSERT_TRUE(realpath(".", real));
  std::string here = real;

  i4_str out;
  EXPECT_EQ(i4_get_current_dir(out), 1);
  EXPECT_EQ(std::string(out.c_str()), here);
  EXPECT_EQ(i4_full_path("in/deep/../deep/f", out), 1);
  EXPECT_EQ(std::string(out.c_str()), here + "/in/deep/f");
  // A name that cannot be resolved is handed back as it was given, and the answer is still 1.
  EXPECT_EQ(i4_full_path("missing/x", out), 1);
  EXPECT_STREQ(out.c_str(), "missing/x");

  // The relative names below are taken from the working directory, which is now "in".
  ASSERT_EQ(i4_chdir(i4_str("in")), 1);
  struct Case {
    const char* name;
    const char* relative;
  };
  // The full paths share the text ".../in", but in the second case it ends in the middle of
  // "inner". The shared part has to end at a whole name, so the result goes up one level and down
  // into inner.
  const std::vector<Case> cases = {
      {"deep/f", "deep/f"},
      {"../inner/g", "../inner/g"},  // "in" against "inner": no shared partial name
      {".", ""},
  };
  for (const Case& c : cases) {
    i4_relative_path(c.name, out);
    EXPECT_STREQ(out.c_str(), c.relative) << c.name;
  }
  EXPECT_EQ(i4_chdir(i4_str("no such dir")), 0);
  // Back to the directory in which the test began.
  ASSERT_EQ(i4_chdir(i4_str("..")), 1);
}

TEST(Paths, SmallNameHelpers) {
  struct Case {
    const char* before;
    const char* after;
  };
  // Only names that are exactly "." or ".." change, with each dot becoming an underscore. Longer
  // names that start with dots stay as they are.
  const std::vector<Case> cases = {{".", "_"}, {"..", "__"}, {"...", "..."}, {".a", ".a"}, {"", ""}};
  for (const Case& c : cases) {
    // The call changes the text in place, so it needs a writable copy; a string literal must not
    // be modified. The longest case takes 4 of the 8 bytes.
    char name[8];
    strcpy(name, c.before);
    i4_fix_dot_name(name);
    EXPECT_STREQ(name, c.after) << c.before;
  }
  i4_fix_dot_name(nullptr);
  EXPECT_EQ(i4_slash('\\'), '/');
  EXPECT_EQ(i4_slash('/'), '/');
  EXPECT_EQ(i4_slash('a'), 'a');
}

TEST(Unlink, UsesTheNameMapping) {
  ScratchDir scratch;
  ASSERT_EQ(mkdir("sub", 0777), 0);
  writeFile("sub/f", "");
  writeFile("Remix: a.mp3", "");
  // The backslash has to reach sub/f, and the name with a colon and a space further down has to
  // reach the file of just that name.
  EXPECT_EQ(i4_unlink(i4_str("sub\\f")), 1);
  EXPECT_NE(access("sub/f", F_OK), 0);
  EXPECT_EQ(i4_unlink(i4_str("Remix: a.mp3")), 1);
  EXPECT_NE(access("Remix: a.mp3", F_OK), 0);
  // The file is already gone, so a second removal answers 0.
  EXPECT_EQ(i4_unlink(i4_str("Remix: a.mp3")), 0);
}

// ---------------------------------------------------------------- free space

TEST(FreeSpace, AgreesWithDf) {
  ScratchDir scratch;
  if (!testsupport::haveProgram("df")) GTEST_SKIP() << "df not installed";
  int status = -1;
  // df prints whole bytes here because of -B1, and tail drops the heading line.
  std::string text = testsupport::runCommand("df -B1 --output=avail " + scratch.path() + " | tail -n 1", &status);
  ASSERT_EQ(status, 0);
  uint64_t df = std::stoull(text);
  uint64_t ours = i4_disk_free_space(scratch.path().c_str());
  // Other processes write meanwhile: allow a little drift.
  uint64_t drift = std::max<uint64_t>(df / 100, 64ull << 20);
  // The drift allowed is 1% of df's value but at least 64 MiB. It is added on either side and
  // never subtracted, because the unsigned values would wrap on a nearly full disk.
  EXPECT_LE(ours, df + drift);
  EXPECT_GE(ours + drift, df);
  // A path that does not exist gives the fixed "unknown" value, whose number is pinned below since
  // callers may compare against it.
  EXPECT_EQ(i4_disk_free_space((scratch.path() + "/missing/deeper").c_str()), i4_unknown_free_space);
  EXPECT_EQ(i4_unknown_free_space, 1099494785025ull);
}

// ---------------------------------------------------------------- moving

// A mount of our own at path, gone with the object: a small tmpfs, so moves
// cross a file-system boundary, or a second view of a directory, which
// rename cannot cross either although both names reach the same files.
class OwnMount {
 public:
  // The type of the second argument picks the constructor: a literal such as "256k" is the size of
  // a tmpfs, a std::string is the directory to show a second time. Mounting usually needs
  // privileges, so callers must check mounted() and skip the test when it is false.
  OwnMount(const std::string& path, const char* size) : path_(path) {
    mkdir(path.c_str(), 0777);
    mounted_ = mount("tmpfs", path.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
  }
  OwnMount(const std::string& path, const std::string& viewOf) : path_(path) {
    mkdir(path.c_str(), 0777);
    mounted_ = mount(viewOf.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  ~OwnMount() {
    // MNT_DETACH takes the mount out of the tree even while something still uses it. Nothing is
    // unmounted when the mount had failed.
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

TEST(MoveFile, WithinOneFileSystem) {
  ScratchDir scratch;
  writeFile("from", "data");
  // i4_move_file and i4_rename answer 0 for success and 1 for failure, the reverse of i4_mkdir or
  // i4_unlink.
  EXPECT_EQ(i4_move_file("from", "to"), 0);
  EXPECT_EQ(readFile("to"), "data");
  EXPECT_NE(access("from", F_OK), 0);

  writeFile("from", "data");
  EXPECT_EQ(i4_move_file("from", "nodir/to"), 1);
  // A move that fails must leave the source complete.
  EXPECT_EQ(readFile("from"), "data");
  EXPECT_EQ(i4_rename("from", "again"), 0);
  EXPECT_EQ(i4_rename("from", "again"), 1);
}

// i * 13 alone would repeat every 256 bytes, so i / 509 shifts the values by one every 509 bytes.
// Bytes 0 and 256 are both 0, but byte 512 is 1. A copy with blocks lost or swapped thus differs
// from the original.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 13 + i / 509) & 0xFF);
  return s;
}

TEST(MoveFile, AcrossFileSystemsCopiesIntoATruncatedDestination) {
  ScratchDir scratch;
  // Declared after scratch and so destroyed before it: the mount is gone by the time the scratch
  // directory ends.
  OwnMount small(scratch.file("mnt"), "256k");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Case {
    const char* name;
    std::string from;        // on the disk
    std::string to;          // on the tmpfs
    std::string to_before;   // existing destination content
    size_t size;
    int result;
  };
  // The tmpfs holds 262144 bytes, so 100000 and 5000 fit and 400000 does not. In the second case a
  // destination that was not truncated would keep 145000 old bytes after the new 5000.
  const std::vector<Case> cases = {
      {"several blocks", "src1", "mnt/dst1", "", 100000, 0},
      {"longer destination is replaced", "src2", "mnt/dst2", std::string(150000, 'o'), 5000, 0},
      {"empty file", "src3", "mnt/dst3", "", 0, 0},
      {"does not fit: source kept", "src4", "mnt/dst4", "", 400000, 1},
  };
  for (const Case& c : cases) {
    std::string content = pattern(c.size);
    writeFile(c.from, content);
    if (!c.to_before.empty()) writeFile(c.to, c.to_before);
    EXPECT_EQ(i4_move_file(c.from.c_str(), c.to.c_str()), c.result) << c.name;
    if (c.result == 0) {
      EXPECT_EQ(readFile(c.to), content) << c.name;
      EXPECT_NE(access(c.from.c_str(), F_OK), 0) << c.name;
    } else {
      EXPECT_EQ(readFile(c.from), content) << c.name;
      EXPECT_NE(access(c.to.c_str(), F_OK), 0) << c.name << ": the partial copy must go";
    }
    // Frees the space on the small tmpfs for the next case. After the failed move there is nothing
    // left to remove, and the error is ignored.
    unlink(c.to.c_str());
  }
  // And back from the tmpfs to the disk.
  writeFile("mnt/back", "home again");
  EXPECT_EQ(i4_move_file("mnt/back", "back"), 0);
  EXPECT_EQ(readFile("back"), "home again");
  EXPECT_NE(access("mnt/back", F_OK), 0);
  // The tail move across file systems takes the same road.
  writeFile("whole", "tail");
  // Success is 1 here, unlike the 0 of i4_move_file. The last argument is the full length of the
  // content.
  EXPECT_EQ(i4_move_file_tail("whole", "mnt/tail", 4), 1);
  EXPECT_EQ(readFile("mnt/tail"), "tail");
}

TEST(MoveFile, OntoItselfThroughAnotherMountKeepsTheFile) {
  ScratchDir scratch;
  mkdir("real", 0777);
  // Both names reach the same file, yet rename refuses to cross from one mount to another. A move
  // that then simply copied would truncate its own source on opening the destination.
  OwnMount view(scratch.file("view"), scratch.file("real"));
  if (!view.mounted()) GTEST_SKIP() << "cannot bind-mount here";
  const std::string content = pattern(100000);
  writeFile("real/file", content);
  // The destination is the source under its other name: nothing to copy, and
  // nothing may be truncated or deleted.
  EXPECT_EQ(i4_move_file("real/file", "view/file"), 0);
  // Checked before the next calls, so that damage done by the move is not blamed on them.
  EXPECT_EQ(readFile("real/file"), content);
  EXPECT_EQ(i4_append_file("view/file", "real/file"), 0);
  // 0 means that nothing was moved, where the tail move in the test above answered 1.
  EXPECT_EQ(i4_move_file_tail("real/file", "view/file", 10), 0);
  EXPECT_EQ(readFile("real/file"), content);
}

}  // namespace
