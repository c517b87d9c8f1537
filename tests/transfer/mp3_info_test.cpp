// The MP3 reader: frame headers, ID3v1 records, the scan of hand-made and
// hostile files, and real files made by lame, compared with mediainfo, with
// the bit rate and length computed here from the file's bytes, and with
// id3v2's reading of the ID3v1 record.
#include "transfer/MP3Info.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <sstream>

#include "tests/core/net/reporter_capture.h"
#include "tests/transfer/media_samples.h"

using namespace mediatest;

namespace {

// Most hand-made files start with this frame header. Its bytes read as one big-endian word give
// 0xFFFB9064, the valid word that the refused headers further down are derived from.
const std::vector<uint8_t> kHeader128 = {0xFF, 0xFB, 0x90, 0x64};  // MPEG 1 Layer III 128 kbit/s 44100 Hz

// A file of size bytes (sparse past the written ones) with the 4 header
// bytes at offset and, when frames >= 0, a "Xing" header after it with the
// given flags.
void makeMp3(const std::string& path, uint64_t size, uint32_t offset, const std::vector<uint8_t>& header,
             int64_t frames = -1, uint32_t flags = 1) {
  // The 64 bytes after offset hold the frame header and a complete "Xing" header: for MPEG 1
  // stereo that begins 36 bytes in and its count ends at byte 48.
  std::vector<uint8_t> b(offset + 64, 0);
  std::copy(header.begin(), header.end(), b.begin() + offset);
  // -1 stands for no "Xing" header, while 0 writes one with a count of 0. The signed 64-bit type
  // lets a count of 0xFFFFFFFF be passed without being taken for -1.
  if (frames >= 0) {
    // The place of the "Xing" header depends on the MPEG version and the channel mode, so it is
    // worked out from the header given instead of being fixed.
    uint32_t x = offset + MP3Header::fromBytes(header.data()).xingOffset();
    std::copy_n("Xing", 4, b.begin() + x);
    put32be(b, x + 4, flags);
    put32be(b, x + 8, static_cast<uint32_t>(frames));
  }
  // A size below the prepared buffer keeps only its beginning: size 4 at offset 0 leaves the bare
  // frame header.
  if (b.size() > size) b.resize(size);
  writeSparse(path, b, size);
}

// Builds a 128-byte ID3v1 record with zero-padded fields. Lengths are not checked: a title, artist
// or album may take 30 bytes and a year 4, or the text runs into the next field. b125 and b126 are
// either the last two comment bytes (version 1.0) or a zero followed by the track number (version
// 1.1).
std::vector<uint8_t> id3v1Record(const std::string& title, const std::string& artist, const std::string& album,
                                 const std::string& year, uint8_t b125, uint8_t b126, uint8_t genre) {
  std::vector<uint8_t> r(128, 0);
  std::copy_n("TAG", 3, r.begin());
  std::copy(title.begin(), title.end(), r.begin() + 3);
  std::copy(artist.begin(), artist.end(), r.begin() + 33);
  std::copy(album.begin(), album.end(), r.begin() + 63);
  std::copy(year.begin(), year.end(), r.begin() + 93);
  // Fills the 28 comment bytes that both versions share, 97 to 124, so a test can tell a 28-byte
  // comment from a 30-byte one.
  for (int i = 97; i < 125; ++i) r[i] = 'c';
  r[125] = b125;
  r[126] = b126;
  r[127] = genre;
  return r;
}

}  // namespace

