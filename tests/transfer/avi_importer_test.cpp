// The AVI importer: real files made by ffmpeg compared with ffprobe and
// mediainfo, hand-made header lists, hostile sizes and stream headers, and
// nothing of one file reaching the next.
#include "transfer/AVIImporter.h"

#include <gtest/gtest.h>

#include "tests/core/net/reporter_capture.h"
#include "tests/transfer/allocation_probe.h"
#include "tests/transfer/media_bytes.h"

using namespace mediatest;

namespace {

// 135000 frames at scale 1 and rate 25 last 135000 * 1 / 25 = 5400 seconds, hence the "1:30"
// expected wherever this stream counts.
const Bytes kVideo = strh("vids", "XVID", 1, 25, 135000);
const Bytes kAudio = strh("auds", "\x01\0\0\0", 1, 44100, 44100 * 90);
// All that is left when the header list itself is refused: the format, which follows from the
// file's name.
const std::vector<TagView> kOnlyFormat = {str("Format", "avi")};
// The header list was walked but gave no usable video stream, so neither codec nor length appears.
const std::vector<TagView> kNoStream = {str("Type", "Video"), str("Format", "avi")};

// The tags in the order the importer gives them, since the vectors are compared element by
// element. An empty length means that no length tag may appear at all, not one with an empty
// value.
std::vector<TagView> videoTags(const std::string& codec, const std::string& length) {
  std::vector<TagView> t = {str("Type", "Video"), str("Format", "avi"), str("codec", codec)};
  if (!length.empty()) t.push_back(str("length", length));
  return t;
}

// One master serves all imports of a test, so whatever an earlier file left in the importer would
// show in the tags of a later one.
class AviFiles : public testing::Test {
 protected:
  AviFiles() { master.registerImporters(); }
  // The extension in name decides the expected Format tag. Each import also checks that no single
  // allocation exceeds the file's length plus allocprobe::kSlack.
  std::vector<TagView> importBytes(const Bytes& bytes, const std::string& name = "x.avi") {
    return allocprobe::importWithinSize(master, dir.file(name), bytes);
  }

  testsupport::ScratchDir dir;
  ImportMaster master;
};

}  // namespace

