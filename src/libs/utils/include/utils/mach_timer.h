/*
 * Measures back-to-back intervals on the monotonic clock, so wall-clock changes cannot distort
 * them; each read ends one interval and starts the next.
 */
#pragma once

#include <chrono>

// Elapsed time since the timer was started or last read, in `Duration`.
template <typename Duration>
class mach_timer_t {
 public:
  mach_timer_t() { start(); }

  void start() { mLast = std::chrono::steady_clock::now(); }

  Duration read() {
    const auto now = std::chrono::steady_clock::now();
    const auto elapsedNanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - mLast).count();
    mLast = now;
    using Rep = typename Duration::rep;
    using NanosecondsPerUnit = std::ratio_divide<typename Duration::period, std::nano>;
    // An integral Rep truncates: 1,999,999 ns reads as 1 in milliseconds, while a double Rep keeps
    // 1.999999.
    return Duration(static_cast<Rep>(elapsedNanoseconds) /
                    static_cast<Rep>(NanosecondsPerUnit::num / NanosecondsPerUnit::den));
  }

 private:
  std::chrono::steady_clock::time_point mLast;
};
