/*
 * Compares two byte blocks, exactly or with ASCII letters folded to upper case, through one loop
 * that stops at the first difference.
 */
#include "i4min/memory/memory.h"

#include "i4min/error/error.h"

namespace {

// The shared walk of both comparisons; fold maps each byte before comparing.
template <typename Fold>
int compareBytes(const void* a, const void* b, size_t n, Fold fold) {
  // Bytes compare as signed values, unlike memcmp: 0x80 reads as -128 and orders before 0x00.
  const signed char* x = static_cast<const signed char*>(a);
  const signed char* y = static_cast<const signed char*>(b);
  for (size_t i = 0; i < n; i++) {
    int cx = fold(x[i]);
    int cy = fold(y[i]);
    if (cx < cy) return -1;
    if (cx > cy) return 1;
  }
  return 0;
}

}  // namespace

int i4memcmp(const void* a, const void* b, size_t n) {
  if (!a || !b) return i4_error("i4memcmp null pointers passed");
  return compareBytes(a, b, n, [](int c) { return c; });
}

int i4memicmp(const void* a, const void* b, size_t n) {
  if (!a || !b) return i4_error("i4memicmp null pointers passed");
  return compareBytes(a, b, n, [](int c) { return i4_toupper(c); });
}

// Folds without the locale: 'a' (97) becomes 65, and negative bytes pass unchanged.
int i4_toupper(int c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }
