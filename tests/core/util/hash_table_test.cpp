// Hash tables: keys that share a bucket, inner lists made by the prototype,
// removal of items and keys, and removeIf keeping emptied inner lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/util/HashTable.h"
#include "i4min/error/error.h"

namespace {

// The tests use only the addresses of these elements. Subtracting the array start turns a stored
// pointer back into its index, and indexes below 10 print as one digit each, so "02" reads as
// items 0 and 2.
int items[10];

// "k:items" per inner list in bucket order, for one bucket's keys.
std::string bucketText(LL* inner) {
  std::string out;
  // A null cursor starts the walk at the first item. next() moves the cursor on and answers null
  // at the end, which stops the loop.
  LLNode* cursor = nullptr;
  while (void* item = inner->next(cursor)) out += std::to_string(static_cast<int*>(item) - items);
  return out;
}

// EXPECT_TRUE does not stop the caller, so a malformed literal is reported but the id is still
// returned and used.
UniqueID key128(const char* hex) {
  UniqueID id;
  EXPECT_TRUE(id.fromHex(hex));
  return id;
}

// Counts its instances, so a test sees the table delete its inner lists.
template <typename Base>
class CountedList : public Base {
 public:
  CountedList() { ++alive; }
  ~CountedList() override { --alive; }
  // A table makes each key's list by calling this on its prototype, so those lists are counted
  // along with the prototype.
  Base* newInstance() override { return new CountedList; }
  static int alive;
};
// Each Base gets its own counter, so the 32-bit and 128-bit lists do not disturb each other's
// counts.
template <typename Base>
int CountedList<Base>::alive = 0;

TEST(HT32, CollidingKeysKeepTheirOwnLists) {
  HT32 table;
  table.setBucketCount(17);
  struct Step {
    uint32_t key;
    int item;
  };
  // 3, 20 and 37 share bucket 3.
  for (Step s : std::vector<Step>{{3, 0}, {20, 1}, {3, 2}, {37, 3}, {20, 4}, {5, 5}})
    table.add(s.key, &items[s.item]);
  struct Expect {
    uint32_t key;
    const char* items;  // null: absent
  };
  // Key 54 is absent but also falls in bucket 3 (54 = 3 * 17 + 3), so find() must compare keys
  // there. Key 4 falls in a bucket that got no key.
  const std::vector<Expect> expected = {
      {3, "02"}, {20, "14"}, {37, "3"}, {5, "5"}, {54, nullptr}, {4, nullptr}};
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.key);
    HT32_InnerList* inner = table.find(e.key);
    if (!e.items) {
      EXPECT_EQ(inner, nullptr);
      continue;
    }
    // ASSERT ends the test here, because the next lines dereference the pointer.
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->key, e.key);
    EXPECT_EQ(bucketText(inner), e.items);
  }
}