TEST(MP3Header, DecodesTheStandardsFields) {
  MP3Header h = MP3Header::fromBytes(kHeader128.data());
  EXPECT_TRUE(h.isValid());
  EXPECT_EQ(h.getVersion(), 1.0f);
  EXPECT_EQ(h.getLayer(), 3u);
  EXPECT_EQ(h.getBitrate(), 128u);
  EXPECT_EQ(h.getSampleRate(), 44100u);
  EXPECT_STREQ(h.getModeText(), "Joint Stereo");

  struct Case {
    uint32_t bits;
    float version;
    uint32_t layer, bitrate, rate;
  };
  // The same index means different rates by version and layer: index 4 is 128 in MPEG 1 Layer I,
  // 64 in MPEG 1 Layer II and 32 in MPEG 2.5 Layer II. In 0xFFF38400, byte F3 is 111 10 01 1, so
  // MPEG 2 and Layer III, and byte 84 is 1000 01 00, so bit-rate index 8 and sample-rate index 1:
  // 64 kbit/s at 24000 Hz.
  const Case cases[] = {
      {0xFFFE4000, 1.0f, 1, 128, 44100},  // MPEG 1 Layer I index 4
      {0xFFFC4400, 1.0f, 2, 64, 48000},   // MPEG 1 Layer II index 4
      {0xFFF38400, 2.0f, 3, 64, 24000},   // MPEG 2 Layer III index 8
      {0xFFF6E800, 2.0f, 1, 256, 16000},  // MPEG 2 Layer I index 14
      {0xFFE31000, 2.5f, 3, 8, 11025},    // MPEG 2.5 Layer III index 1
      {0xFFE54800, 2.5f, 2, 32, 8000},    // MPEG 2.5 Layer II index 4
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.bits);
    MP3Header x(c.bits);
    EXPECT_TRUE(x.isValid());
    EXPECT_EQ(x.getVersion(), c.version);
    EXPECT_EQ(x.getLayer(), c.layer);
    EXPECT_EQ(x.getBitrate(), c.bitrate);
    EXPECT_EQ(x.getSampleRate(), c.rate);
  }
}

TEST(MP3Header, RefusesReservedAndUnusableFields) {
  struct Case {
    const char* what;
    uint32_t bits;
  };
  // Each word differs from the valid 0xFFFB9064 in one field only, so a refusal can come from
  // nothing else. Turning FB into 7B, for instance, clears a single sync bit. Free format is legal
  // in the standard, but its index 0 names no bit rate from which a length could be computed.
  const Case cases[] = {
      {"bit-rate index 15", 0xFFFBF064}, {"sample-rate index 3", 0xFFFB9C64}, {"version 1", 0xFFEB9064},
      {"layer 0", 0xFFF99064},           {"emphasis 2", 0xFFFB9066},          {"free format", 0xFFFB0064},
      {"sync broken", 0xFF7B9064},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(MP3Header(c.bits).isValid());
  }
}

TEST(ID3v1Tag, ReadsBothVersions) {
  ID3v1Tag tag;
  // The title is padded with spaces to its full 30 bytes and the other texts with zeros; both
  // kinds of padding must go. The year has a leading space and still reads as 199, although
  // setYear refuses even 999: reading does not apply the setter's range. Byte 125 is 0 and byte
  // 126 is 7, which makes this version 1.1 with track 7.
  ASSERT_TRUE(tag.read(id3v1Record("Song" + std::string(26, ' '), "Band", "Disc", " 199", 0, 7, 17).data()));
  EXPECT_STREQ(tag.title(), "Song");
  EXPECT_STREQ(tag.artist(), "Band");
  EXPECT_STREQ(tag.album(), "Disc");
  EXPECT_EQ(tag.year(), 199);
  EXPECT_EQ(tag.version(), 1.1f);
  EXPECT_EQ(tag.track(), 7);
  EXPECT_EQ(std::string(tag.comment()), std::string(28, 'c'));
  EXPECT_STREQ(tag.getGenreText(), "Rock");

  // Version 1.0 keeps the track read before and takes 30 comment bytes.
  ASSERT_TRUE(tag.read(id3v1Record("A", "B", "C", "2001", 'd', 'e', 200).data()));
  EXPECT_EQ(tag.version(), 1.0f);
  // The 7 is left from the record before, so the track says something about the current record
  // only when the version is 1.1.
  EXPECT_EQ(tag.track(), 7);
  EXPECT_EQ(std::string(tag.comment()), std::string(28, 'c') + "de");
  EXPECT_EQ(tag.year(), 2001);
  EXPECT_STREQ(tag.getGenreText(), "not supported");

  // Not a record: nothing changes.
  std::vector<uint8_t> other = id3v1Record("X", "Y", "Z", "1", 0, 1, 0);
  // Only the third letter of the mark is wrong and the rest is a complete record, so read has to
  // check all three letters before it stores any field.
  other[0] = 'T', other[1] = 'A', other[2] = 'X';
  EXPECT_FALSE(tag.read(other.data()));
  EXPECT_STREQ(tag.title(), "A");
}

