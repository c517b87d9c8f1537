/*
 * Maps 32-bit numbers or UniqueIDs to lists of items, in two tables that share their work through
 * templates. A table is an array of bucket lists; a bucket holds one inner list for each key that
 * falls into it, and the inner list holds the items added under that key. Calls that take a key
 * pick the bucket by a number modulo the bucket count, then search it for the inner list.
 * setBucketCount must come before the first add; look-ups and removals made earlier find nothing.
 */
#include "core/util/HashTable.h"

#include "i4min/error/error.h"

namespace {

// The work shared by both tables; Inner is the inner-list class, Key its key.

template <typename Inner, typename Key>
Inner* findIn(LL* bucket, const Key& key) {
  if (!bucket) return nullptr;
  LLNode* cursor = nullptr;
  while (void* item = bucket->next(cursor)) {
    Inner* inner = static_cast<Inner*>(item);
    if (inner->key == key) return inner;
  }
  return nullptr;
}

// The inner list of a new key comes from the prototype's newInstance, so the prototype decides
// what kind of list the table holds. Later items under the same key go into that same list.
template <typename Inner, typename Key>
Inner* addTo(LL* bucket, Inner* prototype, const Key& key, void* item) {
  Inner* inner = findIn<Inner>(bucket, key);
  if (!inner) {
    inner = prototype->newInstance();
    inner->key = key;
    bucket->add(inner);
  }
  inner->add(item);
  return inner;
}

template <typename Inner, typename Key>
void removeFrom(LL* bucket, const Key& key, void* item) {
  Inner* inner = findIn<Inner>(bucket, key);
  if (!inner) return;
  inner->remove(item);
  // When the last item goes, the inner list goes too, unlinked before it is deleted. A pointer to
  // it kept from find or add is then invalid.
  if (inner->get(0)) return;
  bucket->remove(inner);
  delete inner;
}

template <typename Inner, typename Key>
void removeAllFrom(LL* bucket, const Key& key) {
  Inner* inner = findIn<Inner>(bucket, key);
  if (!inner) return;
  bucket->remove(inner);
  delete inner;
}

template <typename Inner>
void deleteBuckets(LL* buckets, uint32_t count) {
  for (uint32_t b = 0; b < count; ++b) {
    LLNode* cursor = nullptr;
    while (void* inner = buckets[b].next(cursor)) delete static_cast<Inner*>(inner);
  }
  delete[] buckets;
}

// Makes n buckets and moves every inner list already held into the bucket
// its key now belongs to, keeping their order.
template <typename Inner, typename BucketIndex>
LL* rebucket(LL* old, uint32_t oldCount, uint32_t n, BucketIndex indexOf) {
  if (n == 0) i4_error("hash table needs at least one bucket");
  LL* fresh = new LL[n];
  for (uint32_t b = 0; b < oldCount; ++b) {
    LLNode* cursor = nullptr;
    // The inner lists are moved, not copied, so pointers to them stay valid. Going from 4 to 8
    // buckets moves the list of key 13 from bucket 1 to bucket 5.
    while (void* item = old[b].next(cursor))
      fresh[indexOf(static_cast<Inner*>(item)->key) % n].add(item);
  }
  delete[] old;
  return fresh;
}

// Built byte by byte, so the bucket does not depend on the host's byte order: bytes 1, 2, 0, 0
// give 513, which is bucket 3 of 10. Keys with the same first four bytes share a bucket, and
// findIn tells them apart by comparing the keys themselves.
uint32_t firstWord(const UniqueID& key) {
  return static_cast<uint32_t>(key.data[0]) | static_cast<uint32_t>(key.data[1]) << 8 |
         static_cast<uint32_t>(key.data[2]) << 16 | static_cast<uint32_t>(key.data[3]) << 24;
}

LL* requireBucket(LL* bucket) {
  if (!bucket) i4_error("hash table used before its bucket count was set");
  return bucket;
}

}  // namespace

// ---------------------------------------------------------------------- HT32

HT32::HT32(HT32_InnerList* prototype)
    : bucketCount_(0), buckets_(nullptr), prototype_(prototype ? prototype : new HT32_InnerList) {}

HT32::~HT32() {
  // The table owns its prototype, even one passed in by the caller, so that object must come from
  // new and must not serve a second table.
  delete prototype_;
  deleteBuckets<HT32_InnerList>(buckets_, bucketCount_);
}

void HT32::setBucketCount(uint32_t n) {
  buckets_ = rebucket<HT32_InnerList>(buckets_, bucketCount_, n, [](uint32_t key) { return key; });
  // Set only after the move, which needs the old count to walk the old buckets.
  bucketCount_ = n;
}

LL* HT32::bucketOf(uint32_t key) { return bucketCount_ ? &buckets_[key % bucketCount_] : nullptr; }

void HT32::add(uint32_t key, void* item) { addTo(requireBucket(bucketOf(key)), prototype_, key, item); }

void HT32::remove(uint32_t key, void* item) { removeFrom<HT32_InnerList>(bucketOf(key), key, item); }

void HT32::removeAll(uint32_t key) { removeAllFrom<HT32_InnerList>(bucketOf(key), key); }

HT32_InnerList* HT32::find(uint32_t key) { return findIn<HT32_InnerList>(bucketOf(key), key); }

// --------------------------------------------------------------------- HT128

HT128::HT128(HT128_InnerList* prototype)
    : prototype_(prototype ? prototype : new HT128_InnerList), bucketCount_(0), buckets_(nullptr) {}

HT128::~HT128() {
  delete prototype_;
  deleteBuckets<HT128_InnerList>(buckets_, bucketCount_);
}

void HT128::setBucketCount(uint32_t n) {
  buckets_ = rebucket<HT128_InnerList>(buckets_, bucketCount_, n, firstWord);
  bucketCount_ = n;
}

LL* HT128::bucketOf(const UniqueID& key) {
  return bucketCount_ ? &buckets_[firstWord(key) % bucketCount_] : nullptr;
}

HT128_InnerList* HT128::add(const UniqueID& key, void* item) {
  return addTo(requireBucket(bucketOf(key)), prototype_, key, item);
}

void HT128::remove(const UniqueID& key, void* item) {
  removeFrom<HT128_InnerList>(bucketOf(key), key, item);
}

void HT128::removeAll(const UniqueID& key) { removeAllFrom<HT128_InnerList>(bucketOf(key), key); }

HT128_InnerList* HT128::find(const UniqueID& key) {
  return findIn<HT128_InnerList>(bucketOf(key), key);
}

uint32_t HT128::totalCount() {
  // Sums the sizes of the inner lists, so an item held under two keys counts twice.
  uint32_t total = 0;
  for (uint32_t b = 0; b < bucketCount_; ++b) {
    LLNode* cursor = nullptr;
    while (void* inner = buckets_[b].next(cursor)) total += static_cast<LL*>(inner)->size();
  }
  return total;
}

// An item stays when apply answers true and is taken out when it answers false. Unlike remove,
// this leaves an emptied inner list in its bucket, so find can afterwards answer a list without
// items.
void HT128::removeIf(ElementFunctor* functor, uintptr_t context) {
  if (!functor) return;
  for (uint32_t b = 0; b < bucketCount_; ++b) {
    LLNode* cursor = nullptr;
    while (void* inner = buckets_[b].next(cursor)) {
      LLIterator it(static_cast<LL*>(inner));
      while (it.hasMore())
        if (!functor->apply(it.next(), context)) it.removeCurrent();
    }
  }
}
