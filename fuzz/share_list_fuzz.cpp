// The shared-directory list "share.dat" (entries of a u16 length and the
// path bytes, up to the end of the file) loaded from disk.
//
// Checks: the directories are exactly those of an independent reading of the
// entries (stopping at a cut entry or the length 0xFFFF, empty paths skipped,
// a path only up to its first NUL, a path already listed refused) followed by
// the incoming directory unless an entry named it; whether the directory
// exists plays no part; a save loads back to the same list and saves the
// same bytes again.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/util/LL.h"
#include "core/util/TextUtil.h"
#include "fuzz/fuzz_support.h"
#include "transfer/ShareList.h"

namespace {

const char* const kIncoming = "incoming";

std::vector<std::string> paths(ShareList& list) {
  LL copies;
  list.forEachDirectory(&copies);
  std::vector<std::string> out;
  LLNode* cursor = nullptr;
  while (auto* path = static_cast<i4_str*>(copies.next(cursor))) {
    out.push_back(path->c_str() ? path->c_str() : "");
    delete path;
  }
  return out;
}

// What paths that samePath calls equal have in common: letters lowered,
// separators alike, trailing separators dropped. Entries are compared only
// with those of their key, so that a list of thousands stays cheap to check.
std::string coarseKey(const std::string& path) {
  std::string key;
  for (char c : path) key += c == '\\' ? '/' : lowerChar(c);
  while (!key.empty() && key.back() == '/') key.pop_back();
  return key;
}

// Whether a path samePath calls equal to path was taken (then path is taken).
bool takenBefore(std::unordered_map<std::string, std::vector<std::string>>& taken, const std::string& path) {
  std::vector<std::string>& alike = taken[coarseKey(path)];
  for (auto& held : alike) {
    if (ShareList::samePath(held.c_str(), path.c_str())) return true;
  }
  alike.push_back(path);
  return false;
}

// The list the file should give, read without the class under test.
std::vector<std::string> expected(const uint8_t* data, size_t size) {
  std::vector<std::string> out;
  std::unordered_map<std::string, std::vector<std::string>> taken;
  bool seen = false;
  for (size_t at = 0; at < size;) {
    if (size - at < 2) break;
    size_t n = data[at] | size_t(data[at + 1]) << 8;
    if (n == 0xFFFF || size - at - 2 < n) break;
    std::string path(reinterpret_cast<const char*>(data + at + 2), n);
    path = path.c_str();  // the text ends at a NUL
    at += 2 + n;
    if (ShareList::samePath(path.c_str(), kIncoming)) seen = true;
    if (!path.empty() && !takenBefore(taken, path)) out.push_back(path);
  }
  if (!seen) out.push_back(kIncoming);
  return out;
}

std::string fileBytes(const char* name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

ShareList* loaded(const char* file) {
  auto* list = new ShareList;
  list->incomingDir = [] { return i4_str(kIncoming); };
  list->load(file);
  return list;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::quiet();
  fuzz::enterScratchDir(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::clearScratchDir();
  fuzz::writeFile("share.dat", data, size);
  std::unique_ptr<ShareList> first(loaded("share.dat"));
  std::vector<std::string> dirs = paths(*first);
  fuzz::check(dirs == expected(data, size), "directories as the entries give them");

  fuzz::check(first->save("saved.dat"), "save");
  std::unique_ptr<ShareList> again(loaded("saved.dat"));
  fuzz::check(paths(*again) == dirs, "a save loads back alike");
  fuzz::check(again->save("saved2.dat"), "second save");
  fuzz::check(fileBytes("saved.dat") == fileBytes("saved2.dat"), "a second save writes the same bytes");
  return 0;
}
