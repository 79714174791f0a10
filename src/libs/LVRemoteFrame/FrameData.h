#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/video/pixel_buffer.h"

// The bytes of one serialised frame: the pixel buffer it was made from, not a copy, shared by
// every write that sends it and let go of by its last holder. The buffer never changes its bytes
// after creation, so holding a reference keeps them as they were serialised.
class FrameData {
 public:
  FrameData() = default;
  FrameData(lv::platform::PixelBufferRef pixels, size_t size)
      : mPixels(std::make_shared<const lv::platform::PixelBufferRef>(std::move(pixels))),
        mSize(size) {}

  const uint8_t* data() const { return mPixels ? (*mPixels)->baseAddress() : nullptr; }
  size_t size() const { return mSize; }
  bool isEmpty() const { return mSize == 0; }
  // What a write keeps until it has finished: the frame's hold on the buffer.
  std::shared_ptr<const void> owner() const { return mPixels; }
  long holdersForTesting() const { return mPixels.use_count(); }

 private:
  std::shared_ptr<const lv::platform::PixelBufferRef> mPixels;
  size_t mSize = 0;
};
