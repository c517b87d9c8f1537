// MD4 (RFC 1320), the identity of content: file, part and crumb hashes and
// overlay keyword identifiers; and MD5 (RFC 1321), used for one text tag.
// Words are 32 bits on every platform.
#pragma once

#include <cstdint>

#include "core/util/UniqueID.h"

class i4_file;

// State, bit count (low word first, modulo 2^64), buffered input. Built
// initialised; lives on the caller's stack and owns no memory.
struct MD4Context {
  MD4Context();
  uint32_t state[4];
  uint32_t count[2];
  uint8_t buffer[64];
};

// Bit count (low word first), state, buffered input. Initialised only by MD5Init.
struct MD5Context {
  uint32_t count[2];
  uint32_t state[4];
  uint8_t buffer[64];
};

void MD4Init(MD4Context* context);
// Any length, 0 included.
void MD4Update(MD4Context* context, const void* input, uint32_t length);
// The same bytes added to two distinct contexts, as two MD4Update calls
// would; about as fast as one when both hold the same count modulo 64 (as a
// file's part and the crumb starting inside it do), since both digests then
// advance in one pass over each block.
void MD4UpdateBoth(MD4Context* first, MD4Context* second, const void* input, uint32_t length);
// Writes the 16-byte digest, then zeroes the whole context: it must be
// initialised again before reuse.
void MD4Final(MD4Context* context, uint8_t digest[16]);

void MD5Init(MD5Context* context);
// A length of 0 or less changes nothing.
void MD5Update(MD5Context* context, const void* input, int length);
// Writes the 16-byte digest; the context is left as it is.
void MD5Final(MD5Context* context, uint8_t digest[16]);

// MD4 of a NUL-terminated text without its terminator; null counts as "".
void md4OfString(UniqueID* out, const char* text);
// MD4 of the bytes [start, end) of an open file, read from start in pieces.
// False, with out untouched, when the seek does not reach start, when a read
// delivers fewer bytes than asked, or when end lies before start. An empty
// range gives the digest of no bytes.
bool md4OfRange(uint8_t out[16], i4_file* file, uint32_t start, uint32_t end);
// MD4 of a whole file; false, with out untouched, when it cannot be opened
// or a read fails.
bool md4OfFile(UniqueID* out, const char* path);
// Prints 'MD4 ("text") = <32 hex digits>' and a line end on standard output.
void md4PrintString(const char* text);

// The MD5 of a whole file as 32 lower-case hex digits and a NUL into text (at
// least 33 bytes). A null path, a file that cannot be opened, or a read error
// leaves text untouched: callers zero it first and test its first byte.
void md5OfFile(const char* path, char* text);
// The same for an open file (owned by the caller), from its position to its
// end; a read error leaves text untouched.
void md5OfFile(i4_file* file, char* text);
