#include "LVRemoteFrame/CVPixelBufferSerialization.h"

#include "platform/system/assertion.h"

namespace {
// Names as they appear in the invariant reports.
constexpr auto kCVReturnSuccess = lv::platform::PixelBufferResult::success;
}  // namespace

FrameData CVPixelBufferSerialize_YUVS(lv::platform::PixelBuffer* pixelBuffer) {
  const size_t bufferSize = pixelBuffer->dataSize();
  const size_t givenFrameWidth = pixelBuffer->width();
  const size_t givenFrameHeight = pixelBuffer->height();
  LV_ASSERT(bufferSize == givenFrameWidth * givenFrameHeight * 2);

  // The wire bytes are the buffer's bytes as they stand: the frame keeps a reference to the
  // buffer instead of a copy of them.
  auto resp = pixelBuffer->lockReadOnly();
  LV_ASSERT(resp == kCVReturnSuccess);
  lv::platform::PixelBufferRef pixels = lv::platform::PixelBufferRef::retaining(pixelBuffer);
  resp = pixelBuffer->unlockReadOnly();
  LV_ASSERT(resp == kCVReturnSuccess);

  return FrameData(std::move(pixels), bufferSize);
}
