// The partial file of one data file: blocks written and read back, temporary
// names, the state file's bytes, loading saved downloads (sound ones and
// damaged ones), and a saver killed in the middle of its saves.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/meta/MetaTag.h"
#include "download/CompPartialFile.h"
#include "download/DLPool.h"
#include "download/DownloadState.h"
#include "download/FilePart.h"
#include "download/TransferSettings.h"
#include "i4min/file/file.h"
#include "tests/core/net/reporter_capture.h"
#include "tests/download/partial_file_support.h"
#include "tests/support/test_support.h"

// POSIX leaves declaring this to the program; startSaver passes it to posix_spawn so that the
// saver runs with the test's own environment.
extern char** environ;

namespace {

using dltest::gapsText;
using dltest::NewDownload;
using dltest::TempDir;
using dltest::writeBlock;
using testsupport::readBytes;
using testsupport::writeBytes;

// The file hash is the fixed run A0, A1 up to AF and has nothing to do with any content. Every
// record made here carries the same one, so a test that needs two different files has to change it
// in one of them. No part or crumb hashes are set.
std::unique_ptr<FileMeta> plainRecord(const char* name, uint32_t size) {
  auto meta = std::make_unique<FileMeta>();
  meta->setName(name);
  meta->setFileSize(size);
  for (int i = 0; i < 16; ++i) meta->fileHash.data[i] = uint8_t(0xA0 + i);
  return meta;
}

std::vector<uint8_t> fileBytes(const std::string& path, uint32_t start, uint32_t end) {
  std::vector<uint8_t> all = readBytes(path);
  // A file on disk may be shorter than the range asked for. Padding with zeros keeps the iterators
  // below inside the vector, so missing bytes show up as a failed comparison instead of a read out
  // of bounds. The caller must keep start at or below end.
  if (all.size() < end) all.resize(end);
  return std::vector<uint8_t>(all.begin() + start, all.begin() + end);
}

// ---------------------------------------------------------------- writing and reading

TEST(PartialFile, BlocksAreWrittenIntoTheGapsAndReadBack) {
  TempDir dir;
  const uint32_t size = PART_SIZE + 5000, b = PART_SIZE;
  auto meta = plainRecord("two-parts.bin", size);
  std::vector<uint8_t> data = dltest::content(size, 1);
  NewDownload dl(*meta);
  PartialFile& file = dl.file();
  EXPECT_EQ(gapsText(file), "[0," + std::to_string(size) + ")");

  // One block across the part boundary lands in both parts.
  EXPECT_TRUE(writeBlock(file, data, b - 1000, b + 1000));
  // The 2000-byte block cuts the single gap in two, leaving [0,b-1000) and [b+1000,size); the part
  // boundary itself makes no break in the list.
  EXPECT_EQ(gapsText(file), "[0," + std::to_string(b - 1000) + ") [" + std::to_string(b + 1000) + "," +
                                std::to_string(size) + ")");
  EXPECT_TRUE(writeBlock(file, data, 0, 4096));
  EXPECT_EQ(file.bytesTransferred(), 2000u + 4096u);
  std::string path = dir.file(file.tempFileName().c_str());
  EXPECT_EQ(fileBytes(path, b - 1000, b + 1000), std::vector<uint8_t>(data.begin() + b - 1000, data.begin() + b + 1000));

  struct Case {
    const char* name;
    uint32_t start, end;
    int32_t code;
  };
  // What is present by now is [0,4096) and [b-1000,b+1000). So [0,4097) fails because of byte 4096
  // alone: a read is all or nothing and never hands out the part that is there. Empty, inverted
  // and overlong ranges answer as missing too, not with a code of their own.
  const std::vector<Case> cases = {
      {"empty range", 100, 100, PF_READ_MISSING},
      {"inverted range", 200, 100, PF_READ_MISSING},
      {"written range", 10, 4000, PF_READ_DATA},
      {"across the part boundary", b - 500, b + 500, PF_READ_DATA},
      {"mostly present but touching a gap", 0, 4097, PF_READ_MISSING},
      {"a gap", 5000, 6000, PF_READ_MISSING},
      {"past the end of the file", size - 10, size + 10, PF_READ_MISSING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The comparison comes before the subtraction because the numbers are unsigned: for the
    // inverted range 100 - 200 would wrap to nearly 2^32. One byte is the minimum, so that read
    // gets a usable pointer even when the range holds nothing.
    std::vector<uint8_t> buffer(c.end > c.start ? c.end - c.start : 1);
    EXPECT_EQ(file.read(buffer.data(), c.start, c.end), c.code);
    if (c.code == PF_READ_DATA) {
      EXPECT_EQ(buffer, std::vector<uint8_t>(data.begin() + c.start, data.begin() + c.end));
    }
  }
  std::vector<uint8_t> buffer(100);
  // Outside the active state read answers the state itself, neither data nor missing, and write
  // takes nothing yet still answers true. The range [4096,5000) is a gap, so a write let through
  // would lift the count checked after the loop from 6096 to 7000.
  for (int32_t state : {PF_COMPLETING, PF_COMPLETED, PF_DISCARDED}) {
    file.setState(state);
    EXPECT_EQ(file.read(buffer.data(), 0, 100), state);
    EXPECT_TRUE(writeBlock(file, data, 4096, 5000)) << "ignored after the active state";
  }
  file.setState(PF_ACTIVE);
  EXPECT_EQ(file.bytesTransferred(), 2000u + 4096u);
}

TEST(PartialFile, WritesOnlyWhatIsMissingAndRefusesUnsoundBlocks) {
  TempDir dir;
  nettest::CapturedReporter reporter;
  // Two parts without part hashes: nothing is checked, nothing reopened.
  const uint32_t size = PART_SIZE + CRUMB_SIZE;
  std::vector<uint8_t> data = dltest::content(size, 2);
  auto meta = plainRecord("blocks.bin", size);
  std::vector<uint8_t> other = dltest::content(size, 3);
  NewDownload dl(*meta);
  PartialFile& file = dl.file();
  std::string path = dir.file(file.tempFileName().c_str());

  writeBlock(file, data, 1000, 2000);
  writeBlock(file, data, 3000, 4000);
  // A block over both: only [0,1000), [2000,3000) and [4000,5000) are taken,
  // from their own places in the block; what is here stays.
  EXPECT_TRUE(writeBlock(file, other, 0, 5000));
  // The first two blocks brought 2000 bytes and this one fills the 3000 still missing. Counting
  // the whole block again would give 7000.
  EXPECT_EQ(file.bytesTransferred(), 5000u);
  std::vector<uint8_t> expected(other.begin(), other.begin() + 5000);
  std::copy(data.begin() + 1000, data.begin() + 2000, expected.begin() + 1000);
  std::copy(data.begin() + 3000, data.begin() + 4000, expected.begin() + 3000);
  EXPECT_EQ(fileBytes(path, 0, 5000), expected);

  struct Case {
    const char* name;
    uint32_t start, end;
    uint32_t sourceBytes;  // what the source holds after its position
  };
  // The empty row fails for having no bytes, the next two for reaching beyond the file, the fourth
  // for being one byte over a crumb, and the last because its source holds 9999 bytes for a block
  // of 10000.
  const std::vector<Case> refused = {
      {"empty", 6000, 6000, 0},
      {"ends past the file", size - 100, size + 1, 101},
      {"starts past the file", size + 1, size + 10, 9},
      {"longer than a crumb", 10000, 10000 + CRUMB_SIZE + 1, CRUMB_SIZE + 1},
      {"source shorter than the block", 10000, 20000, 9999},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    // The vector is one byte longer than the source is told, so data() points at real storage even
    // in the empty row, where the source holds nothing.
    std::vector<uint8_t> bytes(c.sourceBytes + 1, 0x55);
    i4_ram_file_class source(bytes.data(), c.sourceBytes, 0);
    // A refused block answers true just as an accepted one does: the answer says that the file
    // still wants data, not that the block was used. The unchanged count and gap are what show the
    // refusal.
    EXPECT_TRUE(file.write(&source, c.start, c.end));
    EXPECT_EQ(file.bytesTransferred(), 5000u);
    EXPECT_EQ(gapsText(file), "[5000," + std::to_string(size) + ")");
  }
  // A block of exactly one crumb is fine, and the last block answers false.
  EXPECT_TRUE(writeBlock(file, data, 5000, 5000 + CRUMB_SIZE));
  // These blocks start at 5000, so each of them spans two crumbs of the file; a block need not
  // line up with crumbs as long as it is no longer than one. The answer turns false exactly when
  // next reaches size and no gap is left.
  for (uint32_t at = 5000 + CRUMB_SIZE; at < size;) {
    uint32_t next = std::min(size, at + CRUMB_SIZE);
    EXPECT_EQ(writeBlock(file, data, at, next), next < size);
    at = next;
  }
  EXPECT_TRUE(file.isEmpty());
  EXPECT_EQ(file.bytesTransferred(), size);
}

TEST(PartialFile, AnEmptyFileHasNoGap) {
  TempDir dir;
  auto meta = plainRecord("empty.bin", 0);
  // No download stands behind this file, so the test calls createNew itself and has to discard the
  // file at the end.
  PartialFile file(nullptr);
  ASSERT_TRUE(file.createNew(meta.get()));
  EXPECT_TRUE(file.isEmpty());
  EXPECT_EQ(file.partCount(), 0u);
  char byte;
  EXPECT_EQ(file.read(&byte, 0, 1), PF_READ_MISSING);
  file.discard();
}

TEST(PartialFile, SizesNearTheLimitKeepTheirLastPartAndCrumbInsideTheFile) {
  TempDir dir;
  const uint32_t size = 0xFFFFFFFFu;
  auto meta = plainRecord("huge.bin", size);
  PartialFile file(nullptr);
  // The gap is added by hand and the sizes come from initFromMeta; createNew is not called, so no
  // data file of nearly 4 GiB is needed.
  file.addLocked(new Range(0, size));
  file.initFromMeta(meta.get());
  uint32_t lastPart = file.partCount() - 1, lastCrumb = file.crumbCount() - 1;
  // Adding a full part to the start of the last one can pass 2^32 and wrap to a small number,
  // which would put the end before the start. The end has to be held at the file size instead, and
  // the same goes for the last crumb.
  EXPECT_EQ(file.partRange(lastPart).end, size);
  EXPECT_LT(file.partRange(lastPart).start, size);
  EXPECT_EQ(file.crumbRange(lastCrumb).end, size);
  EXPECT_EQ(file.crumbRange(lastCrumb).start, lastCrumb * CRUMB_SIZE);
  EXPECT_EQ(file.crumbRange(lastCrumb + 5).start, size) << "past the end: empty";
}

// ---------------------------------------------------------------- temporary names

TEST(PartialFile, TemporaryNamesSkipEveryNameAFormerDownloadLeft) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> present;
    const char* expected;
  };
  // In the last row 1, 2 and 3 are each taken by a different kind of file, and the answer is 4
  // although 5 is taken as well: the name uses the first free number, not one above the highest.
  const std::vector<Case> cases = {
      {"nothing there", {}, "1.part"},
      {"data files", {"1.part", "2.part"}, "3.part"},
      {"a state file alone", {"1.part.met"}, "2.part"},
      {"only the state file's .bak", {"1.part.met.bak"}, "2.part"},
      {"each kind", {"1.part", "2.part.met", "3.part.met.bak", "5.part"}, "4.part"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir fresh;
    for (const std::string& name : c.present) testsupport::writeFile(fresh.file(name), "x");
    // The counter is shared by the whole process, so each case sets it back to 0, which makes 1
    // the first number tried.
    partialFileNameLock.counter = 0;
    i4_str name;
    PartialFile::makeTempName(name, nullptr);
    EXPECT_STREQ(name.c_str(), c.expected);
  }
  // The counter goes on from where it was.
  i4_str next;
  // Another ending does not start a count of its own; the null passed above stands for ".part".
  PartialFile::makeTempName(next, ".other");
  EXPECT_STRNE(next.c_str(), "1.other");
}

// ---------------------------------------------------------------- the state file

// The bytes of a state file, put together field by field.
struct StateBytes {
  std::vector<uint8_t> bytes;
  uint32_t tags = 0;
  // Where the u32 tag count sits: after the marker, the byte 2, the 4 bytes of date and the 16 of
  // hash, so at offset 22.
  size_t countAt = 0;

