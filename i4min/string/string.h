// The program's string class i4_str and the null-safe C-string functions.
//
// An i4_str owns one heap copy (i4_malloc, exactly length + 1 bytes) of a
// NUL-terminated byte string, or null. Every operation and every C-string
// function here treats a null text as the empty string unless it says
// otherwise. In files and packets a string is a u16 little-endian length
// followed by the bytes without terminator; the length 0xFFFF is refused.
#pragma once

#include <cstddef>
#include <cstdint>

class i4_file;

class i4_str {
 public:
  // Holds a fresh empty text (never null).
  i4_str();
  // Copy of s; a null s gives a null text.
  i4_str(const char* s);  // NOLINT: implicit on purpose, strings pass as C text
  // At most the first n characters of s (stopping at a NUL of s), terminated.
  i4_str(const char* s, size_t n);
  i4_str(const i4_str& other);
  i4_str(i4_str&& other) noexcept;
  // Reads the stored form from f. Raises "empty fp sent to i4str" for a null
  // f, "read string error" for the length 0xFFFF, and the reader errors of
  // f ("read_16 error", "readAll error") when the stream ends early.
  explicit i4_str(i4_file* f);
  // Bounded read of the stored form: keeps at most max bytes and reads and
  // drops the rest, so f ends up after the whole stored string. Raises as above.
  i4_str(uint16_t max, i4_file* f);
  // Reads exactly n raw bytes with one read; a short read leaves the text
  // null and raises "read string error" (null f: "empty fp sent to i4str").
  i4_str(i4_file* f, size_t n);
  ~i4_str();

  i4_str& operator=(const i4_str& other);
  i4_str& operator=(i4_str&& other) noexcept;
  i4_str& operator=(const char* s);

  bool operator==(const i4_str& other) const;
  bool operator==(const char* s) const;
  bool operator!=(const i4_str& other) const;
  bool operator!=(const char* s) const;

  // Appends s (null leaves the string unchanged).
  i4_str& operator+=(const char* s);
  // Appends exactly n bytes of s, NULs included (null s: unchanged).
  void append(const char* s, size_t n);

  // The held text; may be null.
  const char* c_str() const { return text_; }
  const char* str() const { return text_; }
  // Pointer to index i of a non-null text; i must be at most the length.
  // Writing a NUL through it shortens the text in place.
  char* at(size_t i) { return text_ + i; }
  const char* at(size_t i) const { return text_ + i; }
  // Length of the text (0 when null).
  size_t length() const;
  // An independent copy of this string.
  i4_str copy() const { return *this; }

  // Lower-cases ASCII letters in place.
  void to_lower();
  // Cuts a longer text to n characters (buffer shrunk to n + 1 bytes).
  void truncate(size_t n);
  // Replaces every `from` by `to`; answers the count. The text must not be
  // null and neither character NUL.
  int replace_char(char from, char to);
  // Replaces every non-overlapping needle (scanned left to right) by the
  // replacement; answers the count, 0 leaving the text untouched. The needle
  // must not be empty and the text must not be null.
  int replace(const char* needle, const char* replacement);

 private:
  void adopt(char* text);
  char* text_;
};

// True when the text is null or empty.
bool isEmptyString(const i4_str& s);

// Writes text in the stored form (null text: length 0). Raises "empty fp sent
// to i4strwrite" for a null f and "write string error" when the length or the
// bytes are not written whole. Texts of 65535 bytes or more cannot be stored
// and raise "write string error" too.
void i4strwrite(const char* text, i4_file* f);

// Length of s; 0 for null.
size_t i4strlen(const char* s);
// Signed-char comparison (-1, 0, 1); null sorts before every text, two nulls
// (or the same pointer) are equal; a shorter prefix sorts first.
int i4strcmp(const char* a, const char* b);
// As i4strcmp with both sides upper-cased by i4_toupper.
int i4stricmp(const char* a, const char* b);
// Copies src with its terminator into dst; answers dst.
char* i4strcpy(char* dst, const char* src);
// Copies at most n - 1 characters and always terminates (n >= 1); answers dst.
char* i4strncpy(char* dst, const char* src, size_t n);
// Appends src to dst in place; answers dst.
char* i4strcat(char* dst, const char* src);
// Heap copy (i4_malloc) of s that the caller frees with i4_free; null for null.
char* i4strdup(const char* s);
// Lower-cases 'A'..'Z' in place; null-safe; answers s.
char* i4strlwr(char* s);
// First occurrence of needle, or null. An empty haystack gives null, an empty
// needle on a non-empty haystack gives the haystack.
const char* i4strstr(const char* haystack, const char* needle);
// As i4strstr, both sides compared upper-cased (ASCII).
const char* i4stristr(const char* haystack, const char* needle);
// As i4strstr with only the haystack lower-cased: pass a lower-case needle.
const char* i4strlstr(const char* haystack, const char* needle);
// Optional '-', then decimal digits up to the first other character; no
// blanks skipped, no '+'; 32-bit arithmetic that wraps. Null gives 0.
int32_t i4atoi(const char* s);
// As i4atoi in 64 bits.
int64_t i4atoi64(const char* s);

// Splits text into tokens. From start, skips separators, then copies one
// token into out (at most outSize - 1 characters, always terminated).
// Answers the position to pass as the next start, -1 when out holds the last
// token of the text, and 0 when there is no token (start < 0, or only
// separators left; out is then untouched).
int i4_strtok(const char* text, const char* separators, int start, char* out,
              int outSize);
// From text[*index] skips CR and LF, copies up to the next CR, LF or NUL into
// out (which must hold the longest line), stores the index of that ending
// character and answers it (0 at the end of the text).
char i4_read_line(char* out, const char* text, int* index);
