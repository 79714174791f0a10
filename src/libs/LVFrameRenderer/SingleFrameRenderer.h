#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "platform/graphics/canvas.h"
#include "platform/graphics/image.h"
#include "platform/system/assertion.h"
#include "platform/video/pixel_buffer.h"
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
// until a refresh is requested. Runs on one serial queue; only the refresh flag may be set from
// elsewhere.
template <unsigned W, unsigned H>
class SingleFrameRenderer {
 public:
  static constexpr unsigned kWidth = W;
  static constexpr unsigned kHeight = H;

  SingleFrameRenderer() : mBitmapContext(std::make_unique<lv::platform::Canvas>(W, H)) {
    LV_ASSERT(mBitmapContext->isValid() &&
              "Could not create CGBitmapContextRef to render frame into!");
  }
  virtual ~SingleFrameRenderer() = default;
  SingleFrameRenderer(const SingleFrameRenderer&) = delete;
  SingleFrameRenderer& operator=(const SingleFrameRenderer&) = delete;

  // Makes the next access draw a new frame. The owner first changes whatever drawRect reads.
  void setNeedsRefresh() { mNeedsRefresh = true; }

  // Brings the frame up to date if needed and calls `handler` once with the current buffer,
  // which stays valid for the call; a handler that keeps it retains it.
  template <typename Handler>
  void accessLatestPixelBuffer(Handler&& handler) {
    if (!mFrameImage || mNeedsRefresh) {
      setupFrame();
      mNeedsRefresh = false;
    }
    LV_ASSERT(mCachedBuffer && "mCachedBuffer is nil!!");
    const lv::platform::PixelBufferRef held = mCachedBuffer;
    handler(held.get());
  }

 protected:
  // Paints the whole W x H picture onto the canvas.
  virtual void drawRect(lv::platform::Canvas& context) = 0;
  // Post-processing of the canvas image; the base filters nothing.
  virtual lv::platform::Image applyFilter(lv::platform::Image image) { return image; }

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

    mCachedBuffer = createYUVSPixelBuffer<W, H>(bgra);
  }

 private:
  std::optional<lv::platform::Image> mFrameImage;
  std::unique_ptr<lv::platform::Canvas> mBitmapContext;
  lv::platform::PixelBufferRef mCachedBuffer;
  std::atomic<bool> mNeedsRefresh{false};
};
