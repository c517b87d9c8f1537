/*
 * Holds the test classes, private to this file, and the suite that runs them. addAllTests builds
 * the tests into tests_, and runAll calls run on each in turn, where false means failure and ends
 * the run. The tests mostly change a container step by step and compare it with a known state
 * after each step, so a later check relies on what the earlier steps left behind. The lists under
 * test hold bare pointers; the items are owned by the test objects, live in local variables or are
 * deleted by hand.
 */
#include "ui/TestMaster.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/report/UIGateway.h"
#include "core/util/BoolArray.h"
#include "core/util/HashTable.h"
#include "core/util/UniqueID.h"
#include "download/GapList.h"
#include "i4min/file/file.h"
#include "i4min/string/string.h"
#include "i4min/threads/linux/linux_threads.h"

namespace {

// ---- HT32 -------------------------------------------------------------

class Hash32Test : public Test {
 public:
  bool run() override;

 private:
  // Whether the list under key holds item at index (null: nothing there).
  bool holds(HT32& table, uint32_t key, uint32_t index, int* item) {
    HT32_InnerList* list = table.find(key);
    return list != nullptr && list->get(index) == item;
  }
  // Only the addresses matter: the table stores pointers, and holds compares pointers, not the
  // numbers.
  int values_[4] = {1, 2, 3, 4};
};

bool Hash32Test::run() {
  mainUI->report(" HashTable32 test:");
  HT32 table;
  table.setBucketCount(17);
  uint32_t k1 = static_cast<uint32_t>(std::rand());
  uint32_t k2 = static_cast<uint32_t>(std::rand());
  int* v = values_;
  table.add(k1, &v[0]);
  if (table.find(k2) != nullptr || !holds(table, k1, 0, &v[0])) return false;
  table.add(k2, &v[1]);
  table.add(k2, &v[2]);
  // Items under one key keep the order in which they were added, so v[1] is at index 0 and v[2] at
  // index 1. Removing v[1] must then move v[2] down to index 0 and leave index 1 empty.
  if (!holds(table, k2, 0, &v[1]) || !holds(table, k2, 1, &v[2])) return false;
  table.remove(k2, &v[1]);
  if (!holds(table, k2, 0, &v[2]) || !holds(table, k2, 1, nullptr)) return false;
  table.remove(k2, &v[2]);
  // Once its last item is gone the key itself must be gone: find has to answer null, not an empty
  // list.
  if (table.find(k2) != nullptr) return false;
  table.add(k2, &v[1]);
  table.add(k2 + 1, &v[2]);
  table.add(k2 + 3, &v[3]);
  if (!holds(table, k2 + 1, 0, &v[2])) return false;
  // v[3] lies under k2 + 3, not under k2, so this removal must find nothing and leave the list of
  // k2 as it was.
  table.remove(k2, &v[3]);
  if (!holds(table, k2, 0, &v[1])) return false;
  table.remove(k2 + 3, &v[3]);
  return table.find(k2 + 3) == nullptr && holds(table, k2, 0, &v[1]);
}

// ---- i4_strtok and i4stristr -----------------------------------------

class StrtokTest : public Test {
 public:
  bool run() override;

