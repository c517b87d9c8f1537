// A process-wide pointer that one thread may replace while others read it
// (the installed reporter and event interfaces, rebound when remote control
// starts). It reads and converts like the plain pointer it stands for.
#pragma once

#include <atomic>

template <class T>
class AtomicPointer {
 public:
  // Constant-initialised, so code run by other static initialisers finds it.
  constexpr AtomicPointer(T* pointer) : pointer_(pointer) {}  // NOLINT: stands for a plain pointer
  AtomicPointer(const AtomicPointer&) = delete;
  AtomicPointer& operator=(const AtomicPointer&) = delete;

  // Any thread.
  AtomicPointer& operator=(T* pointer) {
    pointer_.store(pointer);
    return *this;
  }
  T* get() const { return pointer_.load(); }
  T* operator->() const { return get(); }
  operator T*() const { return get(); }  // NOLINT: reads as the plain pointer

 private:
  std::atomic<T*> pointer_;
};
