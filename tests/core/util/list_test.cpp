// Lists: LL operations and their fall-backs, the walking cursor, the sort's
// exact order, shuffle, and LLsafe shared by several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/util/LL.h"

namespace {

// Items are letters; each letter has one stable address.
char* L(char c) {
  // The same letter gives the same address on every call, so lists that compare pointers can find
  // it again. The cast to unsigned char keeps the index from going negative where char is signed.
  static char letters[256];
  letters[static_cast<unsigned char>(c)] = c;
  return &letters[static_cast<unsigned char>(c)];
}

// This calls the virtual add(), so a derived list's own add() sees each letter.
void fill(LL& list, const std::string& letters) {
  for (char c : letters) list.add(L(c));
}

// The items in walk order, with the count and the tail checked on the way:
// appending after the walk must land behind the last item.
std::string show(LL& list) {
  std::string out;
  LLNode* cursor = nullptr;
  while (void* item = list.next(cursor)) out += *static_cast<char*>(item);
  EXPECT_EQ(list.size(), out.size());
  EXPECT_EQ(list.count(), out.size());
  // A stale tail would lose the marker or link it in the wrong place, which the second walk shows
  // and the count alone might not.
  list.append(L('#'));
  LLNode* probe = nullptr;
  std::string withTail;
  while (void* item = list.next(probe)) withTail += *static_cast<char*>(item);
  EXPECT_EQ(withTail, out + "#");
  // This restores the list, so show() can be called in the middle of a test. It removes the first
  // '#' found, so the lists under test must not hold one themselves.
  list.remove(L('#'));
  return out;
}

struct ListCase {
  const char* name;
  std::string start;
  std::function<void(LL&)> op;
  std::string expected;
};

TEST(LL, OperationsTable) {
  // Expected strings are the list after op has run on start. Null items are ignored, and indexes
  // past the end either append (set, insertAt) or answer null (get, removeAt). In "addAll of
  // itself doubles" the walk must stop at the old end, since following the nodes it appends would
  // never finish.
  const std::vector<ListCase> cases = {
      {"add appends", "ab", [](LL& l) { l.add(L('c')); }, "abc"},
      {"add of null ignored", "ab", [](LL& l) { l.add(nullptr); }, "ab"},
      {"addFirst prepends", "bc", [](LL& l) { l.addFirst(L('a')); }, "abc"},
      {"addFirst on empty is also tail", "", [](LL& l) { l.addFirst(L('a')); }, "a"},
      {"addFirst of null ignored", "ab", [](LL& l) { l.addFirst(nullptr); }, "ab"},
      {"addUnique of a held item", "ab", [](LL& l) { EXPECT_FALSE(l.addUnique(L('a'))); }, "ab"},
      {"addUnique of a new item", "ab", [](LL& l) { EXPECT_TRUE(l.addUnique(L('c'))); }, "abc"},
      {"set in place", "abc", [](LL& l) { l.set(1, L('x')); }, "axc"},
      {"set past the end appends", "abc", [](LL& l) { l.set(5, L('x')); }, "abcx"},
      {"set of null ignored", "abc", [](LL& l) { l.set(1, nullptr); }, "abc"},
      {"insertAt 0", "abc", [](LL& l) { l.insertAt(0, L('x')); }, "xabc"},
      {"insertAt middle", "abc", [](LL& l) { l.insertAt(2, L('x')); }, "abxc"},
      {"insertAt count appends", "abc", [](LL& l) { l.insertAt(3, L('x')); }, "abcx"},
      {"insertAt far past the end appends", "abc", [](LL& l) { l.insertAt(9, L('x')); }, "abcx"},
      {"remove first occurrence only", "abab",
       [](LL& l) { EXPECT_TRUE(l.remove(L('a'))); }, "bab"},
      {"remove twice removes both", "abab",
       [](LL& l) { EXPECT_TRUE(l.remove(L('a'))); EXPECT_TRUE(l.remove(L('a'))); }, "bb"},
      {"remove of an absent item", "ab", [](LL& l) { EXPECT_FALSE(l.remove(L('z'))); }, "ab"},
      {"remove of the tail", "abc", [](LL& l) { EXPECT_TRUE(l.remove(L('c'))); }, "ab"},
      {"removeAt middle", "abc", [](LL& l) { EXPECT_EQ(l.removeAt(1), L('b')); }, "ac"},
      {"removeAt tail", "abc", [](LL& l) { EXPECT_EQ(l.removeAt(2), L('c')); }, "ab"},
      {"removeAt past the end", "abc", [](LL& l) { EXPECT_EQ(l.removeAt(3), nullptr); }, "abc"},
      {"removeAt negative", "abc", [](LL& l) { EXPECT_EQ(l.removeAt(-1), nullptr); }, "abc"},
      {"removeAt on empty", "", [](LL& l) { EXPECT_EQ(l.removeAt(0), nullptr); }, ""},
      {"clear", "abc", [](LL& l) { l.clear(); }, ""},
      {"get in range and past the end", "abc",
       [](LL& l) {
         EXPECT_EQ(l.get(0), L('a'));
         EXPECT_EQ(l.get(2), L('c'));
         EXPECT_EQ(l.get(3), nullptr);
       },
       "abc"},
      {"firstItem", "abc", [](LL& l) { EXPECT_EQ(l.firstItem(), L('a')); }, "abc"},
      {"firstItem of empty", "", [](LL& l) { EXPECT_EQ(l.firstItem(), nullptr); }, ""},
      {"contains", "abc",
       [](LL& l) {
         EXPECT_TRUE(l.contains(L('b')));
         EXPECT_FALSE(l.contains(L('z')));
         EXPECT_FALSE(l.contains(nullptr));
       },
       "abc"},
      {"removeAfter null removes the first", "abc",
       [](LL& l) { EXPECT_NE(l.removeAfter(nullptr), nullptr); }, "bc"},
      {"removeAfter null on empty", "", [](LL& l) { EXPECT_EQ(l.removeAfter(nullptr), nullptr); }, ""},
      {"removeAfter the node before the tail", "abc",
       [](LL& l) {
         LLNode* cursor = nullptr;
         l.next(cursor);
         l.next(cursor);
         // The cursor stands on b, so c goes. The answer is the node passed in when something was
         // removed, and null when nothing follows it, as in the next case.
         EXPECT_EQ(l.removeAfter(cursor), cursor);
         l.add(L('d'));  // links after b, which became the tail
       },
       "abd"},
      {"removeAfter the last node", "abc",
       [](LL& l) {
         LLNode* cursor = nullptr;
         // The comparison does the work and the body stays empty. The loop ends with the cursor on
         // the node that holds c, the tail.
         while (l.next(cursor) != L('c')) {
         }
         EXPECT_EQ(l.removeAfter(cursor), nullptr);
       },
       "abc"},
      {"insertAfter null prepends", "bc", [](LL& l) { l.insertAfter(nullptr, L('a')); }, "abc"},
      {"insertAfter the tail moves the tail", "ab",
       [](LL& l) {
         LLNode* cursor = nullptr;
         l.next(cursor);
         l.next(cursor);
         // The cursor is on b, the last node, so the new node must also become the tail. The '#'
         // that show() appends would otherwise land in the wrong place.
         l.insertAfter(cursor, L('c'));
       },
       "abc"},
      {"addAll appends in order", "ab",
       [](LL& l) {
         LL other;
         fill(other, "cd");
         l.addAll(&other);
         // A null list is accepted and changes nothing, and the same holds for removeAll below.
         l.addAll(nullptr);
       },
       "abcd"},
      {"addAll of itself doubles", "ab", [](LL& l) { l.addAll(&l); }, "abab"},
      {"removeAll one occurrence each", "abcab",
       [](LL& l) {
         LL other;
         // One b in the other list takes out one b here, the first: "abcab" becomes "acab". The
         // absent z is passed over.
         fill(other, "bz");
         l.removeAll(&other);
         l.removeAll(nullptr);
       },
       "acab"},
      {"removeAll of itself empties", "abc", [](LL& l) { l.removeAll(&l); }, ""},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.name);
    LL list;
    // Filling uses add(), so a broken add() would fail nearly every case, not just its own.
    fill(list, c.start);
    c.op(list);
    EXPECT_EQ(show(list), c.expected);
  }
}