TEST(ID3v1Tag, SettersKeepTheirRangesAndWriteReadsBack) {
  ID3v1Tag tag;
  tag.setYear(1999);
  // A year out of range is ignored, not clamped: clamping would leave a value near the limit
  // instead of 1999.
  for (int32_t year : {999, 3001, -5}) tag.setYear(year);
  EXPECT_EQ(tag.year(), 1999);
  tag.setTrack(12);
  EXPECT_EQ(tag.version(), 1.1f);
  // The track is a single byte in the record, so 256 would wrap to 0 if it were let through. -1 is
  // not among the refused values because it removes the track, as used below.
  for (int32_t track : {256, -2}) tag.setTrack(track);
  EXPECT_EQ(tag.track(), 12);
  tag.setTitle(std::string(40, 't').c_str());
  tag.setArtist("Artist");
  tag.setComment("Comment");
  tag.setGenre(9);
  // The array is uninitialised, so the texts read back clean only if write fills the unused rest
  // of each field too.
  uint8_t record[128];
  tag.write(record);
  ID3v1Tag back;
  ASSERT_TRUE(back.read(record));
  // The 40 characters set are cut to the 30 the field holds, and do not spill into the artist that
  // follows.
  EXPECT_EQ(std::string(back.title()), std::string(30, 't'));
  EXPECT_STREQ(back.artist(), "Artist");
  EXPECT_STREQ(back.comment(), "Comment");
  EXPECT_EQ(back.year(), 1999);
  EXPECT_EQ(back.track(), 12);
  EXPECT_EQ(back.genre(), 9);
  // Removing the track also takes the version back to 1.0. The comment "Comment" ends long before
  // byte 125, so the two bytes that held the marker and the track must now both be zero.
  tag.setTrack(-1);
  tag.write(record);
  EXPECT_EQ(record[125], 0);
  EXPECT_EQ(record[126], 0);
  EXPECT_EQ(tag.version(), 1.0f);
}

TEST(ID3v1Tag, GenreNamesAreThoseId3v2Lists) {
  requireTools({"id3v2"});
  std::istringstream listing(testsupport::runCommand("id3v2 -L"));
  std::string line;
  int seen = 0;
  while (std::getline(listing, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    int number = std::stoi(line.substr(0, colon));
    // Higher numbers in the tool's list are left out because genreName knows names for 0 to 125
    // only; the loop at the end expects "not supported" for the others.
    if (number > 125) continue;
    SCOPED_TRACE(number);
    EXPECT_EQ(ID3v1Tag::genreName(static_cast<uint8_t>(number)), trim(line.substr(colon + 1)));
    ++seen;
  }
  // Numbers 0 to 125 make 126 names. Without this count an empty or unparsable listing would pass
  // with nothing compared.
  EXPECT_EQ(seen, 126);
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int number = 126; number <= 255; ++number)
    EXPECT_STREQ(ID3v1Tag::genreName(static_cast<uint8_t>(number)), "not supported");
}

// GoogleTest builds a new fixture for each test, so files and reader state do not pass between
// tests. Within one test the same info scans file after file, which also shows that a scan leaves
// nothing behind for the next.
class MP3Scan : public testing::Test {
 protected:
  testsupport::ScratchDir dir;
  MP3Info info;
};

TEST_F(MP3Scan, LooksForTheHeaderUpTo204800) {
  makeMp3(dir.file("at.mp3"), 300000, MP3Info::kMaxHeaderOffset, kHeader128);
  EXPECT_EQ(info.scanFile(dir.file("at.mp3").c_str()), MP3Info::kFound);
  EXPECT_EQ(info.headerOffset(), MP3Info::kMaxHeaderOffset);
  // One byte further the same header is no longer found, so the limit itself is still inside the
  // search. The bytes before it are zeros and offer no earlier match.
  makeMp3(dir.file("past.mp3"), 300000, MP3Info::kMaxHeaderOffset + 1, kHeader128);
  EXPECT_EQ(info.scanFile(dir.file("past.mp3").c_str()), MP3Info::kNoHeader);
  // A file that cannot be opened gives the same result as one without a header; callers cannot
  // tell the two apart by it.
  EXPECT_EQ(info.scanFile(dir.file("missing.mp3").c_str()), MP3Info::kNoHeader);
}

