// Log lines that others can make the client write (a peer asking for the
// shared directories again and again, a stranger trying passwords at the
// remote-control door), held to a rate so that no one can fill the disk or
// the console through them. Each kind of line reaches its channel at most
// kLinesPerWindow times in a window of kWindowMs; the first one left out in a
// window says so, and how many were left out is told before the next line of
// that kind that is written after the window.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "core/report/UIGateway.h"

class LogLimiter {
 public:
  static constexpr uint32_t kLinesPerWindow = 10;
  static constexpr int64_t kWindowMs = 60000;

  // Milliseconds on the clock the windows are counted on; a test gives its
  // own. Empty: the wall clock (set back, it starts a new window).
  using Clock = std::function<int64_t()>;
  // Where the lines and the notices go: mainUI's log ("log.txt"), or its
  // reports (the console, and an attached GUI).
  enum class Channel { Log, Report };
  explicit LogLimiter(Clock clock = {}, Channel channel = Channel::Log);
  ~LogLimiter();
  LogLimiter(const LogLimiter&) = delete;
  LogLimiter& operator=(const LogLimiter&) = delete;

  // Writes the line through mainUI unless its kind (its format) has had its
  // share of the window. The format is the program's own text. Any thread.
  I4_PRINTF_LIKE(2, 3) void log(const char* format, ...);
  // The same for a line whose kind is named apart from its format (a text
  // of the program, shown in the notices): "%s" may print many kinds.
  I4_PRINTF_LIKE(3, 4) void logKind(const char* kind, const char* format, ...);
  // Lines of the kind left out and not yet told.
  uint64_t leftOut(const char* kind);
  // Replaces the clock (empty: the wall clock), so a test runs the windows
  // of a process-wide limiter forward. The windows begun stay. Any thread.
  void setClock(Clock clock);
  // Every limiter of the process forgets its windows and its lines left out
  // and takes back the clock it was made with, as if none had written yet:
  // each test starts from it, whatever an earlier one wrote. Any thread.
  static void resetAll();

 private:
  struct Kind {
    int64_t windowStart = 0;
    uint32_t written = 0;
    uint64_t leftOut = 0;
  };

  void reset();
  void pass(const char* kind, const char* format, va_list args);
  I4_PRINTF_LIKE(2, 3) void write(const char* format, ...);

  std::mutex lock_;  // guards kinds_
  std::map<std::string, Kind> kinds_;
  Clock clock_;
  const Clock madeWith_;  // the clock resetAll gives back
  Channel channel_;
};
