#include "core/report/LogLimiter.h"

#include <cstdarg>
#include <cstdio>

#include "i4min/time/time.h"

namespace {

int64_t wallClockMs() {
  i4_time_stamp now;
  return now.seconds * 1000 + now.microseconds / 1000;
}

}  // namespace

LogLimiter::LogLimiter(Clock clock) : clock_(clock ? std::move(clock) : Clock(wallClockMs)) {}

void LogLimiter::log(const char* format, ...) {
  const int64_t now = clock_();
  uint64_t told = 0;  // left out in windows past
  bool write = false;
  bool firstLeftOut = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    Kind& kind = kinds_.try_emplace(format, Kind{now, 0, 0}).first->second;
    if (now - kind.windowStart >= kWindowMs || now < kind.windowStart) {
      told = kind.leftOut;
      kind = Kind{now, 0, 0};
    }
    if (kind.written < kLinesPerWindow) {
      kind.written++;
      write = true;
    } else {
      firstLeftOut = kind.leftOut++ == 0;
    }
  }
  if (told) mainUI->log("%llu lines like \"%s\" were left out", static_cast<unsigned long long>(told), format);
  if (firstLeftOut) mainUI->log("Lines like \"%s\" come too often: left out for the rest of the minute", format);
  if (!write) return;
  char line[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  mainUI->log("%s", line);
}

uint64_t LogLimiter::leftOut(const char* format) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = kinds_.find(format);
  return it == kinds_.end() ? 0 : it->second.leftOut;
}
