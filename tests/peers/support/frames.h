/*
 * Builds video frames that carry a number in their first 8 bytes and reads that number back, so a
 * test can tell which frame reached the other end. The number is stored in host byte order, so
 * writer and reader must run on the same kind of machine.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/video/pixel_buffer.h"

namespace lv::testing {

// The bytes of a YUY2 frame whose first 8 bytes carry its number, the rest a fixed pattern
// (made once per size, so that making frames stays cheap even under a sanitizer).
inline std::vector<uint8_t> numberedFrameBytes(uint64_t number, unsigned width, unsigned height) {
  // Rebuilt only when the byte size changes; 1280 by 720 gives 1,843,200 bytes. A frame needs at
  // least 4 pixels to hold the number.
  thread_local std::vector<uint8_t> pattern;
  const size_t size = size_t(width) * height * 2;
  if (pattern.size() != size) {
    pattern.resize(size);
    // The second term makes successive 4096-byte blocks differ: byte 0 is 0, byte 4096 is 1.
    for (size_t i = 0; i < size; ++i) pattern[i] = uint8_t(i * 7 + i / 4096);
  }
  std::vector<uint8_t> bytes = pattern;
  std::memcpy(bytes.data(), &number, sizeof(number));
  return bytes;
}

inline lv::platform::PixelBufferRef pixelBufferWith(const std::vector<uint8_t>& content,
                                                    unsigned width, unsigned height) {
  lv::platform::PixelBuffer::Bytes bytes(new uint8_t[content.size()]);
  std::memcpy(bytes.get(), content.data(), content.size());
  lv::platform::PixelBuffer* buffer = nullptr;
  // A failure is recorded but does not end the function.
  EXPECT_EQ(lv::platform::PixelBuffer::createWithBytes(
                width, height, lv::platform::kPixelFormatYUVS, bytes, size_t(width) * 2, &buffer),
            lv::platform::PixelBufferResult::success);
  return lv::platform::PixelBufferRef::adopt(buffer);
}

inline lv::platform::PixelBufferRef numberedFrame(uint64_t number, unsigned width = 1280,
                                                  unsigned height = 720) {
  return pixelBufferWith(numberedFrameBytes(number, width, height), width, height);
}

inline uint64_t numberOf(const uint8_t* frame) {
  uint64_t number;
  // Copied because the frame may not be aligned for a 64-bit load; the caller must provide 8
  // readable bytes.
  std::memcpy(&number, frame, sizeof(number));
  return number;
}

inline uint64_t numberOf(const std::vector<uint8_t>& frame) {
  // A frame too short to hold a number yields all ones.
  return frame.size() >= sizeof(uint64_t) ? numberOf(frame.data()) : ~0ull;
}

}  // namespace lv::testing
