// The small readers of text from users, peers and files, on arbitrary text.
// The first input byte picks the reader: 0 dotted-quad addresses, 1 hexadecimal
// identifiers, 2 URLs, 3 tokens, 4 lines, 5 URL decoding, 6 sizes and
// durations, 7 INI files, 8 the text forms of tags.
//
// Each is checked against what it promises: the address reader against the
// C library's scanf, identifiers against their hex form, tokens and lines
// against the text they came from, tag texts through a second round.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/util/TextUtil.h"
#include "core/util/UniqueID.h"
#include "fuzz/fuzz_support.h"
#include "i4min/net/proxy.h"
#include "i4min/string/string.h"

namespace {

void address(const std::string& text) {
  int n[4];
  uint32_t expected = 0;
  if (std::sscanf(text.c_str(), "%d.%d.%d.%d", &n[0], &n[1], &n[2], &n[3]) == 4) {
    for (int i = 0; i < 4; ++i) expected |= (static_cast<uint32_t>(n[i]) & 0xFF) << (8 * i);
  }
  uint32_t ip = parseIP(text.c_str());
  fuzz::check(ip == expected, "address read as scanf reads it");
  i4_str dotted;
  fuzz::check(parseIP(ipToString(ip, dotted)) == ip, "an address through its dotted form");
}

void identifier(const std::string& text) {
  UniqueID id;
  id.data[3] = 0x5A;
  const char* t = text.c_str();
  bool hex = std::strlen(t) == 32;
  for (size_t i = 0; hex && i < 32; ++i) hex = std::isxdigit(static_cast<unsigned char>(t[i])) != 0;
  bool taken = id.fromHex(t);
  fuzz::check(taken == hex, "exactly 32 hexadecimal digits are an identifier");
  if (!taken) {
    fuzz::check(id.data[3] == 0x5A, "a refused text leaves the identifier");
    return;
  }
  char* back = id.toHex();
  for (size_t i = 0; i < 32; ++i) fuzz::check(back[i] == std::tolower(static_cast<unsigned char>(t[i])), "hex form");
  free(back);
}

void url(const std::string& text) {
  i4_str scheme, host, path, file;
  int port = -7;
  if (!i4_split_url(text.c_str(), scheme, host, path, file, port)) return;
  fuzz::check(host.length() > 0 && host.length() <= 4095, "a host of at most 4095 characters");
  fuzz::check(scheme.length() <= 4095 && path.length() <= 4095, "parts of at most 4095 characters");
  fuzz::check(path.length() > 0, "a path");
  const char* last = std::strrchr(path.c_str(), '/');
  fuzz::check(last != nullptr && std::strcmp(file.c_str(), last + 1) == 0, "the file name ends the path");
}

// Separators and the token buffer size come from the first two bytes.
void tokens(const std::string& input) {
  if (input.size() < 2) return;
  std::string separators(1, input[0]);
  separators += ' ';
  int outSize = 2 + static_cast<unsigned char>(input[1]) % 40;  // 1 holds no token
  std::string text = input.substr(2);
  const char* t = text.c_str();
  std::vector<char> out(outSize + 1, 'x');
  std::string joined;
  int pos = 0;
  for (size_t rounds = 0;; ++rounds) {
    fuzz::check(rounds <= std::strlen(t) + 1, "tokens end");
    int next = i4_strtok(t, separators.c_str(), pos, out.data(), outSize);
    if (next == 0) break;
    size_t n = std::strlen(out.data());
    // A token that filled the buffer at the end of the text leaves an empty last one.
    fuzz::check((n >= 1 || next < 0) && n < static_cast<size_t>(outSize), "a token fits its buffer");
    fuzz::check(std::strpbrk(out.data(), separators.c_str()) == nullptr, "a token holds no separator");
    joined += out.data();
    if (next < 0) break;
    fuzz::check(next > pos, "tokens move on");
    pos = next;
  }
  std::string expected;
  for (char c : std::string(t)) {
    if (std::strchr(separators.c_str(), c) == nullptr) expected += c;
  }
  fuzz::check(joined == expected, "tokens are the text without separators");
}

void lines(const std::string& text) {
  const char* t = text.c_str();
  std::vector<char> out(std::strlen(t) + 1);
  std::string joined;
  int index = 0;
  for (size_t rounds = 0;; ++rounds) {
    fuzz::check(rounds <= std::strlen(t) + 1, "lines end");
    char end = i4_read_line(out.data(), t, &index);
    fuzz::check(std::strpbrk(out.data(), "\r\n") == nullptr, "a line holds no line end");
    joined += out.data();
    if (end == 0) break;
  }
  std::string expected;
  for (char c : std::string(t)) {
    if (c != '\r' && c != '\n') expected += c;
  }
  fuzz::check(joined == expected, "lines are the text without line ends");
}

void decode(const std::string& text) {
  std::vector<char> buffer(text.c_str(), text.c_str() + std::strlen(text.c_str()) + 1);
  urlDecode(buffer.data());
  fuzz::check(std::strlen(buffer.data()) <= std::strlen(text.c_str()), "decoding never lengthens");
}

void numbers(const std::string& text) {
  parseSize(text.c_str());
  parseMinutes(text.c_str());
  int64_t n = 0;
  std::memcpy(&n, text.data(), text.size() < 8 ? text.size() : 8);
  formatSize(n);
  formatDuration(n, static_cast<uint32_t>(text.size()));
}

void iniFile(const std::string& text) {
  fuzz::writeFile("fuzz.ini", reinterpret_cast<const uint8_t*>(text.data()), text.size());
  IniFile ini;
  fuzz::check(ini.load("fuzz.ini"), "an INI file opens");
  i4_str value;
  int number = 0;
  bool flag = false;
  ini.getString("", "a", value);
  ini.getString("s", 1, "k", 2, value);
  ini.getInt("s", "k", number);
  ini.getBool("s", 0, "k", flag);
}

// A tag of the type in the first byte takes the rest as its text form; what
// it shows must be taken again to the same showing.
void tagText(const std::string& input) {
  if (input.empty()) return;
  uint8_t type = static_cast<uint8_t>(1 + static_cast<unsigned char>(input[0]) % 8);
  std::unique_ptr<MetaTag> tag(MetaTag::makeTag(type, "t", nullptr));
  fuzz::check(tag != nullptr, "every type makes a tag");
  if (!tag->fromString(input.c_str() + 1)) return;
  std::vector<char> shown(70000);
  if (tag->toString(shown.data(), static_cast<uint32_t>(shown.size())) == nullptr) return;
  std::unique_ptr<MetaTag> again(MetaTag::makeTag(type, "t", nullptr));
  if (type == TAGTYPE_FLOAT || type == TAGTYPE_BLOB) return;  // shown rounded / not read back
  fuzz::check(again->fromString(shown.data()), "a shown value is taken again");
  std::vector<char> reshown(70000);
  again->toString(reshown.data(), static_cast<uint32_t>(reshown.size()));
  fuzz::check(std::strcmp(shown.data(), reshown.data()) == 0, "a value through its text form");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::quiet();
  fuzz::enterScratchDir(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static void (*const modes[])(const std::string&) = {
      address, identifier, url, tokens, lines, decode, numbers, iniFile, tagText,
  };
  return fuzz::runMode(modes, data, size);
}