TEST_F(AviFiles, TheLastVideoStreamHeaderGivesCodecAndLength) {
  struct Case {
    const char* what;
    Bytes file;
    std::vector<TagView> tags;
  };
  // Length is frames * scale / rate in seconds, shown as hours and blank-padded minutes with the
  // rest cut off: 60000 * 1001 / 30000 = 2002 seconds is "0:33". Hours do not wrap at a day: 90000
  // seconds is "25: 0". The handler with a zero byte needs its explicit size 4, or the literal
  // would end at "AB" before reaching the importer.
  const Case cases[] = {
      {"90 minutes", avi(cat({avih(), strl(kAudio), strl(kVideo)})), videoTags("XVID", "1:30")},
      {"5 minutes", avi(cat({avih(), strl(strh("vids", "DIV3", 1, 25, 7500))})), videoTags("DIV3", "0: 5")},
      {"scale 1001 rate 30000", avi(cat({avih(), strl(strh("vids", "H264", 1001, 30000, 30000 * 2))})),
       videoTags("H264", "0:33")},
      {"the last of two", avi(cat({avih(), strl(kVideo), strl(strh("vids", "MJPG", 1, 1, 3600 * 25))})),
       videoTags("MJPG", "25: 0")},
      {"handler with a zero byte", avi(cat({avih(), strl(strh("vids", std::string("AB\0D", 4), 1, 25, 0))})),
       videoTags("AB", "0: 0")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(importBytes(c.file), c.tags);
  }
  // The extension is matched whatever its case and reported in lower case; the codec still comes
  // from the stream header.
  EXPECT_EQ(importBytes(avi(cat({avih(), strl(kVideo)})), "clip.DivX"),
            (std::vector<TagView>{str("Type", "Video"), str("Format", "divx"), str("codec", "XVID"),
                                  str("length", "1:30")}));
}

TEST_F(AviFiles, WrongMainHeaderSizeDeclinesWithItsMessage) {
  nettest::CapturedReporter reporter;
  // A valid video stream follows the wrong header, so the missing codec shows that the import
  // stopped there.
  EXPECT_EQ(importBytes(avi(cat({avih(60), strl(kVideo)}))), kOnlyFormat);
  EXPECT_NE(reporter.text().find("AVI header not correct size!\n"), std::string::npos);
}

TEST_F(AviFiles, HostileSizesAndHeadersEndAtOnceAndLeaveNothingBehind) {
  struct Case {
    const char* what;
    Bytes file;
    std::vector<TagView> tags;
  };
  Bytes body = cat({avih(), strl(kVideo)});
  // The stream header without its 8 bytes of chunk id and size, so that a case below can wrap the
  // same data in a chunk that claims 2000 bytes.
  Bytes videoData(kVideo.begin() + 8, kVideo.end());
  Bytes stray = avi(body);
  stray[0] = 'X';
  // Damage to the outer list leaves only the format, damage further in also keeps the type. A
  // readable stream header whose time can't be told (rate or scale 0, or 0xFFFFFFFF * 0xFFFFFFFF
  // seconds) keeps its codec and loses just the length. 35 bytes is one short of the end of the
  // header's length field.
  const Case cases[] = {
      {"zero bytes", {}, kOnlyFormat},
      {"not RIFF", stray, kOnlyFormat},
      {"hdrl size 0", avi(body, 0), kOnlyFormat},
      {"hdrl size 2", avi(body, 2), kOnlyFormat},
      {"hdrl size 0xFFFFFFFF", avi(body, 0xFFFFFFFF), kOnlyFormat},
      {"hdrl larger than the file", avi(body, 100000), kOnlyFormat},
      {"chunk size 0xFFFFFFF8", avi(cat({avih(), chunk("JUNK", Bytes(8, 0), 0xFFFFFFF8), strl(kVideo)})), kNoStream},
      {"strl size past its list", avi(cat({avih(), list("strl", kVideo, 0xFFFFFF00)})), kNoStream},
      {"strh past its strl", avi(cat({avih(), list("strl", chunk("strh", videoData, 2000), 64)})), kNoStream},
      {"8-byte strh last in its list", avi(cat({avih(), list("strl", strh("vids", "XVID", 1, 25, 100, 8))})),
       kNoStream},
      {"35-byte strh", avi(cat({avih(), strl(strh("vids", "XVID", 1, 25, 100, 35))})), kNoStream},
      {"LIST too short for its type", avi(cat({avih(), chunk("LIST", Bytes(2, 's'))})), kNoStream},
      {"rate 0", avi(cat({avih(), strl(strh("vids", "XVID", 1, 0, 100))})), videoTags("XVID", "")},
      {"scale 0", avi(cat({avih(), strl(strh("vids", "XVID", 0, 25, 100))})), videoTags("XVID", "")},
      {"rate 0 and length 0", avi(cat({avih(), strl(strh("vids", "XVID", 0, 0, 0))})), videoTags("XVID", "")},
      {"time beyond 2^31 seconds", avi(cat({avih(), strl(strh("vids", "XVID", 0xFFFFFFFF, 1, 0xFFFFFFFF))})),
       videoTags("XVID", "")},
      {"no vids", avi(cat({avih(), strl(kAudio)})), kNoStream},
      {"strl nested beyond the depth walked",
       avi(cat({avih(), strl(strl(strl(strl(strl(kVideo)))))})), kNoStream},
  };
  Bytes good = avi(cat({avih(), strl(kVideo)}));
  std::vector<TagView> goodTags = importBytes(good, "a.avi");
  // Asserted first, as the loop's comparisons mean nothing unless the good file gives its full
  // tags.
  ASSERT_EQ(goodTags, videoTags("XVID", "1:30"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A good import always comes just before, so its codec or length would turn up here if
    // anything were carried over.
    EXPECT_EQ(importBytes(c.file, "b.avi"), c.tags);
    // The other direction: a hostile file must not spoil the import after it.
    EXPECT_EQ(importBytes(good, "a.avi"), goodTags);
  }
}

TEST(AVIImporter, CodecNames) {
  struct Case {
    int32_t code;
    const char* name;
  };
  // Unknown codes keep their sign in the text, so -7 must not turn up as a large unsigned number.
  for (const Case& c : {Case{1, "PCM"}, Case{80, "MPEG"}, Case{85, "MP3"}, Case{2, "Unknown format (2)"},
                        Case{-7, "Unknown format (-7)"}}) {
    EXPECT_STREQ(AVIImporter::codecName(c.code).c_str(), c.name);
  }
}

// --- real files ---

class RealAvi : public testing::Test {
 protected:
  // Runs once for the suite, as encoding is slow. 5400 seconds at one small frame a second keeps
  // the long file cheap; the 10-second one lasts less than a minute.
  static void SetUpTestSuite() {
    requireTools({"ffmpeg", "ffprobe", "mediainfo"});
    samples = new SampleDir;
    run(*samples, "ffmpeg -v error -f lavfi -i testsrc=duration=5400:size=32x24:rate=1 -c:v mpeg4 long.avi");
    run(*samples, "ffmpeg -v error -f lavfi -i testsrc=duration=10:size=32x24:rate=25 -c:v mpeg4 short.avi");
  }
  static void TearDownTestSuite() { delete samples; }

  static SampleDir* samples;
};

SampleDir* RealAvi::samples = nullptr;

TEST_F(RealAvi, CodecAndLengthAgreeWithFfprobeAndMediainfo) {
  ImportMaster master;
  master.registerImporters();
  struct Case {
    const char* name;
    const char* length;
  };
  for (const Case& c : {Case{"long.avi", "1:30"}, Case{"short.avi", "0: 0"}}) {
    SCOPED_TRACE(c.name);
    std::string tag = trim(run(*samples, std::string("ffprobe -v error -select_streams v:0 -show_entries "
                                                     "stream=codec_tag_string -of default=nw=1:nk=1 ") +
                                             c.name));
    // ffprobe prints a fraction; the cast drops it, leaving whole seconds.
    uint64_t seconds = static_cast<uint64_t>(std::stod(trim(run(
        *samples, std::string("ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 ") + c.name))));
    char hoursMinutes[32];
    // %2d pads with a blank: 5400 seconds gives "1:30", 10 seconds "0: 0".
    std::snprintf(hoursMinutes, sizeof hoursMinutes, "%d:%2d", int(seconds / 3600), int(seconds / 60 % 60));
    std::string mediaCodec = trim(run(*samples, std::string("mediainfo --Inform='Video;%CodecID%' ") + c.name));
    // Pinned to a fixed value, so that empty output from both tools can't pass as agreement.
    EXPECT_EQ(tag, "FMP4");
    EXPECT_EQ(mediaCodec, tag);
    // Checks ffprobe's duration against the length asked of ffmpeg before it serves as the
    // importer's expected value.
    EXPECT_EQ(std::string(hoursMinutes), c.length);
    EXPECT_EQ(importTags(master, samples->file(c.name)), videoTags(tag, hoursMinutes));
  }
}
