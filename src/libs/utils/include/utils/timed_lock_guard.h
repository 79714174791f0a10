#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "utils/mach_timer.h"

// Locks a timed mutex for the life of the scope and measures how long it was held. The time
// limit and time-out handler every caller passes are kept for a diagnostic build; this build
// waits for the lock however long it takes and never calls the handler.
template <typename Mutex>
class _timed_lock_guard_t {
 public:
  template <typename Rep, typename Period>
  _timed_lock_guard_t(Mutex& mutex, std::chrono::duration<Rep, Period> /*limit*/,
                      const std::function<void()>& /*onTimeout*/)
      : mLock(mutex, std::defer_lock) {
    mLock.lock();
    mHoldTimer.start();
  }

  virtual ~_timed_lock_guard_t() {
    mLock.unlock();
    static const std::string kReleased = "Released lock after holding it for";
    log(kReleased, mHoldTimer);
  }

  _timed_lock_guard_t(const _timed_lock_guard_t&) = delete;
  _timed_lock_guard_t& operator=(const _timed_lock_guard_t&) = delete;

 private:
  static void log(const std::string& /*message*/,
                  mach_timer_t<std::chrono::duration<float, std::milli>>& timer) {
    const float heldMilliseconds = timer.read().count();
    constexpr float kReportThresholdMilliseconds = 100.0f;
    // A longer hold is an event for the diagnostic trace, which this build leaves out.
    static_cast<void>(heldMilliseconds > kReportThresholdMilliseconds);
  }

  std::unique_lock<Mutex> mLock;
  // Held in place: a lock taken at every tick costs no allocation.
  mach_timer_t<std::chrono::duration<float, std::milli>> mHoldTimer;
};