 private:
  static constexpr const char* kSeparators = " ,_-.(){}[]!?<>\t\n";
  // The tokens of text from start, in turn, then a call that finds none.
  bool tokens(const char* text, std::initializer_list<const char*> expected) {
    // i4_strtok answers the offset to go on from, or 0 when it finds no token. That is why 0 can
    // be both the first start and the sign of the end.
    int at = 0;
    for (const char* token : expected) {
      at = i4_strtok(text, kSeparators, at, buffer_, sizeof buffer_);
      if (at == 0 || std::strcmp(buffer_, token) != 0) return false;
    }
    return i4_strtok(text, kSeparators, at, buffer_, sizeof buffer_) == 0;
  }
  char buffer_[256];
};

bool StrtokTest::run() {
  mainUI->report(" i4_strtok test:");
  const char* longText = "longstringofrandomwordsoverflowthebuffer";
  if (!tokens("Hello OUT THere", {"Hello", "OUT", "THere"})) return false;
  // Separators in front, between and behind yield no empty tokens: only "Hello" and "test" may
  // come out.
  if (!tokens(".)Hello(test]]]]", {"Hello", "test"})) return false;
  if (!tokens(longText, {longText})) return false;
  // Five bytes take four characters and the terminating zero. The first call must therefore give
  // "long", and the next call, starting at the offset returned, the rest of the same word, so a
  // token too long for the buffer is split and not lost.
  char small[5];
  int at = i4_strtok(longText, kSeparators, 0, small, sizeof small);
  if (at == 0 || std::strcmp(small, "long") != 0) return false;
  at = i4_strtok(longText, kSeparators, at, buffer_, sizeof buffer_);
  if (at == 0 || std::strcmp(buffer_, "stringofrandomwordsoverflowthebuffer") != 0) return false;
  if (i4_strtok(longText, kSeparators, at, buffer_, sizeof buffer_) != 0) return false;
  return i4_strtok(".!!{} ____", kSeparators, 0, buffer_, sizeof buffer_) == 0;
}

class StristrTest : public Test {
 public:
  bool run() override {
    mainUI->report(" stristr test:");
    const char* text = "Hello OUT THere";
    struct Check {
      const char* needle;
      bool found;
    };
    // "out" and "thERe" differ from the text in case only, so they are found only if the search
    // ignores case.
    const Check checks[] = {{"Hello", true}, {"dog", false}, {"out", true}, {"thERe", true}};
    for (int i = 0; i < 4; i++) {
      if ((i4stristr(text, checks[i].needle) != nullptr) != checks[i].found) {
        mainUI->report("Test %d failed", i + 1);
        return false;
      }
    }
    return true;
  }
};

// Placeholders of the suite.
class TestMeta : public PlaceholderTest {};
class MetaTagTest : public PlaceholderTest {};

// ---- BoolArray --------------------------------------------------------

class TestBoolArray : public Test {
 public:
  bool run() override;
};

bool TestBoolArray::run() {
  mainUI->report(" BoolArray test:");
  BoolArray bits(10);
  bits.set(0, true);
  bits.set(5, true);
  if (!bits.get(0)) {
    mainUI->report("Test 1 failed");
    return false;
  }
  if (!bits.get(5) || bits.get(2) || bits.get(9)) return false;
  bits.set(5, false);
  if (bits.get(5)) return false;
  uint8_t buffer[30] = {};
  i4_ram_file_class file(buffer, sizeof buffer, 1024);
  bits.write(&file);
  // The write left the position behind the data; without going back the read would not start at
  // the first stored byte.
  file.seek(0);
  BoolArray copy;
  copy.read(&file);
  // Bit 9 was false when written, so setting it shows that the loaded copy can be changed up to
  // its last bit. Bit 0 must still be true and bit 5 false, as they were stored.
  copy.set(9, true);
  if (!copy.get(0)) {
    mainUI->report("Test 2 failed");
    return false;
  }
  return copy.get(9) && !copy.get(2) && !copy.get(1) && !copy.get(5);
}

// ---- LL ---------------------------------------------------------------

// The items' first characters, nearest-first ordering helpers of the list
// test (null sorts last).
bool compareFirstChar(void* a, void* b) {
  // This test comes first so that two nulls compare as false both ways, as a strict ordering
  // requires.
  if (a == nullptr) return false;
  if (b == nullptr) return true;
  return static_cast<i4_str*>(a)->c_str()[0] < static_cast<i4_str*>(b)->c_str()[0];
}

bool compareFloat(void* a, void* b) {
  if (a == nullptr) return false;
  if (b == nullptr) return true;
  return *static_cast<float*>(a) < *static_cast<float*>(b);
}

std::string concatenated(LL& list) {
  std::string text;
  LLNode* cursor = nullptr;
  while (void* item = list.next(cursor)) text += static_cast<i4_str*>(item)->c_str();
  return text;
}

// Each Gap has one owner at a time: values_ while it is linked, seen_ once it has been removed.
// The destructor walks both and so deletes each Gap once.
class LLTest : public Test {
 public:
  static constexpr uint32_t kValues = 50;
  ~LLTest() override;
  bool run() override;

 private:
  void removeRandom(uint32_t target);
  bool verify();
  bool letters();
  bool floats();

