/*
 * Runs a wait thread that once per period either gets the tick done through the quick tick or
 * posts it to the queue. Pausing and stopping set flags under mWakeMutex, so that a sleeping
 * thread notices them; queued ticks read them again through the counted SharedState, which may
 * outlive the driver.
 */
#include "utils/LVClockDriver.h"

#include <string>

#include "platform/system/assertion.h"
#include "platform/system/log.h"
#include "platform/system/realtime.h"
#include "platform/system/thread.h"

LVClockDriver::LVClockDriver(unsigned int frameRate, lv::platform::SerialQueue& queue,
                             std::function<void()> tick, std::function<bool()> quickTick)
    : mShared(new SharedState),
      mFrameRate(frameRate),
      mQueue(&queue),
      mQuickTick(std::move(quickTick)) {
  LV_ASSERT(tick && "LVClockDriver needs a tick function!");
  {
    std::lock_guard lock(mLock);
    mShared->tick = std::move(tick);
  }
  mWaitThread = lv::platform::startThread("lv-clock", [this] { waitThreadMain(); });
}

LVClockDriver::~LVClockDriver() {
  {
    // With the mutex held, the flags cannot change between the wait thread's test and its sleep;
    // otherwise the notify could be lost and the join never return.
    std::lock_guard lock(mWakeMutex);
    mStopRequested = true;
    mShared->stopped = true;
  }
  mWake.notify_all();
  mWaitThread.join();
  mShared->letGo();
}

LVClockDriver::PauseFlag& LVClockDriver::PauseFlag::operator=(bool paused) {
  {
    std::lock_guard lock(mDriver.mWakeMutex);
    mDriver.mShared->paused = paused;
  }
  if (!paused) mDriver.mWake.notify_all();
  return *this;
}

void LVClockDriver::waitThreadMain() {
  upgradeThreadToRealTime();
  while (!mStopRequested) {
    {
      // Nothing to post while paused: no wake-ups until the owner resumes or destroys.
      std::unique_lock lock(mWakeMutex);
      mWake.wait(lock, [this] { return mStopRequested || !mShared->paused; });
      if (mStopRequested) return;
    }
    const uint64_t periodStart = lv::platform::monotonicNow();
    const bool done = !mShared->paused && mQuickTick && mQueue->runHereIfIdle(mQuickTick);
    if (!done && !mShared->paused) {
      std::lock_guard lock(mLock);
      // Counted before posting: a tick that ran first could otherwise drop the last reference and
      // delete the state under the driver.
      mShared->holders.fetch_add(1, std::memory_order_relaxed);
      mQueue->async([shared = mShared] {
        if (!shared->paused && !shared->stopped) shared->tick();
        shared->letGo();
      });
    }
    // The monotonic clock counts nanoseconds, so no timebase conversion is needed.
    const auto period = static_cast<uint64_t>((1.0 / mFrameRate) * 1'000'000'000.0);
    // Measured from the start of the pass, so work does not stretch the period: at 60 frames per
    // second it is 16,666,666 ns, and 4 ms of work leave about 12.7 ms to wait.
    lv::platform::waitUntil(periodStart + period);
  }
}

void LVClockDriver::upgradeThreadToRealTime() {
  const std::string failure = lv::platform::upgradeCurrentThreadToRealTime();
  if (failure.empty()) {
    lv::platform::logProgress("Changed waitThread to realtime priority!");
  } else {
    lv::platform::logError("Couldn't change waitThread to realtime priority!");
    lv::platform::logError("thread_policy_set: " + failure);
  }
}