  StateBytes(uint8_t marker, uint32_t date, const uint8_t hash[16]) {
    bytes = {marker, 2};
    u32(date);
    bytes.insert(bytes.end(), hash, hash + 16);
    countAt = bytes.size();
    u32(0);
  }
  void u8(uint8_t v) { bytes.push_back(v); }
  // Numbers are stored low byte first, whatever the machine's own order: 0x1234 becomes 34 12.
  void u16(uint16_t v) { bytes.insert(bytes.end(), {uint8_t(v), uint8_t(v >> 8)}); }
  void u32(uint32_t v) { bytes.insert(bytes.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); }
  // A u16 length and then the characters, with no terminating zero. Text values are stored in the
  // same way, so text() calls this twice.
  void name(const std::string& n) {
    u16(uint16_t(n.size()));
    bytes.insert(bytes.end(), n.begin(), n.end());
  }
  // Type byte 3, the name, then the value. Each call counts its own tag, and the reference it
  // answers lets calls be chained in the order the tags should have in the file.
  StateBytes& integer(const std::string& n, uint32_t v) {
    u8(3), name(n), u32(v), count();
    return *this;
  }
  StateBytes& text(const std::string& n, const std::string& v) {
    u8(2), name(n), name(v), count();
    return *this;
  }
  // One gap is two integer tags whose names are a marker byte and the gap's number in decimal.
  // gap(0, 1000, 600000) writes the name 09 '0' with 1000 and the name 0A '0' with 600000, and
  // raises the tag count by 2.
  StateBytes& gap(uint32_t k, uint32_t start, uint32_t end) {
    return integer("\x09" + std::to_string(k), start).integer("\x0A" + std::to_string(k), end);
  }
  // Writes the new total over the old one after each tag, so the count is right at whatever point
  // the bytes are used. The hash-set flag and the hashes that follow the tags go through u8 and
  // are not counted.
  void count() {
    ++tags;
    for (int i = 0; i < 4; ++i) bytes[countAt + i] = uint8_t(tags >> (8 * i));
  }
};

TEST(PartialFile, StateFileBytesFollowTheLayout) {
  TempDir dir;
  const uint32_t size = 600000;  // one part, two crumbs
  auto meta = plainRecord("a.bin", size);
  NewDownload dl(*meta);
  PartialFile& file = dl.file();
  dl.download->priority = 2;
  dl.download->pause();
  std::vector<uint8_t> data = dltest::content(size, 4);
  writeBlock(file, data, 0, 1000);
  ASSERT_TRUE(file.save(dl.download));
  ASSERT_STREQ(file.tempFileName().c_str(), "1.part");

  // The date in the state file is the data file's modification time, so it is read from the disk
  // after the save, when the received block has already moved it.
  struct stat st;
  ASSERT_EQ(stat(dir.file("1.part").c_str(), &st), 0);
  StateBytes expected(0xE0, uint32_t(st.st_mtime), meta->fileHash.data);
  expected.text("\x01", "a.bin").integer("\x02", size);
  // 0x08 is the number of bytes received, 0x18 the priority and 0x14 is 1 for a paused download.
  // The order matters as much as the values, since the whole file is compared byte for byte.
  expected.integer("\x08", 1000).text("\x12", "1.part").integer("\x18", 2).integer("\x14", 1);
  expected.gap(0, 1000, size);
  expected.u8(0);  // no crumb hashes held
  EXPECT_EQ(testsupport::hex(readBytes(dir.file("1.part.met"))), testsupport::hex(expected.bytes));

  // A fresh download: the single gap [0, size) under 0x09 "0" and 0x0A "0".
  auto second = plainRecord("b.bin", size);
  second->fileHash.data[0] = 1;
  NewDownload fresh(*second);
  ASSERT_STREQ(fresh.file().tempFileName().c_str(), "2.part");
  ASSERT_EQ(stat(dir.file("2.part").c_str(), &st), 0);
  StateBytes single(0xE0, uint32_t(st.st_mtime), second->fileHash.data);
  single.text("\x01", "b.bin").integer("\x02", size);
  single.integer("\x08", 0).text("\x12", "2.part").integer("\x18", 1).integer("\x14", 0);
  single.gap(0, 0, size);
  single.u8(0);
  // Nothing has called save on this download: making it already wrote its state file. That is what
  // lets a download stopped at once be found again.
  EXPECT_EQ(testsupport::hex(readBytes(dir.file("2.part.met"))), testsupport::hex(single.bytes));
}

TEST(PartialFile, ASavedDownloadLoadsAgain) {
  TempDir dir;
  const uint32_t size = 2 * PART_SIZE + 77;
  auto meta = plainRecord("again.bin", size);
  std::vector<uint8_t> data = dltest::content(size, 5);
  std::string savedGaps;
  {
    NewDownload dl(*meta);
    dl.download->priority = 3;
    dltest::writeRange(dl.file(), data, 1000, 500000);
    dltest::writeRange(dl.file(), data, PART_SIZE - 10, PART_SIZE + 10);
    savedGaps = gapsText(dl.file());
    dl.file().close();
    ASSERT_TRUE(dl.file().save(dl.download));
    dl.download->pause();
  }
  DLPool pool;
  pool.resumeDownloads(dir.path().c_str());
  ASSERT_EQ(pool.downloadList.size(), 1u);
  auto* download = static_cast<Download*>(pool.downloadList.get(0));
  EXPECT_EQ(download->getStatus(), DL_HASHING);
  EXPECT_EQ(download->priority, 3);
  PartialFile& file = *download->partialFile();
  EXPECT_EQ(gapsText(file), savedGaps);
  EXPECT_EQ(file.bytesTransferred(), 499000u + 20u);
  EXPECT_STREQ(file.tempFileName().c_str(), "1.part");
  // These tags exist for the state file. After a load their values live in the file and the
  // download, and the record must not keep a second copy that would go stale as more blocks
  // arrive.
  EXPECT_EQ(file.meta().findTagById(TAG_PARTTRANS), nullptr);
  EXPECT_EQ(file.meta().findTagById(TAG_TEMPFILENAME), nullptr);
  EXPECT_EQ(file.meta().findTagById(TAG_DLPRIORITY), nullptr);
  std::vector<uint8_t> buffer(20);
  EXPECT_EQ(file.read(buffer.data(), PART_SIZE - 10, PART_SIZE + 10), PF_READ_DATA);
  EXPECT_EQ(buffer, std::vector<uint8_t>(data.begin() + PART_SIZE - 10, data.begin() + PART_SIZE + 10));
  // The download goes on where it stopped.
  EXPECT_TRUE(writeBlock(file, data, 0, 1000));
  EXPECT_EQ(file.bytesTransferred(), 499000u + 20u + 1000u);

  // A second resume of the same hash is refused.
  nettest::CapturedReporter reporter;
  pool.resumeDownloads(dir.path().c_str());
  EXPECT_EQ(pool.downloadList.size(), 1u);
  EXPECT_NE(reporter.text().find("You are already downloading again.bin."), std::string::npos);
}

// How a state file put together by hand loads.
TEST(PartialFile, DamagedStateFilesNeverLoadAsComplete) {
  const uint32_t size = 3 * CRUMB_SIZE;
  const std::string all = "[0," + std::to_string(size) + ")";
  uint8_t hash[16] = {0x11, 0x22};
  auto base = [&](uint32_t transferred) {
    StateBytes s(0xE0, 0, hash);
    s.text("\x01", "damaged.bin").integer("\x02", size).integer("\x08", transferred);
    return s;
  };
  // The state is taken by value, so cutting a copy leaves good whole for the other rows.
  auto cut = [](StateBytes s, size_t drop) {
    s.bytes.resize(s.bytes.size() - drop);
    return s;
  };
  struct Case {
    const char* name;
    StateBytes state;
    bool dataFile;
    int32_t expectedState;
    std::string gaps;          // after a load
    uint64_t transferred;      // after a load
    const char* message;       // reported, when not null
    const char* stateName = "4.part.met";
  };
  StateBytes good = base(1000).gap(0, 1000, size);
  good.u8(0);
  StateBytes withCrumbSet = base(1000).gap(0, 1000, size);
  withCrumbSet.u8(1);
  for (int i = 0; i < 3 * 8; ++i) withCrumbSet.u8(uint8_t(i + 1));
  // The literal is split because a hex escape takes every hex digit that follows: "\x090" would be
  // one character, not byte 9 and a '0'.
  StateBytes noEndTag = base(0).integer("\x09" "0", 1000);
  noEndTag.u8(0);
  StateBytes numberedWithAHole = base(0).gap(0, 0, 100).gap(1, 200, 300).gap(3, 400, size);
  numberedWithAHole.u8(0);
  StateBytes stringGap = base(0).text("\x09" "0", "0").integer("\x0A" "0", size);
  stringGap.u8(0);
  // Traced pair by pair: [500,400) is inverted and goes, [100,300) and [200,600) join into
  // [100,600), [size-10,size+500) is cut at size, and [size+1,size+9) lies outside and goes.
  StateBytes unsound = base(0).gap(0, 500, 400).gap(1, 100, 300).gap(2, 200, 600).gap(3, size - 10, size + 500)
                           .gap(4, size + 1, size + 9);
  unsound.u8(0);
  // Read as a signed number this count would be negative and slip under a check against the file
  // size. It has to load as size, the most a file can have received.
  StateBytes bigCount = base(0xFFFFFFF0u).gap(0, 0, 10);
  bigCount.u8(0);
  StateBytes escaping = base(0).text("\x12", "../escaped.part").gap(0, 0, size);
  escaping.u8(0);
  // The end tag of good takes 9 bytes and the flag 1, so dropping 12 also takes 2 bytes out of the
  // start tag's value. Dropping 5 of the 24 crumb hash bytes leaves two hashes and 3 bytes. Where
  // the tags are whole but the pairs are not, the load succeeds with the entire file as one gap:
  // fetching again is the price of not trusting a doubtful list.
  const std::vector<Case> cases = {
      {"sound", good, true, DL_HASHING, "[1000," + std::to_string(size) + ")", 1000, nullptr},
      {"cut inside the tags", cut(good, 12), true, DL_ERROR_LOADING, "none", 0, nullptr},
      {"cut inside the crumb hashes", cut(withCrumbSet, 5), true, DL_ERROR_LOADING, "none", 0,
       nullptr},
      {"cut before the hash-set flag", cut(good, 1), true, DL_ERROR_LOADING, "none", 0, nullptr},
      {"first pair without its end tag", noEndTag, true, DL_HASHING, all, 0, nullptr},
      {"pairs numbered 0, 1 and 3", numberedWithAHole, true, DL_HASHING, all, 0, nullptr},
      {"a gap start that is text", stringGap, true, DL_HASHING, all, 0, nullptr},
      {"gaps clipped, dropped and joined", unsound, true, DL_HASHING,
       "[100,600) [" + std::to_string(size - 10) + "," + std::to_string(size) + ")", 0, nullptr},
      {"a count above 2^31, no more than the file", bigCount, true, DL_HASHING, "[0,10)", size, nullptr},
      {"a temporary name outside the directory", escaping, true, DL_ERROR_LOADING, "none", 0,
       "Couldn't be opened.", ".met"},
      {"no data file", good, false, DL_ERROR_LOADING, all, 0, "not found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    nettest::CapturedReporter reporter;
    std::vector<uint8_t> data = dltest::content(size, 6);
    if (c.dataFile) writeBytes(dir.file("4.part"), data);
    writeBytes(dir.file(c.stateName), c.state.bytes);
    struct stat before;
    stat(dir.file("4.part").c_str(), &before);
    DLPool pool;
    pool.resumeDownloads(dir.path().c_str());
    // A download that fails to load is still listed, with the status DL_ERROR_LOADING, so one
    // entry is expected in every row.
    ASSERT_EQ(pool.downloadList.size(), 1u);
    auto* download = static_cast<Download*>(pool.downloadList.get(0));
    EXPECT_EQ(download->getStatus(), c.expectedState);
    // The gaps and the count are compared for loaded downloads alone; in the rows that end in
    // DL_ERROR_LOADING those two columns are placeholders.
    if (c.expectedState != DL_ERROR_LOADING) {
      EXPECT_EQ(gapsText(*download->partialFile()), c.gaps);
      EXPECT_EQ(download->partialFile()->bytesTransferred(), c.transferred);
      EXPECT_EQ(download->partialFile()->meta().findTag("\x09" "3"), nullptr) << "no gap tag is kept";
    }
    if (c.message) {
      EXPECT_NE(reporter.text().find(c.message), std::string::npos) << reporter.text();
    }
    // Whatever happened, the files are as they were.
    EXPECT_EQ(readBytes(dir.file(c.stateName)), c.state.bytes);
    EXPECT_EQ(access(dir.file("4.part").c_str(), F_OK) == 0, c.dataFile);
    // before was filled in only if the data file exists, so it is read under the same condition.
    if (c.dataFile) {
      struct stat after;
      stat(dir.file("4.part").c_str(), &after);
      EXPECT_EQ(readBytes(dir.file("4.part")), data);
      EXPECT_EQ(after.st_mtime, before.st_mtime);
    }
    EXPECT_NE(access(dir.file("../escaped.part").c_str(), F_OK), 0);
  }
}

// Single-file state files count only directly in the temporary directory;
// a split one found there is moved into a directory of its own and resumed.
TEST(PartialFile, StateFilesAreResumedOnlyWhereTheirFormKeepsThem) {
  TempDir dir;
  uint8_t hash[16] = {1};
  StateBytes split(0xE1, 0, hash);
  split.text("\x01", "split.bin").integer("\x02", 10);
  writeBytes(dir.file("5.part.met"), split.bytes);
  StateBytes single(0xE0, 0, hash);
  single.text("\x01", "deeper.bin").integer("\x02", 10);
  mkdir(dir.file("sub").c_str(), 0777);
  writeBytes(dir.file("sub/6.part.met"), single.bytes);
  writeBytes(dir.file("6.part.met.bak"), single.bytes);
  writeBytes(dir.file("7.part.met"), {});
  DLPool pool;
  pool.resumeDownloads(dir.path().c_str());
  // Of the four files the split one alone is resumed. The single-file record in sub lies too deep,
  // the .bak has no state file beside it, and 7.part.met is empty.
  ASSERT_EQ(pool.downloadList.size(), 1u);
  auto* resumed = dynamic_cast<CompPartialFile*>(static_cast<Download*>(pool.downloadList.get(0))->partialFile());
  ASSERT_NE(resumed, nullptr);
  EXPECT_EQ(std::string(resumed->partDir().c_str()), dir.file("split.bin/"));

  nettest::CapturedReporter reporter;
  pool.resumeDownloads(dir.file("missing").c_str());
  EXPECT_NE(reporter.text().find("Couldn't load partials: "), std::string::npos);
}

TEST(PartialFile, ASaveWhoseRecordCannotBeWrittenKeepsTheLastStateFile) {
  TempDir dir;
  nettest::CapturedReporter reporter;
  auto meta = plainRecord("kept.bin", 5000);
  NewDownload dl(*meta);
  // This is the state file written when the download was made, before any block came.
  std::vector<uint8_t> lastGood = readBytes(dir.file("1.part.met"));
  // A bit field too large for its 16-bit count: the record's writer gives up
  // part-way, although every byte it wrote reached the disk.
  BoolArray tooLarge(70000);
  dl.file().meta().set("field", &tooLarge, TAGTYPE_BOOLARRAY);
  writeBlock(dl.file(), dltest::content(5000, 8), 0, 100);
  EXPECT_FALSE(dl.file().save(dl.download));
  EXPECT_EQ(readBytes(dir.file("1.part.met")), lastGood);
  EXPECT_NE(access(dir.file("1.part.met.bak").c_str(), F_OK), 0);
  EXPECT_NE(reporter.text().find("not saved"), std::string::npos);
  dl.file().meta().removeTag("field");
  EXPECT_TRUE(dl.file().save(dl.download));
  // With the field gone the save goes through, and the 100 bytes received since the first state
  // file make the new one differ.
  EXPECT_NE(readBytes(dir.file("1.part.met")), lastGood);
}

TEST(PartialFile, ASavedPausedDownloadResumesPaused) {
  TempDir dir;
  auto meta = plainRecord("paused.bin", 1000);
  {
    NewDownload dl(*meta);
    dl.download->pause();
    ASSERT_TRUE(dl.file().save(dl.download));
  }
  DLPool pool;
  pool.resumeDownloads(dir.path().c_str());
  ASSERT_EQ(pool.downloadList.size(), 1u);
  // Being paused is a flag beside the status, so a paused download still comes back as DL_HASHING.
  EXPECT_EQ(static_cast<Download*>(pool.downloadList.get(0))->getStatus(), DL_HASHING);
  EXPECT_TRUE(static_cast<Download*>(pool.downloadList.get(0))->isPaused());
  EXPECT_EQ(static_cast<Download*>(pool.downloadList.get(0))->priority, 1);
}

TEST(PartialFile, PeerTagsThatLookLikeGapsAreNotStored) {
  TempDir dir;
  const uint32_t size = 5000;
  auto meta = plainRecord("claims.bin", size);
  // Pair 0 with start 0 and end 0 is an empty gap. Since the first tag of a name counts, storing
  // this pair ahead of the real one would make a file with no data load as if nothing were
  // missing.
  uint32_t zero = 0;
  meta->set("\x09" "0", &zero, TAGTYPE_INT);
  meta->set("\x0A" "0", &zero, TAGTYPE_INT);
  {
    NewDownload dl(*meta);
    ASSERT_TRUE(dl.file().save(dl.download));
  }
  DLPool pool;
  pool.resumeDownloads(dir.path().c_str());
  ASSERT_EQ(pool.downloadList.size(), 1u);
  EXPECT_EQ(gapsText(*static_cast<Download*>(pool.downloadList.get(0))->partialFile()), "[0,5000)");
}

// The gap pairs of a state file's record: pair k is the first tag of each of
// its two names, both integers, k counting from 0 until a pair is missing;
// every other tag named as a gap goes too and makes the gaps suspect. The
// tags may come in any order.
TEST(PartialFile, GapPairsAreTakenByNameWhateverTheirOrder) {
  struct Tag {
    const char* name;
    uint32_t value;
    bool text = false;  // a text tag instead of an integer
  };
  struct Case {
    const char* what;
    std::vector<Tag> tags;
    std::vector<std::pair<uint32_t, uint32_t>> gaps;
    bool suspect;
  } cases[] = {
      {"pairs in reverse order", {{"\x0A" "1", 40}, {"\x09" "1", 30}, {"\x0A" "0", 20}, {"\x09" "0", 10}},
       {{10, 20}, {30, 40}}, false},
      {"a pair without its end ends the pairs", {{"\x09" "0", 1}, {"\x0A" "0", 2}, {"\x09" "1", 3}, {"\x09" "2", 5},
       {"\x0A" "2", 6}}, {{1, 2}}, true},
      {"the first of two tags of a name counts", {{"\x09" "0", 7}, {"\x09" "0", 1}, {"\x0A" "0", 9}}, {{7, 9}}, true},
      {"a text tag is no pair", {{"\x09" "0", 1, true}, {"\x09" "0", 2}, {"\x0A" "0", 3}}, {}, true},
      {"a number written otherwise names no pair", {{"\x09" "00", 1}, {"\x0A" "00", 2}}, {}, true},
      {"no gap tags", {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileMeta record;
    record.setName("kept.bin");
    for (const Tag& t : c.tags) {
      if (t.text)
        record.addTag(MetaTag::makeTag(TAGTYPE_STRING, t.name, "x"));
      else
        record.addTag(MetaTag::makeTag(TAGTYPE_INT, t.name, &t.value));
    }
    // This changes the record as well as reading it: the gap tags are taken out, whether they
    // formed a pair or not, and the checks below look for both effects.
    StoredGaps stored = PartialFile::readGaps(record);
    std::vector<std::pair<uint32_t, uint32_t>> gaps;
    for (const Range& r : stored.gaps) gaps.emplace_back(r.start, r.end);
    EXPECT_EQ(gaps, c.gaps);
    EXPECT_EQ(stored.suspect, c.suspect);
    EXPECT_STREQ(record.name(), "kept.bin") << "other tags stay";
    LLIterator walk(record.tagList());
    while (auto* tag = static_cast<MetaTag*>(walk.next()))
      EXPECT_FALSE(tag->name() && (tag->name()[0] == '\x09' || tag->name()[0] == '\x0A')) << "no gap tag is left";
  }
}

TEST(PartialFile, DiscardDeletesTheDownloadsFiles) {
  TempDir dir;
  auto meta = plainRecord("gone.bin", 1000);
  NewDownload dl(*meta);
  ASSERT_TRUE(dl.file().save(dl.download));
  ASSERT_TRUE(dl.file().save(dl.download));
  // The .bak is put there by hand, so that discard has one to delete whatever the two saves left
  // behind.
  testsupport::writeFile(dir.file("1.part.met.bak"), "left over");
  dl.file().discard();
  for (const char* name : {"1.part", "1.part.met", "1.part.met.bak"})
    EXPECT_NE(access(dir.file(name).c_str(), F_OK), 0) << name;
  // A save arriving after the discard must fail, or the state file it left would bring the deleted
  // download back at the next resume.
  EXPECT_FALSE(dl.file().save(dl.download)) << "no state file after a discard";
  EXPECT_NE(access(dir.file("1.part.met").c_str(), F_OK), 0);
}

// ---------------------------------------------------------------- killed while saving

// Starts the saver; answers its pid and a stream of its output.
pid_t startSaver(const std::string& dir, uint32_t size, FILE** out) {
  // The saver gets the write end as its standard output and the caller reads the other end through
  // *out, which it must close. If pipe fails, *out is left as it was, so the pid has to be checked
  // first.
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  std::string sizeText = std::to_string(size);
  const std::string program = testsupport::testProgram("download_partial_file_saver");
  // The 9 equals the seed the test below gives to content(). The bytes on disk are compared with
  // that content, so the two numbers must change together.
  const char* argv[] = {program.c_str(), dir.c_str(), sizeText.c_str(), "9", nullptr};
  pid_t pid = -1;
  // posix_spawn answers an error number and may leave pid undefined on failure, hence the explicit
  // -1.
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  // While the test held a write end of its own, fgets would never see the end of the output and
  // would wait forever after a saver that had stopped.
  close(pipeFds[1]);
  *out = fdopen(pipeFds[0], "r");
  return pid;
}

TEST(PartialFile, KilledWhileSavingItsGapsStillCoverWhatIsMissing) {
  const uint32_t size = 3 * CRUMB_SIZE + 4321;
  std::vector<uint8_t> data = dltest::content(size, 9);
  for (int savesBeforeKill : {1, 7, 40}) {
    SCOPED_TRACE("killed after " + std::to_string(savesBeforeKill) + " saves");
    TempDir dir;
    FILE* out = nullptr;
    pid_t pid = startSaver(dir.path(), size, &out);
    ASSERT_GT(pid, 0);
    char line[64];
    // Each line read stands for one save. The loop also ends at the end of the output, so a saver
    // that dies early cannot hang the test.
    for (int seen = 0; seen < savesBeforeKill && fgets(line, sizeof line, out);) ++seen;
    // SIGKILL cannot be caught, so the saver gets no chance to finish or tidy up, and the kill may
    // land anywhere in a later write or save.
    kill(pid, SIGKILL);
    int status = 0;
    // Waiting comes before the files are looked at: once the process is reaped, nothing more can
    // be written to them.
    waitpid(pid, &status, 0);
    fclose(out);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver ended by itself";

    DLPool pool;
    pool.resumeDownloads(dir.path().c_str());
    ASSERT_EQ(pool.downloadList.size(), 1u);
    auto* download = static_cast<Download*>(pool.downloadList.get(0));
    ASSERT_EQ(download->getStatus(), DL_HASHING);
    PartialFile& file = *download->partialFile();
    EXPECT_FALSE(file.isEmpty());
    // Every byte outside the loaded gaps is on disk as it was sent.
    std::vector<uint8_t> disk = readBytes(dir.file("1.part"));
    // The data file may end before size if its tail was never written; zeros fill the rest so that
    // every offset can be indexed.
    disk.resize(size);
    uint32_t present = dltest::presentBytes(file, disk, data);
    // Gaps and count come from the same state file, so they must agree even when the data file
    // already holds blocks written after that save.
    EXPECT_EQ(present, file.bytesTransferred());
  }
}

}  // namespace
