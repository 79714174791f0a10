#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/graphics/canvas.h"
#include "platform/graphics/image.h"
#include "platform/system/assertion.h"
#include "platform/video/pixel_buffer.h"
#include "utils/safe_dispatch_queue.h"
#include "utils/scope_exit_guard.h"

// Converts one W x H picture of premultiplied BGRA (W * 4 bytes per row) into a new YUY2
// ("yuvs") pixel buffer with W * 2 bytes per row. The caller owns the result; none when the
// buffer could not be created.
lv::platform::PixelBufferRef createYUVSPixelBuffer(const uint8_t* bgra, unsigned width,
                                                   unsigned height);

template <unsigned W, unsigned H>
lv::platform::PixelBufferRef createYUVSPixelBuffer(const uint8_t* bgra) {
  return createYUVSPixelBuffer(bgra, W, H);
}

// Base of renderers whose picture changes only on request. A subclass paints the picture in
// drawRect (origin at the bottom left, y upwards) and may post-process it in applyFilter; the
// base converts the result once to a YUY2 buffer and hands that same buffer to every access
// until a refresh has made a new one. Refreshes run on the renderer's own queue, off the
// thread that asks for frames: an access during a refresh gets the previous picture; only the
// very first access waits for one. The most-derived destructor calls finishRefreshes() first,
// since a refresh calls its overrides.
template <unsigned W, unsigned H>
class SingleFrameRenderer {
 public:
  static constexpr unsigned kWidth = W;
  static constexpr unsigned kHeight = H;

  explicit SingleFrameRenderer(std::string refreshQueueLabel = "org.lumivane.stillpicture")
      : mBitmapContext(std::make_unique<lv::platform::Canvas>(W, H)),
        mRefreshQueue(std::make_unique<safe_dispatch_queue_t>(std::move(refreshQueueLabel))) {
    LV_ASSERT(mBitmapContext->isValid() &&
              "Could not create CGBitmapContextRef to render frame into!");
  }
  virtual ~SingleFrameRenderer() { finishRefreshes(); }
  SingleFrameRenderer(const SingleFrameRenderer&) = delete;
  SingleFrameRenderer& operator=(const SingleFrameRenderer&) = delete;

  // Waits for the refreshes in progress and takes no more: for the most-derived destructor, and
  // for an owner that ends the process without destroying the renderer.
  void finishRefreshes() { mRefreshQueue.reset(); }

  // Makes a new frame, on the refresh queue; the owner first changes whatever drawRect reads.
  // Requests made before a refresh has started are served by that one refresh.
  void setNeedsRefresh() {
    if (mNeedsRefresh.exchange(true)) return;
    mRefreshQueue->dispatch_async([this] {
      mNeedsRefresh = false;  // a request from now on asks for another refresh
      setupFrame();
    });
  }

  // Returns once every refresh requested so far has made its frame.
  void waitUntilRefreshed() {
    mRefreshQueue->dispatch_sync([] {});
  }

  // Calls `handler` once with the current buffer, which stays valid for the call; a handler
  // that keeps it retains it. The first access makes the first frame.
  template <typename Handler>
  void accessLatestPixelBuffer(Handler&& handler) {
    if (!latestBuffer()) {
      mRefreshQueue->dispatch_sync([this] {
        if (!latestBuffer()) setupFrame();
      });
    }
    lv::platform::PixelBufferRef held;
    {
      std::lock_guard lock(mBufferMutex);
      LV_ASSERT(mCachedBuffer && "mCachedBuffer is nil!!");
      held = mCachedBuffer;
    }
    handler(held.get());
  }

  // As accessLatestPixelBuffer, for a thread that must not wait: false, without calling
  // `handler`, when there is no frame yet or a refresh is storing its frame at this moment.
  template <typename Handler>
  bool accessLatestPixelBufferWithoutWaiting(Handler&& handler) {
    lv::platform::PixelBufferRef held;
    {
      std::unique_lock lock(mBufferMutex, std::try_to_lock);
      if (!lock.owns_lock() || !mCachedBuffer) return false;
      held = mCachedBuffer;
    }
    handler(held.get());
    return true;
  }

 protected:
  // Paints the whole W x H picture onto the canvas.
  virtual void drawRect(lv::platform::Canvas& context) = 0;
  // Post-processing of the canvas image; the base filters nothing.
  virtual lv::platform::Image applyFilter(lv::platform::Image image) { return image; }

 private:
  // On the refresh queue.
  void setupFrame() {
    mFrameImage.reset();

    mBitmapContext->beginDrawing();
    drawRect(*mBitmapContext);
    mBitmapContext->endDrawing();

    mFrameImage = applyFilter(mBitmapContext->snapshot());

    constexpr size_t kBGRABytesPerRow = size_t(W) * 4;
    auto* bgra = new uint8_t[kBGRABytesPerRow * H]();
    scope_exit_guard_t freeBGRA([bgra] { delete[] bgra; });
    lv::platform::renderImage(*mFrameImage, bgra, kBGRABytesPerRow, int(W), int(H));

    lv::platform::PixelBufferRef buffer = createYUVSPixelBuffer<W, H>(bgra);
    std::lock_guard lock(mBufferMutex);
    mCachedBuffer = std::move(buffer);
  }

  lv::platform::PixelBufferRef latestBuffer() {
    std::lock_guard lock(mBufferMutex);
    return mCachedBuffer;
  }

  std::optional<lv::platform::Image> mFrameImage;
  std::unique_ptr<lv::platform::Canvas> mBitmapContext;
  std::mutex mBufferMutex;
  lv::platform::PixelBufferRef mCachedBuffer;  // under mBufferMutex
  std::atomic<bool> mNeedsRefresh{false};
  std::unique_ptr<safe_dispatch_queue_t> mRefreshQueue;
};
