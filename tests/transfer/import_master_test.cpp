// The importers in their order: which one takes which name, hostile MP3
// files in one pass, and the tags as they are stored in the known-file list.
#include "transfer/ImportMaster.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/meta/FileList.h"
#include "i4min/file/file.h"
#include "tests/transfer/allocation_probe.h"
#include "tests/transfer/media_bytes.h"

using namespace mediatest;

namespace {

// One master with its importers registered once serves every import of a test, so anything an
// importer kept from one file would show in the tags of the next. Each test gets a fresh master
// and scratch directory.
class Importing : public testing::Test {
 protected:
  Importing() { master.registerImporters(); }
  // The name is taken below the scratch directory, so "share/..." needs that directory made first.
  // A size is given only for a sparse file larger than its bytes; the other cases leave it 0.
  std::vector<TagView> importBytes(const std::string& name, const Bytes& bytes, uint64_t size = 0) {
    return allocprobe::importWithinSize(master, dir.file(name), bytes, size);
  }

  testsupport::ScratchDir dir;
  ImportMaster master;
};

// A record of title at the end of bytes.
Bytes withTitle(Bytes bytes, const std::string& title) {
  // An ID3v1 record is the last 128 bytes of a file: "TAG", then a 30-byte title field. The zero
  // fill ends a shorter title, so titles passed here must stay within 30 bytes.
  Bytes record(128, 0);
  std::copy_n("TAG", 3, record.begin());
  std::copy(title.begin(), title.end(), record.begin() + 3);
  bytes.insert(bytes.end(), record.begin(), record.end());
  return bytes;
}

// Sparse to size, with tail as its last bytes.
void writeSparseWithTail(const std::string& path, const Bytes& head, uint64_t size, const Bytes& tail) {
  writeSparse(path, head, size);
  // Opened without O_TRUNC, so the head and the size just written stay. A failed ASSERT leaves
  // only this helper, not the test that called it.
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  // The offset is unsigned until the cast, so tail must not be longer than size. For the largest
  // file it is 4294967295 - 128 = 4294967167, which needs a 64-bit off_t.
  EXPECT_EQ(pwrite(fd, tail.data(), tail.size(), off_t(size - tail.size())), ssize_t(tail.size()));
  close(fd);
}

}  // namespace

TEST_F(Importing, TheFirstImporterThatKnowsTheExtensionWins) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::vector<TagView> tags;
  };
  const Bytes text(100, 'x');
  // The extension is what follows the last dot, in lower case: "archive.tar.gz" gives "gz",
  // "trailing." gives nothing. Where contents are parsed, the name alone may not earn a type:
  // zeros named .mp3 and text named .avi keep only their format, while the same text named .wmv is
  // a video. 16000 bytes at 128 kbit/s, or 16000 bytes a second, last 00:01.
  const Case cases[] = {
      {"Song.MP3", mp3Bytes(16000), {str("Type", "Audio"), str("Format", "mp3"), str("length", "00:01"),
                                     u32("bitrate", 128)}},
      {"zeros.mp3", Bytes(5000, 0), {str("Format", "mp3")}},
      {"a name without dot", text, {}},
      {"archive.tar.gz", text, {str("Type", "Pro"), str("Format", "gz")}},
      {"tune.ogg", text, {str("Type", "Audio"), str("Format", "ogg")}},
      {"tune.MoD", text, {str("Type", "Audio"), str("Format", "mod")}},
      {"picture.jpg", text, {str("Type", "Image"), str("Format", "jpg")}},
      {"picture.JPEG", text, {str("Type", "Image"), str("Format", "jpeg")}},
      {"film.wmv", text, {str("Type", "Video"), str("Format", "wmv")}},
      {"film.avi", text, {str("Format", "avi")}},
      {"pack.zip", text, {str("Type", "Pro"), str("Format", "zip")}},
      {"notes.txt", text, {str("Type", "Doc"), str("Format", "txt")}},
      {"notes.html", text, {str("Type", "Doc"), str("Format", "html")}},
      {"lossless.flac", Bytes(300, 'x'), {str("Type", "Audio"), str("Format", "flac")}},
      {"other.xyz", text, {str("Format", "xyz")}},
      {"trailing.", text, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(importBytes(c.name, c.bytes), c.tags);
  }
}

