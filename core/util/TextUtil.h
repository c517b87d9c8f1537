// Free-standing text operations: hexadecimal digits, in-place URL decoding,
// sizes and durations with unit letters, their short display forms, a reader
// of INI-style files, ASCII case folding, and the dotted-quad form of IPv4
// words (the lowest-addressed byte is the first octet).
#pragma once

#include <cstdint>
#include <list>

#include "i4min/string/string.h"

// '0'-'9' for 0-9, 'A'-'F' for 10-15, -1 above 15.
signed char hexDigit(uint32_t value);

// Decodes a NUL-terminated text in place: every '+' becomes a blank, then
// each '%' followed by two characters becomes the byte those two characters
// give as a base-16 number (strtol: "%4z" gives 4, "%zz" gives 0). A '%'
// without two following characters ends the decoding; a decoded byte is never
// decoded again ("%2541" gives "%41"); a decoded 0 ends the text. Null is ignored.
void urlDecode(char* text);

// The number at the start of the text, times 1073741824 when the text holds a
// 'g' (either case), else 1048576 for an 'm', else 1024 for a 'k'.
float parseSize(const char* text);
// The number at the start of the text in minutes: unchanged when the text
// holds an 'm' (either case), times 60 when it holds an 'h'.
float parseMinutes(const char* text);

// "1.50G", "0.95M", "0.98K" above 10^9, 10^6 and 1000 bytes (divided by
// powers of 1024); otherwise the count's low 32 bits as a signed number.
i4_str formatSize(int64_t bytes);
// Up to maxUnits (0 acts as 1) non-zero units of years (365 days), months
// (31 days), days, hours, minutes and seconds, largest first, separated by
// one blank: 90061000 gives "1d 1h 1m 1s". Below a second (or negative): "".
i4_str formatDuration(int64_t milliseconds, uint32_t maxUnits);

// Folds the 26 ASCII capitals to lower case; every other byte is unchanged.
char lowerChar(char c);

// The dotted-quad text of ip, lowest-addressed byte first, into out; answers
// out's text.
const char* ipToString(uint32_t ip, i4_str& out);
// Reads four decimal numbers separated by '.', as scanf's "%d.%d.%d.%d"
// does; each number's low byte is one byte of the word, the first in the
// lowest-addressed byte ("300.1.1.1" stores 44). Anything short of four
// numbers answers 0.
uint32_t parseIP(const char* text);

// The sections and entries of an INI-style file, in file order. Entries that
// come before any section header belong to the first section, whose name is
// the empty text. Lines are read in pieces of at most 1023 characters.
class IniFile {
 public:
  IniFile();
  // Adds what the file holds to what is already held; false when it cannot
  // be opened. Keys and values keep the blanks around '='.
  bool load(const char* path);
  // The value of key in the first section named section, both compared
  // ignoring ASCII case; null when either is missing.
  const char* find(const char* section, const char* key) const;

  // Each getter answers false, leaving out untouched, when find() gives
  // nothing. getInt converts with atoi; getBool is true only for "true" in
  // any case. The indexed forms look up "name[index]" for the section, the
  // key or both.
  bool getString(const char* section, const char* key, i4_str& out) const;
  bool getString(const char* section, int sectionIndex, const char* key, i4_str& out) const;
  bool getString(const char* section, const char* key, int keyIndex, i4_str& out) const;
  bool getString(const char* section, int sectionIndex, const char* key, int keyIndex,
                 i4_str& out) const;
  bool getInt(const char* section, const char* key, int& out) const;
  bool getInt(const char* section, int sectionIndex, const char* key, int& out) const;
  bool getInt(const char* section, const char* key, int keyIndex, int& out) const;
  bool getInt(const char* section, int sectionIndex, const char* key, int keyIndex, int& out) const;
  bool getBool(const char* section, const char* key, bool& out) const;
  bool getBool(const char* section, int sectionIndex, const char* key, bool& out) const;
  bool getBool(const char* section, const char* key, int keyIndex, bool& out) const;
  bool getBool(const char* section, int sectionIndex, const char* key, int keyIndex,
               bool& out) const;

 private:
  struct Entry {
    i4_str key;
    i4_str value;
  };
  struct Section {
    i4_str name;
    std::list<Entry> entries;
  };
  std::list<Section> sections_;
};
