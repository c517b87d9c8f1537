/*
 * Expands format strings into bytes on an i4_file. i4_vfprintf does the scanning for every
 * printf-style entry point here: it copies literal runs unchanged and hands each conversion to
 * convert, which takes the matching argument and writes its text. The buffer and i4_str variants
 * put a RAM file under the same loop and add the terminator themselves. All conversions of a call
 * draw on one va_list, so an argument whose type does not fit its letter also spoils those after
 * it.
 */
#include "i4min/string/format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "i4min/file/file.h"
#include "i4min/memory/malloc4.h"
#include "i4min/string/string.h"

bool i4_is_format_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '%';
}

// Fills text from its end, so the digits need no reversal: 26 in radix 16 stores 'a' at index 63
// and '1' at 62, then writes two bytes from 62. The 64 places suffice for a 64-bit value even in
// radix 2.
static void write_digits(i4_file* file, uint64_t value, unsigned radix) {
  static const char digits[] = "0123456789abcdef";
  char text[64];
  int i = sizeof text;
  // The test comes last so that 0 still yields one digit.
  do {
    text[--i] = digits[value % radix];
    value /= radix;
  } while (value);
  file->write(text + i, static_cast<int>(sizeof text) - i);
}

void i4_write_number(i4_file* file, uint32_t value, int radix, bool is_signed) {
  if (!file || radix < 2 || radix > 16) return;
  uint64_t magnitude = value;
  int32_t as_signed = static_cast<int32_t>(value);
  if (is_signed && as_signed < 0) {
    file->write_8('-');
    // Widened before the negation because 2147483648, the magnitude of the lowest int, does not
    // fit in an int32_t.
    magnitude = static_cast<uint64_t>(-static_cast<int64_t>(as_signed));
  }
  write_digits(file, magnitude, static_cast<unsigned>(radix));
}

static void write_text(i4_file* file, const char* text) {
  if (text) file->write(text, static_cast<int>(strlen(text)));
}

static int read_count(const char*& p) {
  int n = 0;
  // Digits beyond the cap are still consumed, so p ends behind the number: "123456" stays at 1234
  // while the 5 and 6 are skipped. n never exceeds 9999 and cannot overflow.
  for (; *p >= '0' && *p <= '9'; p++) n = n < 1000 ? n * 10 + (*p - '0') : n;
  return n;
}

// %f: the flags, width and precision of the conversion are rebuilt from the
// characters printf knows for them (anything else, such as '*' or '$', is
// dropped) so the system formatter never reads arguments it was not given;
// its output is cut at 127 characters.
static void write_float(i4_file* file, const char* conversion, const char* end, double value) {
  char kept[32];
  size_t k = 0;
  for (const char* p = conversion + 1; p < end && k < sizeof kept - 1; p++)
    if (strchr("-+ #0123456789.", *p)) kept[k++] = *p;
  kept[k] = '\0';

  char format[16] = "%";
  size_t o = 1;
  const char* p = kept;
  // Each flag is taken once, which bounds the result: '%', five flags and "*.*f" with its
  // terminator need 11 of the 16 bytes.
  for (; *p && strchr("-+ #0", *p); p++)
    if (!strchr(format, *p)) format[o++] = *p;
  // For "%08.3f" the flag is 0, the width 8 and the precision 3, so 3.14159 prints as "0003.142".
  int width = std::min(read_count(p), 127);
  // A negative precision counts as omitted, giving the usual six decimals; a bare dot, as in
  // "%.f", gives 0.
  int precision = -1;
  if (*p == '.') {
    p++;
    precision = std::min(read_count(p), 127);
  }
  memcpy(format + o, "*.*f", 5);
  char text[128];
  int n = snprintf(text, sizeof text, format, width, precision, value);
  // snprintf answers the length the uncut text would have, so it is limited to what text really
  // holds.
  if (n > 0) file->write(text, std::min(n, static_cast<int>(sizeof text) - 1));
}

