// File hashing into parts and crumbs, checked against an independent oracle:
// OpenSSL's MD4 run on each part and crumb cut out of the file with dd.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/meta/FileHash.h"
#include "core/meta/FileMeta.h"
#include "core/util/LL.h"
#include "core/util/UniqueID.h"
#include "i4min/error/error.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::runCommand;
using testsupport::ScratchDir;

// The hashes OpenSSL gives for a file: crumb hashes (16 hex digits), part
// hashes and the file hash (32 hex digits).
struct Oracle {
  std::vector<std::string> crumbs;
  std::vector<std::string> parts;
  std::string file;
};

// Cuts the file into crumbs and parts with split(1) and hashes each piece
// with OpenSSL; the file hash of 2 parts or more is the MD4 of the binary
// part digests in order.
const char* const ORACLE_SCRIPT = R"sh(
f="$1"; size=$2; work="$3"
md4() { openssl dgst -md4 -provider legacy -provider default "$@"; }
rm -rf "$work" && mkdir "$work" || exit 1
if ((size > 0)); then
  split -b 486400 -d -a 5 "$f" "$work/c." && md4 -r "$work"/c.* | cut -c1-16 | sed 's/^/C /'
  split -b 9728000 -d -a 5 "$f" "$work/p." && md4 -r "$work"/p.* | cut -c1-32 | sed 's/^/P /'
fi
if ((size > 9728000)); then
  echo "F $(for p in "$work"/p.*; do md4 -binary "$p"; done | md4 -r | cut -c1-32)"
else
  echo "F $(md4 -r < "$f" | cut -c1-32)"
fi
rm -rf "$work"
)sh";

Oracle oracleOf(const ScratchDir& dir, const std::string& path, uint64_t size) {
  std::string script = dir.file("oracle.sh");
  testsupport::writeFile(script, ORACLE_SCRIPT);
  int status = 0;
  std::istringstream lines(
      runCommand("bash " + script + " " + path + " " + std::to_string(size) + " " + dir.file("pieces"),
                 &status));
  EXPECT_EQ(status, 0);
  Oracle oracle;
  for (std::string kind, hex; lines >> kind >> hex;) {
    if (kind == "C") oracle.crumbs.push_back(hex);
    if (kind == "P") oracle.parts.push_back(hex);
    if (kind == "F") oracle.file = hex;
  }
  return oracle;
}

// Writes size bytes of a fixed pseudo-random sequence (no two crumbs alike).
void writeContent(const std::string& path, uint64_t size, uint64_t seed) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::vector<uint64_t> block(1 << 17);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (uint64_t left = size; left > 0;) {
    for (auto& word : block) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      word = x;
    }
    size_t n = size_t(std::min<uint64_t>(left, block.size() * 8));
    ASSERT_EQ(fwrite(block.data(), 1, n, f), n);
    left -= n;
  }
  fclose(f);
}

std::string hex(const uint8_t* bytes, size_t n) {
  std::string text;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(two, sizeof two, "%02x", bytes[i]);
    text += two;
  }
  return text;
}

std::string hex(const UniqueID& id) { return hex(id.data, sizeof id.data); }

// Hashes the file step by step; answers the number of steps.
int hashSteps(FileMeta& meta, HashJob& job) {
  int steps = 1;
  while (meta.hashFile(job)) ++steps;
  return steps;
}

void deleteAll(LL& list) {
  while (auto* id = static_cast<UniqueID*>(list.removeAt(0))) delete id;
}

struct SizeCase {
  uint64_t size;
  uint32_t parts;
  uint32_t crumbs;
};

