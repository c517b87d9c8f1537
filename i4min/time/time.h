// Wall-clock time stamps with millisecond arithmetic, and processor time.
#pragma once

#include <cstdint>
#include <ctime>

// A wall-clock time: seconds and microseconds since the epoch. Seconds are
// 64-bit so that differences never wrap.
class i4_time_stamp {
 public:
  // The current time.
  i4_time_stamp() { get_current(); }
  // A given time (microseconds within 0..999999).
  i4_time_stamp(int64_t sec, int32_t usec) : seconds(sec), microseconds(usec) {}

  // Sets the stamp to the current time.
  void get_current();
  // a - b in milliseconds (microsecond part truncated toward zero); pass the
  // later stamp first for the elapsed time.
  static int64_t milli_diff(const i4_time_stamp& a, const i4_time_stamp& b);
  // Adds signed milliseconds, keeping microseconds within 0..999999.
  void add_milli(int64_t ms);
  // Sets the stamp to ms milliseconds after the epoch.
  void set_milli(int64_t ms);

  bool operator<(const i4_time_stamp& o) const { return compare(o) < 0; }
  bool operator>(const i4_time_stamp& o) const { return compare(o) > 0; }
  bool operator<=(const i4_time_stamp& o) const { return compare(o) <= 0; }
  bool operator>=(const i4_time_stamp& o) const { return compare(o) >= 0; }

  int64_t seconds = 0;
  int32_t microseconds = 0;

 private:
  int compare(const i4_time_stamp& o) const;
};

// Processor time used by the process (clock()).
clock_t i4_clock();
// i4_clock ticks per second, measured once over one busy second and cached.
clock_t i4_clocks_per_second();
