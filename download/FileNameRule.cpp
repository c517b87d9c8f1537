#include "download/FileNameRule.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The text after the last '/' or '\\' (the whole name when it has none).
// Separators at the end belong to no token, so "a/b/" gives "b".
std::string lastToken(const char* name) {
  std::string text = name ? name : "";
  size_t end = text.find_last_not_of("/\\");
  if (end == std::string::npos) return {};
  size_t start = text.find_last_of("/\\", end);
  start = start == std::string::npos ? 0 : start + 1;
  return text.substr(start, end + 1 - start);
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }
bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Cuts text to at most maxBytes bytes without leaving the lead bytes of a
// UTF-8 character behind (at most three bytes go back, so text that is not
// UTF-8 still keeps almost all of its room).
void cutTo(std::string& text, size_t maxBytes) {
  if (text.size() <= maxBytes) return;
  size_t cut = maxBytes;
  for (int back = 0; back < 3 && cut > 1 && isContinuation(text[cut]); ++back) --cut;
  text.resize(cut);
}

}  // namespace

i4_str safeComponent(const char* name, const UniqueID& fileHash, size_t maxBytes) {
  if (maxBytes < 4) maxBytes = 4;
  std::string component = lastToken(name);
  for (char& c : component) {
    if (isControl(static_cast<unsigned char>(c))) c = '_';
  }
  if (component.empty()) {
    char* hex = fileHash.toHex();
    component = hex ? hex : "";
    free(hex);
  }
  // The cut comes before the dot names: cutting can leave one behind.
  cutTo(component, maxBytes);
  if (component == ".") component = "_";
  if (component == "..") component = "__";
  return i4_str(component.c_str());
}
