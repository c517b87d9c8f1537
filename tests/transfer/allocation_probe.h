// The largest single allocation made through operator new while a probe is
// open: the readers allocate through new and std::vector, so a test can show
// that a file's claimed sizes never become allocations beyond its length;
// and the most allocations alive at once, so that a reader of many small
// records can be shown to let each go before the next.
// Replaces the global operator new and delete: include it in exactly one
// source file of a test program.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "tests/transfer/media_samples.h"

namespace allocprobe {

inline std::atomic<bool> open{false};
inline std::atomic<size_t> largestSeen{0};
// Allocations made while the probe is open less those freed meanwhile, and
// the most of them at any moment: what a reader holds at once.
inline std::atomic<long> live{0}, livePeak{0};

// Opens the probe for its lifetime (one at a time, one thread).
class Probe {
 public:
  Probe() {
    largestSeen = 0;
    live = livePeak = 0;
    open = true;
  }
  ~Probe() { open = false; }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  size_t largest() const { return largestSeen; }
  long peakLive() const { return livePeak; }
};

// Room for the record's own tags and lists, which do not grow with the file.
constexpr size_t kSlack = 4096;

// Writes bytes to path (extended to size when that is larger) and imports
// it; expects no allocation during the import beyond the file's length.
inline std::vector<mediatest::TagView> importWithinSize(ImportMaster& master, const std::string& path,
                                                        const std::vector<uint8_t>& bytes, uint64_t size = 0) {
  mediatest::writeSparse(path, bytes, size);
  uint64_t length = size > bytes.size() ? size : bytes.size();
  Probe probe;
  std::vector<mediatest::TagView> tags = mediatest::importTags(master, path);
  EXPECT_LE(probe.largest(), length + kSlack) << path;
  return tags;
}

}  // namespace allocprobe

void* operator new(size_t n) {
  if (allocprobe::open) {
    if (n > allocprobe::largestSeen) allocprobe::largestSeen = n;
    const long now = ++allocprobe::live;
    if (now > allocprobe::livePeak) allocprobe::livePeak = now;
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
// The nothrow forms too (std::stable_sort's buffer): a sanitizer's own
// would pair with the free() below and be reported as a mismatch.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return operator new(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
// Kept out of line, so that the compiler does not pair a visible free()
// with the new expression at each call site.
__attribute__((noinline)) void operator delete(void* p) noexcept {
  if (p && allocprobe::open) --allocprobe::live;
  std::free(p);
}
__attribute__((noinline)) void operator delete[](void* p) noexcept { operator delete(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { operator delete(p); }
__attribute__((noinline)) void operator delete[](void* p, size_t) noexcept { operator delete(p); }
__attribute__((noinline)) void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
__attribute__((noinline)) void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }
