/*
 * Wraps the C allocator and passes its refusals to i4_error.
 */
#include "i4min/memory/malloc4.h"

#include <cstdlib>

#include "i4min/error/error.h"

void* i4_malloc(size_t n) {
  void* p = malloc(n);
  if (!p) i4_error("out of memory");
  return p;
}

void* i4_realloc(void* p, size_t n) {
  if (!p) return i4_malloc(n);
  void* q = realloc(p, n);
  // For zero bytes glibc's realloc frees p and answers null, which is no refusal.
  if (!q && n > 0) i4_error("out of memory");
  return q;
}

void i4_free(void* p) { free(p); }
