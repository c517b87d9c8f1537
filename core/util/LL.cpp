/*
 * A singly linked list closed into a ring: the last node points back to a sentinel whose null item
 * ends every walk. Single inserts and unlinks pass through insertAfter and unlinkAfter, which keep
 * the tail and the count in step, while sorting relinks nodes itself and finds the tail again
 * afterwards. The cursor remembers the nodes before its last and its upcoming item, because a node
 * can be unlinked only from its predecessor. The locked variant takes its mutex and then calls the
 * base versions by qualified name, since a virtual call under the lock would take the
 * non-recursive mutex again.
 */
#include "core/util/LL.h"

#include <functional>
#include <utility>
#include <vector>

namespace {

// The items of a list in order, taken so that the list may change (or be the
// list being changed) while they are applied.
std::vector<void*> snapshot(LL* list) {
  std::vector<void*> items;
  LLNode* cursor = nullptr;
  while (void* item = list->next(cursor)) items.push_back(item);
  return items;
}

std::vector<void*> lockedSnapshot(LL* list) {
  LLsafe* safe = dynamic_cast<LLsafe*>(list);
  if (!safe) return snapshot(list);
  safe->lock();
  std::vector<void*> items = snapshot(list);
  safe->unlock();
  return items;
}

}  // namespace

// An empty list is a sentinel pointing at itself and serving as its own tail, so the first insert
// needs no special case.
LL::LL() : itemCount_(0), sentinel_{nullptr, &sentinel_}, tail_(&sentinel_) {}

LL::~LL() { freeAllNodes(); }

void LL::freeAllNodes() {
  LLNode* node = sentinel_.next;
  while (node != &sentinel_) {
    LLNode* following = node->next;
    delete node;
    node = following;
  }
  // Restores the empty ring, because clear() leaves a list that is used further.
  sentinel_.next = &sentinel_;
  tail_ = &sentinel_;
  itemCount_ = 0;
}

void LL::append(void* item) { insertAfter(tail_, item); }

void LL::add(void* item) { append(item); }

void LL::addFirst(void* item) { insertAfter(nullptr, item); }

bool LL::addUnique(void* item) {
  if (contains(item)) return false;
  add(item);
  return true;
}

LLNode* LL::insertAfter(LLNode* node, void* item) {
  if (!item) return nullptr;
  if (!node) node = &sentinel_;
  // The new node inherits the old successor; at the tail that is the sentinel, which keeps the
  // ring closed.
  LLNode* fresh = new LLNode{item, node->next};
  node->next = fresh;
  // This covers a front insert into an empty list too, as the tail is then the sentinel.
  if (node == tail_) tail_ = fresh;
  ++itemCount_;
  return fresh;
}

LLNode* LL::nodeAt(uint32_t index) {
  LLNode* node = sentinel_.next;
  // Stopping at the sentinel keeps a large index from running round the ring a second time.
  for (uint32_t i = 0; node != &sentinel_ && i < index; ++i) node = node->next;
  return node == &sentinel_ ? nullptr : node;
}

// The node before the first node holding item (the sentinel for the first
// node), or null when no node holds it.
LLNode* LL::nodeBefore(void* item) {
  for (LLNode* prev = &sentinel_; prev->next != &sentinel_; prev = prev->next)
    if (prev->next->item == item) return prev;
  return nullptr;
}

void LL::unlinkAfter(LLNode* prev) {
  LLNode* gone = prev->next;
  prev->next = gone->next;
  // Unlinking the sole node makes the sentinel the tail again, as in a new list.
  if (gone == tail_) tail_ = prev;
  delete gone;
  --itemCount_;
}

void LL::set(uint32_t index, void* item) {
  if (!item) return;
  if (LLNode* node = nodeAt(index)) {
    node->item = item;
    return;
  }
  add(item);
}

void LL::insertAt(uint32_t index, void* item) {
  if (!item) return;
  if (index == 0) {
    insertAfter(nullptr, item);
    return;
  }
  // With three items, index 3 finds the last node and inserts behind it, while index 4 finds none
  // and falls through to add().
  if (LLNode* before = nodeAt(index - 1)) {
    insertAfter(before, item);
    return;
  }
  add(item);
}

bool LL::remove(void* item) {
  if (!item) return false;
  LLNode* prev = nodeBefore(item);
  if (!prev) return false;
  unlinkAfter(prev);
  return true;
}

