#include "LVRemoteFrame/CVPixelBufferSerialization.h"

#include <cstring>
#include <new>

#include "platform/system/assertion.h"

namespace {
// Names as they appear in the invariant reports.
constexpr auto kCVReturnSuccess = lv::platform::PixelBufferResult::success;
constexpr std::nullptr_t nil = nullptr;
}  // namespace

FrameData CVPixelBufferSerialize_YUVS(lv::platform::PixelBuffer* pixelBuffer) {
  const size_t bufferSize = pixelBuffer->dataSize();
  const size_t givenFrameWidth = pixelBuffer->width();
  const size_t givenFrameHeight = pixelBuffer->height();
  LV_ASSERT(bufferSize == givenFrameWidth * givenFrameHeight * 2);

  std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[bufferSize]);
  LV_ASSERT(data != nil);

  auto resp = pixelBuffer->lockReadOnly();
  LV_ASSERT(resp == kCVReturnSuccess);
  std::memcpy(data.get(), pixelBuffer->baseAddress(), bufferSize);
  resp = pixelBuffer->unlockReadOnly();
  LV_ASSERT(resp == kCVReturnSuccess);

  return FrameData(std::move(data), bufferSize);
}
