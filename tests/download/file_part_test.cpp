// File parts of the single data file: the staleness test, reads and writes
// at the download's offsets (refused outside the part or beyond the source,
// and without moving the shared file's position), hashes checked against
// openssl's MD4, the failures without a data file, and a part that ends just
// below 4 GiB.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>

#include "core/meta/FileHash.h"
#include "core/meta/Meta.h"
#include "download/FilePart.h"
#include "i4min/file/file.h"
#include "tests/core/net/reporter_capture.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::hex;
using Bytes = std::vector<uint8_t>;

Bytes randomBytes(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes out(n);
  for (uint8_t& b : out) b = static_cast<uint8_t>(random());
  return out;
}

// The MD4 of the bytes as openssl computes it, in the hex form of hex().
std::string opensslMd4(const testsupport::ScratchDir& dir, const Bytes& bytes) {
  std::string path = dir.file("md4-input");
  testsupport::writeBytes(path, bytes);
  int code = 0;
  std::string out =
      testsupport::runCommand("openssl dgst -md4 -provider legacy -provider default '" + path + "'", &code);
  EXPECT_EQ(code, 0) << out;
  std::string digits = out.substr(out.rfind("= ") + 2, 32);
  return hex(testsupport::unhex(digits));
}

void setModTime(const std::string& path, time_t when) {
  utimbuf times{when, when};
  ASSERT_EQ(utime(path.c_str(), &times), 0);
}

// A memory file holding the bytes, positioned at `at`.
struct Source {
  explicit Source(Bytes b, uint32_t at = 0) : bytes(std::move(b)), file(bytes.data(), bytes.size(), 0) {
    file.seek(at);
  }
  Bytes bytes;
  i4_ram_file_class file;
};

// A data file in a scratch directory, attached to a part of it.
class FilePartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data.reset(i4_open_file(dir.file("1.part").c_str(), I4_FILE_READ | I4_FILE_WRITE | I4_FILE_TRUNCATE));
    ASSERT_NE(data, nullptr);
  }
  std::unique_ptr<FilePart> part(uint32_t start, uint32_t end) {
    auto p = std::make_unique<FilePart>(dir.file("1.1.part").c_str(), start, end, 0);
    p->setFile(data.get());
    return p;
  }
  Bytes fileBytes() { return testsupport::readBytes(dir.file("1.part")); }

  testsupport::ScratchDir dir;
  std::unique_ptr<i4_file> data;
};