TEST(LL, NextStartsAgainAfterTheEnd) {
  LL list;
  fill(list, "ab");
  LLNode* cursor = nullptr;
  EXPECT_EQ(list.next(cursor), L('a'));
  EXPECT_EQ(list.next(cursor), L('b'));
  // At the end the cursor goes back to null, which also means "start". A caller must therefore
  // stop at the first null, or the walk begins again, as the next line shows.
  EXPECT_EQ(list.next(cursor), nullptr);
  EXPECT_EQ(list.next(cursor), L('a'));
  LL empty;
  LLNode* none = nullptr;
  EXPECT_EQ(empty.next(none), nullptr);
}

// A derived list whose add() decides what adding means: the fall-backs of
// set, insertAt, addUnique and addAll must go through it.
class CountingList : public LL {
 public:
  void add(void* item) override {
    ++adds;
    LL::add(item);
  }
  int adds = 0;
};

TEST(LL, FallbacksUseTheVirtualAdd) {
  CountingList list;
  fill(list, "ab");
  list.set(7, L('c'));
  list.insertAt(9, L('d'));
  list.addUnique(L('e'));
  LL other;
  fill(other, "fg");
  list.addAll(&other);
  list.insertAt(1, L('x'));  // inserts: no add()
  list.set(0, L('y'));       // replaces: no add()
  // Two adds come from fill, one each from set, insertAt and addUnique, and two from addAll, which
  // adds item by item. The last two edits add none.
  EXPECT_EQ(list.adds, 2 + 5);
  // The fall-backs build "abcdefg". Inserting x at 1 gives "axbcdefg", and setting index 0 gives
  // "yxbcdefg".
  EXPECT_EQ(show(list), "yxbcdefg");
}