TEST_F(MP3Scan, RateAndLengthFromTheTableOrTheXingCount) {
  struct Case {
    const char* what;
    uint64_t size;
    std::vector<uint8_t> header;
    int64_t frames;
    uint32_t flags;
    uint32_t bitrate;
    const char* length;
  };
  const std::vector<uint8_t> layer1 = {0xFF, 0xFF, 0x40, 0x00};  // MPEG 1 Layer I 128 kbit/s 44100 Hz
  const Case cases[] = {
      {"constant rate", 4000000, kHeader128, -1, 0, 128, "04:10"},
      {"Xing 10000 frames", 4180000, kHeader128, 10000, 1, 128, "04:21"},
      {"Layer I: 384 samples", 1393200, layer1, 10000, 1, 128, "01:27"},
      {"Xing count 0", 4180000, kHeader128, 0, 1, 128, "04:21"},
      {"Xing count 1", 4180000, kHeader128, 1, 1, 128, "04:21"},
      {"Xing flag clear", 4180000, kHeader128, 10000, 0, 128, "04:21"},
      {"Xing count far too high", 4180000, kHeader128, 0xFFFFFFFF, 1, 128, "04:21"},
      {"600 MiB", 629145600, kHeader128, -1, 0, 128, "10:55:21"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    makeMp3(dir.file("x.mp3"), c.size, 0, c.header, c.frames, c.flags);
    ASSERT_EQ(info.scanFile(dir.file("x.mp3").c_str()), MP3Info::kFound);
    EXPECT_EQ(info.getBitrate(), c.bitrate);
    EXPECT_EQ(std::string(info.getLengthText().c_str()), c.length);
  }
}

TEST_F(MP3Scan, ShortReadsAreAbsentData) {
  // Ends right after the header: no Xing header, no ID3v1 record.
  makeMp3(dir.file("short.mp3"), 4, 0, kHeader128);
  ASSERT_EQ(info.scanFile(dir.file("short.mp3").c_str()), MP3Info::kFound);
  EXPECT_FALSE(info.hasXing());
  EXPECT_FALSE(info.hasTag());
  // 4 bytes are 32 bits, which whole-number division by 1000 turns into 0 kbit and so 0 seconds.
  EXPECT_EQ(std::string(info.getLengthText().c_str()), "00:00");

  // A "Xing" cut inside its count is no Xing header.
  std::vector<uint8_t> b = {0xFF, 0xFB, 0x90, 0x64};
  // 4 header bytes and 32 bytes of side information come before the "Xing" header in MPEG 1
  // stereo, so the name lands exactly where it is looked for.
  b.resize(36, 0);
  append(b, "Xing");
  // Four flag bytes say that a count follows, but only two of its four bytes do: the file ends at
  // byte 46 and the count would need 48.
  b.insert(b.end(), {0, 0, 0, 1, 0, 0});
  testsupport::writeBytes(dir.file("cut.mp3"), b);
  ASSERT_EQ(info.scanFile(dir.file("cut.mp3").c_str()), MP3Info::kFound);
  EXPECT_FALSE(info.hasXing());

  // A scan starts clear: a file without a record after one with it.
  std::vector<uint8_t> tagged(kHeader128);
  tagged.resize(1000, 0);
  std::vector<uint8_t> r = id3v1Record("T", "A", "L", "", 0, 3, 1);
  tagged.insert(tagged.end(), r.begin(), r.end());
  testsupport::writeBytes(dir.file("tagged.mp3"), tagged);
  ASSERT_EQ(info.scanFile(dir.file("tagged.mp3").c_str()), MP3Info::kFound);
  EXPECT_TRUE(info.hasTag());
  ASSERT_EQ(info.scanFile(dir.file("short.mp3").c_str()), MP3Info::kFound);
  EXPECT_FALSE(info.hasTag());
  // The fields are emptied as well as the flag, so the title "T" of the earlier file cannot show
  // up under this one.
  EXPECT_STREQ(info.tag().title(), "");
}

TEST_F(MP3Scan, ScanAndTagWritingOpenThePathAsItStands) {
  // Beside the directory, the files a '\\' read as a separator would reach.
  makeMp3(dir.file("x.mp3"), 500, 0, kHeader128);
  makeMp3(dir.file("y.mp3"), 500, 0, kHeader128);
  ASSERT_EQ(mkdir(dir.file("share").c_str(), 0755), 0);
  // Each literal holds a single backslash, which is an ordinary character in a POSIX file name.
  // The file is thus called "..\x.mp3" and lies inside share; with the backslash turned into a
  // slash, the path would lead to x.mp3 in the directory above.
  const std::string own = dir.file("share/..\\x.mp3"), zeros = dir.file("share/..\\y.mp3");
  makeMp3(own, 600, 0, kHeader128);
  // y.mp3 has a header and this file has none, so finding one would mean the wrong file was
  // opened.
  testsupport::writeBytes(zeros, std::vector<uint8_t>(600, 0));

  EXPECT_EQ(info.scanFile(zeros.c_str()), MP3Info::kNoHeader);
  ASSERT_EQ(info.scanFile(own.c_str()), MP3Info::kFound);
  // The size tells the two files apart: 600 bytes here, 500 for x.mp3.
  EXPECT_EQ(info.fileSize(), 600u);
  EXPECT_EQ(info.writeTag("Mine", "n/a", "n/a", "n/a", "n/a", "n/a", "n/a"), 0);
  // 600 + 128: the file had no record, so one was appended, while x.mp3 keeps its 500 bytes.
  EXPECT_EQ(fileSize(own), 728u);
  EXPECT_EQ(fileSize(dir.file("x.mp3")), 500u);
  ASSERT_EQ(info.scanFile(own.c_str()), MP3Info::kFound);
  EXPECT_STREQ(info.tag().title(), "Mine");
}

TEST_F(MP3Scan, TagWritingKeepsTheLargestFileWithinItsSize) {
  // 4 GiB less one byte, the most an unsigned 32-bit size can express. The files are written
  // sparse, so they need not fill the disk.
  constexpr uint64_t kLargest = 0xFFFFFFFFull;
  const std::string path = dir.file("largest.mp3");
  // Without a record, one appended would take it past the largest size.
  makeMp3(path, kLargest, 0, kHeader128);
  ASSERT_EQ(info.scanFile(path.c_str()), MP3Info::kFound);
  EXPECT_EQ(info.fileSize(), kLargest);
  EXPECT_EQ(info.writeTag("Appended", "n/a", "n/a", "n/a", "n/a", "n/a", "n/a"), 1);
  EXPECT_EQ(fileSize(path), kLargest);
  // With one, its last 128 bytes are replaced.
  std::vector<uint8_t> record = id3v1Record("Old", "", "", "", 0, 0, 0);
  // Opened without O_TRUNC, so that pwrite changes the last 128 bytes in place and the size stays
  // at the limit.
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, record.data(), record.size(), off_t(kLargest - record.size())), 128);
  close(fd);
  // The earlier scan saw no record. Only a new one lets writeTag know that there is one to
  // replace, which needs no extra room.
  ASSERT_EQ(info.scanFile(path.c_str()), MP3Info::kFound);
  ASSERT_STREQ(info.tag().title(), "Old");
  EXPECT_EQ(info.writeTag("New", "n/a", "n/a", "n/a", "n/a", "n/a", "n/a"), 0);
  EXPECT_EQ(fileSize(path), kLargest);
  ASSERT_EQ(info.scanFile(path.c_str()), MP3Info::kFound);
  EXPECT_STREQ(info.tag().title(), "New");
}

TEST_F(MP3Scan, FormatText) {
  struct Case {
    uint32_t bits;
    const char* text;
  };
  for (const Case& c : {Case{0xFFFB9064, "MPEG 1 Layer III"}, Case{0xFFF58800, "MPEG 2 Layer II"},
                        Case{0xFFE71000, "MPEG 2.5 Layer I"}}) {
    // The word is split with the highest byte first, the order in which a header lies in the file:
    // 0xFFFB9064 becomes FF FB 90 64.
    std::vector<uint8_t> h = {uint8_t(c.bits >> 24), uint8_t(c.bits >> 16), uint8_t(c.bits >> 8), uint8_t(c.bits)};
    makeMp3(dir.file("f.mp3"), 500, 0, h);
    ASSERT_EQ(info.scanFile(dir.file("f.mp3").c_str()), MP3Info::kFound);
    EXPECT_STREQ(info.getFormatText().c_str(), c.text);
  }
}

// --- real files ---

namespace {

struct Encoded {
  const char* name;
  const char* lameOptions;
  bool xing;  // a "Xing" header (lame writes "Info" for constant rate)
};

// Besides constant and variable rate, the list covers mono and lower sample rates because they
// move the "Xing" header, from byte 36 in MPEG 1 stereo to byte 13 in MPEG 2.5 mono, and because
// MPEG 2 and 2.5 Layer III frames hold 576 samples instead of 1152.
const Encoded kEncoded[] = {
    {"cbr.mp3", "-b 128 --cbr", false},
    {"v2.mp3", "-V2", true},
    {"v2mono.mp3", "-V2 -m m", true},
    {"mpeg2.mp3", "-V2 --resample 22.05", true},
    {"mpeg25.mp3", "-V5 --resample 11.025 -m m", true},
};

// Reads mediainfo's value of one audio field.
std::string mediainfo(const SampleDir& dir, const std::string& name, const std::string& field) {
  return trim(run(dir, "mediainfo --Inform='Audio;%" + field + "%' '" + name + "'"));
}

// The fields of id3v2's listing of an ID3v1 record.
struct Id3v2Listing {
  std::string title, artist, album, track;
};

// Relies on the tool's line layout, in which title and artist share one line and the track stands
// at the end of the comment line. A field whose line does not appear stays empty.
Id3v2Listing id3v2List(const SampleDir& dir, const std::string& name) {
  std::istringstream out(run(dir, "id3v2 -l '" + name + "'"));
  Id3v2Listing l;
  std::string line;
  auto between = [](const std::string& text, const std::string& from, const std::string& to) {
    size_t b = text.find(from);
    if (b == std::string::npos) return std::string("<none>");
    b += from.size();
    size_t e = to.empty() ? std::string::npos : text.find(to, b);
    return trim(text.substr(b, e == std::string::npos ? std::string::npos : e - b));
  };
  while (std::getline(out, line)) {
    // rfind with position 0 can match only at the start of the line, so the same words inside a
    // field's text are not taken for a label.
    if (line.rfind("Title  :", 0) == 0) {
      l.title = between(line, "Title  :", "Artist:");
      l.artist = between(line, "Artist:", "");
    } else if (line.rfind("Album  :", 0) == 0) {
      l.album = between(line, "Album  :", "Year:");
    } else if (line.rfind("Comment:", 0) == 0) {
      l.track = between(line, "Track:", "");
    }
  }
  return l;
}

}  // namespace

// Encoding takes time, so the sample files and the importers are made once and shared by the tests
// here. A test that changes a file therefore works on a copy.
class RealMP3 : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    requireTools({"sox", "lame", "id3v2", "mediainfo"});
    samples = new SampleDir;
    run(*samples, "sox -R -n -r 44100 -c 2 -b 16 tone.wav synth 60 sine 440");  // -R: the same dither each run
    for (const Encoded& e : kEncoded) run(*samples, std::string("lame --quiet ") + e.lameOptions + " tone.wav " + e.name);
    run(*samples,
        "lame --quiet -b 64 --id3v1-only --tt 'First Title' --ta 'First Artist' --tl 'First Album' --tn 7 "
        "tone.wav lametag.mp3");
    // The two copies differ in where the tag lies: -1 adds an ID3v1 record at the end of the file,
    // and -2 puts an ID3v2 tag at the front, which moves the first frame header away from the
    // start.
    run(*samples, "cp cbr.mp3 id3v1.mp3 && id3v2 -1 -a 'Second Artist' -A 'Second Album' -t 'Second Title' -T 9 "
                  "id3v1.mp3");
    run(*samples, "cp cbr.mp3 id3v2only.mp3 && id3v2 -2 -a 'Third Artist' -A 'Third Album' -t 'Third Title' "
                  "id3v2only.mp3");
    // Nothing is encoded after this point, so the uncompressed source can go.
    run(*samples, "rm tone.wav");
    master = new ImportMaster;
    master->registerImporters();
  }
  static void TearDownTestSuite() {
    delete master;
    delete samples;
  }

  // Bit rate and length by the mended formulas, from the file's own bytes
  // (size, "Xing" count) and mediainfo's samples per frame and sample rate.
  static void expected(const std::string& name, bool xing, uint32_t& bitrate, std::string& length) {
    std::vector<uint8_t> b = testsupport::readBytes(samples->file(name));
    uint64_t size = b.size();
    uint32_t frames = 0;
    // The i + 12 bound keeps the name, the flags and the count inside the file. The count is read
    // 8 bytes after the start of the name, past the four flag bytes.
    for (size_t i = 0; xing && i + 12 <= b.size() && i < 4096; ++i)
      if (std::equal(b.begin() + i, b.begin() + i + 4, "Xing")) {
        frames = (uint32_t(b[i + 8]) << 24) | (uint32_t(b[i + 9]) << 16) | (uint32_t(b[i + 10]) << 8) | b[i + 11];
        break;
      }
    double samplesPerFrame = std::stod(mediainfo(*samples, name, "SamplesPerFrame"));
    double rate = std::stod(mediainfo(*samples, name, "SamplingRate"));
    if (xing) {
      // ASSERT macros work only in functions returning void, which is why the results come back
      // through references. The check also comes before the division by frames.
      ASSERT_GT(frames, 0u) << name;
      float bytesPerFrame = float(size) / float(frames);
      bitrate = static_cast<uint32_t>(rate * bytesPerFrame / (samplesPerFrame / 8 * 1000));
    } else {
      // mediainfo reports bits per second, so 128000 becomes 128.
      bitrate = std::stoul(mediainfo(*samples, name, "BitRate")) / 1000;
    }
    // The order of the whole-number divisions matters, since each one truncates: 4000000 bytes
    // give 32000 kbit, then 250 seconds at 128. The bit rate used is the truncated one, as in the
    // scan tests above.
    length = clockText(size * 8 / 1000 / bitrate);
  }

  static SampleDir* samples;
  static ImportMaster* master;
};

