/*
 * Reads the wall clock as seconds plus microseconds, does signed millisecond arithmetic on the
 * pairs, and times clock() against such stamps to learn its tick rate.
 */
#include "i4min/time/time.h"

#include <sys/time.h>

void i4_time_stamp::get_current() {
  timeval now;
  gettimeofday(&now, nullptr);
  seconds = now.tv_sec;
  microseconds = static_cast<int32_t>(now.tv_usec);
}

int64_t i4_time_stamp::milli_diff(const i4_time_stamp& a, const i4_time_stamp& b) {
  return (a.seconds - b.seconds) * 1000 +
         (int64_t(a.microseconds) - int64_t(b.microseconds)) / 1000;
}

void i4_time_stamp::add_milli(int64_t ms) {
  // The remainder and the quotient of ms share its sign, so one carry or borrow suffices: 10 s
  // 200000 us less 1500 ms gives 9 s and -300000 us, then 8 s 700000 us.
  int64_t usec = int64_t(microseconds) + (ms % 1000) * 1000;
  seconds += ms / 1000;
  if (usec < 0) {
    usec += 1000000;
    seconds--;
  } else if (usec >= 1000000) {
    usec -= 1000000;
    seconds++;
  }
  microseconds = static_cast<int32_t>(usec);
}

void i4_time_stamp::set_milli(int64_t ms) {
  seconds = ms / 1000;
  microseconds = static_cast<int32_t>((ms % 1000) * 1000);
}

int i4_time_stamp::compare(const i4_time_stamp& o) const {
  if (seconds != o.seconds) return seconds < o.seconds ? -1 : 1;
  if (microseconds != o.microseconds) return microseconds < o.microseconds ? -1 : 1;
  return 0;
}

clock_t i4_clock() { return clock(); }

clock_t i4_clocks_per_second() {
  static const clock_t perSecond = [] {
    clock_t start = i4_clock();
    i4_time_stamp begin;
    // The wait must stay busy: a sleeping process uses almost no processor time, so clock() would
    // hardly advance.
    for (i4_time_stamp now; i4_time_stamp::milli_diff(now, begin) < 1000; now.get_current()) {
    }
    return i4_clock() - start;
  }();
  return perSecond;
}
