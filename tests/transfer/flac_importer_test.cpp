// The FLAC importer: real files made by flac compared with metaflac (and the
// audio MD5 with md5sum of the decoded samples), hand-made metadata, hostile
// blocks and lengths, and nothing of one file reaching the next.
#include "transfer/FlacImporter.h"

#include <gtest/gtest.h>

#include <sstream>

#include "i4min/file/file.h"
#include "i4min/memory/malloc4.h"

#include "tests/transfer/allocation_probe.h"
#include "tests/transfer/media_bytes.h"

using namespace mediatest;

namespace {

// Imports that succeed on the file's own metadata start with this pair, and so do those given up
// as misformatted; the expected lists below are built on top of it.
const std::vector<TagView> kTypeFormat = {str("Type", "Audio"), str("Format", "flac")};
// A complete expected list, not a prefix. Comparing with it also shows that a refused file keeps
// none of the tags read before the bad spot.
const std::vector<TagView> kMisformatted = {str("Type", "Audio"), str("Format", "flac"),
                                            str("Warning:", "fLaC file misformatted")};

// The first list is taken by value and grown, so the shared constants passed in stay as they are.
// Order matters, since the tests compare whole lists.
std::vector<TagView> plus(std::vector<TagView> a, const std::vector<TagView>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The tags of a stereo 16-bit 44100 Hz stream of total samples with MD5 bytes 0x11.
std::vector<TagView> streamTags(uint32_t total, const char* length) {
  // Sixteen bytes of 0x11 print as 32 times the digit 1. The length is handed in as text instead
  // of being worked out from total, so a case states its clock reading by itself.
  return {u32("Num Channels", 2), u32("Sample Rate", 44100), u32("Bits per Sample", 16), u32("Total Samples", total),
          str("Length", length), str("Raw Audio MD5", std::string(32, '1'))};
}

// One ImportMaster serves all the imports of a test, so state left over from one file would show
// in the tags of the next.
class FlacFiles : public testing::Test {
 protected:
  FlacFiles() { master.registerImporters(); }
  std::vector<TagView> importBytes(const std::vector<uint8_t>& bytes, const std::string& name = "x.flac") {
    // Cases that give no name write to the same x.flac again; a test that needs two files side by
    // side must name them.
    return allocprobe::importWithinSize(master, dir.file(name), bytes);
  }

  testsupport::ScratchDir dir;
  ImportMaster master;
};

}  // namespace

TEST_F(FlacFiles, MetadataBecomesTags) {
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    std::vector<TagView> tags;
  };
  const std::string vendor200(200, 'v');
  std::vector<uint8_t> lastThenComments = flacFile({streamInfo(44100, 2, 16, 441000)});
  std::vector<uint8_t> after = flacFile({comments("never", {"TITLE=never"})});
  // Offset 42 is just behind the first block: 4 bytes of signature, 4 of block header and the 34
  // of STREAMINFO. What goes in is the second file without its signature and its last 200 bytes.
  // The comment block thus follows a block already marked as the last, and TITLE=never would
  // appear if the walk went on.
  lastThenComments.insert(lastThenComments.begin() + 4 + 4 + 34, after.begin() + 4, after.end() - 200);
  // Comment tags are expected before the stream's tags although STREAMINFO comes first in the
  // file. Lengths are whole seconds: 2646000 / 44100 = 60 gives 01:00, and 3661 s gives 01:01:01.
  // For 2^32 + 44100 samples the clock uses the full count, 97392 s or 27:03:12, while the Total
  // Samples tag keeps only 44100. A comment splits at its first equals sign, so ARTIST=Band=Name
  // keeps Band=Name. An empty vendor or an all-zero MD5 gives no tag.
  const Case cases[] = {
      {"stream and comments",
       flacFile({streamInfo(44100, 2, 16, 2646000), comments("maker 1.0", {"TITLE=Intro", "tracknumber=3"})}),
       plus(plus(kTypeFormat, {str("Vendor", "maker 1.0"), str("Title", "Intro"), str("tracknumber", "3")}),
            streamTags(2646000, "01:00"))},
      {"hours", flacFile({streamInfo(44100, 2, 16, 44100ull * 3661)}),
       plus(kTypeFormat, streamTags(44100 * 3661, "01:01:01"))},
      {"count above 32 bits keeps its low half",
       flacFile({streamInfo(44100, 2, 16, (1ull << 32) + 44100)}),
       plus(kTypeFormat,
            {u32("Num Channels", 2), u32("Sample Rate", 44100), u32("Bits per Sample", 16), u32("Total Samples", 44100),
             str("Length", "27:03:12"), str("Raw Audio MD5", std::string(32, '1'))})},
      {"first block last and not comments: the walk ends there", lastThenComments,
       plus(kTypeFormat, streamTags(441000, "00:10"))},
      {"all-zero MD5", flacFile({streamInfo(44100, 2, 16, 44100, 0)}),
       plus(kTypeFormat, {u32("Num Channels", 2), u32("Sample Rate", 44100), u32("Bits per Sample", 16),
                          u32("Total Samples", 44100), str("Length", "00:01")})},
      {"200-byte vendor cut to 127", flacFile({comments(vendor200, {})}),
       plus(kTypeFormat, {str("Vendor", std::string(127, 'v'))})},
      {"comments that do not split or pose as other tags are skipped",
       flacFile({comments("", {"NOEQUALS", std::string("\x02=second size"), "n=nameless", "=empty", " =blank",
                               "A=one letter", "TITLE=" + std::string(300, 'x'), std::string(300, 'N') + "=long",
                               "", "ARTIST=Band=Name"})}),
       plus(kTypeFormat, {str("A", "one letter"), str("Artist", "Band=Name")})},
      {"no STREAMINFO, no comments", flacFile({padding(10)}), kTypeFormat},
      {"not fLaC", std::vector<uint8_t>(300, 'x'), kTypeFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(importBytes(c.file), c.tags);
  }
}

TEST_F(FlacFiles, CommentTagsStayWithinWhatAStoredRecordKeeps) {
  // The long name goes first so that it is surely among the comments kept; the 300 short ones
  // behind it are there to exceed the limit.
  std::vector<std::string> texts = {std::string(150, 'L') + "=long name"};
  for (int i = 0; i < 300; ++i) texts.push_back("C" + std::to_string(i) + "=v");
  testsupport::writeBytes(dir.file("many.flac"), flacFile({comments("v", texts)}));
  FileMeta record;
  prepare(record, dir.file("many.flac"));
  ASSERT_TRUE(master.import(&record));
  std::vector<TagView> tags = tagsOf(record);
  ASSERT_EQ(tags.size(), 3 + VorbisTag::kMaxComments);  // Type, Format, Vendor and the comments kept
  // The 150-letter name is cut to 100 characters: its first letter as written, then 99 in lower
  // case.
  EXPECT_EQ(tags[3], str("L" + std::string(99, 'l'), "long name"));
  // The long name takes one of the kMaxComments places and numbering starts at C0, so the last one
  // kept is C(kMaxComments - 2). With a limit of 10, for example, that would be C8.
  EXPECT_EQ(tags.back(), str("C" + std::to_string(VorbisTag::kMaxComments - 2), "v"));

  // Written and read as the known-file list does: the same tags.
  i4_ram_file_class out(nullptr, 0, 4096);
  ASSERT_TRUE(record.toDisk(&out));
  i4_ram_file_class in(out.buffer(), out.size(), 0);
  FileMeta back;
  EXPECT_TRUE(back.fromDisk(&in));
  EXPECT_EQ(tagsOf(back), tags);
  // Freed only here because the reading file above works on this buffer.
  i4_free(out.buffer());
}

TEST_F(FlacFiles, ID3v1RecordWinsOverMetadata) {
  std::vector<uint8_t> f = flacFile({streamInfo(44100, 2, 16, 441000), comments("v", {"TITLE=meta"})});
  // An ID3v1 record is the last 128 bytes of a file: TAG at 0, the title at 3, the artist at 33
  // and the album at 63. It has to be appended after everything else. The artist is left as zeros,
  // and no Artist tag is expected.
  std::vector<uint8_t> r(128, 0);
  std::copy_n("TAG", 3, r.begin());
  std::copy_n("Tail Title", 10, r.begin() + 3);
  std::copy_n("Tail Album", 10, r.begin() + 63);
  f.insert(f.end(), r.begin(), r.end());
  // The record replaces the metadata instead of being merged with it: neither the vendor nor any
  // stream tag is expected.
  EXPECT_EQ(importBytes(f), plus(kTypeFormat, {str("Album", "Tail Album"), str("Title", "Tail Title")}));
}

TEST_F(FlacFiles, HostileMetadataIsMisformattedAndLeavesNothingBehind) {
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    std::vector<TagView> tags;
  };
  // Just a signature and the header of a block that is marked last, has type 0 (STREAMINFO) and
  // length 0.
  std::vector<uint8_t> shortFile = {'f', 'L', 'a', 'C', 0x80, 0, 0, 0};
  // One block more than the limit. The blocks are empty, so it is their number and not their size
  // that is refused.
  std::vector<Block> many(VorbisTag::kMaxBlocks + 1, padding(0));
  Block pastBlock = comments("v", {"TITLE=x"});
  // The comment TITLE=x takes 7 bytes and its length field 4, so the field starts 11 bytes before
  // the end of the block.
  put32le(pastBlock.data, pastBlock.data.size() - 11, 200);  // the comment's length runs past the block
  Block longBlock = streamInfo(44100, 2, 16, 1);
  // The largest value the 24-bit length field of a block header can hold; the block's data stays
  // as short as it was.
  longBlock.length = 0xFFFFFF;
  Block tenBytes = streamInfo(44100, 2, 16, 1);
  // Ten of the 34 bytes a STREAMINFO has. In its case a sound comment block follows, whose title
  // must not turn up either.
  tenBytes.data.resize(10);
  const Case cases[] = {
      {"zero bytes", {}, kMisformatted},
      {"shorter than an ID3v1 record", shortFile, kMisformatted},
      {"STREAMINFO of 10 bytes", flacFile({tenBytes, comments("v", {"TITLE=x"})}), kMisformatted},
      {"block length 0xFFFFFF", flacFile({longBlock}), kMisformatted},
      {"vendor length 0xFFFFFFFF", flacFile({comments("v", {"TITLE=x"}, 0xFFFFFFFF)}), kMisformatted},
      {"comment count 0xFFFFFFFF", flacFile({comments("v", {"TITLE=x"}, -1, 0xFFFFFFFF)}), kMisformatted},
      {"comment count past the block", flacFile({comments("v", {"TITLE=x"}, -1, 3)}), kMisformatted},
      {"comment running past its block", flacFile({pastBlock}), kMisformatted},
      {"comment length 0xFFFFFFFF",
       [] {
         Block b = comments("v", {"T"});
         // The comment T is 1 byte behind a 4-byte length, hence 5 from the end. A length this
         // large would wrap round if it were added to a 32-bit position before being checked.
         put32le(b.data, b.data.size() - 5, 0xFFFFFFFF);
         return flacFile({b});
       }(),
       kMisformatted},
      {"audio read as a block running past the file", flacFile({streamInfo(44100, 2, 16, 1)}, true), kMisformatted},
      {"more blocks than metadata has", flacFile(many), kMisformatted},
  };
  std::vector<uint8_t> good =
      flacFile({streamInfo(44100, 2, 16, 2646000), comments("maker", {"TITLE=Intro", "ARTIST=Band"})});
  std::vector<TagView> goodTags = importBytes(good, "a.flac");
  // Makes sure the reference list holds real metadata; otherwise the comparisons in the loop could
  // agree on a list that says nothing.
  ASSERT_EQ(tagText(goodTags, "Title"), "Intro");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Bad and good files alternate on one master. The first check shows that nothing of the good
    // file reaches the bad one, the second that the bad one leaves nothing for the good one after
    // it.
    EXPECT_EQ(importBytes(c.file, "b.flac"), c.tags);
    EXPECT_EQ(importBytes(good, "a.flac"), goodTags);
  }
}

