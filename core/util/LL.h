// The general container of the program: a singly linked list of untyped item
// pointers with a sentinel node and a tail pointer, its walking cursor, and a
// locked variant shared between threads. Lists never own their items.
#pragma once

#include <cstdint>

#include "i4min/threads/linux/linux_threads.h"

// One stored item. The sentinel is an LLNode whose item is always null.
struct LLNode {
  void* item;
  LLNode* next;
};

// Ordering of a sort: true when a must come before b. Must be strict, and a
// null item sorts after every other item.
class LLSortFuntor {
 public:
  virtual ~LLSortFuntor() = default;
  virtual bool compare(void* a, void* b) = 0;
};

// The same ordering as a plain function.
typedef bool (*LLSortFunction)(void* a, void* b);

// No locking: one thread owns a list, or its users agree on an outside lock.
class LL {
 public:
  LL();
  // Frees every node, never the items.
  virtual ~LL();
  LL(const LL&) = delete;
  LL& operator=(const LL&) = delete;

  // Appends at the tail; a null item is ignored.
  virtual void add(void* item);
  // Prepends; a null item is ignored.
  virtual void addFirst(void* item);
  // Adds through add() unless the pointer is already held; answers whether it added.
  virtual bool addUnique(void* item);
  // Replaces the item at index; past the end appends through add(). Null is ignored.
  virtual void set(uint32_t index, void* item);
  // Inserts so that the item takes position index; past the end appends
  // through add(). Null is ignored.
  virtual void insertAt(uint32_t index, void* item);
  // Unlinks the first node holding this pointer; false when none does.
  virtual bool remove(void* item);
  // Unlinks the node at index and answers its item; null past the end or
  // for a negative index.
  virtual void* removeAt(int32_t index);
  // Frees every node.
  virtual void clear();
  // The item at index, null past the end.
  virtual void* get(uint32_t index);
  // Unlinks the node after node (null stands for the sentinel) and answers
  // node (the sentinel for null) to continue a walk by next(); null and no
  // change when node is the last one.
  virtual LLNode* removeAfter(LLNode* node);
  // Whether any node holds this pointer.
  virtual bool contains(void* item);
  // Appends every item of other through add(); null does nothing. A list
  // may be appended to itself (its items then appear twice).
  virtual void addAll(LL* other);
  // Removes one occurrence of every item of other through remove(); null
  // does nothing. Removing a list from itself empties it.
  virtual void removeAll(LL* other);
  // In-place insertion sort (not stable: equal items a1 a2 a3 end a1 a3 a2).
  virtual void sort(LLSortFuntor* order);
  virtual void sortBy(LLSortFunction order);
  // Random reorder through clear() and add().
  virtual void shuffle();

  // The number of items (kept as they come and go: no walk). Not virtual: LLsafe
  // hides it with a locked form, and a caller holding that lock calls this.
  uint32_t size();
  // size() called directly.
  uint32_t count() { return LL::size(); }
  // Walking primitive: cursor is null at the start; answers the following
  // item and moves the cursor onto its node; null at the end (a further
  // call starts again at the first item).
  void* next(LLNode*& cursor);
  // Inserts after node (null: in front); answers the new node, or null for
  // a null item.
  LLNode* insertAfter(LLNode* node, void* item);
  // The first item, null when empty.
  void* firstItem() { return sentinel_.next->item; }
  // add() without the virtual call, for callers holding an LLsafe's lock.
  void append(void* item);

 protected:
  LLNode* nodeAt(uint32_t index);
  LLNode* nodeBefore(void* item);
  void unlinkAfter(LLNode* prev);
  void freeAllNodes();
  template <typename Less>
  void insertionSort(Less less);
  void shuffleItems(bool direct);

  uint32_t itemCount_;  // every link and unlink goes through insertAfter and unlinkAfter
  LLNode sentinel_;
  LLNode* tail_;
};

// A cursor over an LL that may remove and insert while it walks. It takes no
// lock and must not meet changes made by other code during the walk.
class LLIterator {
 public:
  LLIterator() = default;
  explicit LLIterator(LL* list) { init(list); }
  // Binds the cursor to list and stands it before the first item.
  void init(LL* list);
  // Stands the cursor before the first item again.
  void reset();
  bool hasMore() const { return currentItem_ != nullptr; }
  // Answers the current item (null at the end) and advances.
  void* next();
  // Calls next() n times, stopping at the end.
  void skip(uint32_t n);
  // Removes the item that next() answered last; the walk goes on with the
  // current item. Does nothing when there is no such item (before the first
  // next(), or a second call).
  void removeCurrent();
  // Inserts item in front of the one next() answered last (in front of the
  // list before the first next()); a following removeCurrent() removes it.
  void insert(void* item);
  // Inserts item right after the one next() answered last (in front of the
  // list before the first next()); this walk does not answer it.
  void insertAfterCurrent(void* item);

 private:
  LLNode* currentNode_ = nullptr;   // node of currentItem_
  LLNode* lastNode_ = nullptr;      // node of the item next() answered last
  LLNode* beforeLast_ = nullptr;    // node before lastNode_ (null: the sentinel)
  LLNode* beforeCurrent_ = nullptr; // node before currentNode_ (null: the sentinel)
  void* currentItem_ = nullptr;
  LL* list_ = nullptr;
  bool haveLast_ = false;
};

// An LL whose operations take the list's own, non-recursive mutex; any
// thread may call them. A caller that walks the list or makes several
// changes in one go takes lock(), uses only the direct LL operations (append,
// count, next, contains, insertAfter, removeAfter, LLIterator) and calls
// unlock(). removeAfter and contains take no lock themselves, so they are
// safe only under lock(); insertAt takes none either except in its append
// fall-back, which locks (so it must not be called under lock()).
class LLsafe : public LL {
 public:
  LLsafe() = default;
  ~LLsafe() override = default;

  void add(void* item) override;
  void addFirst(void* item) override;
  // Search and append under one lock, so two threads never add one pointer twice.
  bool addUnique(void* item) override;
  void set(uint32_t index, void* item) override;
  bool remove(void* item) override;
  void* removeAt(int32_t index) override;
  void clear() override;
  void* get(uint32_t index) override;
  // Both take a snapshot of other under other's lock (when it is an LLsafe),
  // release it, then change this list under its own lock: two list locks are
  // never held at once, so opposite calls on two lists cannot deadlock.
  void addAll(LL* other) override;
  void removeAll(LL* other) override;
  void sort(LLSortFuntor* order) override;
  void sortBy(LLSortFunction order) override;
  // The whole reorder under the lock, so other threads never see it half done.
  void shuffle() override;
  // size() under the lock.
  uint32_t size();

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  // Takes the locks of two lists in one fixed order (by address; once when
  // they are the same list), for callers that must hold both.
  static void lockPair(LLsafe* a, LLsafe* b);
  static void unlockPair(LLsafe* a, LLsafe* b);

 private:
  i4_mutex_class mutex_;
};

// Holds the locks of two lists for a scope, taken and released as lockPair
// and unlockPair do.
class LLsafePairLock {
 public:
  LLsafePairLock(LLsafe* a, LLsafe* b) : a_(a), b_(b) { LLsafe::lockPair(a_, b_); }
  ~LLsafePairLock() { LLsafe::unlockPair(a_, b_); }
  LLsafePairLock(const LLsafePairLock&) = delete;
  LLsafePairLock& operator=(const LLsafePairLock&) = delete;

 private:
  LLsafe* a_;
  LLsafe* b_;
};
