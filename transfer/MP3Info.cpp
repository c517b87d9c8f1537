/*
 * Finds the first valid MPEG audio frame header near the start of a file, then looks for a Xing
 * frame count behind it and an ID3v1 record in the last 128 bytes. Bit rate, length and the text
 * forms are derived from what the scan stored, so scan or scanFile comes before the getters.
 * writeTag works only after a scan that found a header, and updates the stored state so that it
 * keeps matching the file. Reads go through readFully, so a truncated piece counts as absent.
 */
#include "transfer/MP3Info.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "i4min/file/file.h"
#include "transfer/HashThread.h"
#include "transfer/Importer.h"

namespace {

// kbit/s by [row][bit-rate index]; rows: MPEG 1 Layer I, II, III; MPEG 2 and
// 2.5 Layer I; MPEG 2 and 2.5 Layer II and III.
constexpr uint16_t kBitrates[5][16] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
};

// Hz by [version field][sample-rate index]; version 1 is reserved.
constexpr uint32_t kSampleRates[4][4] = {
    {11025, 12000, 8000, 0},
    {0, 0, 0, 0},
    {22050, 24000, 16000, 0},
    {44100, 48000, 32000, 0},
};

const char* const kModeTexts[4] = {"Stereo", "Joint Stereo", "Dual Channel", "Single Channel"};

// The ID3v1 genres 0 to 125: the original list, then its common extension.
const char* const kGenres[] = {
    "Blues", "Classic Rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip-Hop", "Jazz",
    "Metal", "New Age", "Oldies", "Other", "Pop", "R&B", "Rap", "Reggae", "Rock", "Techno",
    "Industrial", "Alternative", "Ska", "Death Metal", "Pranks", "Soundtrack", "Euro-Techno",
    "Ambient", "Trip-Hop", "Vocal", "Jazz+Funk", "Fusion", "Trance", "Classical", "Instrumental",
    "Acid", "House", "Game", "Sound Clip", "Gospel", "Noise", "AlternRock", "Bass", "Soul", "Punk",
    "Space", "Meditative", "Instrumental Pop", "Instrumental Rock", "Ethnic", "Gothic", "Darkwave",
    "Techno-Industrial", "Electronic", "Pop-Folk", "Eurodance", "Dream", "Southern Rock", "Comedy",
    "Cult", "Gangsta", "Top 40", "Christian Rap", "Pop/Funk", "Jungle", "Native American",
    "Cabaret", "New Wave", "Psychedelic", "Rave", "Showtunes", "Trailer", "Lo-Fi", "Tribal",
    "Acid Punk", "Acid Jazz", "Polka", "Retro", "Musical", "Rock & Roll", "Hard Rock", "Folk",
    "Folk-Rock", "National Folk", "Swing", "Fast Fusion", "Bebob", "Latin", "Revival", "Celtic",
    "Bluegrass", "Avantgarde", "Gothic Rock", "Progressive Rock", "Psychedelic Rock",
    "Symphonic Rock", "Slow Rock", "Big Band", "Chorus", "Easy Listening", "Acoustic", "Humour",
    "Speech", "Chanson", "Opera", "Chamber Music", "Sonata", "Symphony", "Booty Bass", "Primus",
    "Porn Groove", "Satire", "Slow Jam", "Club", "Tango", "Samba", "Folklore", "Ballad",
    "Power Ballad", "Rhythmic Soul", "Freestyle", "Duet", "Punk Rock", "Drum Solo", "A capella",
    "Euro-House", "Dance Hall",
};
constexpr unsigned kGenreCount = sizeof kGenres / sizeof kGenres[0];
// Catches a lost comma, which would join two names into one and shift every later genre.
static_assert(kGenreCount == 126);

// The table row for a header, or -1 for a reserved version or layer.
int bitrateRow(const MP3Header& h) {
  if (h.versionField() == 1 || h.layerField() == 0) return -1;
  if (h.isMpeg1()) return static_cast<int>(h.getLayer()) - 1;
  return h.getLayer() == 1 ? 3 : 4;
}

// Both forms tell writeTag to keep the field as it was scanned.
bool isNotApplicable(const char* text) { return text == nullptr || std::strcmp(text, "n/a") == 0; }