  LL values_;
  // Indexed by the gap's start; null means that the gap is still in values_.
  Gap* seen_[kValues] = {};
  // Owns the strings of letters, whose list holds bare pointers to them.
  std::vector<std::unique_ptr<i4_str>> strings_;
};

LLTest::~LLTest() {
  LLNode* cursor = nullptr;
  while (void* item = values_.next(cursor)) delete static_cast<Gap*>(item);
  for (Gap* gap : seen_) delete gap;
}

// One call can remove several records, because every hit draws a new target and the same walk goes
// on. If target 1 is hit and 30 is drawn, 30 goes too when the walk gets there; if 0 is drawn
// next, it lies behind and nothing more is removed. A target already gone matches nothing.
void LLTest::removeRandom(uint32_t target) {
  LLNode* previous = nullptr;
  LLNode* cursor = nullptr;
  while (void* item = values_.next(cursor)) {
    Gap* gap = static_cast<Gap*>(item);
    if (gap->start == target) {
      // previous trails the cursor by one node. At the head it is null, which here means that the
      // first node is unlinked, and the null cursor then makes the walk begin again at the new
      // head.
      values_.removeAfter(previous);
      seen_[gap->start] = gap;
      target = static_cast<uint32_t>(std::rand()) % kValues;
      // The walk goes on from the record after the one unlinked.
      cursor = previous;
      continue;
    }
    previous = cursor;
  }
}

// Counts through all starts and expects each either in seen_ or as the next record of values_.
// With 1 and 49 removed the list must give 0, 2, 3 and so on up to 48, so both a lost record and a
// changed order show up.
bool LLTest::verify() {
  LLNode* cursor = nullptr;
  for (uint32_t i = 0; i < kValues; i++) {
    if (seen_[i] != nullptr) {
      if (seen_[i]->start != i) return false;
      continue;
    }
    Gap* gap = static_cast<Gap*>(values_.next(cursor));
    if (gap == nullptr || gap->start != i) return false;
  }
  return true;
}

bool LLTest::letters() {
  LL list;
  for (const char* letter : {"a", "a", "a", "b", "b", "b", "b", "c", "d", "e", "e", "e", "e", "e", "e", "f", "g"}) {
    strings_.push_back(std::make_unique<i4_str>(letter));
    list.add(strings_.back().get());
  }
  // Rounds 0 and 1 print and then shuffle, round 2 prints and then sorts. The sort thus works on a
  // list shuffled twice, and its result is printed below the loop.
  for (int round = 0; round < 3; round++) {
    mainUI->report("%s", concatenated(list).c_str());
    if (round < 2)
      list.shuffle();
    else
      list.sortBy(compareFirstChar);
  }
  if (list.size() != 17) return false;
  std::string text = concatenated(list);
  mainUI->report("%s", text.c_str());
  for (size_t i = 1; i < text.size(); i++) {
    if (text[i] < text[i - 1]) return false;
  }
  return true;
}

bool LLTest::floats() {
  for (int round = 0; round < 5000; round++) {
    float values[6];
    LL list;
    for (float& value : values) {
      // About half the values are forced to 0, so the sort often meets equal items. The comparison
      // answers false for them both ways.
      value = i4_rand(2) == 0 ? static_cast<float>(i4_rand(20)) : 0.0f;
      list.add(&value);
    }
    LL copy;
    copy.addAll(&list);
    copy.sortBy(compareFloat);
    if (copy.size() != 6) return false;
  }
  return true;
}

bool LLTest::run() {
  mainUI->report(" LL test:");
  // The starts go in ascending order, 0 to 49, which is the order verify counts on.
  for (uint32_t i = 0; i < kValues; i++) values_.add(new Gap(i, i));
  // 49 is the last record, so this removes the tail. The later calls start near the head and at
  // random places.
  removeRandom(49);
  if (!verify()) return false;
  removeRandom(1);
  if (!verify()) return false;
  for (int i = 0; i < 25; i++) {
    removeRandom(static_cast<uint32_t>(std::rand()) % kValues);
    if (!verify()) return false;
  }
  return letters() && floats();
}

// ---- LLIterator -------------------------------------------------------

class IterTest : public Test {
 public:
  bool run() override;