SampleDir* RealMP3::samples = nullptr;
ImportMaster* RealMP3::master = nullptr;

TEST_F(RealMP3, RateAndLengthAgreeWithMediainfoAndTheFormula) {
  for (const Encoded& e : kEncoded) {
    SCOPED_TRACE(e.name);
    std::vector<TagView> tags = importTags(*master, samples->file(e.name));
    uint32_t bitrate = 0;
    std::string length;
    expected(e.name, e.xing, bitrate, length);
    // Comparing the complete list also fixes the order of the tags and shows that a file without a
    // record yields no artist, album or title.
    EXPECT_EQ(tags, (std::vector<TagView>{str("Type", "Audio"), str("Format", "mp3"), str("length", length),
                                          u32("bitrate", bitrate)}));
    // mediainfo, truncated to whole kbit/s and whole seconds. It leaves the
    // "Xing" frame out of the audio it measures, so a mean rate that lies
    // close to a whole kbit/s may end on the other side of it.
    uint32_t mediaRate = std::stoul(mediainfo(*samples, e.name, "BitRate")) / 1000;
    // Duration comes in milliseconds.
    uint64_t mediaSeconds = std::stoull(mediainfo(*samples, e.name, "Duration")) / 1000;
    EXPECT_NEAR(double(bitrate), double(mediaRate), e.xing ? 1.0 : 0.0);
    EXPECT_EQ(tagText(tags, "length"), clockText(mediaSeconds));
  }
}

