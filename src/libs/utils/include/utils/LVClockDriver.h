#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/dispatch/serial_queue.h"

// Posts a tick onto a serial queue once per period from a real-time wait thread. Starts paused;
// the owner stores false into mPaused to resume and true to pause. A paused driver posts
// nothing and its thread sleeps until it is resumed; ticks already queued do nothing when they
// run.
//
// The owner keeps the queue alive for the driver's whole life. Ticks still queued when the
// driver is destroyed do nothing: they hold only the state they share with the driver.
//
// A quick tick, where given, is tried first on the wait thread itself, as the queue's block
// while the queue is idle: a tick it can do at once (it answers true) wakes no other thread.
// When it answers false, or the queue is busy, the tick is posted as usual. It runs at
// real-time priority, so it must never wait on a lock.
class LVClockDriver {
  // Shared with the ticks on their way, so that one posted just before the driver went finds it
  // still there. Counted by hand: a tick then carries a plain pointer, small enough to cost no
  // allocation per period.
  struct SharedState {
    std::atomic<bool> paused{true};
    std::atomic<bool> stopped{false};
    std::function<void()> tick;
    std::atomic<int> holders{1};  // the driver
    void letGo() {
      if (holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
  };

 public:
  LVClockDriver(unsigned int frameRate, lv::platform::SerialQueue& queue,
                std::function<void()> tick, std::function<bool()> quickTick = {});
  virtual ~LVClockDriver();
  LVClockDriver(const LVClockDriver&) = delete;
  LVClockDriver& operator=(const LVClockDriver&) = delete;

  // Reads and stores like the atomic flag it holds; a store also wakes the sleeping wait thread.
  class PauseFlag {
   public:
    PauseFlag& operator=(bool paused);
    operator bool() const { return load(); }
    bool load() const { return mDriver.mShared->paused.load(); }

   private:
    friend class LVClockDriver;
    explicit PauseFlag(LVClockDriver& driver) : mDriver(driver) {}
    LVClockDriver& mDriver;
  };

 private:
  SharedState* const mShared;

 public:
  PauseFlag mPaused{*this};
  std::atomic<unsigned int> mFrameRate;

 private:
  void waitThreadMain();
  static void upgradeThreadToRealTime();

  std::mutex mLock;
  lv::platform::SerialQueue* mQueue;
  const std::function<bool()> mQuickTick;  // the wait thread's
  std::atomic<bool> mStopRequested{false};
  // The wait thread sleeps on this while paused.
  std::mutex mWakeMutex;
  std::condition_variable mWake;
  std::thread mWaitThread;
};
