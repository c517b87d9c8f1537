/*
 * Converts between text and sizes, durations, addresses and URL escapes, and reads INI files.
 * Loading turns a file into an ordered run of sections with their entries; a lookup walks that run
 * and answers the stored text or null. The getters build indexed names where asked, pass them to
 * the lookup and let a store() overload convert the result, so a missing key leaves the caller's
 * value untouched.
 */
#include "core/util/TextUtil.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

// Digits are upper case, so 11 gives 'B'; 16 and above give -1.
signed char hexDigit(uint32_t value) {
  if (value < 10) return static_cast<signed char>('0' + value);
  if (value < 16) return static_cast<signed char>('A' + value - 10);
  return -1;
}

void urlDecode(char* text) {
  if (!text) return;
  // Plus signs go first, so a '+' decoded from %2B below stays a plus.
  for (char* p = text; *p; ++p)
    if (*p == '+') *p = ' ';
  for (char* p = std::strchr(text, '%'); p; p = std::strchr(p, '%')) {
    // An escape cut short by the end of the text is left as it stands.
    if (p[1] == 0 || p[2] == 0) return;
    const char digits[3] = {p[1], p[2], 0};
    char decoded = static_cast<char>(std::strtol(digits, nullptr, 16) & 0xFF);
    *p = decoded;
    // A zero byte ends the text here, whether it came from %00 or from characters strtol reads as
    // 0.
    if (decoded == 0) return;
    if (p[3] == 0) {
      p[1] = 0;
      return;
    }
    std::memmove(p + 1, p + 3, std::strlen(p + 3) + 1);
    // Stepping past the decoded character keeps it from being decoded again: "%2541" becomes
    // "%41".
    ++p;
  }
}

namespace {

double leadingNumber(const char* text) { return text ? std::atof(text) : 0.0; }

bool holds(const char* text, const char* letter) { return i4stristr(text, letter) != nullptr; }

i4_str printed(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return i4_str(buffer);
}

}  // namespace

// The letter may stand anywhere in the text, and g is tried before m and m before k. "1.5k" gives
// 1536; without a letter the number is taken as it is.
float parseSize(const char* text) {
  long double number = leadingNumber(text);
  if (holds(text, "g")) return static_cast<float>(number * 1073741824.0L);
  if (holds(text, "m")) return static_cast<float>(number * 1048576.0L);
  if (holds(text, "k")) return static_cast<float>(number * 1024.0L);
  return static_cast<float>(number);
}

float parseMinutes(const char* text) {
  long double number = leadingNumber(text);
  // A text holding an m counts as minutes even if it also holds an h; "2h" gives 120.
  if (holds(text, "m")) return static_cast<float>(number);
  if (holds(text, "h")) return static_cast<float>(number * 60.0L);
  return static_cast<float>(number);
}

i4_str formatSize(int64_t bytes) {
  // The thresholds are decimal but the divisors binary, so 1000001 prints as "0.95M" and exactly
  // 1000 as "1000".
  if (bytes > 1000000000) return printed("%.2fG", static_cast<double>(bytes) / 1073741824.0);
  if (bytes > 1000000) return printed("%.2fM", static_cast<double>(bytes) / 1048576.0);
  if (bytes > 1000) return printed("%.2fK", static_cast<double>(bytes) / 1024.0);
  return i4_str(std::to_string(static_cast<int32_t>(static_cast<uint32_t>(bytes))).c_str());
}

// Takes the largest units first, skips those with a zero count and drops the rest without
// rounding. 90061000 ms with two units gives "1d 1h". A year counts 365 days and a month 31; less
// than a second gives an empty text.
i4_str formatDuration(int64_t milliseconds, uint32_t maxUnits) {
  struct Unit {
    int64_t ms;
    char letter;
  };
  static const Unit kUnits[] = {{31536000000LL, 'Y'}, {2678400000LL, 'M'}, {86400000LL, 'd'},
                                {3600000LL, 'h'},     {60000LL, 'm'},      {1000LL, 's'}};
  if (maxUnits == 0) maxUnits = 1;
  std::string text;
  uint32_t written = 0;
  for (const Unit& unit : kUnits) {
    if (milliseconds < unit.ms) continue;
    if (written) text += ' ';
    int64_t count = milliseconds / unit.ms;
    text += std::to_string(static_cast<int32_t>(count));
    text += unit.letter;
    if (++written >= maxUnits) break;
    milliseconds -= count * unit.ms;
  }
  return i4_str(text.c_str());
}

char lowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

const char* ipToString(uint32_t ip, i4_str& out) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    if (i) text += '.';
    text += std::to_string((ip >> (8 * i)) & 0xFF);
  }
  out = text.c_str();
  return out.c_str();
}

