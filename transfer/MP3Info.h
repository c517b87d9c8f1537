// What an MP3 file tells about itself: its first MPEG audio frame header,
// the "Xing" header of a variable-rate file and the ID3v1 record at its end.
//
// Frame header := 32 bits, big-endian:
//   sync (11 bits, all ones), version (2: 0 MPEG 2.5, 1 reserved, 2 MPEG 2,
//   3 MPEG 1), layer (2: 1 III, 2 II, 3 I, 0 reserved), protection (1),
//   bit-rate index (4), sample-rate index (2), padding (1), private (1),
//   channel mode (2: 3 single channel), mode extension (2), copyright (1),
//   original (1), emphasis (2: 2 reserved)
// "Xing" header := "Xing", u32 BE flags (bit 0: frame count present),
//   u32 BE frame count; it follows the frame header and its side information
//   (32 bytes for MPEG 1 with two channels, 17 for MPEG 1 single channel and
//   MPEG 2/2.5 with two channels, 9 for MPEG 2/2.5 single channel).
// ID3v1 record := the file's last 128 bytes: "TAG", title (30), artist (30),
//   album (30), year (4 decimal digits), comment (30; in version 1.1 byte 125
//   is 0 and byte 126 the track), genre (1). Text fields are padded with
//   blanks or zero bytes.
#pragma once

#include <cstdint>

#include "i4min/string/string.h"

class i4_file;

// One frame header. A value type: any thread.
class MP3Header {
 public:
  MP3Header() = default;
  explicit MP3Header(uint32_t bits) : bits_(bits) {}
  // The header from four bytes in file order.
  static MP3Header fromBytes(const uint8_t bytes[4]);

  // Sync all ones, and no reserved or unusable field: version 1, layer 0,
  // bit-rate index 0 (free format) or 15, sample-rate index 3, emphasis 2.
  bool isValid() const;
  // kbit/s from the standard's table; 0 for the indices 0 and 15 and for a
  // reserved version or layer.
  uint32_t getBitrate() const;
  // The highest and the lowest rate of the table row getBitrate reads.
  uint32_t maxBitrate() const;
  uint32_t minBitrate() const;
  // Hz; 0 for a reserved version or sample-rate index.
  uint32_t getSampleRate() const;
  // 1, 2 or 2.5; 0 for the reserved version.
  float getVersion() const;
  // 1, 2 or 3 (4 for the reserved layer field).
  uint32_t getLayer() const { return 4 - layerField(); }
  uint32_t versionField() const { return (bits_ >> 19) & 3; }
  uint32_t layerField() const { return (bits_ >> 17) & 3; }
  uint32_t bitrateIndex() const { return (bits_ >> 12) & 15; }
  uint32_t sampleRateIndex() const { return (bits_ >> 10) & 3; }
  uint32_t channelMode() const { return (bits_ >> 6) & 3; }
  uint32_t emphasis() const { return bits_ & 3; }
  bool isMono() const { return channelMode() == 3; }
  bool isMpeg1() const { return versionField() == 3; }
  // "Stereo", "Joint Stereo", "Dual Channel" or "Single Channel".
  const char* getModeText() const;
  // Bytes from the header's start to a "Xing" header: 4 + the side information.
  uint32_t xingOffset() const;
  // Converts a file's mean bytes per frame to kbit/s: samples per frame / 8
  // bytes of the rate in kbit/s for each Hz (Layer I 48,000; MPEG 1 Layer II
  // and III and MPEG 2/2.5 Layer II 144,000; MPEG 2/2.5 Layer III 72,000).
  uint32_t bytesToKbitDivisor() const;
  uint32_t bits() const { return bits_; }

 private:
  uint32_t bits_ = 0;
};

// An ID3v1 record in memory. A value type: one thread at a time.
class ID3v1Tag {
 public:
  static constexpr int kRecordSize = 128;
  static constexpr int kFieldSize = 30;

  // Reads a 128-byte record; false, leaving the object as it was, when it
  // does not begin with "TAG". The track is kept from before for a record
  // of version 1.0.
  bool read(const uint8_t record[kRecordSize]);
  // Builds the 128-byte record.
  void write(uint8_t record[kRecordSize]) const;
  // Back to an empty record: no texts, year 0, no track, version 1.0, genre 0.
  void clear();