TEST(FileHash, BothComputationsAgreeWithTheOracle) {
  const std::vector<SizeCase> cases = {
      {0, 0, 0},
      {1, 1, 1},
      {65535, 1, 1},  // around the size of one read
      {65537, 1, 1},
      {486399, 1, 1},
      {486400, 1, 1},
      {486401, 1, 2},
      {486400 + 65536, 1, 2},
      {9727999, 1, 20},
      {9728000, 1, 20},
      {9728001, 2, 21},
      {19456000, 2, 40},
      {19456001, 3, 41},
      {25000000, 3, 52},
  };
  ScratchDir dir;
  for (const SizeCase& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size));
    std::string path = dir.file("f" + std::to_string(c.size) + ".bin");
    writeContent(path, c.size, c.size);
    Oracle oracle = oracleOf(dir, path, c.size);
    ASSERT_EQ(oracle.parts.size(), c.parts);
    ASSERT_EQ(oracle.crumbs.size(), c.crumbs);

    HashJob job;
    FileMeta meta(path.c_str(), job);
    EXPECT_EQ(meta.fileSize(), c.size);
    EXPECT_EQ(meta.partCount(), c.parts);
    EXPECT_EQ(meta.crumbCount(), c.crumbs);
    // One crumb per step; an empty file takes one step too.
    EXPECT_EQ(hashSteps(meta, job), int(std::max<uint32_t>(c.crumbs, 1)));
    EXPECT_EQ(job.position, c.size);
    EXPECT_EQ(hex(meta.fileHash), oracle.file);
    for (uint32_t i = 0; i < c.parts; ++i) {
      ASSERT_NE(meta.partHash(i), nullptr);
      EXPECT_EQ(hex(*meta.partHash(i)), oracle.parts[i]) << "part " << i;
    }
    EXPECT_EQ(meta.partHash(c.parts), nullptr);
    // A crumb array only for two crumbs or more: otherwise zeros.
    for (uint32_t i = 0; i < c.crumbs; ++i) {
      std::string expected = c.crumbs > 1 ? oracle.crumbs[i] : std::string(16, '0');
      EXPECT_EQ(hex(meta.crumbHash(i), 8), expected) << "crumb " << i;
    }
    EXPECT_TRUE(meta.hasPartHashes());
    EXPECT_TRUE(meta.hasCrumbs());

    UniqueID whole;
    whole.data[0] = 0xAB;  // must stay as it is when nothing is hashed
    LL list;
    HashCheck check = hashFileInParts(whole, path.c_str(), PART_SIZE_KIB, list);
    if (c.size == 0) {
      EXPECT_EQ(check, HashCheck::NotHashed);
      EXPECT_EQ(whole.data[0], 0xAB);
      EXPECT_EQ(list.size(), 0u);
    } else {
      EXPECT_EQ(check, HashCheck::Hashed);
      EXPECT_EQ(hex(whole), oracle.file);
      // One part: its hash became the file hash and left the list.
      ASSERT_EQ(list.size(), c.parts > 1 ? c.parts : 0);
      for (uint32_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(hex(*static_cast<UniqueID*>(list.get(i))), oracle.parts[i]);
      }
    }
    deleteAll(list);
    unlink(path.c_str());
  }
}

// Steps of two runs interleaved: each job carries its own state.
TEST(FileHash, InterleavedRunsKeepTheirOwnState) {
  ScratchDir dir;
  std::string a = dir.file("a"), b = dir.file("b");
  writeContent(a, PART_SIZE + 3 * CRUMB_SIZE + 17, 1);
  writeContent(b, 2 * CRUMB_SIZE + 5, 2);
  HashJob jobA, jobB;
  FileMeta metaA(a.c_str(), jobA), metaB(b.c_str(), jobB);
  bool moreA = true, moreB = true;
  uint32_t lastA = 0;
  while (moreA || moreB) {
    if (moreA) {
      moreA = metaA.hashFile(jobA);
      EXPECT_EQ(jobA.position - lastA, std::min<uint32_t>(CRUMB_SIZE, jobA.fileSize - lastA));
      lastA = jobA.position;
    }
    if (moreB) moreB = metaB.hashFile(jobB);
  }
  for (auto [path, meta] : {std::pair{a, &metaA}, std::pair{b, &metaB}}) {
    UniqueID whole;
    LL list;
    ASSERT_EQ(hashFileInParts(whole, path.c_str(), PART_SIZE_KIB, list), HashCheck::Hashed);
    EXPECT_EQ(whole, meta->fileHash) << path;
    deleteAll(list);
  }
}

// Errors are thrown by value, so a driver that catches i4_err goes on with
// its other files after one it could not hash.
TEST(FileHash, FailuresAreErrorsNotHashes) {
  ScratchDir dir;
  std::string good = dir.file("good"), gone = dir.file("missing"), shrinks = dir.file("shrinks");
  std::string huge = dir.file("huge"), folder = dir.file("folder");
  writeContent(good, 1000, 3);
  writeContent(shrinks, 3 * CRUMB_SIZE, 4);
  int fd = open(huge.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, off_t(1) << 32), 0);  // sparse: 4 GiB exactly
  close(fd);
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);

  struct Case {
    std::string path;
    const char* error;  // null: hashes
    bool shrinkAfterFirstStep;
  };
  const std::vector<Case> cases = {
      {gone, "couldn't open", false},
      {good, nullptr, false},
      {huge, "file too large to hash", false},
      {shrinks, "not all read", true},
      {folder, "not all read", false},  // opens, but reading fails
  };
  int hashed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string error;
    HashJob job;
    try {
      FileMeta meta(c.path.c_str(), job);
      bool more = meta.hashFile(job);
      if (c.shrinkAfterFirstStep) {
        ASSERT_TRUE(more);
        ASSERT_EQ(truncate(c.path.c_str(), CRUMB_SIZE + 10), 0);
      }
      while (more) more = meta.hashFile(job);
      ++hashed;
    } catch (i4_err& e) {
      error = e.text();
      if (!c.shrinkAfterFirstStep && error != "not all read") {
        EXPECT_EQ(job.file, nullptr) << "a refused file is not held";
      }
    }
    EXPECT_EQ(error, c.error ? c.error : "");
  }
  EXPECT_EQ(hashed, 1);
}