TEST(HT32, RemoveTable) {
  struct Case {
    const char* name;
    // A plain function pointer takes lambdas without captures. They can still reach items, which
    // has static storage.
    void (*op)(HT32&);
    const char* key3;   // items left under key 3, null when the key is gone
    const char* key20;  // under key 20
  };
  // Every case starts with key 3 holding "02" and key 20 holding "1" in the same bucket, so damage
  // to the neighbouring key shows up too.
  const std::vector<Case> cases = {
      {"remove one of two", [](HT32& t) { t.remove(3, &items[0]); }, "2", "1"},
      {"remove the last item drops the key",
       [](HT32& t) { t.remove(20, &items[1]); }, "02", nullptr},
      {"remove under an absent key", [](HT32& t) { t.remove(99, &items[0]); }, "02", "1"},
      {"remove an absent item", [](HT32& t) { t.remove(3, &items[9]); }, "02", "1"},
      {"removeAll drops the key, its neighbour stays",
       [](HT32& t) { t.removeAll(3); }, nullptr, "1"},
      {"removeAll of an absent key", [](HT32& t) { t.removeAll(37); }, "02", "1"},
      {"re-adding after removal makes a new list",
       [](HT32& t) { t.removeAll(3); t.add(3, &items[7]); }, "7", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HT32 table;
    table.setBucketCount(17);
    table.add(3, &items[0]);
    table.add(20, &items[1]);
    table.add(3, &items[2]);
    c.op(table);
    for (auto [key, want] : {std::pair<uint32_t, const char*>{3, c.key3}, {20, c.key20}}) {
      HT32_InnerList* inner = table.find(key);
      if (want) {
        ASSERT_NE(inner, nullptr);
        EXPECT_EQ(bucketText(inner), want);
      } else {
        EXPECT_EQ(inner, nullptr);
      }
    }
  }
}

TEST(HT32, NoBucketsAndRebucketing) {
  HT32 table;
  // Before the first setBucketCount, find and both removals quietly find nothing, while add has
  // nowhere to store the item and throws.
  EXPECT_EQ(table.find(1), nullptr);
  table.remove(1, &items[0]);
  table.removeAll(1);
  EXPECT_THROW(table.add(1, &items[0]), i4_err);
  EXPECT_THROW(table.setBucketCount(0), i4_err);
  // Ten keys in three buckets force sharing. After the change to seven, key 9 must move from
  // bucket 0 (9 % 3) to bucket 2 (9 % 7) with its item still attached.
  table.setBucketCount(3);
  for (uint32_t key = 0; key < 10; ++key) table.add(key, &items[key]);
  table.setBucketCount(7);  // the held keys move to their new buckets
  for (uint32_t key = 0; key < 10; ++key) {
    ASSERT_NE(table.find(key), nullptr);
    EXPECT_EQ(bucketText(table.find(key)), std::to_string(key));
  }
}

TEST(HT128, KeysEqualInTheirFirstFourBytesAreToldApart) {
  HT128 table;
  table.setBucketCount(1033);
  // b differs from a in the last byte alone, so a comparison that stopped early would merge their
  // lists.
  UniqueID a = key128("01020304000000000000000000000000");
  UniqueID b = key128("01020304000000000000000000000001");
  UniqueID c = key128("01020304ffffffffffffffffffffffff");
  HT128_InnerList* la = table.add(a, &items[0]);
  HT128_InnerList* lb = table.add(b, &items[1]);
  // Adding under a held key answers the list that key already has. Pointers from earlier adds
  // therefore stay usable.
  EXPECT_EQ(table.add(a, &items[2]), la);
  table.add(c, &items[3]);
  EXPECT_NE(la, lb);
  EXPECT_TRUE(la->key == a);
  EXPECT_EQ(bucketText(table.find(a)), "02");
  EXPECT_EQ(bucketText(table.find(b)), "1");
  EXPECT_EQ(bucketText(table.find(c)), "3");
  EXPECT_EQ(table.find(key128("01020304000000000000000000000002")), nullptr);
  // totalCount counts items, not keys: two under a, one each under b and c. Removing b's item
  // leaves 3, and removeAll(a) takes two at once, leaving 1.
  EXPECT_EQ(table.totalCount(), 4u);
  table.remove(b, &items[1]);
  EXPECT_EQ(table.find(b), nullptr);
  EXPECT_EQ(table.totalCount(), 3u);
  table.removeAll(a);
  EXPECT_EQ(table.find(a), nullptr);
  EXPECT_EQ(table.totalCount(), 1u);
}

class KeepOdd : public ElementFunctor {
 public:
  // Answering true keeps the item and false removes it. seen records the order of the calls, and
  // context is the second argument of removeIf, handed through.
  bool apply(void* item, uintptr_t context) override {
    seen.push_back(static_cast<int>(static_cast<int*>(item) - items));
    EXPECT_EQ(context, 42u);
    return (static_cast<int*>(item) - items) % 2 == 1;
  }
  std::vector<int> seen;
};

class DropAll : public ElementFunctor {
 public:
  bool apply(void*, uintptr_t) override { return false; }
};

TEST(HT128, RemoveIfKeepsEmptiedInnerLists) {
  HT128 table;
  table.setBucketCount(17);
  UniqueID k1 = key128("01000000000000000000000000000000");
  UniqueID k2 = key128("12000000000000000000000000000000");  // bucket 1 too (0x12 = 18)
  UniqueID k3 = key128("02000000000000000000000000000000");
  for (int i : {0, 1, 2, 3}) table.add(k1, &items[i]);
  for (int i : {4, 6}) table.add(k2, &items[i]);
  // Item 5 is added last and sits in bucket 2, so the walk reaches it after 4 and 6, which share
  // bucket 1 with k1's items.
  table.add(k3, &items[5]);

  KeepOdd keepOdd;
  table.removeIf(&keepOdd, 42);
  // Bucket by bucket, key by key in arrival order, item by item.
  EXPECT_EQ(keepOdd.seen, (std::vector<int>{0, 1, 2, 3, 4, 6, 5}));
  EXPECT_EQ(bucketText(table.find(k1)), "13");
  ASSERT_NE(table.find(k2), nullptr);  // emptied but kept
  EXPECT_EQ(bucketText(table.find(k2)), "");
  EXPECT_EQ(bucketText(table.find(k3)), "5");
  EXPECT_EQ(table.totalCount(), 3u);

  // This pass removes the remaining items 1, 3 and 5. Unlike remove(), which drops a key along
  // with its last item, removeIf leaves all three keys findable with empty lists.
  DropAll dropAll;
  table.removeIf(&dropAll, 0);
  EXPECT_EQ(table.totalCount(), 0u);
  for (const UniqueID& k : {k1, k2, k3}) {
    ASSERT_NE(table.find(k), nullptr);
    EXPECT_EQ(table.find(k)->size(), 0u);
  }
  HT128_InnerList* kept = table.find(k2);
  EXPECT_EQ(table.add(k2, &items[8]), kept);  // a later add reuses it
  EXPECT_EQ(bucketText(kept), "8");
}

TEST(HashTables, DestroyingDeletesInnerListsAndPrototypeNotItems) {
  using Counted32 = CountedList<HT32_InnerList>;
  using Counted128 = CountedList<HT128_InnerList>;
  {
    // The table takes over the prototype, and nothing here deletes it. The count can return to 0
    // only if the table's destructor does.
    HT32 table(new Counted32);
    table.setBucketCount(17);
    table.add(1, &items[0]);
    // Keys 1 and 18 share bucket 1, so destruction must also reach the second list of a bucket.
    table.add(18, &items[1]);
    table.add(2, &items[2]);
    EXPECT_EQ(Counted32::alive, 4);  // prototype + three keys
    // This is the only item under key 2, so its list is deleted at once and not held until the
    // table goes.
    table.remove(2, &items[2]);
    EXPECT_EQ(Counted32::alive, 3);
  }
  EXPECT_EQ(Counted32::alive, 0);
  {
    HT128 table(new Counted128);
    table.setBucketCount(5);
    table.add(key128("00000000000000000000000000000001"), &items[0]);
    table.add(key128("00000000000000000000000000000002"), &items[1]);
    EXPECT_EQ(Counted128::alive, 3);
  }
  EXPECT_EQ(Counted128::alive, 0);
}

// A derived inner list decides what adding means (here: no duplicates).
class UniqueList : public HT32_InnerList {
 public:
  void add(void* item) override {
    if (!contains(item)) LL::add(item);
  }
  // The table calls this on the prototype for key 4, which is how the add() above comes to be used
  // for that key.
  HT32_InnerList* newInstance() override { return new UniqueList; }
};

TEST(HT32, AddGoesThroughTheInnerListsOwnAdd) {
  HT32 table(new UniqueList);
  table.setBucketCount(17);
  table.add(4, &items[1]);
  // A plain append would give "112". The second add of the same item has to be stopped by the
  // derived add().
  table.add(4, &items[1]);
  table.add(4, &items[2]);
  EXPECT_EQ(bucketText(table.find(4)), "12");
}

}  // namespace
