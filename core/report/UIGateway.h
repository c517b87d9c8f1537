// The one output channel of the program: messages for the user, error lines,
// debug lines shown only in verbose mode, plain console output and the log
// file. Every subsystem writes through the reporter that `mainUI` points to.
//
// Text operations take a format in the manner of the system's printf family
// (not the base library's own format engine). The format is always the
// program's own text: outside text is passed as an argument to "%s".
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "core/util/AtomicPointer.h"
#include "i4min/string/string.h"

#define I4_PRINTF_LIKE(fmt, args) __attribute__((format(printf, fmt, args)))

// The reporting interface. Any thread may call any operation.
class ReportingMechanism {
 public:
  virtual ~ReportingMechanism() = default;

  // Stores a copy of the log file's name; an empty or null name means no log.
  virtual void setLogFile(const char* name) = 0;
  virtual void setVerbose(bool on) = 0;
  virtual bool verbose() = 0;
  // A message line for the user; the line end is added here.
  I4_PRINTF_LIKE(2, 3) virtual void report(const char* format, ...) = 0;
  // An error text, printed as it is (callers end it with "\n" themselves).
  I4_PRINTF_LIKE(2, 3) virtual void reportError(const char* format, ...) = 0;
  // Printed as it is, and only in verbose mode.
  I4_PRINTF_LIKE(2, 3) virtual void debug(const char* format, ...) = 0;
  // Printed as it is and flushed at once (prompts, partial lines).
  I4_PRINTF_LIKE(2, 3) virtual void print(const char* format, ...) = 0;
  // Appends "[ <local time> ]: <message>\n" to the log file.
  I4_PRINTF_LIKE(2, 3) virtual void log(const char* format, ...) = 0;
  // Appends the bytes as they are to the log file.
  virtual void logData(const void* data, uint32_t length) = 0;
};

// What the reporter needs of the console's page viewer: while it captures,
// report lines are handed to it instead of being printed, so that a long
// listing can be shown a page at a time.
class LineCapture {
 public:
  virtual ~LineCapture() = default;
  // True while report lines are to be collected.
  virtual bool capturing() = 0;
  // Keeps a copy of the line (which carries no line end; the reporter cuts
  // it to 523 characters); may be called from any thread that reports.
  virtual void addLine(const char* line) = 0;
};

// The reporter on the console's standard output and a log file. Front ends
// derive from it and may override single operations; the v* helpers do the
// work of each operation for an argument list.
class UIGateway : public ReportingMechanism {
 public:
  // Writes to `out` (standard output unless a test passes another stream).
  explicit UIGateway(FILE* out = stdout);
  ~UIGateway() override = default;
  UIGateway(const UIGateway&) = delete;
  UIGateway& operator=(const UIGateway&) = delete;

  void setLogFile(const char* name) override;
  void setVerbose(bool on) override { verbose_ = on; }
  bool verbose() override { return verbose_; }
  I4_PRINTF_LIKE(2, 3) void report(const char* format, ...) override;
  I4_PRINTF_LIKE(2, 3) void reportError(const char* format, ...) override;
  I4_PRINTF_LIKE(2, 3) void debug(const char* format, ...) override;
  I4_PRINTF_LIKE(2, 3) void print(const char* format, ...) override;
  // Both open the log for each call and do nothing without a log file name.
  // What cannot be written because the file cannot be opened (no descriptor
  // left, its directory gone) is kept, up to kMaxHeldLogBytes, and written
  // first by the next call that opens it (or retryLog); the console is told
  // that the log cannot be opened when a line is first kept, at most once in
  // kLogTroubleNoticeMs.
  I4_PRINTF_LIKE(2, 3) void log(const char* format, ...) override;
  void logData(const void* data, uint32_t length) override;
  // Writes the kept log lines when the file can be opened now. Any thread.
  void retryLog();
  // What the log keeps while it cannot be opened; past it, further lines are
  // only counted, and their number is written after the kept ones.
  static constexpr size_t kMaxHeldLogBytes = 64 * 1024;
  static constexpr int64_t kLogTroubleNoticeMs = 60000;
  // The log file's name; null or empty when there is none.
  const char* logFileName() const { return logFile_.c_str(); }

  // The console's page viewer, process-wide; null (the default) while there
  // is no console. The console sets it once its interpreter exists and
  // clears it before the viewer goes away.
  static void setLineCapture(LineCapture* capture);
  static LineCapture* lineCapture();

 protected:
  void vreport(const char* format, va_list args);
  void vwrite(const char* format, va_list args);
  void vlog(const char* format, va_list args);
  void flushAtLineEnd(const char* format);

 private:
  // Appends the bytes to the log, after what was kept; keeps them when the
  // file cannot be opened.
  void appendLog(const char* bytes, size_t length);
  // Keeps the bytes (or counts them as lost past the cap); true when the
  // console is to be told (see log).
  bool holdLog(const char* bytes, size_t length);
  // Writes what was kept, and how many lines were lost, into the open log.
  void writeHeld(FILE* f);

  FILE* out_;
  std::atomic<bool> verbose_{false};
  std::mutex logLock_;  // guards logFile_, held_ and lost_
  i4_str logFile_;
  std::string held_;
  uint64_t lost_ = 0;
  int64_t toldAtMs_ = -kLogTroubleNoticeMs;  // the last notice, on the steady clock
};

// The reporter in use. It starts as a plain console reporter without a log
// file, so output made before the front end exists is not lost; the
// application main replaces it with its console UI at start.
extern AtomicPointer<UIGateway> mainUI;
