#include "i4min/error/error.h"

#include "i4min/file/file.h"
#include "i4min/string/format.h"

namespace {

// Messages handed to the handlers hold at most this many bytes, terminator
// included.
constexpr size_t kMessageSize = 500;

i4_error_handler_func errorHandler = i4_default_error_handler;
i4_error_handler_func warningHandler = i4_default_warning_handler;
i4_debug_print_func debugPrintHook = i4_default_debug_print;

// The location is per thread: a thread reports only where it raised last.
thread_local const char* locationFile = nullptr;
thread_local uint32_t locationLine = 0;

// A started argument list, ended however the function leaves (a handler may
// throw).
struct ArgList {
  ~ArgList() { va_end(args); }
  va_list args;
};

// Formats the message (cut to 499 characters) and passes it to the handler.
int reportTo(i4_error_handler_func handler, const char* format, va_list args) {
  char message[kMessageSize];
  i4_vsnprintf(message, sizeof message, format, args);
  return handler(message);
}

// Formats into a heap text of any length.
i4_str formatText(const char* format, va_list args) {
  i4_str out;
  i4_vsprintf(out, format, args);
  return out;
}

// Sends already formatted bytes to the debug output in one write.
void writeDebug(const char* text, size_t n) {
  if (n > 0) i4_debug_output()->write(text, static_cast<int>(n));
}

}  // namespace

i4_report_func i4_error_at(const char* file, uint32_t line) {
  if (file) i4_set_error_location(file, line);
  return i4_error_report;
}

int i4_error_report(const char* format, ...) {
  ArgList list;
  va_start(list.args, format);
  return reportTo(errorHandler, format, list.args);
}

i4_report_func i4_warning_at(const char* file, uint32_t line) {
  if (file) i4_set_error_location(file, line);
  return i4_warning_report;
}

int i4_warning_report(const char* format, ...) {
  ArgList list;
  va_start(list.args, format);
  return reportTo(warningHandler, format, list.args);
}

void i4_set_error_handler(i4_error_handler_func handler) { errorHandler = handler; }
void i4_set_warning_handler(i4_error_handler_func handler) { warningHandler = handler; }
i4_error_handler_func i4_get_warning_handler() { return warningHandler; }
void i4_set_debug_print_handler(i4_debug_print_func handler) { debugPrintHook = handler; }

int i4_default_error_handler(const char* message) { throw i4_err(message); }

int i4_default_warning_handler(const char* message) {
  if (locationFile)
    i4_debug_printf("Warning (%s:%d) : %s\n", locationFile, static_cast<int>(locationLine),
                    message);
  else
    i4_debug_printf("Warning %s\n", message);
  return 0;
}

void i4_default_debug_print(i4_str* text) { writeDebug(text->c_str(), text->length()); }

void i4_set_error_location(const char* file, uint32_t line) {
  locationFile = file;
  locationLine = line;
}

void i4_get_error_location(const char** file, uint32_t* line) {
  *file = locationFile;
  *line = locationLine;
}

i4_file* i4_debug_output() {
  // Built on first use, so static objects of any file may print, and never
  // destroyed, so detached threads may still print while the process exits.
  static i4_debug_file_class* output = new i4_debug_file_class;
  return output;
}

int i4_debug_printf(const char* format, ...) {
  ArgList list;
  va_start(list.args, format);
  i4_str text = formatText(format, list.args);
  writeDebug(text.c_str(), text.length());
  return 0;
}

void i4_debug_print(const char* format, ...) {
  ArgList list;
  va_start(list.args, format);
  i4_str text = formatText(format, list.args);
  debugPrintHook(&text);
}