// ------------------------------------------------------------------ sorting

struct Keyed {
  int key;
  char name;
};

// Larger keys first; null after everything, as every ordering must.
bool greaterKey(void* a, void* b) {
  // Testing a first makes two nulls compare false, so neither claims to come before the other.
  // Equal keys also answer false both ways.
  if (!a) return false;
  if (!b) return true;
  return static_cast<Keyed*>(a)->key > static_cast<Keyed*>(b)->key;
}

// sort() takes an object and sortBy() a plain function. Both share greaterKey, so the two lists
// below must come out the same.
class GreaterKey : public LLSortFuntor {
 public:
  bool compare(void* a, void* b) override { return greaterKey(a, b); }
};

std::string names(LL& list) {
  std::string out;
  LLNode* cursor = nullptr;
  while (void* item = list.next(cursor)) out += static_cast<Keyed*>(item)->name;
  return out;
}

TEST(LL, SortGivesTheExactOrder) {
  struct SortCase {
    std::vector<Keyed> items;
    std::string expected;
  };
  // These strings pin down an order that is not stable, so a stable sort would fail here. With
  // four equal keys the run grows as "1", "12", "132", "1432". In the mixed case it grows as "a",
  // "ba", "bca", "bdca".
  const std::vector<SortCase> cases = {
      {{}, ""},
      {{{1, 'a'}}, "a"},
      {{{1, 'a'}, {3, 'c'}, {2, 'b'}}, "cba"},
      // Equal keys: the first keeps its place, each later one goes right after it.
      {{{5, '1'}, {5, '2'}, {5, '3'}}, "132"},
      {{{5, '1'}, {5, '2'}, {5, '3'}, {5, '4'}}, "1432"},
      // ...right after the first node of the sorted run, even ahead of an equal one.
      {{{1, 'a'}, {2, 'b'}, {1, 'c'}, {2, 'd'}}, "bdca"},
      {{{4, 'a'}, {3, 'b'}, {2, 'c'}, {1, 'd'}}, "abcd"},
      {{{1, 'd'}, {2, 'c'}, {3, 'b'}, {4, 'a'}}, "abcd"},
  };
  for (const SortCase& c : cases) {
    // The lists hold plain pointers into this copy, so the vector must not grow once the first
    // pointer has been added.
    std::vector<Keyed> items = c.items;
    LL byObject, byFunction;
    for (Keyed& k : items) {
      byObject.add(&k);
      byFunction.add(&k);
    }
    GreaterKey order;
    byObject.sort(&order);
    byFunction.sortBy(greaterKey);
    EXPECT_EQ(names(byObject), c.expected);
    EXPECT_EQ(names(byFunction), c.expected);
    // The tail is right after sorting: an append lands at the end.
    Keyed extra{0, 'z'};
    // Key 0 would also sort last, but add() does not sort. What counts is that z follows the node
    // that the sort left at the end.
    byObject.add(&extra);
    EXPECT_EQ(names(byObject), c.expected + "z");
    EXPECT_EQ(byObject.size(), items.size() + 1);
  }
}

