/*
 * Converts a BGRA picture in one pass into newly allocated YUY2 memory, then wraps that memory as
 * a pixel buffer.
 */
#include "LVFrameRenderer/SingleFrameRenderer.h"

#include <libyuv/convert_from_argb.h>

#include <new>

#include "platform/system/log.h"

lv::platform::PixelBufferRef createYUVSPixelBuffer(const uint8_t* bgra, unsigned width,
                                                   unsigned height) {
  // YUY2 stores two pixels in four bytes: 1280 pixels take 2560.
  const size_t bytesPerRow = size_t(width) * 2;
  // Not zero-filled: the conversion below writes every byte of every row (the width is even).
  lv::platform::PixelBuffer::Bytes block(new (std::nothrow) uint8_t[bytesPerRow * height]);
  LV_ASSERT(block != nullptr && "Could not allocate space for mCachedBuffer!");

  // libyuv names ARGB by its little-endian word, so its bytes lie in memory as B, G, R, A.
  libyuv::ARGBToYUY2(bgra, int(width) * 4, block.get(), int(bytesPerRow), int(width), int(height));

  lv::platform::PixelBuffer* buffer = nullptr;
  if (lv::platform::PixelBuffer::createWithBytes(width, height, lv::platform::kPixelFormatYUVS,
                                                 block, bytesPerRow, &buffer) !=
      lv::platform::PixelBufferResult::success) {
    lv::platform::logError("Could not create pixel buffer from bytes!");
    return {};
  }
  // Reached only on success, so `buffer` has been set.
  return lv::platform::PixelBufferRef::adopt(buffer);
}