TEST(FilePartStale, StaleUnlessTheFileHasTheExpectedTime) {
  testsupport::ScratchDir dir;
  std::string path = dir.file("3.1.part");
  testsupport::writeFile(path, "x");
  ASSERT_NO_FATAL_FAILURE(setModTime(path, 1700000000));
  struct Case {
    const char* name;
    std::string path;
    uint32_t expected;
    uint8_t stale;
  };
  const std::vector<Case> cases = {
      {"no file at the path", dir.file("3.2.part"), 1700000000, 1},
      {"the file with exactly the expected time", path, 1700000000, 0},
      {"the file with another time", path, 1700000001, 1},
      {"the file when no time was recorded", path, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FilePart p(c.path.c_str(), 0, PART_SIZE, c.expected);
    EXPECT_EQ(p.stale(), c.stale);
    EXPECT_EQ(p.file(), nullptr);
    EXPECT_EQ(p.base(), 0u);
  }
}

TEST_F(FilePartTest, WritesAndReadsAtTheDownloadsOffsets) {
  auto second = part(PART_SIZE, 2 * PART_SIZE);
  Source source(Bytes{0xEE, 0xEE, 1, 2, 3, 4, 5, 0xEE}, 2);
  ASSERT_TRUE(second->write(&source.file, PART_SIZE + 10, 5));
  EXPECT_EQ(source.file.tell(), 7u);  // moved past the bytes written
  Bytes onDisk = fileBytes();
  ASSERT_EQ(onDisk.size(), PART_SIZE + 15u);
  EXPECT_EQ(hex(onDisk.data() + PART_SIZE + 10, 5), "01 02 03 04 05");

  Bytes back(5);
  ASSERT_TRUE(second->read(back.data(), PART_SIZE + 10, 5));
  EXPECT_EQ(hex(back), "01 02 03 04 05");
  EXPECT_TRUE(second->read(back.data(), PART_SIZE + 10, 0));
}

TEST_F(FilePartTest, RefusesRangesOutsideThePartAndShortSources) {
  nettest::CapturedReporter capture;
  auto p = part(1000, 2000);
  struct Case {
    const char* name;
    uint32_t offset, length;
    size_t sourceBytes;
  };
  const std::vector<Case> cases = {
      {"before the part", 990, 20, 20},
      {"past the part's end", 1990, 20, 20},
      {"wholly after the part", 2000, 1, 1},
      {"offset plus length wraps 32 bits", 1500, 0xFFFFFF00u, 16},
      {"the source holds fewer bytes than asked", 1000, 20, 19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Source source(Bytes(c.sourceBytes, 7));
    EXPECT_FALSE(p->write(&source.file, c.offset, c.length));
    EXPECT_EQ(source.file.tell(), 0u);
    if (c.sourceBytes >= c.length) {
      Bytes buffer(c.length);
      EXPECT_FALSE(p->read(buffer.data(), c.offset, c.length));
    }
  }
  EXPECT_EQ(fileBytes().size(), 0u);  // nothing was written
  EXPECT_NE(capture.text().find("ERROR in FilePart::write(990,20)[1000,2000]\n"), std::string::npos);
  EXPECT_NE(capture.text().find("ERROR in FilePart::read(1990,20)[1000,2000]\n"), std::string::npos);
}

TEST_F(FilePartTest, AShortReadFailsWithItsDebugLine) {
  nettest::CapturedReporter capture;
  auto p = part(0, 100);
  Source source(Bytes(10, 1));
  ASSERT_TRUE(p->write(&source.file, 0, 10));
  Bytes buffer(20);
  EXPECT_FALSE(p->read(buffer.data(), 5, 20));
  EXPECT_NE(capture.text().find("Not all readc: 5 + (5/20) " + dir.file("1.1.part") + "\n"), std::string::npos);
}

TEST_F(FilePartTest, HashesMatchOpenssl) {
  if (!testsupport::haveProgram("openssl")) GTEST_SKIP() << "openssl is missing";
  Bytes content = randomBytes(PART_SIZE, 7);
  auto p = part(0, PART_SIZE);
  Source source(content);
  ASSERT_TRUE(p->write(&source.file, 0, PART_SIZE));

  uint8_t whole[16];
  ASSERT_TRUE(p->hashPart(whole));
  EXPECT_EQ(hex(whole, 16), opensslMd4(dir, content));

  struct Case {
    const char* name;
    uint32_t start, end;
  };
  const std::vector<Case> cases = {
      {"the first crumb", 0, CRUMB_SIZE},
      {"the last crumb of the part", PART_SIZE - CRUMB_SIZE, PART_SIZE},
      {"a range not on block bounds", 12345, 12345 + 70001},
      {"no bytes", 500, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t crumb[8];
    ASSERT_TRUE(p->hash(c.start, c.end, crumb));
    Bytes range(content.begin() + c.start, content.begin() + c.end);
    EXPECT_EQ(hex(crumb, 8), opensslMd4(dir, range).substr(0, 23));
  }
}

TEST_F(FilePartTest, HashRefusesRangesOutsideThePart) {
  nettest::CapturedReporter capture;
  auto p = part(1000, 2000);
  Source source(Bytes(1000, 3));
  ASSERT_TRUE(p->write(&source.file, 1000, 1000));
  uint8_t out[8];
  struct Case {
    uint32_t start, end;
  };
  for (Case c : std::vector<Case>{{1000, 2001}, {999, 1500}, {1600, 1500}}) {
    SCOPED_TRACE(std::to_string(c.start) + "-" + std::to_string(c.end));
    EXPECT_FALSE(p->hash(c.start, c.end, out));
  }
  EXPECT_NE(capture.text().find("ERROR in FilePart::hash(1000,2001)[1000,2000]\n"), std::string::npos);
  EXPECT_TRUE(p->hash(1000, 2000, out));
}

// An upload's read and a hash name their offsets: neither moves the position
// that the other, or a stream user of the same handle, relies on.
TEST_F(FilePartTest, ReadsAndHashesLeaveTheFilePositionAlone) {
  auto p = part(0, 4096);
  Source source(randomBytes(4096, 9));
  ASSERT_TRUE(p->write(&source.file, 0, 4096));
  data->seek(17);
  Bytes buffer(100);
  uint8_t digest[16];
  ASSERT_TRUE(p->read(buffer.data(), 2000, 100));
  ASSERT_TRUE(p->hashPart(digest));
  ASSERT_TRUE(p->write(&source.file, 0, 0));
  EXPECT_EQ(data->tell(), 17u);
}

// The hashing thread checks a part while an upload reads another range of
// the same handle: each gets its own bytes.
TEST_F(FilePartTest, HashAndReadFromTwoThreads) {
  constexpr uint32_t kSize = 2 * CRUMB_SIZE;
  Bytes content = randomBytes(kSize, 11);
  auto p = part(0, kSize);
  Source source(content);
  ASSERT_TRUE(p->write(&source.file, 0, kSize));
  uint8_t first[8];
  ASSERT_TRUE(p->hash(0, CRUMB_SIZE, first));
  int badHashes = 0, badReads = 0;
  std::thread hasher([&] {
    for (int i = 0; i < 20; ++i) {
      uint8_t again[8];
      if (!p->hash(0, CRUMB_SIZE, again) || hex(again, 8) != hex(first, 8)) ++badHashes;
    }
  });
  std::thread reader([&] {
    std::mt19937 random(5);
    Bytes buffer(4096);
    for (int i = 0; i < 2000; ++i) {
      uint32_t at = CRUMB_SIZE + random() % (CRUMB_SIZE - 4096);
      if (!p->read(buffer.data(), at, 4096) ||
          !std::equal(buffer.begin(), buffer.end(), content.begin() + at)) {
        ++badReads;
      }
    }
  });
  hasher.join();
  reader.join();
  EXPECT_EQ(badHashes, 0);
  EXPECT_EQ(badReads, 0);
}

TEST(FilePartWithoutFile, EveryUseFailsWithItsLines) {
  nettest::CapturedReporter capture;
  testsupport::ScratchDir dir;
  FilePart p(dir.file("5.1.part").c_str(), 0, 100, 0);
  Bytes buffer(10);
  Source source(Bytes(10, 1));
  uint8_t digest[16];
  EXPECT_FALSE(p.read(buffer.data(), 0, 10));
  EXPECT_FALSE(p.write(&source.file, 0, 10));
  EXPECT_FALSE(p.hash(0, 10, digest));
  EXPECT_FALSE(p.hashPart(digest));
  EXPECT_EQ(capture.text(),
            "ERROR: makeTempFile\nCouldn't create Temp File\n"
            "ERROR: makeTempFile\nCouldn't create Temp File\n"
            "ERROR: makeTempFile\nERROR: makeTempFile\n");
  EXPECT_EQ(p.remove(), 0);
  EXPECT_FALSE(p.close());
  Meta meta;
  p.saveTags(meta, 0);
  EXPECT_EQ(meta.tagList()->count(), 0u);
}

// The partial file owns the data file: a part detached or deleted leaves it open.
TEST_F(FilePartTest, PartsBorrowTheDataFile) {
  {
    auto p = part(0, 10);
    EXPECT_FALSE(p->close());
    EXPECT_EQ(p->file(), data.get());
    p->setFile(nullptr);
    EXPECT_EQ(p->file(), nullptr);
  }
  EXPECT_EQ(data->write("abc", 3), 3);
}

// A data file read through the stream operations (a memory file here) works
// the same, positioning it first.
TEST(FilePartOnAStream, ReadsAndWritesThroughSeek) {
  Bytes backing(64, 0);
  i4_ram_file_class data(backing.data(), backing.size(), 0);
  FilePart p("none", 0, 64, 0);
  p.setFile(&data);
  Source source(Bytes{9, 8, 7});
  ASSERT_TRUE(p.write(&source.file, 30, 3));
  Bytes back(3);
  ASSERT_TRUE(p.read(back.data(), 30, 3));
  EXPECT_EQ(hex(back), "09 08 07");
  uint8_t crumb[8];
  ASSERT_TRUE(p.hash(30, 33, crumb));
}

// The last part of the largest file a format can hold (4 GiB less one byte)
// ends at the file size; its bytes are written, read and hashed at offsets
// whose sums would wrap in 32 bits.
TEST_F(FilePartTest, TheLastPartBelowFourGiB) {
  nettest::CapturedReporter capture;
  constexpr uint32_t kSize = 0xFFFFFFFFu;
  uint32_t lastPart = partCountFor(kSize) - 1;
  uint32_t start = lastPart * PART_SIZE;
  uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t(lastPart + 1) * PART_SIZE, kSize));
  ASSERT_EQ(end, kSize);
  auto p = part(start, end);
  Source source(Bytes{'a', 'b', 'c'});
  ASSERT_TRUE(p->write(&source.file, kSize - 3, 3));
  Bytes back(3);
  ASSERT_TRUE(p->read(back.data(), kSize - 3, 3));
  EXPECT_EQ(hex(back), "61 62 63");
  uint8_t crumb[8];
  ASSERT_TRUE(p->hash(kSize - 3, kSize, crumb));
  EXPECT_EQ(hex(crumb, 8), "A4 48 01 7A AF 21 D8 52");  // MD4("abc")
  Source more(Bytes(16, 1));
  EXPECT_FALSE(p->write(&more.file, kSize - 3, 16));
  EXPECT_FALSE(p->read(back.data(), kSize - 1, 3));
}

}  // namespace
