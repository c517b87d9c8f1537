/*
 * Splits a file name into words and filters them, turns a word into its index key, and computes a
 * skip probability; the three functions share no state, and a caller passes each chosen word on to
 * keywordID.
 */
#include "overlay/Keywords.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <strings.h>

#include "core/util/Digest.h"
#include "i4min/string/string.h"

namespace {

constexpr size_t kMaxNameLength = 255;
constexpr int kWordBufferSize = 256;
constexpr const char* kSeparators = " ,_-.(){}[]!?<>:\\/\t\n";

// The last 3 characters when the 4th from the end is '.', else "".
std::string extensionOf(const std::string& name) {
  // "a.mp3" gives "mp3"; ".mp3" is too short and "a.jpeg" has its dot elsewhere, so both give "".
  if (name.size() > 4 && name[name.size() - 4] == '.') return name.substr(name.size() - 3);
  return std::string();
}

bool isKeyword(const char* word, const std::string& extension) {
  if (std::strlen(word) <= 2) return false;
  // Drops the word wherever it occurs, not just at the end: "mp3 hits.mp3" yields only "hits".
  if (!extension.empty() && extension == word) return false;
  return strcasecmp(word, "the") != 0;
}

}  // namespace

std::vector<std::string> chooseKeywords(const std::string& fullName) {
  std::vector<std::string> words;
  const std::string name = fullName.substr(0, kMaxNameLength);
  const std::string extension = extensionOf(name);
  // Room for 255 characters and the terminator, so even an uncut name without separators fits.
  char word[kWordBufferSize];
  int position = 0;
  while (static_cast<int>(words.size()) < kMaxKeywords) {
    const int next = i4_strtok(name.c_str(), kSeparators, position, word, kWordBufferSize);
    if (next == 0) break;
    if (isKeyword(word, extension)) words.emplace_back(word);
    // A negative position still came with a word, so it is tested only after that word was taken;
    // 0 came with none.
    if (next < 0) break;
    position = next;
  }
  return words;
}

UniqueID keywordID(const std::string& word) {
  std::string lower = word;
  // The cast matters: tolower is undefined for negative char values.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  UniqueID id;
  md4OfString(&id, lower.c_str());
  return id;
}

double keywordSkipChance(int others) {
  if (others <= 4) return 0.0;
  // Dividing by 2.0 keeps odd counts exact; 8 others give 0.0001^(1/4) = 0.1.
  return std::pow(0.0001, 1.0 / (others / 2.0));
}
