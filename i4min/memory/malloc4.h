// Allocation for the whole program: every exhausted allocation raises
// "out of memory" instead of handing back null.
#pragma once

#include <cstddef>

// Allocates n bytes; raises "out of memory" when the system refuses.
void* i4_malloc(size_t n);
// Resizes p to n bytes (p null: as i4_malloc). A refusal with n > 0 raises
// "out of memory"; the old block then stays valid and owned by the caller.
void* i4_realloc(void* p, size_t n);
// Releases memory from i4_malloc/i4_realloc; null is allowed.
void i4_free(void* p);
