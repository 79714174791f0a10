#pragma once

#include <atomic>
#include <functional>
#include <mutex>

// Whether sharing is paused: the idle picture goes out, whatever the call state, from the next
// tick on. Set from the menu (main thread) and from a second invocation over the session bus
// (the bus thread); the tick reads it on the clock queue. Not kept across launches.
class SharingPause {
 public:
  bool isPaused() const { return mPaused.load(); }

  // Tells the observer when the value changes, on the calling thread.
  void setPaused(bool paused) {
    std::lock_guard lock(mMutex);
    if (mPaused.exchange(paused) == paused) return;
    if (mObserver) mObserver(paused);
  }

  // The observer must return quickly (it may run on the bus thread); nullptr removes it, and
  // once that returns it is not running any more.
  void setObserver(std::function<void(bool)> observer) {
    std::lock_guard lock(mMutex);
    mObserver = std::move(observer);
  }

 private:
  std::atomic<bool> mPaused{false};
  std::mutex mMutex;
  std::function<void(bool)> mObserver;
};