TEST(FileHash, ShrinkingFileKeepsEarlierHashesButGetsNoFileHash) {
  ScratchDir dir;
  std::string path = dir.file("shrinks");
  writeContent(path, 3 * CRUMB_SIZE, 5);
  Oracle oracle = oracleOf(dir, path, 3 * CRUMB_SIZE);
  HashJob job;
  FileMeta meta(path.c_str(), job);
  ASSERT_TRUE(meta.hashFile(job));
  ASSERT_EQ(truncate(path.c_str(), CRUMB_SIZE + 10), 0);
  EXPECT_THROW(meta.hashFile(job), i4_err);
  EXPECT_EQ(hex(meta.crumbHash(0), 8), oracle.crumbs[0]);
  EXPECT_TRUE(meta.fileHash.isZero());
}

// The whole-file check tells a file it could not read from one whose content
// does not match: only the second may be treated as corrupted.
TEST(FileHash, WholeFileCheckSeparatesReadErrorsFromContent) {
  ScratchDir dir;
  std::string folder = dir.file("folder"), huge = dir.file("huge");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  int fd = open(huge.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, off_t(1) << 32), 0);
  close(fd);
  struct Case {
    std::string path;
    HashCheck expected;
  };
  const std::vector<Case> cases = {
      {dir.file("missing"), HashCheck::NotHashed},
      {huge, HashCheck::NotHashed},
      {folder, HashCheck::ReadError},                // opens, every read fails
      {"/proc/self/status", HashCheck::ReadError},   // delivers more than its size says
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    UniqueID out;
    out.data[3] = 7;
    LL list;
    EXPECT_EQ(hashFileInParts(out, c.path.c_str(), PART_SIZE_KIB, list), c.expected);
    if (c.expected == HashCheck::NotHashed) {
      EXPECT_EQ(out.data[3], 7);
    }
    deleteAll(list);
  }
}

TEST(FileHash, CombinePartHashes) {
  UniqueID a, b, out;
  a.data[0] = 1;
  b.data[0] = 2;
  LL empty;
  out.data[0] = 9;
  EXPECT_FALSE(combinePartHashes(out, 0, empty));
  EXPECT_EQ(out.data[0], 9);

  LL one;
  one.add(new UniqueID(a));
  EXPECT_TRUE(combinePartHashes(out, 1, one));
  EXPECT_EQ(out, a);
  EXPECT_EQ(one.size(), 0u);  // the item was taken out and deleted

  LL two;
  two.add(new UniqueID(a));
  two.add(new UniqueID(b));
  EXPECT_TRUE(combinePartHashes(out, 2, two));
  UniqueID pair[2] = {a, b}, expected;
  md4OfHashes(pair, 2, expected);
  EXPECT_EQ(out, expected);
  EXPECT_EQ(two.size(), 2u);
  deleteAll(two);
}

TEST(FileHash, NameTagIsTheLastPathComponent) {
  ScratchDir dir;
  ASSERT_EQ(mkdir(dir.file("d.x").c_str(), 0755), 0);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"d.x/song.mp3", "song.mp3"},
      {"d.x/archive.tar.gz", "archive.tar.gz"},
      {"d.x/plain", "plain"},
      {"d.x/trailing.", "trailing"},  // a last '.' that ends the name is lost
  };
  for (const auto& [relative, name] : cases) {
    std::string path = dir.file(relative);
    testsupport::writeFile(path, "x");
    HashJob job;
    FileMeta meta(path.c_str(), job);
    EXPECT_STREQ(meta.name(), name.c_str());
    EXPECT_STREQ(meta.path.c_str(), path.c_str());
  }
}

}  // namespace