void* LL::removeAt(int32_t index) {
  if (index < 0) return nullptr;
  LLNode* prev = index == 0 ? &sentinel_ : nodeAt(static_cast<uint32_t>(index) - 1);
  // With three items, index 3 gives the last node as prev; its successor is the sentinel, which
  // must not be unlinked.
  if (!prev || prev->next == &sentinel_) return nullptr;
  void* item = prev->next->item;
  unlinkAfter(prev);
  return item;
}

void LL::clear() { freeAllNodes(); }

uint32_t LL::size() { return itemCount_; }

void* LL::get(uint32_t index) {
  LLNode* node = nodeAt(index);
  return node ? node->item : nullptr;
}

LLNode* LL::removeAfter(LLNode* node) {
  if (!node) node = &sentinel_;
  if (node->next == &sentinel_) return nullptr;
  unlinkAfter(node);
  return node;
}

bool LL::contains(void* item) { return item && nodeBefore(item); }

void LL::addAll(LL* other) {
  if (!other) return;
  for (void* item : snapshot(other)) add(item);
}

void LL::removeAll(LL* other) {
  if (!other) return;
  for (void* item : snapshot(other)) remove(item);
}

void* LL::next(LLNode*& cursor) {
  // Stepping past the last node lands on the sentinel, so its null item reports the end without a
  // separate test.
  cursor = cursor ? cursor->next : sentinel_.next;
  return cursor->item;
}

// Insertion sort that relinks nodes. For each candidate after the sorted run:
// in front when it orders before the first node; otherwise after the last
// sorted node that orders before it (so among equal items each later one is
// put right after the first). A candidate never walks past itself, so a
// comparison that breaks the ordering contract cannot lose nodes.
template <typename Less>
void LL::insertionSort(Less less) {
  // The nodes from first to last are the sorted run and last->next is the candidate. Sorting 3 1 2
  // upwards moves 1 to the front, then places 2 between 1 and 3. The sentinel's link is out of
  // date until the loop ends.
  LLNode* first = sentinel_.next;
  LLNode* last = first;
  while (last != &sentinel_ && last->next != &sentinel_) {
    LLNode* candidate = last->next;
    if (less(candidate->item, first->item)) {
      // last stays put: it still ends the run, and its new successor is the next candidate.
      last->next = candidate->next;
      candidate->next = first;
      first = candidate;
      continue;
    }
    LLNode* prev = first;
    LLNode* q = first->next;
    while (q != candidate && less(q->item, candidate->item)) {
      prev = q;
      q = q->next;
    }
    // Reaching the candidate means it already stands in the right place, so the run just grows by
    // one.
    if (q == candidate) {
      last = candidate;
    } else {
      last->next = candidate->next;
      prev->next = candidate;
      candidate->next = q;
    }
  }
  sentinel_.next = first;
  tail_ = &sentinel_;
  // Relinking bypassed the tail, so it is found by a walk; an empty list keeps the sentinel.
  for (LLNode* node = first; node != &sentinel_; node = node->next) tail_ = node;
}

void LL::sort(LLSortFuntor* order) {
  if (!order) return;
  insertionSort([order](void* a, void* b) { return order->compare(a, b); });
}

void LL::sortBy(LLSortFunction order) {
  if (!order) return;
  insertionSort(order);
}

// Draws the items out of a copy in random order and appends them again,
// through the virtual clear() and add(), or the direct ones for a caller
// that holds the list's lock.
void LL::shuffleItems(bool direct) {
  LL drawn;
  for (void* item : snapshot(this)) drawn.append(item);
  if (direct) LL::clear(); else clear();
  for (uint32_t n = drawn.count(); n > 0; --n) {
    void* item = drawn.removeAt(static_cast<int32_t>(i4_rand(n)));
    if (direct) append(item); else add(item);
  }
}

void LL::shuffle() { shuffleItems(false); }

// ---------------------------------------------------------------- LLIterator

void LLIterator::init(LL* list) {
  list_ = list;
  reset();
}

void LLIterator::reset() {
  currentNode_ = lastNode_ = beforeLast_ = beforeCurrent_ = nullptr;
  haveLast_ = false;
  currentItem_ = list_ ? list_->next(currentNode_) : nullptr;
}