TEST(LL, ShuffleKeepsEveryItemAndReorders) {
  LL list;
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  fill(list, letters);
  std::set<std::string> orders;
  for (int round = 0; round < 20; ++round) {
    // Each round shuffles the result of the one before. show() also checks the count and the tail
    // after every shuffle.
    list.shuffle();
    std::string now = show(list);
    std::string sorted = now;
    std::sort(sorted.begin(), sorted.end());
    // Sorting the walked letters gives the alphabet back only if no letter was lost or doubled.
    EXPECT_EQ(sorted, letters);
    orders.insert(now);
  }
  // A shuffle that left the order alone would give a single entry. With 26 letters, twenty equal
  // random orders are too unlikely to matter.
  EXPECT_GT(orders.size(), 1u);
  LL empty;
  empty.shuffle();
  EXPECT_EQ(show(empty), "");
}

// ----------------------------------------------------------------- cursor

struct WalkCase {
  const char* name;
  std::string start;
  // Called with each item the walk answers; may edit through the cursor.
  std::function<void(LLIterator&, char)> step;
  std::string walked;
  std::string result;
};

TEST(LLIterator, EditWhileWalking) {
  const std::vector<WalkCase> cases = {
      {"plain walk", "abc", [](LLIterator&, char) {}, "abc", "abc"},
      {"remove the first", "bcdefg",
       [](LLIterator& it, char c) { if (c == 'b') it.removeCurrent(); }, "bcdefg", "cdefg"},
      {"remove every item", "abcd", [](LLIterator& it, char) { it.removeCurrent(); }, "abcd", ""},
      {"remove every other item", "abcdef",
       [](LLIterator& it, char c) { if ((c - 'a') % 2 == 0) it.removeCurrent(); }, "abcdef",
       "bdf"},
      {"remove the last", "abc", [](LLIterator& it, char c) { if (c == 'c') it.removeCurrent(); },
       "abc", "ab"},
      {"insertAfterCurrent is not walked", "bcefg",
       [](LLIterator& it, char c) { if (c == 'b') it.insertAfterCurrent(L('7')); }, "bcefg",
       "b7cefg"},
      {"insertAfterCurrent then remove the next", "bcefg",
       [](LLIterator& it, char c) {
         if (c == 'b') it.insertAfterCurrent(L('7'));
         // After the insertion the node before c is 7, no longer b. The iterator must unlink c
         // from 7, or the new item would be lost with it.
         if (c == 'c') it.removeCurrent();
       },
       "bcefg", "b7efg"},
      {"insertAfterCurrent at the end", "ab",
       [](LLIterator& it, char c) { if (c == 'b') it.insertAfterCurrent(L('z')); }, "ab", "abz"},
      {"insert in front of the last answered", "abc",
       [](LLIterator& it, char c) { if (c == 'b') it.insert(L('x')); }, "abc", "axbc"},
      {"insert then removeCurrent removes the new item", "abc",
       [](LLIterator& it, char c) {
         if (c == 'b') {
           it.insert(L('x'));
           // insert() makes x the item that removeCurrent() acts on. The list goes from "abc" to
           // "axbc" and back, and b stays although it was the last one answered.
           it.removeCurrent();
         }
       },
       "abc", "abc"},
      {"insert then remove the following item", "abc",
       [](LLIterator& it, char c) {
         if (c == 'a') it.insert(L('x'));
         // The insertion in front of a gives "xabc". next() still answers b, and the removal must
         // then take b and leave a in place.
         if (c == 'b') it.removeCurrent();
       },
       "abc", "xac"},
      {"remove then insert takes its place", "abc",
       [](LLIterator& it, char c) {
         if (c == 'b') {
           it.removeCurrent();
           // With b gone, insert() works at the gap it left, between a and c, and the walk goes on
           // with c.
           it.insert(L('y'));
         }
       },
       "abc", "ayc"},
      {"second removeCurrent does nothing", "abc",
       [](LLIterator& it, char c) {
         if (c == 'b') {
           it.removeCurrent();
           // The first call used up the current item. A second one must not reach for a neighbour,
           // so a and c both stay.
           it.removeCurrent();
         }
       },
       "abc", "ac"},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    LL list;
    fill(list, c.start);
    LLIterator it(&list);
    std::string walked;
    while (it.hasMore()) {
      // The letter is read before step runs, because step may take the item out of the list.
      char letter = *static_cast<char*>(it.next());
      walked += letter;
      c.step(it, letter);
    }
    // At the end the iterator keeps answering null here, unlike LL::next, which starts over on the
    // following call.
    EXPECT_EQ(it.next(), nullptr);
    EXPECT_EQ(walked, c.walked);
    EXPECT_EQ(show(list), c.result);
  }
}

