// The console commands that search the overlay's index and list what the
// search found.
#include <cstdint>
#include <cstring>
#include <mutex>

#include "core/meta/Meta.h"
#include "core/meta/MetaTag.h"
#include "core/net/MessageQ.h"
#include "core/report/UIGateway.h"
#include "core/search/Search.h"
#include "core/util/LL.h"
#include "overlay/Service.h"
#include "ui/UIText.h"
#include "ui/console/CommandWords.h"
#include "ui/console/FlockCLC.h"

namespace {

// Words shorter than this neither name a search nor narrow one.
constexpr size_t kMinWordLength = 3;

bool longEnough(const char* word) { return word != nullptr && std::strlen(word) >= kMinWordLength; }

// The text after the "-" of the last word that begins with one; null when
// no word does, or when that word is the "-" alone (it names no type).
const char* typeOf(const char* const words[FlockCLC::kSearchWords]) {
  const char* type = nullptr;
  for (int i = 0; i < FlockCLC::kSearchWords; ++i) {
    if (words[i] && words[i][0] == '-') type = words[i] + 1;
  }
  return type && type[0] ? type : nullptr;
}

}  // namespace

void FlockCLC::cmdSearch(char* line) {
  CommandWords split(line);
  split.next();
  const char* words[kSearchWords];
  for (const char*& word : words) word = split.next();
  search(words);
}

void FlockCLC::search(const char* const words[kSearchWords]) {
  clearResults();
  if (!longEnough(words[0])) {
    mainUI->report("%s", uiText("searchTooShort", "Search string must be longer than 2 characters.").c_str());
    return;
  }
  auto* request = new ServiceSearch(words[0]);
  // A word with its "-" counts as text too: the type condition comes on top.
  for (int i = 1; i < kSearchWords; ++i) {
    if (longEnough(words[i])) request->addNode(new SN_FindStr(words[i]), SN_AND);
  }
  if (const char* type = typeOf(words))
    request->addNode(new SN_StrTagCompare(WellKnownTagTable::entry(TAG_TYPE)->wireName, type), SN_AND);
  if (!messageQ.post(IMSG_SEARCH, request)) request->release();
}

void FlockCLC::cmdViewResults(char* line) {
  CommandWords words(line);
  words.next();
  const char* number = words.next();
  if (number == nullptr) {
    // Captured: the console pages the table once the command has run.
    pager().reset();
    printList(&results());
    return;
  }
  const int32_t n = i4atoi(number);
  // Held while the record prints, so a new search cannot delete it meanwhile.
  std::lock_guard<MetaList> hold(results());
  Meta* record = nullptr;
  if (n > 0) {
    LLIterator it(results().list());
    it.skip(static_cast<uint32_t>(n - 1));
    record = static_cast<Meta*>(it.next());
  }
  printMetaInfo(record);
}
