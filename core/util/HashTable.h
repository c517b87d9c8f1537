// Chained hash tables mapping a key to the list of items stored under it:
// HT32 keyed by a 32-bit value, HT128 by a UniqueID. Each bucket is a plain LL
// of inner lists, one per key, in the order the keys arrived; each inner list
// is an LL holding the key's items. A prototype inner list makes the new
// inner lists, so a user plugs in a derived list with its own add().
// The tables own their prototype and inner lists, never the items. No locking.
#pragma once

#include <cstdint>

#include "core/util/LL.h"
#include "core/util/UniqueID.h"

class HT32_InnerList : public LL {
 public:
  // A new, empty inner list of this object's own class.
  virtual HT32_InnerList* newInstance() { return new HT32_InnerList; }
  uint32_t key = 0;
};

class HT128_InnerList : public LL {
 public:
  virtual HT128_InnerList* newInstance() { return new HT128_InnerList; }
  UniqueID key;
};

// The visitor of HT128::removeIf: true keeps the item, false removes it from
// its inner list (the functor disposes of an item it owns).
class ElementFunctor {
 public:
  virtual ~ElementFunctor() = default;
  virtual bool apply(void* item, uintptr_t context) = 0;
};

class HT32 {
 public:
  // Takes the prototype (a new HT32_InnerList when null). No buckets until
  // setBucketCount.
  explicit HT32(HT32_InnerList* prototype = nullptr);
  // Deletes the prototype and every inner list, not the items.
  ~HT32();
  HT32(const HT32&) = delete;
  HT32& operator=(const HT32&) = delete;

  // Makes n buckets (n of 0 is refused with an i4_err); inner lists already
  // held move to their new buckets.
  void setBucketCount(uint32_t n);
  // Adds item under key through the key's inner list's add(); a new key gets
  // a new inner list at the end of its bucket. Raises an i4_err when the
  // table has no buckets yet.
  void add(uint32_t key, void* item);
  // Removes the first occurrence of item under key; a key left without items
  // loses its inner list. An absent key does nothing.
  void remove(uint32_t key, void* item);
  // Deletes the key's inner list (not the items); an absent key does nothing.
  void removeAll(uint32_t key);
  // The key's inner list, or null.
  HT32_InnerList* find(uint32_t key);

 private:
  LL* bucketOf(uint32_t key);
  uint32_t bucketCount_;
  LL* buckets_;
  HT32_InnerList* prototype_;
};

class HT128 {
 public:
  explicit HT128(HT128_InnerList* prototype = nullptr);
  ~HT128();
  HT128(const HT128&) = delete;
  HT128& operator=(const HT128&) = delete;

  // As HT32's; the bucket of a key is its first four bytes read as a
  // little-endian u32, modulo the bucket count.
  void setBucketCount(uint32_t n);
  // As HT32::add; answers the key's inner list.
  HT128_InnerList* add(const UniqueID& key, void* item);
  void remove(const UniqueID& key, void* item);
  void removeAll(const UniqueID& key);
  HT128_InnerList* find(const UniqueID& key);
  // The number of items over every inner list.
  uint32_t totalCount();
  // Asks functor about every item, bucket by bucket, key by key, item by
  // item, and removes those it answers false for. Inner lists left empty stay
  // (find answers them; a later add reuses them).
  void removeIf(ElementFunctor* functor, uintptr_t context);

 private:
  LL* bucketOf(const UniqueID& key);
  HT128_InnerList* prototype_;
  uint32_t bucketCount_;
  LL* buckets_;
};
