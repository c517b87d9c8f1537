// Log lines that others can make the client write (a peer asking for the
// shared directories again and again), held to a rate so that no one can
// fill the disk through the log. Each kind of line (its format) reaches the
// log at most kLinesPerWindow times in a window of kWindowMs; the first one
// left out in a window says so, and how many were left out is logged before
// the next line of that kind that is written after the window.
#pragma once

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
  explicit LogLimiter(Clock clock = {});

  // Logs the line through mainUI unless its kind has had its share of the
  // window. The format is the program's own text. Any thread.
  I4_PRINTF_LIKE(2, 3) void log(const char* format, ...);
  // Lines of the kind left out and not yet told in the log.
  uint64_t leftOut(const char* format);

 private:
  struct Kind {
    int64_t windowStart = 0;
    uint32_t written = 0;
    uint64_t leftOut = 0;
  };

  std::mutex lock_;  // guards kinds_
  std::map<std::string, Kind> kinds_;
  Clock clock_;
};