namespace {

// One "%d" conversion as scanf does it: blanks skipped, an optional sign, at
// least one digit; out of range values saturate as strtol's do. Advances
// text past the number; false when there is none.
bool scanDecimal(const char*& text, long& value) {
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  unsigned long magnitude = 0;
  // The smallest long has a magnitude one above the largest, and the unsigned subtraction forms it
  // without overflow.
  const unsigned long limit = negative ? 0UL - static_cast<unsigned long>(std::numeric_limits<long>::min())
                                       : static_cast<unsigned long>(std::numeric_limits<long>::max());
  bool saturated = false;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    unsigned long digit = static_cast<unsigned long>(*p - '0');
    // Tests whether magnitude * 10 + digit would pass the limit without computing it. Were the
    // limit 127, 12 followed by 7 would pass and 12 followed by 8 would saturate. Further digits
    // are still consumed, so text ends up behind the whole number.
    if (saturated || magnitude > (limit - digit) / 10) {
      saturated = true;
      continue;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (saturated) magnitude = limit;
  value = negative ? static_cast<long>(0UL - magnitude) : static_cast<long>(magnitude);
  text = p;
  return true;
}

}  // namespace

uint32_t parseIP(const char* text) {
  if (!text) return 0;
  uint32_t ip = 0;
  for (int i = 0; i < 4; ++i) {
    if (i && *text++ != '.') return 0;
    long number;
    if (!scanDecimal(text, number)) return 0;
    ip |= (static_cast<uint32_t>(number) & 0xFF) << (8 * i);
  }
  return ip;
}

// ------------------------------------------------------------------- IniFile

namespace {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

std::string indexed(const char* name, int index) {
  return std::string(name ? name : "") + "[" + std::to_string(index) + "]";
}

}  // namespace

// The unnamed first section takes entries that precede any header, and gives load() a section to
// start from.
IniFile::IniFile() : sections_(1) { sections_.front().name = ""; }

bool IniFile::load(const char* path) {
  if (!path) return false;
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path, "r"));
  if (!file) return false;
  auto current = sections_.begin();
  // A line longer than 1023 characters arrives in pieces, each handled as a line of its own.
  char line[1024];
  while (std::fgets(line, sizeof line, file.get())) {
    if (char* end = std::strchr(line, '\n')) *end = 0;
    if (char* end = std::strchr(line, '\r')) *end = 0;
    if (line[0] == ';') continue;
    if (line[0] == '[') {
      // The last bracket closes the header, so "[Server[2]]" yields "Server[2]", the form
      // indexed() builds.
      char* close = std::strrchr(line, ']');
      if (!close) continue;
      current = sections_.insert(std::next(current), Section{});
      current->name = i4_str(line + 1, static_cast<size_t>(close - line - 1));
      continue;
    }
    // Splitting at the first '=' lets a value contain more of them; blanks around it stay in key
    // and value.
    char* equals = std::strchr(line, '=');
    if (!equals) continue;
    current->entries.push_back(
        Entry{i4_str(line, static_cast<size_t>(equals - line)), i4_str(equals + 1)});
  }
  return true;
}

const char* IniFile::find(const char* section, const char* key) const {
  for (const Section& s : sections_) {
    if (i4stricmp(s.name.c_str(), section ? section : "") != 0) continue;
    for (const Entry& e : s.entries)
      if (i4stricmp(e.key.c_str(), key ? key : "") == 0) return e.value.c_str();
    // The first section with the name decides: a later one of the same name is not searched.
    return nullptr;
  }
  return nullptr;
}

namespace {

bool store(const char* value, i4_str& out) {
  if (!value) return false;
  out = value;
  return true;
}

bool store(const char* value, int& out) {
  if (!value) return false;
  // Text without a leading number stores 0 and still counts as found.
  out = std::atoi(value);
  return true;
}

bool store(const char* value, bool& out) {
  if (!value) return false;
  // Anything but "true", such as "1", stores false and still counts as found.
  out = i4stricmp(value, "true") == 0;
  return true;
}

}  // namespace

// Defines four overloads per type: plain, indexed section, indexed key, and both. The temporary
// strings from indexed() live until the full expression ends, which covers the lookup.
#define INI_GETTERS(Name, Type)                                                                \
  bool IniFile::Name(const char* section, const char* key, Type& out) const {                  \
    return store(find(section, key), out);                                                     \
  }                                                                                            \
  bool IniFile::Name(const char* section, int sectionIndex, const char* key, Type& out) const { \
    return store(find(indexed(section, sectionIndex).c_str(), key), out);                      \
  }                                                                                            \
  bool IniFile::Name(const char* section, const char* key, int keyIndex, Type& out) const {    \
    return store(find(section, indexed(key, keyIndex).c_str()), out);                          \
  }                                                                                            \
  bool IniFile::Name(const char* section, int sectionIndex, const char* key, int keyIndex,     \
                     Type& out) const {                                                        \
    return store(find(indexed(section, sectionIndex).c_str(), indexed(key, keyIndex).c_str()), \
                 out);                                                                         \
  }

INI_GETTERS(getString, i4_str)
INI_GETTERS(getInt, int)
INI_GETTERS(getBool, bool)