// --- real files ---

namespace {

// metaflac's view of a file: the tags the importer should give it.
std::vector<TagView> metaflacTags(const SampleDir& dir, const std::string& name, std::string& md5) {
  // The getline calls below rely on the order of these options: one line each for the five stream
  // values, then the vendor, then one line per comment. Change both together.
  std::istringstream out(run(dir, "metaflac --show-total-samples --show-sample-rate --show-channels --show-bps "
                                  "--show-md5sum --show-vendor-tag --export-tags-to=- '" + name + "'"));
  std::string total, rate, channels, bits, vendor, line;
  std::getline(out, total);
  std::getline(out, rate);
  std::getline(out, channels);
  std::getline(out, bits);
  std::getline(out, md5);
  std::vector<TagView> tags = kTypeFormat;
  std::vector<TagView> comments;
  // A missing line and an empty one both mean no Vendor tag, which is how a file without a comment
  // block passes.
  if (std::getline(out, vendor) && !vendor.empty()) tags.push_back(str("Vendor", vendor));
  while (std::getline(out, line)) {
    size_t eq = line.find('=');
    std::string tagName = line.substr(0, eq);
    // Starts at 1 because the importer keeps the first letter as written: ARTIST becomes Artist,
    // while tracknumber stays the same.
    for (size_t i = 1; i < tagName.size(); ++i) tagName[i] = static_cast<char>(std::tolower(tagName[i]));
    tags.push_back(str(tagName, line.substr(eq + 1)));
  }
  // Whole seconds, rounded down, as the importer's Length is expected to be.
  uint64_t seconds = std::stoull(total) / std::stoull(rate);
  std::vector<TagView> stream = {u32("Num Channels", std::stoul(channels)), u32("Sample Rate", std::stoul(rate)),
                                 u32("Bits per Sample", std::stoul(bits)), u32("Total Samples", std::stoul(total)),
                                 str("Length", clockText(seconds)), str("Raw Audio MD5", md5)};
  return plus(tags, stream);
}

}  // namespace