TEST_F(Importing, ShortenFilesGetTheirMD5) {
  Bytes content;
  for (int i = 0; i < 5000; ++i) content.push_back(static_cast<uint8_t>(i * 7));
  std::vector<TagView> tags = importBytes("take.shn", content);
  // The expected hash comes from an independent program, run on the file the import has just read.
  // Its line starts with the 32 hex digits.
  std::string md5 = testsupport::runCommand("md5sum '" + dir.file("take.shn") + "'").substr(0, 32);
  EXPECT_EQ(tags, (std::vector<TagView>{str("Type", "Audio"), str("Format", "shn"), str("MD5 Hash", md5)}));
}

TEST_F(Importing, AFileThatCannotBeOpenedIsTheOnlyFailure) {
  FileMeta record;
  prepare(record, dir.file("gone.mp3"));
  // Not even the format is set, though the name alone would give it: a file that cannot be opened
  // leaves the record without tags, unlike one with useless contents.
  EXPECT_FALSE(master.import(&record));
  EXPECT_TRUE(tagsOf(record).empty());
}

TEST_F(Importing, TheFileIsTheOneItsPathNamesAsItStands) {
  // Beside the shared directory, files a '\\' read as a separator would reach.
  testsupport::writeBytes(dir.file("leak.mp3"), withTitle(mp3Bytes(5000), "Outside"));
  // As long as the file really meant, but of other bytes, so only the MD5 tells which of the two
  // was read.
  testsupport::writeBytes(dir.file("take.shn"), Bytes(300, 'o'));
  ASSERT_EQ(mkdir(dir.file("share").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("share/AC").c_str(), 0755), 0);
  testsupport::writeBytes(dir.file("share/AC/DC song.mp3"), withTitle(mp3Bytes(5000), "Other"));
  const Bytes own(300, 'i');
  // Hashed under a plain name because md5sum puts a backslash before the hash when the file name
  // contains one, which would shift the 32 digits.
  testsupport::writeBytes(dir.file("own.bin"), own);
  const std::string ownMd5 = testsupport::runCommand("md5sum '" + dir.file("own.bin") + "'").substr(0, 32);
  struct Case {
    const char* name;
    Bytes bytes;
    std::vector<TagView> tags;
  };
  // A backslash is an ordinary character in a Linux file name. Reading a neighbour instead would
  // show as the title "Other" or "Outside", or as the MD5 of the 'o' bytes.
  const Case cases[] = {
      {"AC\\DC song.mp3", withTitle(mp3Bytes(16000), "Own Title"),
       {str("Type", "Audio"), str("Format", "mp3"), str("Title", "Own Title"), str("length", "00:01"),
        u32("bitrate", 128)}},
      {"..\\leak.mp3", Bytes(5000, 0), {str("Format", "mp3")}},
      {"..\\take.shn", own, {str("Type", "Audio"), str("Format", "shn"), str("MD5 Hash", ownMd5)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(importBytes(std::string("share/") + c.name, c.bytes), c.tags);
  }
}

TEST_F(Importing, TheLargestFileIsReadToItsLastByteAndOnlyLargerOnesAreRefused) {
  constexpr uint64_t kLargest = 0xFFFFFFFFull;
  // Only a four-byte frame header at the start and the record at the very end hold data, so the
  // title proves that the last 128 bytes were reached. 4294967295 / 16000 is 268435 seconds, or
  // 74:33:55.
  writeSparseWithTail(dir.file("largest.mp3"), mp3Bytes(4), kLargest, withTitle({}, "Last Bytes"));
  EXPECT_EQ(importTags(master, dir.file("largest.mp3")),
            (std::vector<TagView>{str("Type", "Audio"), str("Format", "mp3"), str("Title", "Last Bytes"),
                                  str("length", "74:33:55"), u32("bitrate", 128)}));
  // One byte more is 2^32, the first size that 32 bits cannot hold. The constant is 64 bits wide,
  // so the sum does not wrap to 0.
  writeSparse(dir.file("larger.mp3"), mp3Bytes(4), kLargest + 1);
  FileMeta record;
  prepare(record, dir.file("larger.mp3"));
  EXPECT_FALSE(master.import(&record));
  EXPECT_TRUE(tagsOf(record).empty());
}

TEST_F(Importing, HostileMp3FilesEndAtOnceInOnePass) {
  struct Case {
    const char* what;
    Bytes bytes;
    uint64_t size;
    std::vector<TagView> tags;
  };
  auto audio = [](const char* length, uint32_t bitrate) {
    return std::vector<TagView>{str("Type", "Audio"), str("Format", "mp3"), str("length", length),
                                u32("bitrate", bitrate)};
  };
  const std::vector<TagView> onlyFormat = {str("Format", "mp3")};
  Bytes id3v2(2048, 0);
  // An ID3v2 size has seven bits in each byte, so four times 0x7F is 2^28 - 1, the largest it can
  // state.
  std::copy_n("ID3\x04\x00\x00\x7F\x7F\x7F\x7F", 10, id3v2.begin());  // a tag of 256 MiB
  // The first frame lies at 1024, well inside the claimed tag; skipping by the claimed size would
  // miss it.
  Bytes framed = mp3Bytes(2048, 1024);
  std::copy_n(id3v2.begin(), 10, framed.begin());
  Bytes lastThree = mp3Bytes(103, 100);
  Bytes freeFormat;
  // The upper half of the third byte is the bitrate index. 0 means free format, which gives no
  // rate to work out a length from.
  for (int i = 0; i < 500; ++i) freeFormat.insert(freeFormat.end(), {0xFF, 0xFB, 0x00, 0x64});
  // 127 bytes are one too few for an ID3v1 record, and a Xing count of 0 must not end in a
  // division by zero. The sparse file's 629145600 / 16000 is 39321 seconds, or 10:55:21.
  const Case cases[] = {
      {"zero bytes", {}, 0, onlyFormat},
      {"3 bytes", mp3Bytes(3), 0, onlyFormat},
      {"127 bytes", mp3Bytes(127), 0, audio("00:00", 128)},
      {"header in the last 3 bytes", lastThree, 0, onlyFormat},
      {"free-format headers only", freeFormat, 0, onlyFormat},
      {"Xing count 0", xingBytes(0, 1), 0, audio("00:00", 128)},
      {"Xing count 1", xingBytes(1, 1), 0, audio("00:00", 128)},
      {"Xing flag clear", xingBytes(500, 0), 0, audio("00:00", 128)},
      {"ID3v2 claiming 256 MiB, nothing after", id3v2, 0, onlyFormat},
      {"ID3v2 claiming 256 MiB, a frame after", framed, 0, audio("00:00", 128)},
      {"sparse 600 MiB", mp3Bytes(64), 629145600, audio("10:55:21", 128)},
  };
  Bytes good = mp3Bytes(200000);
  std::vector<uint8_t> record(128, 0);
  std::copy_n("TAGGood Title", 13, record.begin());
  good.insert(good.end(), record.begin(), record.end());
  // Taken before any hostile file, as the measure for every later import of the same bytes.
  std::vector<TagView> goodTags = importBytes("a.mp3", good);
  ASSERT_EQ(tagText(goodTags, "Title"), "Good Title");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(importBytes("b.mp3", c.bytes, c.size), c.tags);
    // Importing the good file after each hostile one shows that nothing was carried over, and the
    // hostile file of the next round must not inherit "Good Title" either.
    EXPECT_EQ(importBytes("a.mp3", good), goodTags);
  }
}


TEST_F(Importing, KnownFilesKeepTheTagNamesAndTypes) {
  Bytes mp3 = mp3Bytes(160000);
  Bytes flac;
  append(flac, "fLaC");
  flac.insert(flac.end(), {0x00, 0, 0, 34});
  Bytes info(34, 0);
  // STREAMINFO packs 20 bits of sample rate, 3 of channels less one, 5 of bits per sample less one
  // and the top 4 of the sample count: 0 stands for one channel, 15 for 16 bits.
  put32be(info, 10, (8000u << 12) | (0u << 9) | (15u << 4));
  // The low 32 bits of the sample count: 3661 seconds at 8000 a second, shown as 01:01:01.
  put32be(info, 14, 8000 * 3661);
  // The MD5 fills bytes 18 to 33, so this is its third byte, digits 4 and 5 of the hex text
  // expected below.
  info[20] = 0xAB;
  flac.insert(flac.end(), info.begin(), info.end());
  Bytes comments;
  // Lengths inside a comment block are little-endian, unlike the other FLAC fields. The 4 matches
  // "make", what is left of the vendor once its last letter is dropped.
  append32le(comments, 4);
  append(comments, "maker");
  comments.pop_back();
  append32le(comments, 1);
  append32le(comments, 11);
  append(comments, "TITLE=Intro");
  // 0x84 is the last-block flag 0x80 with block type 4, comments. The length has three bytes, of
  // which only the lowest is filled, so the comments must stay below 256 bytes; here they take 27.
  flac.insert(flac.end(), {0x84, 0, 0, uint8_t(comments.size())});
  flac.insert(flac.end(), comments.begin(), comments.end());
  flac.resize(flac.size() + 200, 0);

  FileList known;
  for (const auto& [name, bytes] : {std::pair<std::string, Bytes>{"song.mp3", mp3}, {"intro.flac", flac}}) {
    testsupport::writeBytes(dir.file(name), bytes);
    auto* record = new FileMeta;
    prepare(*record, dir.file(name));
    // Nothing hashes the contents here, so the records get differing hashes by hand, 1 and then 2.
    record->fileHash.data[0] = static_cast<uint8_t>(known.list()->size() + 1);
    ASSERT_TRUE(master.import(record));
    known.add(record);
  }
  ASSERT_TRUE(known.save(dir.file("known.met").c_str(), true));
  std::string md5(32, '0');
  md5[4] = 'a', md5[5] = 'b';
  // Name, type and format are stored under one-byte names, the rest under their text as the
  // importer spelled it: "length" from the MP3, "Length" from the FLAC.
  std::vector<std::vector<TagView>> expected = {
      {str("\x01", "song.mp3"), str("\x03", "Audio"), str("\x04", "mp3"), str("length", "00:10"),
       u32("bitrate", 128)},
      {str("\x01", "intro.flac"), str("\x03", "Audio"), str("\x04", "flac"), str("Vendor", "make"),
       str("Title", "Intro"), u32("Num Channels", 1), u32("Sample Rate", 8000), u32("Bits per Sample", 16),
       u32("Total Samples", 8000 * 3661), str("Length", "01:01:01"), str("Raw Audio MD5", md5)},
  };
  EXPECT_EQ(readKnownFile(dir.file("known.met")), expected);

  // Loaded again, the records carry the same tags.
  FileList again;
  ASSERT_TRUE(again.load(dir.file("known.met").c_str()));
  // Checked first because the loop fetches both records by index, which also requires the saved
  // order to be kept.
  ASSERT_EQ(again.list()->size(), 2u);
  for (uint32_t i = 0; i < 2; ++i) {
    auto* loaded = static_cast<FileMeta*>(again.get(i));
    auto* saved = static_cast<FileMeta*>(known.get(i));
    EXPECT_EQ(tagsOf(*loaded), tagsOf(*saved));
  }
  again.deleteAll();
  known.deleteAll();
}