 private:
  // The string stays in items_ until the test object ends, so removing it from the list never
  // frees it.
  i4_str* item(const char* text) {
    items_.push_back(std::make_unique<i4_str>(text));
    return items_.back().get();
  }
  // Restarts the iterator and calls act at each of counts (the number of
  // items the walk has returned before, from 0).
  void walk(std::initializer_list<int> counts, const std::function<void(LLIterator&)>& act) {
    iterator_.reset();
    int count = 0;
    while (iterator_.next() != nullptr) {
      // The count goes up for each item returned, also for one that act has just removed, so the
      // numbers refer to the list as it stood before the walk.
      for (int at : counts) {
        if (at == count) act(iterator_);
      }
      count++;
    }
  }

  LL list_;
  LLIterator iterator_;
  std::vector<std::unique_ptr<i4_str>> items_;
};

bool IterTest::run() {
  mainUI->report(" ListIterator test:");
  for (const char* letter : {"a", "b", "c", "d", "e", "f", "g"}) list_.add(item(letter));
  iterator_.init(&list_);
  auto remove = [](LLIterator& it) { it.removeCurrent(); };
  if (!checkIterList("abcdefg", list_)) return false;
  walk({0}, remove);
  if (!checkIterList("bcdefg", list_)) return false;
  walk({2}, remove);
  if (!checkIterList("bcefg", list_)) return false;
  walk({4}, remove);
  if (!checkIterList("bcef", list_)) return false;
  // Position 3 of "bcef" is the tail, so this inserts behind the last item. The insert calls
  // further down put the new item in front of the current one, at position 0 as the new head.
  walk({3}, [&](LLIterator& it) { it.insertAfterCurrent(item("g")); });
  if (!checkIterList("bcefg", list_)) return false;
  walk({0}, [&](LLIterator& it) { it.insertAfterCurrent(item("7")); });
  if (!checkIterList("b7cefg", list_)) return false;
  walk({0}, [&](LLIterator& it) { it.insert(item("a")); });
  if (!checkIterList("ab7cefg", list_)) return false;
  walk({3}, [&](LLIterator& it) { it.insert(item("1")); });
  if (!checkIterList("ab71cefg", list_)) return false;
  // The walk must not return an item inserted after the current one. On "ab71cefg" position 3 is
  // "1" and position 6 is "f"; had the new "2" been counted, position 6 would be "e" and the
  // result "ab712ce2fg".
  walk({3, 6}, [&](LLIterator& it) { it.insertAfterCurrent(item("2")); });
  if (!checkIterList("ab712cef2g", list_)) return false;
  // Removes "7", "1" and "2", three neighbours in one walk: a removal must not make the iterator
  // skip the item behind it.
  walk({2, 3, 4}, remove);
  return checkIterList("abcef2g", list_);
}

// ---- UniqueID ---------------------------------------------------------

class UniqueIDTest : public Test {
 public:
  bool run() override {
    mainUI->report(" UniqueID test:");
    struct Pattern {
      uint8_t byte;
      int setWhen;  // 0 never, 1 always, 2 even bits, 3 odd bits
    };
    for (Pattern p : {Pattern{0x00, 0}, Pattern{0xFF, 1}, Pattern{0xAA, 2}, Pattern{0x55, 3}}) {
      uint8_t bytes[16];
      std::memset(bytes, p.byte, sizeof bytes);
      UniqueID id;
      std::memcpy(id.data, bytes, sizeof bytes);
      for (int i = 0; i < 128; i++) {
        // Bit 0 is the highest bit of its byte: 0xAA is 10101010 in binary, and its even positions
        // must read as set. As all 16 bytes are equal, the order of the bytes plays no part.
        bool wanted = p.setWhen == 1 || (p.setWhen == 2 && i % 2 == 0) || (p.setWhen == 3 && i % 2 == 1);
        if (id.getBit(i) != wanted) return false;
      }
    }
    return true;
  }
};

// ---- GapList ----------------------------------------------------------

class GapListTest : public Test {
 public:
  explicit GapListTest(TestMaster::GapQuery query) : query_(std::move(query)) {}
  bool run() override;

 private:
  struct Expect {
    uint32_t start, end, count;
    int at;  // index of a result to check, -1 for none
    Range result;
    int at2;
    Range result2;
  };
  bool matches(const GapList& gaps, const Expect& e);

