// Byte comparisons that order bytes as signed characters, and the ASCII-only
// upper-casing they share with the string functions.
#pragma once

#include <cstddef>

// Compares n bytes as signed chars: -1, 0 or 1 at the first difference.
// A null pointer raises "i4memcmp null pointers passed".
int i4memcmp(const void* a, const void* b, size_t n);
// As i4memcmp after upper-casing both bytes with i4_toupper; a null pointer
// raises "i4memicmp null pointers passed".
int i4memicmp(const void* a, const void* b, size_t n);
// 'a'..'z' become 'A'..'Z'; every other value (bytes >= 0x80 included) is
// returned unchanged, whatever the locale.
int i4_toupper(int c);