// One conversion: conversion points at its '%', end at its final letter.
static void convert(i4_file* file, const char* conversion, const char* end, va_list* args) {
  switch (*end) {
    case '%':
      file->write_8('%');
      break;
    case 'd':
    case 'i':
      i4_write_number(file, static_cast<uint32_t>(va_arg(*args, int)), 10, true);
      break;
    case 'u':
      i4_write_number(file, va_arg(*args, unsigned), 10, false);
      break;
    case 'x':
      i4_write_number(file, va_arg(*args, unsigned), 16, false);
      break;
    case 'p':
      // Bypasses i4_write_number, whose 32-bit parameter would cut a 64-bit pointer.
      write_digits(file, reinterpret_cast<uintptr_t>(va_arg(*args, void*)), 16);
      break;
    case 'o':
      i4_write_number(file, va_arg(*args, unsigned), 8, false);
      break;
    case 'c':
      file->write_8(static_cast<uint8_t>(va_arg(*args, int)));
      break;
    case 's':
      write_text(file, va_arg(*args, const char*));
      break;
    case 'S': {
      const i4_str* s = va_arg(*args, const i4_str*);
      if (s) write_text(file, s->c_str());
      break;
    }
    case 'I': {
      i4_printable* printable = va_arg(*args, i4_printable*);
      if (printable)
        printable->print(file);
      else
        write_text(file, "NULL");
      break;
    }
    case 'f':
      write_float(file, conversion, end, va_arg(*args, double));
      break;
    default:
      break;  // unknown letters print nothing and take no argument
  }
}

int i4_vfprintf(i4_file* file, const char* format, va_list args) {
  if (!file || !format) return 0;
  va_list ap;
  // Working on a copy leaves the caller's list where it was, and gives a real va_list whose
  // address can be passed even where the parameter has decayed to a pointer.
  va_copy(ap, args);
  uint32_t before = file->tell();
  const char* p = format;
  while (*p) {
    const char* run = p;
    while (*p && *p != '%') p++;
    if (p > run) file->write(run, static_cast<int>(p - run));
    if (!*p) break;
    // The first letter ends the conversion, so "%ld" stops at 'l', takes no argument and then
    // prints "d" as plain text.
    const char* conversion = p++;
    while (*p && !i4_is_format_letter(*p)) p++;
    // An unfinished conversion at the end of the format is dropped: "a%5" writes just "a".
    if (!*p) break;
    convert(file, conversion, p, &ap);
    p++;
  }
  va_end(ap);
  return static_cast<int>(file->tell() - before);
}

int i4_file::printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = i4_vfprintf(this, format, args);
  va_end(args);
  return n;
}

namespace {
// At most capacity characters into buffer, then the terminator.
char* formatInto(char* buffer, uint32_t capacity, const char* format, va_list args) {
  i4_ram_file_class file(buffer, capacity, 0);
  i4_vfprintf(&file, format, args);
  // The terminator lands at index capacity when the text fills the file, so buffer needs capacity
  // + 1 bytes; that is why i4_vsnprintf passes n - 1.
  buffer[file.tell()] = '\0';
  return buffer;
}
}  // namespace

char* i4_vsnprintf(char* buffer, int n, const char* format, va_list args) {
  if (!buffer || n < 1) return buffer;
  return formatInto(buffer, static_cast<uint32_t>(n - 1), format, args);
}

char* i4_snprintf(char* buffer, int n, const char* format, ...) {
  va_list args;
  va_start(args, format);
  i4_vsnprintf(buffer, n, format, args);
  va_end(args);
  return buffer;
}

char* i4_bprintf(char* buffer, const char* format, ...) {
  if (!buffer) return buffer;
  va_list args;
  va_start(args, format);
  formatInto(buffer, 0x7FFFFFFFu, format, args);
  va_end(args);
  return buffer;
}

namespace {
// Frees the formatting buffer however the formatting ends.
struct ram_text {
  i4_ram_file_class file{nullptr, 0, 512};
  // The destructor body runs before the member file is destroyed, so buffer() can still be asked
  // here.
  ~ram_text() { i4_free(file.buffer()); }
};
}  // namespace

i4_str& i4_vsprintf(i4_str& out, const char* format, va_list args) {
  ram_text text;
  i4_vfprintf(&text.file, format, args);
  text.file.write_8(0);
  // out is replaced only after formatting has finished, so its old text may itself be an argument.
  // The assignment copies up to the first NUL, so a %c given 0 ends the result there.
  out = reinterpret_cast<const char*>(text.file.buffer());
  return out;
}

i4_str& i4_sprintf(i4_str& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  i4_vsprintf(out, format, args);
  va_end(args);
  return out;
}