TEST(LLIterator, BeforeTheFirstNextAndReset) {
  LL list;
  fill(list, "bc");
  LLIterator it;
  it.init(&list);
  it.removeCurrent();  // nothing answered yet: no change
  it.insert(L('a'));   // in front of the list
  // show() walks with its own cursor and briefly appends '#'. The iterator's position must survive
  // that, as the next() after it shows.
  EXPECT_EQ(show(list), "abc");
  EXPECT_EQ(it.next(), L('b'));  // the walk goes on with the current item
  it.reset();
  EXPECT_EQ(it.next(), L('a'));
  // Only b and c are left, so skipping five must stop quietly at the end.
  it.skip(5);
  EXPECT_FALSE(it.hasMore());
  LLIterator front(&list);
  // With nothing answered yet, the item goes to the front of the list, and next() still answers a,
  // not the new 0.
  front.insertAfterCurrent(L('0'));
  EXPECT_EQ(show(list), "0abc");
  EXPECT_EQ(front.next(), L('a'));
  // a now has 0 in front of it, although the iterator started at the head. The removal must leave
  // 0 linked and give "0bc".
  front.removeCurrent();
  EXPECT_EQ(show(list), "0bc");
  LL empty;
  LLIterator none(&empty);
  EXPECT_FALSE(none.hasMore());
  EXPECT_EQ(none.next(), nullptr);
}

// ------------------------------------------------------------------ LLsafe

TEST(LLsafe, LockedOperationsMatchTheList) {
  LLsafe list;
  fill(list, "abc");
  list.set(1, L('x'));
  list.set(9, L('d'));  // the fall-back append locks again after unlocking
  EXPECT_TRUE(list.addUnique(L('e')));
  EXPECT_FALSE(list.addUnique(L('e')));
  EXPECT_EQ(list.removeAt(0), L('a'));
  EXPECT_EQ(list.get(0), L('x'));
  // The list went "abc", "axc", "axcd", "axcde", and then lost its first item, which leaves four.
  EXPECT_EQ(list.size(), 4u);
  list.addFirst(L('a'));
  EXPECT_EQ(show(list), "axcde");
  // Larger letters come first and null comes last, the same shape as greaterKey above.
  list.sortBy([](void* a, void* b) {
    if (!a) return false;
    if (!b) return true;
    return *static_cast<char*>(a) > *static_cast<char*>(b);
  });
  EXPECT_EQ(show(list), "xedca");
  list.shuffle();
  // A shuffle leaves the order open, so only the count can be checked from here on.
  EXPECT_EQ(list.size(), 5u);
  // A walk under the lock uses only the direct operations.
  list.lock();
  list.append(L('z'));
  EXPECT_EQ(list.count(), 6u);
  list.unlock();
  list.clear();
  EXPECT_EQ(list.size(), 0u);
}