class RealFlac : public testing::Test {
 protected:
  // The samples are made once for the suite and shared, so a test should only read them.
  static void SetUpTestSuite() {
    requireTools({"sox", "flac", "metaflac", "id3v2", "md5sum"});
    samples = new SampleDir;
    run(*samples, "sox -R -n -r 44100 -c 2 -b 16 tone.wav synth 60 sine 440");
    run(*samples, "flac -s --tag=TITLE=Intro --tag=tracknumber=3 --tag=ARTIST=Somebody -o tone.flac tone.wav");
    // 58576000 bytes at 2 bytes a sample are 29288000 mono samples; at 8000 a second that is 3661
    // s, a length that needs the hours field.
    run(*samples, "head -c 58576000 /dev/zero | flac -s --force-raw-format --endian=little --sign=signed "
                  "--channels=1 --bps=16 --sample-rate=8000 -o hours.flac -");
    run(*samples, "cp tone.flac stripped.flac && metaflac --remove --block-type=VORBIS_COMMENT stripped.flac");
    // The option -1 writes only an ID3v1 record, at the end of the file, so the file still begins
    // with the FLAC signature.
    run(*samples, "cp tone.flac tagged.flac && id3v2 -1 -a 'Tail Artist' -A 'Tail Album' -t 'Tail Title' tagged.flac");
    run(*samples, "rm tone.wav");
  }
  static void TearDownTestSuite() { delete samples; }

