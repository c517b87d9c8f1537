// Byte transfers through an i4_file that never raise: the caller learns from
// the count how much moved and decides what a short transfer means.
#pragma once

#include <cstdint>

#include "i4min/file/file.h"

// Reads until n bytes have arrived or a read delivers nothing (or fails);
// answers the bytes that arrived. The rest of buffer is left as it was.
uint32_t readUpTo(i4_file* file, void* buffer, uint32_t n);

// Writes until n bytes are taken or a write takes nothing (or fails);
// answers whether all n were written.
bool writeWhole(i4_file* file, const void* buffer, uint32_t n);