// The decimal value of text after leading blanks, up to the first non-digit.
int32_t leadingNumber(const char* text, int size) {
  // The text need not be terminated, as size bounds both loops. "1998" gives 1998, "19x8" gives
  // 19, and a field without leading digits gives 0.
  int i = 0;
  while (i < size && text[i] == ' ') ++i;
  int32_t value = 0;
  for (; i < size && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

void copyField(char* out, const char* text) { i4strncpy(out, text, ID3v1Tag::kFieldSize + 1); }

}  // namespace

// --- MP3Header ---

MP3Header MP3Header::fromBytes(const uint8_t b[4]) {
  // The first byte becomes the highest, so FF FB 90 00 gives 0xFFFB9000: MPEG 1 Layer III, 128
  // kbit/s, 44100 Hz.
  return MP3Header((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3]);
}

bool MP3Header::isValid() const {
  // Eleven set sync bits are common in other data, so reserved values are refused too. Bit-rate
  // indexes 0 and 15 and sample-rate index 3 are the zero columns of the tables, so a valid header
  // has nonzero rates.
  return (bits_ >> 21) == 0x7FF && versionField() != 1 && layerField() != 0 && bitrateIndex() != 0 &&
         bitrateIndex() != 15 && sampleRateIndex() != 3 && emphasis() != 2;
}

uint32_t MP3Header::getBitrate() const {
  int row = bitrateRow(*this);
  return row < 0 ? 0 : kBitrates[row][bitrateIndex()];
}

uint32_t MP3Header::maxBitrate() const {
  int row = bitrateRow(*this);
  // Column 14 holds the highest rate of each row and column 1 the lowest; MP3Info::getBitrate uses
  // the two as limits for a computed mean.
  return row < 0 ? 0 : kBitrates[row][14];
}

uint32_t MP3Header::minBitrate() const {
  int row = bitrateRow(*this);
  return row < 0 ? 0 : kBitrates[row][1];
}

uint32_t MP3Header::getSampleRate() const { return kSampleRates[versionField()][sampleRateIndex()]; }

float MP3Header::getVersion() const {
  static const float kVersions[4] = {2.5f, 0.0f, 2.0f, 1.0f};
  return kVersions[versionField()];
}

const char* MP3Header::getModeText() const { return kModeTexts[channelMode()]; }

uint32_t MP3Header::xingOffset() const {
  // The 4 skips the header itself, the rest the side information, whose size depends on version
  // and channels. In an MPEG 1 stereo frame the Xing mark is thus 36 bytes after the frame's
  // start.
  if (isMpeg1()) return 4 + (isMono() ? 17 : 32);
  return 4 + (isMono() ? 9 : 17);
}

uint32_t MP3Header::bytesToKbitDivisor() const {
  // The divisor is samples per frame / 8 * 1000: 384 samples give 48000, 576 give 72000 and 1152
  // give 144000.
  if (getLayer() == 1) return 48000;
  if (getLayer() == 3 && !isMpeg1()) return 72000;
  return 144000;
}

// --- ID3v1Tag ---

void ID3v1Tag::trimCopy(char* out, const uint8_t* field, int size) {
  // Trailing blanks and zeros both count as padding. out needs size + 1 bytes, because a full
  // field is still terminated.
  int n = size;
  while (n > 0 && (field[n - 1] == ' ' || field[n - 1] == 0)) --n;
  std::memcpy(out, field, n);
  out[n] = 0;
}

bool ID3v1Tag::read(const uint8_t r[kRecordSize]) {
  if (std::memcmp(r, "TAG", 3) != 0) return false;
  trimCopy(title_, r + 3, kFieldSize);
  trimCopy(artist_, r + 33, kFieldSize);
  trimCopy(album_, r + 63, kFieldSize);
  year_ = leadingNumber(reinterpret_cast<const char*>(r + 93), 4);
  // A zero at 125 followed by a nonzero byte marks version 1.1: byte 126 is the track and the
  // comment shrinks to 28 bytes. The other branch does not touch track_, so the tag should be
  // cleared before it is read into, as scan does.
  if (r[125] == 0 && r[126] != 0) {
    version_ = 1.1f;
    track_ = r[126];
    trimCopy(comment_, r + 97, 28);
  } else {
    version_ = 1.0f;
    trimCopy(comment_, r + 97, kFieldSize);
  }
  genre_ = r[127];
  return true;
}

void ID3v1Tag::write(uint8_t r[kRecordSize]) const {
  std::memset(r, 0, kRecordSize);
  std::memcpy(r, "TAG", 3);
  auto put = [](uint8_t* field, const char* text, size_t room) {
    // A text that fills its field is stored without a terminator; a shorter one is padded by the
    // zeros set above.
    std::memcpy(field, text, std::min(i4strlen(text), room));
  };
  put(r + 3, title_, kFieldSize);
  put(r + 33, artist_, kFieldSize);
  put(r + 63, album_, kFieldSize);
  char year[16];
  std::snprintf(year, sizeof year, "%d", year_);
  put(r + 93, year, 4);
  put(r + 97, comment_, kFieldSize);
  // The limit lies between 1.0 and 1.1, which avoids an exact float comparison. This must follow
  // the comment, whose last two bytes it overwrites.
  if (version_ > 1.05f) {
    r[125] = 0;
    r[126] = static_cast<uint8_t>(track_);
  }
  r[127] = genre_;
}

void ID3v1Tag::clear() { *this = ID3v1Tag(); }

void ID3v1Tag::setTitle(const char* text) { copyField(title_, text); }
void ID3v1Tag::setArtist(const char* text) { copyField(artist_, text); }
void ID3v1Tag::setAlbum(const char* text) { copyField(album_, text); }
void ID3v1Tag::setComment(const char* text) { copyField(comment_, text); }

void ID3v1Tag::setYear(int32_t year) {
  // A year outside the range is ignored and the old one stays, so a year set here always fills the
  // four-byte field exactly.
  if (year >= 1000 && year <= 3000) year_ = year;
}

void ID3v1Tag::setTrack(int32_t track) {
  // -1 removes the track and returns to version 1.0; other values outside 0 to 255 change nothing.
  if (track == -1) {
    track_ = -1;
    version_ = 1.0f;
  } else if (track >= 0 && track <= 255) {
    track_ = track;
    version_ = 1.1f;
  }
}

const char* ID3v1Tag::genreName(uint8_t genre) { return genre < kGenreCount ? kGenres[genre] : "not supported"; }

// --- MP3Info ---

void MP3Info::clear() {
  header_ = MP3Header();
  // -1 stands for no frame count, which makes getBitrate use the table rate.
  xingFrames_ = -1;
  tag_.clear();
  hasXing_ = hasTag_ = scanned_ = false;
  fileSize_ = headerOffset_ = 0;
}

int MP3Info::scanFile(const char* path) {
  std::unique_ptr<i4_file> file(HashThread::openShareable(path));
  if (!file) {
    // Nothing of an earlier scan may remain when the file cannot be opened.
    clear();
    path_ = path;
    return kNoHeader;
  }
  return scan(file.get(), path);
}

int MP3Info::scan(i4_file* file, const char* path) {
  clear();
  path_ = path;
  fileSize_ = file->size();
  // The header comes first because readXing needs its offset and layout. Without one the tag is
  // not read either, and scanned_ stays false, which blocks writeTag.
  if (!findHeader(file)) return kNoHeader;
  scanned_ = true;
  readXing(file);
  readTag(file);
  return kFound;
}

bool MP3Info::findHeader(i4_file* file) {
  // Every candidate offset with its 4 bytes, read in one go: at most 200 KiB.
  uint32_t want = kMaxHeaderOffset + 4;
  uint32_t n = fileSize_ < want ? fileSize_ : want;
  if (n < 4) return false;
  std::vector<uint8_t> bytes(n);
  if (!readFully(file, 0, bytes.data(), n)) return false;
  // The bound keeps all four bytes inside the buffer; with n = 4 only offset 0 is tried. The first
  // valid header wins.
  for (uint32_t offset = 0; offset + 4 <= n; ++offset) {
    MP3Header h = MP3Header::fromBytes(&bytes[offset]);
    if (h.isValid()) {
      header_ = h;
      headerOffset_ = offset;
      return true;
    }
  }
  return false;
}

void MP3Info::readXing(i4_file* file) {
  uint8_t x[12];
  if (!readFully(file, uint64_t{headerOffset_} + header_.xingOffset(), x, sizeof x)) return;
  if (std::memcmp(x, "Xing", 4) != 0) return;
  hasXing_ = true;
  // Bytes 4 to 7 are flags, and the lowest bit says that a big-endian frame count follows.
  if (x[7] & 1) xingFrames_ = (uint32_t{x[8]} << 24) | (uint32_t{x[9]} << 16) | (uint32_t{x[10]} << 8) | x[11];
}

void MP3Info::readTag(i4_file* file) {
  uint8_t record[ID3v1Tag::kRecordSize];
  // Without this check the subtraction below would wrap for a file under 128 bytes.
  if (fileSize_ < sizeof record) return;
  if (!readFully(file, fileSize_ - sizeof record, record, sizeof record)) return;
  hasTag_ = tag_.read(record);
}

uint32_t MP3Info::getBitrate() const {
  uint32_t table = header_.getBitrate();
  if (!hasXing_ || xingFrames_ <= 0) return table;
  // 4,180,000 bytes in 10,000 frames make 418 bytes per frame; at 44100 Hz in MPEG 1 Layer III
  // that is 44100 * 418 / 144000 = 128.01, answered as 128.
  float bytesPerFrame = static_cast<float>(fileSize_) / static_cast<float>(xingFrames_);
  double rate = static_cast<double>(header_.getSampleRate()) * bytesPerFrame / header_.bytesToKbitDivisor();
  // A mean outside the rates a frame can have comes from a count that does
  // not belong to the file.
  if (!(rate >= header_.minBitrate() && rate <= header_.maxBitrate())) return table;
  return static_cast<uint32_t>(rate);
}

uint64_t MP3Info::getSeconds() const {
  uint32_t rate = getBitrate();
  if (rate == 0) return 0;
  // Bytes become kilobits, then seconds: 4,180,000 bytes are 33,440 kbit, at 128 kbit/s 261
  // seconds. The 64-bit product is needed because a large file's size times 8 exceeds 32 bits.
  return uint64_t{fileSize_} * 8 / 1000 / rate;
}

i4_str MP3Info::getLengthText() const {
  uint64_t seconds = getSeconds();
  uint64_t s = seconds % 60;
  // 3725 seconds split into s = 5, m = 2 and h = 1, giving "01:02:05"; 261 seconds give "04:21",
  // without an hour part.
  uint64_t m = (seconds - s) / 60 % 60;
  uint64_t h = seconds / 3600;
  char text[64];
  if (h >= 1)
    std::snprintf(text, sizeof text, "%02llu:%02llu:%02llu", static_cast<unsigned long long>(h),
                  static_cast<unsigned long long>(m), static_cast<unsigned long long>(s));
  else
    std::snprintf(text, sizeof text, "%02llu:%02llu", static_cast<unsigned long long>(m),
                  static_cast<unsigned long long>(s));
  return i4_str(text);
}

i4_str MP3Info::getFormatText() const {
  static const char* const kLayers[5] = {"", "I", "II", "III", ""};
  char text[64];
  // %g drops needless decimals, so the text reads "MPEG 1 Layer III" or "MPEG 2.5 Layer III".
  std::snprintf(text, sizeof text, "MPEG %g Layer %s", static_cast<double>(header_.getVersion()),
                kLayers[header_.getLayer()]);
  return i4_str(text);
}

// Answers 0 once the record is written and 1 on failure. The genre argument is ignored, so the
// scanned genre byte is written back.
int MP3Info::writeTag(const char* title, const char* artist, const char* album, const char* year,
                      const char* comment, const char* track, const char* /*genre*/) {
  if (!scanned_) return 1;
  // Changes go to a copy, so a failed write leaves tag_ as scanned.
  ID3v1Tag tag = tag_;
  if (!isNotApplicable(title)) tag.setTitle(title);
  if (!isNotApplicable(artist)) tag.setArtist(artist);
  if (!isNotApplicable(album)) tag.setAlbum(album);
  if (!isNotApplicable(year)) tag.setYear(i4atoi(year));
  if (!isNotApplicable(comment)) tag.setComment(comment);
  if (!isNotApplicable(track)) tag.setTrack(i4atoi(track));
  uint8_t record[ID3v1Tag::kRecordSize];
  tag.write(record);
  // An existing record is overwritten in place, otherwise one is appended: a 1000-byte file is
  // written at 872 with a tag and at 1000 without, growing to 1128.
  uint32_t at = hasTag_ ? fileSize_ - ID3v1Tag::kRecordSize : fileSize_;
  // An appended record must leave the file a size the formats can hold.
  if (at > 0xFFFFFFFFu - ID3v1Tag::kRecordSize) return 1;
  // Only the file that was scanned, by its path as it stands: one that went
  // or changed size is left alone.
  std::unique_ptr<i4_file> file(HashThread::openShareable(path_.c_str(), true));
  if (!file || file->size() != fileSize_) return 1;
  if (file->seek(at) != at || file->write(record, sizeof record) != static_cast<int>(sizeof record)) return 1;
  // With the state brought up to date, a second call passes the size check and replaces this
  // record instead of appending another.
  tag_ = tag;
  hasTag_ = true;
  fileSize_ = at + ID3v1Tag::kRecordSize;
  return 0;
}
