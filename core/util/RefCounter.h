// Intrusive reference count of objects shared by several owners and threads.
#pragma once

#include <atomic>
#include <cstdint>

class RefCounter {
 public:
  RefCounter() : count_(0) {}
  // A copy is a new object: nobody holds a reference to it yet.
  RefCounter(const RefCounter&) : count_(0) {}
  RefCounter& operator=(const RefCounter&) { return *this; }
  virtual ~RefCounter() = default;

  // Takes one reference; any thread. Answers the object.
  virtual RefCounter* addRef();
  // Drops one reference; any thread. When none is left (0 or below) the
  // object deletes itself and the answer is true. An object that nobody ever
  // took is deleted by its first release.
  virtual bool release();

  // The current count, for diagnostics.
  int32_t refCount() const { return count_.load(); }

 private:
  std::atomic<int32_t> count_;
};
