#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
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
class LVClockDriver {
  struct SharedState {
    std::atomic<bool> paused{true};
    std::atomic<bool> stopped{false};
    std::function<void()> tick;
  };

 public:
  LVClockDriver(unsigned int frameRate, lv::platform::SerialQueue& queue,
                std::function<void()> tick);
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
  const std::shared_ptr<SharedState> mShared;

 public:
  PauseFlag mPaused{*this};
  std::atomic<unsigned int> mFrameRate;

 private:
  void waitThreadMain();
  static void upgradeThreadToRealTime();

  std::mutex mLock;
  lv::platform::SerialQueue* mQueue;
  std::atomic<bool> mStopRequested{false};
  // The wait thread sleeps on this while paused.
  std::mutex mWakeMutex;
  std::condition_variable mWake;
  std::thread mWaitThread;
};
