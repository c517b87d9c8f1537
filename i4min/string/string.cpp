/*
 * Implements an owning byte string, the C-string helpers beneath it and the length-prefixed form
 * used in streams. Operations that resize a text build the complete new buffer first and then pass
 * it to adopt, which frees the old one; lower-casing and replace_char edit in place. Comparisons
 * and searches share one loop each and differ only in the folding function passed in. No length is
 * stored: it is measured up to the first NUL each time, so bytes behind an embedded NUL are lost
 * at the next copy.
 */
#include "i4min/string/string.h"

#include <cstring>
#include <type_traits>
#include <utility>

#include "i4min/error/error.h"
#include "i4min/file/file.h"
#include "i4min/memory/malloc4.h"
#include "i4min/memory/memory.h"

namespace {

// A fresh i4_malloc buffer of n + 1 bytes holding the first n bytes of s.
char* copyBytes(const char* s, size_t n) {
  char* t = static_cast<char*>(i4_malloc(n + 1));
  if (n) memcpy(t, s, n);
  t[n] = 0;
  return t;
}

int lowerAscii(int c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }
int sameChar(int c) { return c; }

// Signed-char comparison of two texts after folding each byte.
int compareText(const char* a, const char* b, int (*fold)(int)) {
  // Comes before the null tests so that two nulls compare equal.
  if (a == b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  for (;; a++, b++) {
    int x = fold(static_cast<signed char>(*a));
    int y = fold(static_cast<signed char>(*b));
    if (x < y) return -1;
    if (x > y) return 1;
    if (!*a) return 0;
  }
}

// Substring search where the haystack's bytes pass through hayFold and the
// needle's through needleFold.
const char* findText(const char* haystack, const char* needle, int (*hayFold)(int),
                     int (*needleFold)(int)) {
  if (!haystack || !*haystack) return nullptr;
  if (!needle || !*needle) return haystack;
  for (const char* h = haystack; *h; h++) {
    size_t i = 0;
    // Testing h[i] too stops the match at the end of the haystack, so a needle longer than what is
    // left simply fails.
    while (needle[i] && h[i] &&
           hayFold(static_cast<unsigned char>(h[i])) ==
               needleFold(static_cast<unsigned char>(needle[i])))
      i++;
    if (!needle[i]) return h;
  }
  return nullptr;
}

template <typename T>
T parseDecimal(const char* s) {
  using U = std::make_unsigned_t<T>;
  if (!s) return 0;
  bool negative = *s == '-';
  if (negative) s++;
  U value = 0;  // unsigned arithmetic wraps without undefined behaviour
  for (; *s >= '0' && *s <= '9'; s++) value = value * 10 + U(*s - '0');
  if (negative) value = U(0) - value;
  return static_cast<T>(value);
}

bool isSeparator(char c, const char* separators) {
  // c is tested first because strchr also finds the terminator; without that, the end of a text
  // would count as a separator and the skipping loop in i4_strtok would run past it.
  return c && separators && strchr(separators, c);
}

}  // namespace

i4_str::i4_str() : text_(copyBytes("", 0)) {}

i4_str::i4_str(const char* s) : text_(i4strdup(s)) {}

i4_str::i4_str(const char* s, size_t n) : text_(nullptr) {
  size_t k = 0;
  while (s && k < n && s[k]) k++;
  text_ = copyBytes(s, k);
}

i4_str::i4_str(const i4_str& other) : text_(i4strdup(other.text_)) {}

// The source is left with a null text, which the other members accept and its destructor can free.
i4_str::i4_str(i4_str&& other) noexcept : text_(std::exchange(other.text_, nullptr)) {}

i4_str::~i4_str() {
  i4_free(text_);
  text_ = nullptr;
}

// Takes ownership of text, which must come from i4_malloc or be null. The old buffer dies here, so
// anything read from it must have been copied before the call.
void i4_str::adopt(char* text) {
  i4_free(text_);
  text_ = text;
}

i4_str& i4_str::operator=(const i4_str& other) {
  if (this != &other) adopt(i4strdup(other.text_));
  return *this;
}

i4_str& i4_str::operator=(i4_str&& other) noexcept {
  if (this != &other) adopt(std::exchange(other.text_, nullptr));
  return *this;
}

i4_str& i4_str::operator=(const char* s) {
  // i4strdup runs before adopt frees the old text, so s may point into this string, as with a tail
  // taken through at().
  if (s != text_) adopt(i4strdup(s));
  return *this;
}

// A null text is not equal to an empty one, since compareText orders null first; isEmptyString
// covers both.
bool i4_str::operator==(const i4_str& other) const { return i4strcmp(text_, other.text_) == 0; }
bool i4_str::operator==(const char* s) const { return i4strcmp(text_, s) == 0; }
bool i4_str::operator!=(const i4_str& other) const { return !(*this == other); }
bool i4_str::operator!=(const char* s) const { return !(*this == s); }

i4_str& i4_str::operator+=(const char* s) {
  if (s) append(s, i4strlen(s));
  return *this;
}

void i4_str::append(const char* s, size_t n) {
  if (!s) return;
  size_t old = i4strlen(text_);
  // The old buffer lives until adopt, so s may be this string's own text.
  char* t = static_cast<char*>(i4_malloc(old + n + 1));
  if (old) memcpy(t, text_, old);
  if (n) memcpy(t + old, s, n);
  t[old + n] = 0;
  adopt(t);
}

size_t i4_str::length() const { return i4strlen(text_); }

void i4_str::to_lower() { i4strlwr(text_); }

void i4_str::truncate(size_t n) {
  if (i4strlen(text_) > n) adopt(copyBytes(text_, n));
}

int i4_str::replace_char(char from, char to) {
  int count = 0;
  for (char* p = text_; p && *p; p++)
    if (*p == from) {
      *p = to;
      count++;
    }
  return count;
}

int i4_str::replace(const char* needle, const char* replacement) {
  size_t nlen = i4strlen(needle);
  if (!text_ || nlen == 0) return 0;
  int count = 0;
  // Steps by the whole needle, just as the copying loop below does, so both find the same matches:
  // "aa" occurs once in "aaa".
  for (const char* p = strstr(text_, needle); p; p = strstr(p + nlen, needle)) count++;
  if (count == 0) return 0;
  size_t rlen = i4strlen(replacement);
  // Adding before subtracting keeps the unsigned sum from dipping below zero. "aXbX" with "X"
  // replaced by "--" gives 4 + 4 - 2 = 6.
  size_t newLength = i4strlen(text_) + count * rlen - count * nlen;
  char* t = static_cast<char*>(i4_malloc(newLength + 1));
  char* out = t;
  const char* from = text_;
  for (const char* p = strstr(from, needle); p; p = strstr(from, needle)) {
    memcpy(out, from, p - from);
    out += p - from;
    if (rlen) memcpy(out, replacement, rlen);
    out += rlen;
    // Resumes behind the match in the old text, so a replacement that contains the needle is not
    // replaced again.
    from = p + nlen;
  }
  strcpy(out, from);
  adopt(t);
  return count;
}

bool isEmptyString(const i4_str& s) { return !s.c_str() || !*s.c_str(); }

size_t i4strlen(const char* s) { return s ? strlen(s) : 0; }

int i4strcmp(const char* a, const char* b) { return compareText(a, b, sameChar); }

int i4stricmp(const char* a, const char* b) { return compareText(a, b, i4_toupper); }

char* i4strcpy(char* dst, const char* src) { return strcpy(dst, src ? src : ""); }

char* i4strncpy(char* dst, const char* src, size_t n) {
  size_t k = 0;
  // Written as k + 1 < n to keep one place for the terminator: "hello" with n = 4 gives "hel".
  // Unlike strncpy, the rest of dst is not padded.
  while (src && k + 1 < n && src[k]) {
    dst[k] = src[k];
    k++;
  }
  dst[k] = 0;
  return dst;
}

char* i4strcat(char* dst, const char* src) { return strcat(dst, src ? src : ""); }

char* i4strdup(const char* s) { return s ? copyBytes(s, strlen(s)) : nullptr; }

char* i4strlwr(char* s) {
  for (char* p = s; p && *p; p++) *p = static_cast<char>(lowerAscii(*p));
  return s;
}

const char* i4strstr(const char* haystack, const char* needle) {
  return findText(haystack, needle, sameChar, sameChar);
}

const char* i4stristr(const char* haystack, const char* needle) {
  return findText(haystack, needle, i4_toupper, i4_toupper);
}

const char* i4strlstr(const char* haystack, const char* needle) {
  return findText(haystack, needle, lowerAscii, sameChar);
}

int32_t i4atoi(const char* s) { return parseDecimal<int32_t>(s); }

int64_t i4atoi64(const char* s) { return parseDecimal<int64_t>(s); }

// For "a,b" split at ",", start 0 gives "a" and answers 1; start 1 skips the comma, gives "b" and
// answers -1. A positive answer lies behind at least one copied character, so it cannot be
// confused with 0.
int i4_strtok(const char* text, const char* separators, int start, char* out, int outSize) {
  // With outSize 1 the full-buffer test below would never hold, so such sizes are turned away
  // here.
  if (start < 0 || !text || outSize < 2) return 0;
  // A start beyond the text (a caller's stale position) has no token.
  if (static_cast<size_t>(start) > strlen(text)) return 0;
  int pos = start;
  if (isSeparator(text[pos], separators)) {
    while (isSeparator(text[pos], separators)) pos++;
    if (!text[pos]) return 0;
  }
  int copied = 0;
  while (text[pos]) {
    out[copied++] = text[pos++];
    // A full buffer ends the token even at the end of the text: the rest
    // (possibly nothing) is the next token.
    if (copied == outSize - 1 || isSeparator(text[pos], separators)) {
      out[copied] = 0;
      return pos;
    }
  }
  // Also reached with nothing copied when start is exactly the end of the text: out is then empty
  // and the answer still -1.
  out[copied] = 0;
  return -1;
}

// Leading line ends are skipped as a run, so blank lines are never reported. "ab\r\ncd" gives "ab"
// with index 2 and answers CR; the next call gives "cd" and answers 0.
char i4_read_line(char* out, const char* text, int* index) {
  int i = *index;
  while (text[i] == '\r' || text[i] == '\n') i++;
  int k = 0;
  while (text[i] && text[i] != '\r' && text[i] != '\n') out[k++] = text[i++];
  out[k] = 0;
  *index = i;
  return text[i];
}

// ---- stored form ----------------------------------------------------------

namespace {

// Reads the u16 length of a stored string; the length 0xFFFF is refused.
uint16_t readStoredLength(i4_file* f) {
  if (!f) return i4_error("empty fp sent to i4str"), 0;
  uint16_t length = f->read_16();
  if (length == 0xFFFF) return i4_error("read string error"), 0;
  return length;
}

// Reads and drops n bytes so the stream stays positioned after them.
void skipBytes(i4_file* f, size_t n) {
  char scratch[512];
  while (n > 0) {
    size_t chunk = n < sizeof scratch ? n : sizeof scratch;
    f->readAll(scratch, chunk);
    n -= chunk;
  }
}

}  // namespace

i4_str::i4_str(i4_file* f) : text_(nullptr) {
  uint16_t length = readStoredLength(f);
  char* t = static_cast<char*>(i4_malloc(size_t(length) + 1));
  // The destructor does not run for an object whose constructor throws, so the buffer must be
  // freed here before the error travels on.
  try {
    if (length) f->readAll(t, length);
  } catch (...) {
    i4_free(t);
    throw;
  }
  t[length] = 0;
  text_ = t;
}

i4_str::i4_str(uint16_t max, i4_file* f) : text_(nullptr) {
  uint16_t length = readStoredLength(f);
  // With a stored length of 10 and max 4, four bytes are kept and skipBytes drops the other six.
  size_t keep = length < max ? length : max;
  char* t = static_cast<char*>(i4_malloc(keep + 1));
  try {
    if (keep) f->readAll(t, keep);
    skipBytes(f, length - keep);
  } catch (...) {
    i4_free(t);
    throw;
  }
  t[keep] = 0;
  text_ = t;
}

i4_str::i4_str(i4_file* f, size_t n) : text_(nullptr) {
  if (!f) {
    i4_error("empty fp sent to i4str");
    return;
  }
  char* t = static_cast<char*>(i4_malloc(n + 1));
  int got = n ? f->read(t, n) : 0;
  if (got < 0 || static_cast<size_t>(got) != n) {
    // Freed before the error is raised, because raising may leave the constructor at once.
    i4_free(t);
    i4_error("read string error");
    return;
  }
  t[n] = 0;
  text_ = t;
}

void i4strwrite(const char* text, i4_file* f) {
  if (!f) {
    i4_error("empty fp sent to i4strwrite");
    return;
  }
  size_t length = i4strlen(text);
  // The length is checked first, so an oversized text writes nothing and the cast to 16 bits
  // cannot cut it; 65534 is the longest accepted. If the bytes fail after that, the length is
  // already in the stream.
  bool whole = length < 0xFFFF && f->write_16(static_cast<uint16_t>(length)) == 2 &&
               (!length || f->write(text, length) == static_cast<int>(length));
  if (!whole) i4_error("write string error");
}
