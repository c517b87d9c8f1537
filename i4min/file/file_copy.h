// Shared by the whole-file copies of the file and file-system code: opening a
// descriptor file by its exact name and copying in fixed blocks.
#pragma once

#include <cstdint>

#include "i4min/file/file.h"

// Block size of every whole-file copy.
constexpr int i4_copy_block = 40960;

// Opens the exact name (no name mapping) with the given open() flags; files
// are created with mode 0666 before the umask. Null on failure.
i4_unix_file_class* i4_open_descriptor(const char* name, int open_flags);

// Copies from the current positions until `limit` bytes have been read, the
// source ends, or a read or write fails. Answers the bytes written; `complete`
// tells whether the copy ended only because the source ended or the limit was
// reached (never because of a failed or short read or write).
uint64_t i4_copy_data(i4_file& from, i4_file& to, uint64_t limit, bool& complete);

// True when both descriptors reach the same file (also through two mounts of
// one file system): copying a file into itself would either never end or
// destroy what it copies.
bool i4_same_file(const i4_unix_file_class& a, const i4_unix_file_class& b);
