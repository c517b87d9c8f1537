// The word filter's "filters.txt" read from arbitrary bytes.
//
// The words it keeps are non-empty, at most one piece long and free of line
// ends; written out as the filter shows them and read again they give the
// same words; and a record whose name holds one of them is filtered.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/meta/FileList.h"
#include "core/search/FilterMaster.h"
#include "fuzz/fuzz_support.h"

namespace {

// The first word of the shown words ("word\r\n..."), or "".
std::string firstWord(const i4_str& words) {
  const char* text = words.c_str();
  const char* end = std::strstr(text, "\r\n");
  return end == nullptr ? std::string() : std::string(text, end);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::quiet();
  fuzz::enterScratchDir(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::writeFile("filters.txt", data, size);
  FilterMaster filter;
  fuzz::check(filter.load("filters.txt"), "the filter file opens");
  i4_str words;
  filter.wordsText(words);

  FilterMaster again;
  fuzz::check(again.save(words.c_str(), "again.txt") && again.load("again.txt"), "shown words save and load");
  i4_str wordsAgain;
  again.wordsText(wordsAgain);
  fuzz::check(words == wordsAgain, "shown words read back to the same words");

  std::string word = firstWord(words);
  fuzz::check(word.size() <= FilterMaster::MAX_WORD, "a word is at most one piece");
  FileList list;
  auto* record = new FileMeta();
  list.add(record);
  if (!word.empty() && word.size() <= 100) {
    std::string name = "<" + word + ">";
    record->setName(name.c_str());
    fuzz::check(filter.isFiltered(record), "a name holding a word is filtered");
    filter.removeMatches(&list);
    fuzz::check(list.get(0) == nullptr, "a filtered record leaves the list");
  }
  list.deleteAll();
  return 0;
}