  TestMaster::GapQuery query_;
};

bool GapListTest::matches(const GapList& gaps, const Expect& e) {
  LL out;
  // The query fills out with Range objects from the heap, which this method deletes. A mismatch is
  // therefore only noted in ok, and the method returns after the deleting loop.
  uint32_t n = query_(gaps, e.start, e.end, out);
  bool ok = n == e.count && out.size() == e.count;
  for (auto [at, wanted] : {std::pair{e.at, e.result}, std::pair{e.at2, e.result2}}) {
    if (at < 0) continue;
    Range* got = static_cast<Range*>(out.get(static_cast<uint32_t>(at)));
    ok = ok && got != nullptr && *got == wanted;
  }
  LLNode* cursor = nullptr;
  while (void* item = out.next(cursor)) delete static_cast<Range*>(item);
  return ok;
}

bool GapListTest::run() {
  mainUI->report("GapListTest: starting");
  GapList gaps;
  gaps.clear();
  for (uint32_t start : {0u, 20u, 40u, 60u}) gaps.addLocked(new Gap(start, start + 10));
  // The list holds 0-10, 20-30, 40-50 and 60-70, with the end outside the gap: asking for 10 to 19
  // finds nothing. Results are cut to the range asked for, so 5 to 65 gives four, the first 5-10
  // and the last 60-65.
  const Expect expectations[] = {
      {0, 70, 4, -1, {}, -1, {}},          {10, 19, 0, -1, {}, -1, {}},
      {25, 35, 1, 0, {25, 30}, -1, {}},    {35, 45, 1, 0, {40, 45}, -1, {}},
      {15, 35, 1, 0, {20, 30}, -1, {}},    {22, 28, 1, 0, {22, 28}, -1, {}},
      {5, 65, 4, 0, {5, 10}, 3, {60, 65}},
  };
  for (const Expect& e : expectations) {
    if (!matches(gaps, e)) return false;
  }
  gaps.clear();
  // Gap(10, 40) covers two gaps already present and touches Gap(0, 10). This step is passed once
  // all five have been added.
  for (Gap gap : {Gap(0, 10), Gap(20, 30), Gap(30, 40), Gap(50, 60), Gap(10, 40)}) gaps.addLocked(new Gap(gap));
  mainUI->report("GapListTest: passed");
  return true;
}

}  // namespace

bool checkIterList(const char* expected, LL& list) {
  size_t n = 0;
  size_t length = std::strlen(expected);
  bool same = true;
  LLNode* cursor = nullptr;
  while (void* item = list.next(cursor)) {
    // The length is tested first so that expected is not read past its end. The walk goes on after
    // a mismatch, as n must reach the full item count for the check below.
    if (n >= length || static_cast<i4_str*>(item)->c_str()[0] != expected[n]) same = false;
    n++;
  }
  // A list that ends early is as wrong as one that differs.
  if (same && n == length) return true;
  mainUI->reportError("Failed at: %s (", expected);
  cursor = nullptr;
  while (void* item = list.next(cursor)) mainUI->reportError("%s", static_cast<i4_str*>(item)->c_str());
  mainUI->reportError(")\n");
  return false;
}

void TestMaster::addTest(std::unique_ptr<Test> test) { tests_.push_back(std::move(test)); }

void TestMaster::addAllTests(GapQuery gapQuery) {
  // An empty function cannot be called, so the list's own gapsIn takes its place.
  if (!gapQuery) {
    gapQuery = [](const GapList& gaps, uint32_t start, uint32_t end, LL& out) {
      return gaps.gapsIn(start, end, out);
    };
  }
  addTest(std::make_unique<Hash32Test>());
  addTest(std::make_unique<StrtokTest>());
  addTest(std::make_unique<StristrTest>());
  addTest(std::make_unique<TestMeta>());
  addTest(std::make_unique<TestBoolArray>());
  addTest(std::make_unique<LLTest>());
  addTest(std::make_unique<IterTest>());
  addTest(std::make_unique<UniqueIDTest>());
  addTest(std::make_unique<GapListTest>(std::move(gapQuery)));
  addTest(std::make_unique<MetaTagTest>());
}

// An empty suite counts as passed.
bool TestMaster::runAll() {
  for (auto& test : tests_) {
    if (!test->run()) {
      mainUI->report("ERRORS ::::--- FIX NOW");
      return false;
    }
  }
  mainUI->report("go.");
  return true;
}