TEST_F(RealMP3, ID3v1FieldsAgreeWithId3v2) {
  for (const char* name : {"lametag.mp3", "id3v1.mp3"}) {
    SCOPED_TRACE(name);
    std::vector<TagView> tags = importTags(*master, samples->file(name));
    Id3v2Listing listed = id3v2List(*samples, name);
    // The slice below reaches to the fifth tag, so a shorter list has to stop the test here. The
    // first two tags are the type and the format.
    ASSERT_GE(tags.size(), 5u);
    EXPECT_EQ(std::vector<TagView>(tags.begin() + 2, tags.begin() + 5),
              (std::vector<TagView>{str("Artist", listed.artist), str("Album", listed.album),
                                    str("Title", listed.title)}));
    EXPECT_EQ(tagText(tags, "length"), "01:00");
  }
  // Only an ID3v2 tag: its fields are not read, and the frame header is
  // found after it.
  std::vector<TagView> tags = importTags(*master, samples->file("id3v2only.mp3"));
  EXPECT_EQ(tagText(tags, "Artist"), "<none>");
  EXPECT_EQ(tagText(tags, "Title"), "<none>");
  EXPECT_EQ(tagText(tags, "bitrate"), "128");
  EXPECT_EQ(tagText(tags, "length"), "01:00");
  MP3Info info;
  ASSERT_EQ(info.scanFile(samples->file("id3v2only.mp3").c_str()), MP3Info::kFound);
  // An ID3v2 tag begins with a 10-byte header of its own, so the frame header must lie beyond
  // that.
  EXPECT_GT(info.headerOffset(), 10u);
}

TEST_F(RealMP3, WriteTagOnACopyReadsBackInId3v2) {
  testsupport::ScratchDir dir;
  std::string copy = dir.file("copy.mp3");
  // The shared sample stays as it is for the other tests.
  run(*samples, "cp id3v1.mp3 '" + copy + "'");
  uint64_t before = fileSize(copy);
  MP3Info info;
  ASSERT_EQ(info.scanFile(copy.c_str()), MP3Info::kFound);
  // The arguments are title, artist, album, year, comment, track and genre, all as text. "n/a"
  // leaves a field as the scan read it, which is why the artist is still "Second Artist" below.
  EXPECT_EQ(info.writeTag("New Title", "n/a", "New Album", "2020", "n/a", "5", "Rock"), 0);
  EXPECT_EQ(fileSize(copy), before);  // the record replaced, not appended
  std::string listing = testsupport::runCommand("id3v2 -l '" + copy + "'");
  EXPECT_NE(listing.find("Title  : New Title"), std::string::npos) << listing;
  EXPECT_NE(listing.find("Artist: Second Artist"), std::string::npos) << listing;
  EXPECT_NE(listing.find("Album  : New Album"), std::string::npos) << listing;
  EXPECT_NE(listing.find("Year: 2020"), std::string::npos) << listing;
  EXPECT_NE(listing.find("Track: 5"), std::string::npos) << listing;

  // Without a record, one is appended.
  std::string plain = dir.file("plain.mp3");
  run(*samples, "cp cbr.mp3 '" + plain + "'");
  before = fileSize(plain);
  ASSERT_EQ(info.scanFile(plain.c_str()), MP3Info::kFound);
  EXPECT_EQ(info.writeTag("Appended", "Someone", "n/a", "n/a", "Said", "n/a", "n/a"), 0);
  EXPECT_EQ(fileSize(plain), before + 128);
  listing = testsupport::runCommand("id3v2 -l '" + plain + "'");
  EXPECT_NE(listing.find("Title  : Appended"), std::string::npos) << listing;
  EXPECT_NE(listing.find("Artist: Someone"), std::string::npos) << listing;
  EXPECT_NE(listing.find("Comment: Said"), std::string::npos) << listing;

  // A file that changed since its scan is left alone.
  ASSERT_EQ(info.scanFile(plain.c_str()), MP3Info::kFound);
  // One byte more is enough for writeTag to notice the change and return 1.
  run(*samples, "printf x >> '" + plain + "'");
  EXPECT_EQ(info.writeTag("Late", "n/a", "n/a", "n/a", "n/a", "n/a", "n/a"), 1);
  // The 128 bytes of the appended record and the one byte from printf: the refused write added
  // nothing.
  EXPECT_EQ(fileSize(plain), before + 129);
  MP3Info fresh;
  // Without a scan there is no file to write to, and the call returns the same 1.
  EXPECT_EQ(fresh.writeTag("No scan", "n/a", "n/a", "n/a", "n/a", "n/a", "n/a"), 1);
}