// addAll and removeAll read the other list under its lock and change their
// own list under theirs, one lock at a time: two threads doing a.addAll(b)
// and b.addAll(a) (or removeAll) never deadlock, and neither sees the other
// list half changed.
TEST(LLsafe, OppositeBulkOperationsDoNotDeadlock) {
  LLsafe a, b;
  // The lists hold addresses into this vector, so it is sized once and outlives both threads.
  std::vector<int> values(64);
  for (int& v : values) a.add(&v);
  std::atomic<bool> done{false};
  std::thread one([&] {
    for (int i = 0; i < 300; ++i) {
      // This thread reads a while changing b, and the other reads b while changing a. If each kept
      // its own list locked while waiting for the other's, both could wait forever.
      b.addAll(&a);
      b.removeAll(&a);
    }
  });
  std::thread two([&] {
    for (int i = 0; i < 300; ++i) {
      a.removeAll(&b);
      a.addAll(&b);
      // Thread one may have emptied b in between, so a can end up empty here. This tries once more
      // to fill it, so later rounds have items to work on.
      if (a.size() == 0) a.addAll(&b);
    }
    done = true;
  });
  // A deadlock would show as a join() that does not return, not as a failed expectation. What the
  // lists hold at the end depends on how the threads interleave, so it is not checked.
  one.join();
  two.join();
  EXPECT_TRUE(done);
}

TEST(LLsafe, LockPairTakesBothInOneOrder) {
  LLsafe a, b;
  fill(a, "ab");
  std::thread forward([&] {
    for (int i = 0; i < 2000; ++i) {
      // The two threads name the lists in opposite order. lockPair must pick an order that does
      // not depend on its arguments, or each thread could hold one lock and wait for the other.
      LLsafe::lockPair(&a, &b);
      b.append(L('q'));
      // The qualified call runs LL's own version and bypasses any override in LLsafe, since the
      // pair's locks are already held. Each thread uses a letter of its own, so it removes just
      // what it added.
      b.LL::remove(L('q'));
      LLsafe::unlockPair(&a, &b);
    }
  });
  std::thread backward([&] {
    for (int i = 0; i < 2000; ++i) {
      LLsafe::lockPair(&b, &a);
      a.append(L('r'));
      a.LL::remove(L('r'));
      LLsafe::unlockPair(&b, &a);
    }
  });
  forward.join();
  backward.join();
  LLsafe::lockPair(&a, &a);  // the same list is locked once
  LLsafe::unlockPair(&a, &a);
  EXPECT_EQ(show(a), "ab");
  EXPECT_EQ(show(b), "");
}

TEST(LLsafe, SeveralThreadsAddAndRemove) {
  LLsafe list;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 600;
  // Every thread gets its own row, allocated before any thread starts. Addresses stay fixed and no
  // item is added twice.
  std::vector<std::vector<int>> values(kThreads, std::vector<int>(kPerThread));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest is shared
    // by reference and lives until after the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        if (i % 3 == 0)
          list.addFirst(&values[t][i]);
        else
          list.add(&values[t][i]);
        if (i % 97 == 0) list.shuffle();
        // The answer is ignored. The call just reads the list while others change it, and an index
        // past the end is allowed.
        if (i % 5 == 0) list.get(static_cast<uint32_t>(i));
      }
      // Each thread takes out the even-numbered items it added itself, so every remove must
      // succeed whatever the others do. That leaves 300 per thread, 1200 in all.
      for (int i = 0; i < kPerThread; i += 2) EXPECT_TRUE(list.remove(&values[t][i]));
    });
  }
  for (std::thread& t : threads) t.join();
  // Only the odd-numbered items are left, each once.
  EXPECT_EQ(list.size(), static_cast<uint32_t>(kThreads * kPerThread / 2));
  std::set<void*> seen;
  // The iterator is used with the list's lock held around the whole walk, so the list cannot
  // change between hasMore() and next(). insert().second is false for an item met twice.
  list.lock();
  LLIterator it(&list);
  while (it.hasMore()) EXPECT_TRUE(seen.insert(it.next()).second);
  list.unlock();
  for (int t = 0; t < kThreads; ++t)
    for (int i = 1; i < kPerThread; i += 2) EXPECT_EQ(seen.count(&values[t][i]), 1u);
}

TEST(LLsafe, ConcurrentAddUniqueAddsOnce) {
  LLsafe list;
  std::vector<int> values(200);
  std::vector<std::thread> threads;
  std::atomic<int> added{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int& v : values)
        if (list.addUnique(&v)) ++added;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(added.load(), 200);
  EXPECT_EQ(list.size(), 200u);
}

}  // namespace