  // Copy the field (at most 30 characters and a terminator) into out, which
  // holds at least 31 bytes.
  void getTitle(char* out) const { i4strcpy(out, title_); }
  void getArtist(char* out) const { i4strcpy(out, artist_); }
  void getAlbum(char* out) const { i4strcpy(out, album_); }
  void getComment(char* out) const { i4strcpy(out, comment_); }
  const char* title() const { return title_; }
  const char* artist() const { return artist_; }
  const char* album() const { return album_; }
  const char* comment() const { return comment_; }
  // Keep at most the first 30 characters.
  void setTitle(const char* text);
  void setArtist(const char* text);
  void setAlbum(const char* text);
  void setComment(const char* text);
  // Only 1000 to 3000 are taken; any other year leaves it unchanged.
  void setYear(int32_t year);
  // -1: no track (version 1.0); 0 to 255: that track (version 1.1); any
  // other value leaves it unchanged.
  void setTrack(int32_t track);
  void setGenre(uint8_t genre) { genre_ = genre; }
  int32_t year() const { return year_; }
  int32_t track() const { return track_; }
  float version() const { return version_; }
  uint8_t genre() const { return genre_; }
  // The genre's name: 0 "Blues" to 125 "Dance Hall"; "not supported" above.
  const char* getGenreText() const { return genreName(genre_); }
  static const char* genreName(uint8_t genre);

  // Copies the field's bytes without its trailing blanks and zero bytes
  // into out (size + 1 bytes, terminated).
  static void trimCopy(char* out, const uint8_t* field, int size);

 private:
  char title_[kFieldSize + 1] = {};
  char artist_[kFieldSize + 1] = {};
  char album_[kFieldSize + 1] = {};
  char comment_[kFieldSize + 1] = {};
  int32_t year_ = 0;
  int32_t track_ = -1;
  float version_ = 1.0f;
  uint8_t genre_ = 0;
};

// The scan of one MP3 file. One thread at a time; every scan starts clear,
// so one object serves any number of files.
class MP3Info {
 public:
  // The highest offset at which a frame header is looked for.
  static constexpr uint32_t kMaxHeaderOffset = 204800;
  enum { kFound = 0, kNoHeader = 4 };

  // Opens the file by its path as it stands (HashThread::openShareable) and
  // scans it (see scan); kNoHeader too when it cannot be opened.
  int scanFile(const char* path);
  // Scans an open file: kFound when a valid frame header starts at an offset
  // up to kMaxHeaderOffset, else kNoHeader. Then reads the "Xing" header
  // and the ID3v1 record; either is absent when it cannot be read whole.
  // path is kept for writeTag. Reads nothing outside the file.
  int scan(i4_file* file, const char* path);

  bool hasTag() const { return hasTag_; }
  bool hasXing() const { return hasXing_; }
  // The "Xing" frame count; -1 when there is none.
  int64_t xingFrames() const { return xingFrames_; }
  const MP3Header& header() const { return header_; }
  uint32_t headerOffset() const { return headerOffset_; }
  uint32_t fileSize() const { return fileSize_; }
  const ID3v1Tag& tag() const { return tag_; }
  void getTitle(char* out) const { tag_.getTitle(out); }
  void getArtist(char* out) const { tag_.getArtist(out); }
  void getAlbum(char* out) const { tag_.getAlbum(out); }
  void getComment(char* out) const { tag_.getComment(out); }
  const char* getModeText() const { return header_.getModeText(); }
  const char* getGenreText() const { return tag_.getGenreText(); }
  const char* getPath() const { return path_.c_str(); }

  // kbit/s. Without a usable "Xing" frame count (none, 0, flag clear) the
  // header's table rate; otherwise the file's mean bytes per frame converted
  // by the header's samples per frame, unless that lies outside the rates
  // the table allows, when the table rate stands.
  uint32_t getBitrate() const;
  // The playing time in whole seconds: size in bits / 1000 / bit rate (64-bit),
  // 0 when the bit rate is 0.
  uint64_t getSeconds() const;
  // "mm:ss", or "hh:mm:ss" from one hour on.
  i4_str getLengthText() const;
  // "MPEG %g Layer %s": version and layer, e.g. "MPEG 1 Layer III".
  i4_str getFormatText() const;

  // Writes an ID3v1 record built from the scanned one with each field given
  // as text: "n/a" keeps a field; year and track go through their setters;
  // the genre text changes nothing. The record replaces the file's last 128
  // bytes when the scan found one, else it is appended. 0 on success, 1 when
  // there was no scan, the scanned path (as it stands) cannot be opened or
  // changed size, an appended record would take the file past 4,294,967,295
  // bytes, or the write fell short.
  int writeTag(const char* title, const char* artist, const char* album, const char* year,
               const char* comment, const char* track, const char* genre);

 private:
  void clear();
  bool findHeader(i4_file* file);
  void readXing(i4_file* file);
  void readTag(i4_file* file);

  MP3Header header_;
  int64_t xingFrames_ = -1;
  ID3v1Tag tag_;
  bool hasXing_ = false;
  bool hasTag_ = false;
  bool scanned_ = false;
  i4_str path_;
  uint32_t fileSize_ = 0;
  uint32_t headerOffset_ = 0;
};