void* LLIterator::next() {
  void* item = currentItem_;
  if (!item) return nullptr;
  // The order matters: each "last" field takes the old "current" value before list_->next() moves
  // currentNode_. After the first call on A B C, the last node is A, beforeCurrent_ is A and the
  // current item is B, fetched ahead so that A can be removed.
  beforeLast_ = beforeCurrent_;
  lastNode_ = currentNode_;
  beforeCurrent_ = currentNode_;
  haveLast_ = true;
  currentItem_ = list_->next(currentNode_);
  return item;
}

void LLIterator::skip(uint32_t n) {
  for (uint32_t i = 0; i < n && currentItem_; ++i) next();
}

void LLIterator::removeCurrent() {
  if (!haveLast_) return;
  list_->removeAfter(beforeLast_);
  // The removed node must not stay behind as a predecessor. If insertAfterCurrent() put a node in
  // between, beforeCurrent_ is that node and remains right.
  if (beforeCurrent_ == lastNode_) beforeCurrent_ = beforeLast_;
  lastNode_ = beforeLast_;
  haveLast_ = false;
}

void LLIterator::insert(void* item) {
  if (!list_) return;
  LLNode* fresh = list_->insertAfter(beforeLast_, item);
  if (!fresh) return;
  // Before the first next() or after a removal both predecessors coincide, so the new node now
  // stands directly before the current one.
  if (beforeCurrent_ == beforeLast_) beforeCurrent_ = fresh;
  lastNode_ = fresh;
  haveLast_ = true;
}

void LLIterator::insertAfterCurrent(void* item) {
  if (!list_) return;
  // Before the first next() lastNode_ is null (the front); after
  // removeCurrent() it is the node before the removed one.
  LLNode* after = lastNode_;
  LLNode* fresh = list_->insertAfter(after, item);
  if (fresh && beforeCurrent_ == after) beforeCurrent_ = fresh;
}

// -------------------------------------------------------------------- LLsafe

void LLsafe::add(void* item) {
  i4_lock guard(&mutex_);
  LL::add(item);
}

void LLsafe::addFirst(void* item) {
  i4_lock guard(&mutex_);
  LL::addFirst(item);
}

bool LLsafe::addUnique(void* item) {
  i4_lock guard(&mutex_);
  if (!item || LL::contains(item)) return false;
  LL::add(item);
  return true;
}

void LLsafe::set(uint32_t index, void* item) {
  if (!item) return;
  {
    // The block ends the guard before add() below, which takes the same mutex.
    i4_lock guard(&mutex_);
    if (LLNode* node = nodeAt(index)) {
      node->item = item;
      return;
    }
  }
  add(item);
}

bool LLsafe::remove(void* item) {
  i4_lock guard(&mutex_);
  return LL::remove(item);
}

void* LLsafe::removeAt(int32_t index) {
  i4_lock guard(&mutex_);
  return LL::removeAt(index);
}

void LLsafe::clear() {
  i4_lock guard(&mutex_);
  LL::clear();
}

void* LLsafe::get(uint32_t index) {
  i4_lock guard(&mutex_);
  return LL::get(index);
}

void LLsafe::addAll(LL* other) {
  if (!other) return;
  std::vector<void*> items = lockedSnapshot(other);
  i4_lock guard(&mutex_);
  for (void* item : items) LL::add(item);
}

void LLsafe::removeAll(LL* other) {
  if (!other) return;
  std::vector<void*> items = lockedSnapshot(other);
  i4_lock guard(&mutex_);
  for (void* item : items) LL::remove(item);
}

void LLsafe::sort(LLSortFuntor* order) {
  // The comparison runs with the mutex held, so it must not call this list's locking methods.
  i4_lock guard(&mutex_);
  LL::sort(order);
}

void LLsafe::sortBy(LLSortFunction order) {
  i4_lock guard(&mutex_);
  LL::sortBy(order);
}

void LLsafe::shuffle() {
  i4_lock guard(&mutex_);
  shuffleItems(true);
}

uint32_t LLsafe::size() {
  i4_lock guard(&mutex_);
  return LL::size();
}

void LLsafe::lockPair(LLsafe* a, LLsafe* b) {
  // Locking one list twice would block on its non-recursive mutex.
  if (a == b) {
    a->lock();
    return;
  }
  // std::less orders any two pointers consistently, which a plain < does not promise for unrelated
  // objects.
  if (std::less<LLsafe*>()(b, a)) std::swap(a, b);
  a->lock();
  b->lock();
}

void LLsafe::unlockPair(LLsafe* a, LLsafe* b) {
  a->unlock();
  if (b != a) b->unlock();
}
