#pragma once
// A stopwatch for the DEBUG lines of long operations. A local object of one
// thread. It reads the time of day, so a clock change during a measurement
// changes the result.

#include <sys/time.h>

#include <cstdio>
#include <string>

class QNTimer {
 public:
  QNTimer() { reset(); }

  // Restarts the measurement.
  void reset() { gettimeofday(&start_, nullptr); }

  // The time since the start as "<seconds>.<6 decimals> s\n". The start is
  // kept, so later calls measure from it too.
  std::string get_duration() {
    gettimeofday(&end_, nullptr);
    difference_ = Difference(start_, end_);
    return Format(difference_);
  }

  // end - start, borrowing a second when the microseconds go negative.
  static timeval Difference(const timeval& start, const timeval& end) {
    timeval difference{end.tv_sec - start.tv_sec, end.tv_usec - start.tv_usec};
    if (difference.tv_usec < 0) {
      difference.tv_sec -= 1;
      difference.tv_usec += 1000000;
    }
    return difference;
  }

  static std::string Format(const timeval& difference) {
    const double seconds = static_cast<double>(difference.tv_sec) + static_cast<double>(difference.tv_usec) / 1000000;
    char text[64];
    std::snprintf(text, sizeof(text), "%.6f s\n", seconds);
    return text;
  }

 private:
  timeval start_{};
  timeval end_{};
  timeval difference_{};
};
