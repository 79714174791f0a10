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
#include "platform/display/display_stream.h"
#include "platform/display/window_stream.h"
#include "platform/graphics/canvas.h"
#include "platform/video/pixel_buffer.h"
#include "utils/timed_lock_guard.h"

// The source of live frames: runs at most one capture of what is shared, a display or a window.
// At each tick that sends a live frame, the tick asks the capture for what changed
// (captureLatestFrame, on the clock queue, the queue that also starts and stops captures); what
// it draws becomes the latest frame, converted into a new YUY2 buffer on that same queue.
template <unsigned W, unsigned H>
class LVScreenCaptureFrameRenderer {
 public:
  // Displays and windows from the session's display server.
  LVScreenCaptureFrameRenderer()
      : LVScreenCaptureFrameRenderer(lv::platform::sharedDisplayStreamSource(),
                                     lv::platform::sharedWindowStreamSource()) {}
  // Without a window source, windows cannot be captured.
  explicit LVScreenCaptureFrameRenderer(
      std::shared_ptr<lv::platform::DisplayStreamSource> streamSource,
      std::shared_ptr<lv::platform::WindowStreamSource> windowSource = nullptr)
      : mSources{std::move(streamSource), std::move(windowSource)} {}

  virtual ~LVScreenCaptureFrameRenderer() {
    _timed_lock_guard_t<std::timed_mutex> guard(mAccessMutex, kLockLimit, abortOnTimeout);
    mCurrentCapture.reset();
    mCachedBuffer.reset();
  }

  LVScreenCaptureFrameRenderer(const LVScreenCaptureFrameRenderer&) = delete;
  LVScreenCaptureFrameRenderer& operator=(const LVScreenCaptureFrameRenderer&) = delete;

  // Captures `target` (an active display, or an open window); nothing happens when it is
  // already being captured. The new stream starts before the old one stops.
  void startFor(LVCaptureTarget target) {
    _timed_lock_guard_t<std::timed_mutex> guard(mAccessMutex, kLockLimit, abortOnTimeout);
    if (target == mTarget) return;
    mTarget = target;
    if (target.kind == LVCaptureTarget::Kind::none) {
      mCurrentCapture.reset();
      return;
    }
    auto capture = std::make_unique<LVScreenCapture<W, H>>(target, mSources, mCachedZoomValue);
    std::swap(mCurrentCapture, capture);
    capture.reset();  // the capture replaced, if any
    mCurrentCapture->setZoomValue(mCachedZoomValue);
  }
  void startForDisplayID(uint32_t displayID) { startFor(LVCaptureTarget::display(displayID)); }

  void stop() {
    _timed_lock_guard_t<std::timed_mutex> guard(mAccessMutex, kLockLimit, abortOnTimeout);
    mCurrentCapture.reset();
    mTarget = {};
  }

  // What is being captured (none after stop()).
  LVCaptureTarget currentTarget() {
    _timed_lock_guard_t<std::timed_mutex> guard(mAccessMutex, kLockLimit, abortOnTimeout);
    return mTarget;
  }
  // The display being captured; 0 while none is (a window is not a display).
  uint32_t currentDisplayID() {
    const LVCaptureTarget target = currentTarget();
    return target.isDisplay() ? target.id : 0;
  }

  // The capture draws what changed on its display since the last call, and that frame becomes
  // the latest one; nothing changes when nothing did. On the queue that starts and stops
  // captures (the clock queue), so the capture cannot be replaced meanwhile; the lock is taken
  // only to store the frame.
  void captureLatestFrame() {
    LVScreenCapture<W, H>* capture = mCurrentCapture.get();
    if (!capture) return;
    lv::platform::PixelBufferRef buffer;
    const bool drew =
        capture->captureFrame([&buffer](LVCapturedFrame& frame) { buffer = frame.pixelBuffer(); });
    if (!drew) return;
    _timed_lock_guard_t<std::timed_mutex> guard(mAccessMutex, kLockLimit, abortOnTimeout);
    mCachedBuffer = std::move(buffer);  // also when none could be made
  }

  // Whether a display is being captured: a capture whose stream has ended captures nothing. On
  // the clock queue, as above.
  bool hasDisplayToCapture() {
    const LVScreenCapture<W, H>* capture = mCurrentCapture.get();
    return capture && capture->isStreaming();
  }

  // A target was given, but its capture captures nothing (it was gone before its stream
  // started, or its stream has ended). On the clock queue, as above.
  bool targetHasEnded() {
    const LVScreenCapture<W, H>* capture = mCurrentCapture.get();
    return capture && !capture->isStreaming();
  }
  // Of an ended target: whether its stream had started. On the clock queue, as above.
  bool endedTargetHadStarted() {
    const LVScreenCapture<W, H>* capture = mCurrentCapture.get();
    return capture && capture->hasStarted();
  }

  // The next captured frame takes the whole display again. On the clock queue, as above.
  void invalidate() {
    if (LVScreenCapture<W, H>* capture = mCurrentCapture.get()) capture->invalidate();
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

  std::unique_ptr<LVScreenCapture<W, H>> mCurrentCapture;
  LVCaptureTarget mTarget;
  std::timed_mutex mAccessMutex;
  lv::platform::PixelBufferRef mCachedBuffer;
  std::atomic<double> mCachedZoomValue{100.0};
  const LVCaptureSources mSources;
};
