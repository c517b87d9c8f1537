// The error and warning channel of the base library.
//
// An error is raised with i4_error("format", args...): the calling thread's
// error location is set to the raising source file and line, the message is
// formatted by the library's own format engine (cut to 499 characters) and
// handed to the error handler, whose default throws i4_err by value. Catch it
// by reference; i4_err::text gives the message.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "i4min/string/string.h"

class i4_file;

// The exception of the base library: one message.
class i4_err {
 public:
  explicit i4_err(const char* message) : message_(message) {}
  explicit i4_err(const i4_str& message) : message_(message) {}
  // The message; never null for errors raised through i4_error.
  const char* text() const { return message_.c_str(); }

 private:
  i4_str message_;
};

// Handler of formatted error or warning messages; answers what the raise
// point answers to its caller.
typedef int (*i4_error_handler_func)(const char* message);
// The hook that receives the texts of i4_debug_print.
typedef void (*i4_debug_print_func)(i4_str* text);
// The reporting function handed out by i4_error_at and i4_warning_at.
typedef int (*i4_report_func)(const char* format, ...);

// Records (file, line) as the calling thread's error location when file is
// not null, and answers i4_error_report. Any thread may call it.
i4_report_func i4_error_at(const char* file, uint32_t line);
// Formats the message (at most 499 characters) and passes it to the error
// handler; answers the handler's result. The default handler throws i4_err,
// so by default it does not return.
int i4_error_report(const char* format, ...);
// The warning pair; the default warning handler prints and answers 0.
i4_report_func i4_warning_at(const char* file, uint32_t line);
int i4_warning_report(const char* format, ...);

#define i4_error i4_error_at(__FILE__, __LINE__)
#define i4_warning i4_warning_at(__FILE__, __LINE__)

// Replace or read the process-wide handlers (set before threads run; the
// raise path only reads them).
void i4_set_error_handler(i4_error_handler_func handler);
void i4_set_warning_handler(i4_error_handler_func handler);
i4_error_handler_func i4_get_warning_handler();
void i4_set_debug_print_handler(i4_debug_print_func handler);

// Throws i4_err carrying the message.
int i4_default_error_handler(const char* message);
// Prints "Warning (%s:%d) : %s\n" (or "Warning %s\n" without a recorded
// location) to the debug output; answers 0.
int i4_default_warning_handler(const char* message);
// Prints the text through i4_debug_printf with "%S".
void i4_default_debug_print(i4_str* text);

// The calling thread's error location; a thread that never recorded one
// reads file null, line 0. file must point to static text.
void i4_set_error_location(const char* file, uint32_t line);
void i4_get_error_location(const char** file, uint32_t* line);

// The debug output: the one process-wide debug file. Its bytes go to the
// terminal on descriptor 0 when that is a terminal, else to descriptor 2.
i4_file* i4_debug_output();

// Formats into one buffer and writes it to the debug output with a single
// write, so lines from several threads do not mix. Answers 0 (the debug
// output's position never moves). Never pass outside text as the format.
int i4_debug_printf(const char* format, ...);
// Formats into an i4_str and hands it to the debug-print hook.
void i4_debug_print(const char* format, ...);