  static SampleDir* samples;
};

SampleDir* RealFlac::samples = nullptr;

TEST_F(RealFlac, TagsAgreeWithMetaflacAndTheDecodedAudio) {
  ImportMaster master;
  master.registerImporters();
  struct Case {
    const char* name;
    const char* length;
  };
  for (const Case& c : {Case{"tone.flac", "01:00"}, Case{"hours.flac", "01:01:01"}, Case{"stripped.flac", "01:00"}}) {
    SCOPED_TRACE(c.name);
    std::string md5;
    std::vector<TagView> tags = importTags(master, samples->file(c.name));
    EXPECT_EQ(tags, metaflacTags(*samples, c.name, md5));
    EXPECT_EQ(tagText(tags, "Length"), c.length);
    // The MD5 in STREAMINFO covers the unencoded samples as signed little-endian integers, so the
    // decoder has to write just that, without a header, for md5sum to arrive at the same digest.
    std::string decoded = run(*samples, std::string("flac -s -d --force-raw-format --endian=little --sign=signed -c ") +
                                            c.name + " | md5sum");
    EXPECT_EQ(decoded.substr(0, 32), md5);
  }
  std::vector<TagView> tone = importTags(master, samples->file("tone.flac"));
  // Spelled out because metaflacTags applies the naming rule itself; these lines fix the names and
  // values without it.
  EXPECT_EQ(tagText(tone, "Title"), "Intro");
  EXPECT_EQ(tagText(tone, "tracknumber"), "3");
  EXPECT_EQ(tagText(tone, "Artist"), "Somebody");
  EXPECT_EQ(tagText(importTags(master, samples->file("stripped.flac")), "Vendor"), "<none>");

  std::vector<TagView> tagged = importTags(master, samples->file("tagged.flac"));
  std::string listing = run(*samples, "id3v2 -l tagged.flac");
  // Checks first that the tool really stored the three fields, so that a failure of the comparison
  // below points to the importer.
  EXPECT_NE(listing.find("Title  : Tail Title"), std::string::npos) << listing;
  EXPECT_NE(listing.find("Artist: Tail Artist"), std::string::npos) << listing;
  EXPECT_NE(listing.find("Album  : Tail Album"), std::string::npos) << listing;
  EXPECT_EQ(tagged, plus(kTypeFormat, {str("Artist", "Tail Artist"), str("Album", "Tail Album"),
                                       str("Title", "Tail Title")}));
}
