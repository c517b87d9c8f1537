// The base library's own printf-style format engine. It writes into any
// i4_file and knows a small fixed set of conversions:
//   %%  '%'                       %d %i  int, signed decimal
//   %u  unsigned, decimal         %x %p  unsigned (pointer), lower-case hex, no prefix
//   %o  unsigned, octal           %c     int, its low byte
//   %s  C string (null: nothing)  %S     i4_str* (null or null text: nothing)
//   %I  i4_printable* (null: "NULL")
//   %f  double, honouring flags, width and precision (at most 127 characters)
// Flags, widths and precisions are ignored by every other conversion (no fill
// characters); any other letter writes nothing and takes no argument. A
// conversion runs from the '%' to the first ASCII letter or '%'.
// Formats are always the program's own literals: text from a peer, a file or
// the user is passed as a "%s" argument, never as the format. Every function
// keeps no state and may run on any thread.
#pragma once

#include <cstdarg>
#include <cstdint>

class i4_file;
class i4_str;

// An object that writes its own text for the %I conversion.
class i4_printable {
 public:
  virtual ~i4_printable() = default;
  virtual void print(i4_file* file) = 0;
};

// The engine. Answers the bytes written, measured as the file's tell after
// minus before (so 0 on files whose tell is always 0).
int i4_vfprintf(i4_file* file, const char* format, va_list args);

// Formats into out (replacing its text); answers out.
i4_str& i4_sprintf(i4_str& out, const char* format, ...);
i4_str& i4_vsprintf(i4_str& out, const char* format, va_list args);

// Formats at most n - 1 characters into buffer and terminates them; answers
// buffer. Nothing is written when n < 1.
char* i4_snprintf(char* buffer, int n, const char* format, ...);
char* i4_vsnprintf(char* buffer, int n, const char* format, va_list args);

// Formats the whole text into buffer and terminates it, with no limit but
// 2,147,483,647 characters; answers buffer. The caller guarantees room for
// the text and its terminator (i4_snprintf where it cannot).
char* i4_bprintf(char* buffer, const char* format, ...);

// Writes value in radix 2..16 with lower-case digits, no prefix and no fill.
// With is_signed the value is taken as an int: negative values get a '-'
// before their magnitude.
void i4_write_number(i4_file* file, uint32_t value, int radix, bool is_signed);

// True for 'a'..'z', 'A'..'Z' and '%': the characters that end a conversion.
bool i4_is_format_letter(char c);
