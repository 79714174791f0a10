#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>

#include "LVFrameRenderer/LVScreenCapture.h"
#include "LVFrameRenderer/SingleFrameRenderer.h"
#include "platform/dispatch/main_queue.h"
#include "platform/display/display_stream.h"
#include "platform/graphics/canvas.h"
#include "platform/video/pixel_buffer.h"
#include "utils/timed_lock_guard.h"

// The source of live frames: runs at most one capture of the shared display, converts each
// canvas it draws into a new YUY2 buffer on the capture's queue and publishes that buffer on
// the main queue as the latest frame. The renderer must outlive the publications it posts.
template <unsigned W, unsigned H>
class LVScreenCaptureFrameRenderer {
 public:
  explicit LVScreenCaptureFrameRenderer(
      std::shared_ptr<lv::platform::DisplayStreamSource> streamSource =
          lv::platform::sharedDisplayStreamSource())
      : mStreamSource(std::move(streamSource)) {}

  virtual ~LVScreenCaptureFrameRenderer() {
    {
      _timed_lock_guard_t<std::timed_mutex> guard(mAccessMutex, kLockLimit, abortOnTimeout);
      mCurrentCapture.reset();
      mCachedBuffer.reset();
    }
    mFrameProcessor = nullptr;
  }

  LVScreenCaptureFrameRenderer(const LVScreenCaptureFrameRenderer&) = delete;
  LVScreenCaptureFrameRenderer& operator=(const LVScreenCaptureFrameRenderer&) = delete;

  // Captures `displayID` (an active display, not 0); nothing happens when it is already being
  // captured. The new stream starts before the old one stops.
  void startForDisplayID(uint32_t displayID) {
    _timed_lock_guard_t<std::timed_mutex> guard(mAccessMutex, kLockLimit, abortOnTimeout);
    if (displayID == mDisplayID) return;
    mDisplayID = displayID;
    // The capture replaced below may still publish a frame it was converting; it must not
    // replace a frame of this newer capture (a display without changes sends no second one).
    const uint64_t generation = ++mCaptureGeneration;
    mFrameProcessor = [this, generation](LVCapturedFrame& frame) {
      processFrame(frame, generation);
    };
    auto capture = std::make_unique<LVScreenCapture<W, H>>(displayID, mFrameProcessor,
                                                           mStreamSource, mCachedZoomValue);
    std::swap(mCurrentCapture, capture);
    capture.reset();  // the capture replaced, if any
    mCurrentCapture->setZoomValue(mCachedZoomValue);
  }

  void stop() {
    _timed_lock_guard_t<std::timed_mutex> guard(mAccessMutex, kLockLimit, abortOnTimeout);
    mCurrentCapture.reset();
    mDisplayID = 0;
  }

  uint32_t currentDisplayID() {
    _timed_lock_guard_t<std::timed_mutex> guard(mAccessMutex, kLockLimit, abortOnTimeout);
    return mDisplayID;
  }

  // Calls `handler` with the latest frame, outside the lock, and returns true; returns false
  // without calling it when there is none yet.
  template <typename Handler>
  bool accessLatestPixelBuffer(Handler&& handler) {
    lv::platform::PixelBufferRef buffer;
    {
      _timed_lock_guard_t<std::timed_mutex> guard(mAccessMutex, kLockLimit, abortOnTimeout);
      if (!mCachedBuffer) return false;
      buffer = mCachedBuffer;
    }
    handler(buffer.get());
    return true;
  }

  // Kept for the current capture and every later one.
  void setZoomValue(double zoom) {
    mCachedZoomValue = zoom;
    _timed_lock_guard_t<std::timed_mutex> guard(mAccessMutex, kLockLimit, abortOnTimeout);
    if (mCurrentCapture) mCurrentCapture->setZoomValue(zoom);
  }

 private:
  static constexpr std::chrono::seconds kLockLimit{10};
  static void abortOnTimeout() { std::abort(); }

  // On the capture queue, while the capture waits: conversion here, publication on the main
  // queue. Never takes the lock, so that stop() may wait for this queue while holding it.
  void processFrame(LVCapturedFrame& frame, uint64_t generation) {
    lv::platform::PixelBufferRef buffer = frame.pixelBuffer();
    lv::platform::postToMainQueue([this, generation, buffer = std::move(buffer)]() mutable {
      _timed_lock_guard_t<std::timed_mutex> guard(mAccessMutex, kLockLimit, abortOnTimeout);
      if (generation != mCaptureGeneration) return;  // from a capture since replaced
      mCachedBuffer = std::move(buffer);             // also when none could be made
    });
  }

  std::unique_ptr<LVScreenCapture<W, H>> mCurrentCapture;
  uint32_t mDisplayID = 0;
  std::timed_mutex mAccessMutex;
  std::function<void(LVCapturedFrame&)> mFrameProcessor;
  lv::platform::PixelBufferRef mCachedBuffer;
  uint64_t mCaptureGeneration = 0;  // of the latest capture started; under mAccessMutex
  std::atomic<double> mCachedZoomValue{100.0};
  const std::shared_ptr<lv::platform::DisplayStreamSource> mStreamSource;
};
