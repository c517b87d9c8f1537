/*
 * Limits how many lines of one kind reach mainUI in a time window, counting each kind apart. log()
 * uses the format itself as the kind, logKind() takes one from the caller, and both go through
 * pass(), which decides under lock_ and writes after releasing it. For resetAll() the limiters
 * register themselves; it takes the registry lock first, then each limiter's own.
 */
#include "core/report/LogLimiter.h"

#include <cstdarg>
#include <cstdio>
#include <set>

#include "i4min/time/time.h"

namespace {

int64_t wallClockMs() {
  i4_time_stamp now;
  return now.seconds * 1000 + now.microseconds / 1000;
}

// The limiters that exist, for resetAll. Never destroyed: limiters of static
// duration leave it while the program ends.
std::mutex& limitersLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::set<LogLimiter*>& limiters() {
  static auto* all = new std::set<LogLimiter*>;
  return *all;
}

}  // namespace

LogLimiter::LogLimiter(Clock clock, Channel channel)
    : clock_(clock ? std::move(clock) : Clock(wallClockMs)), madeWith_(clock_), channel_(channel) {
  std::lock_guard<std::mutex> hold(limitersLock());
  limiters().insert(this);
}

LogLimiter::~LogLimiter() {
  std::lock_guard<std::mutex> hold(limitersLock());
  limiters().erase(this);
}

void LogLimiter::resetAll() {
  std::lock_guard<std::mutex> hold(limitersLock());
  for (LogLimiter* limiter : limiters()) limiter->reset();
}

void LogLimiter::reset() {
  std::lock_guard<std::mutex> hold(lock_);
  kinds_.clear();
  clock_ = madeWith_;
}

void LogLimiter::log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  pass(format, format, args);
  va_end(args);
}

void LogLimiter::logKind(const char* kind, const char* format, ...) {
  va_list args;
  va_start(args, format);
  pass(kind, format, args);
  va_end(args);
}

void LogLimiter::setClock(Clock clock) {
  std::lock_guard<std::mutex> hold(lock_);
  clock_ = clock ? std::move(clock) : Clock(wallClockMs);
}

void LogLimiter::pass(const char* kind, const char* format, va_list args) {
  uint64_t told = 0;  // left out in windows past
  bool written = false;
  bool firstLeftOut = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    const int64_t now = clock_();
    Kind& k = kinds_.try_emplace(kind, Kind{now, 0, 0}).first->second;
    // A clock set back also opens a new window; otherwise a start of 5000 with now at 4000 would
    // stretch the old window by a second.
    if (now - k.windowStart >= kWindowMs || now < k.windowStart) {
      told = k.leftOut;
      k = Kind{now, 0, 0};
    }
    if (k.written < kLinesPerWindow) {
      k.written++;
      written = true;
    } else {
      // True only for the step from 0 to 1, so the notice comes once per window.
      firstLeftOut = k.leftOut++ == 0;
    }
  }
  // A past window's count is told only when another line of its kind arrives. Neither this line
  // nor the notice counts against kLinesPerWindow.
  if (told) write("%llu lines like \"%s\" were left out", static_cast<unsigned long long>(told), kind);
  if (firstLeftOut) write("Lines like \"%s\" come too often: left out for the rest of the minute", kind);
  if (!written) return;
  char line[1024];
  vsnprintf(line, sizeof line, format, args);
  write("%s", line);
}

void LogLimiter::write(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (channel_ == Channel::Report) {
    // Passed as an argument, so a percent sign in the finished text is not read as a format.
    mainUI->report("%s", line);
  } else {
    mainUI->log("%s", line);
  }
}

// Asking opens no new window: an ended window's count stays until the kind's next line or a reset.
uint64_t LogLimiter::leftOut(const char* kind) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = kinds_.find(kind);
  return it == kinds_.end() ? 0 : it->second.leftOut;
}
