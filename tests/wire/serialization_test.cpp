#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "LVFrameRenderer/SingleFrameRenderer.h"
#include "LVRemoteFrame/CVPixelBufferSerialization.h"

namespace {

using lv::platform::PixelBuffer;
using lv::platform::PixelBufferRef;

constexpr unsigned W = 1280;
constexpr unsigned H = 720;

PixelBufferRef blackAndWhiteColumns() {
  std::vector<uint8_t> bgra(size_t(W) * H * 4);
  for (size_t pixel = 0; pixel < size_t(W) * H; ++pixel) {
    std::memset(&bgra[pixel * 4], (pixel % 2) ? 255 : 0, 3);
    bgra[pixel * 4 + 3] = 255;
  }
  return createYUVSPixelBuffer<W, H>(bgra.data());
}

TEST(FrameSerialization, FrameIsTheBufferByteForByte) {
  PixelBufferRef buffer = blackAndWhiteColumns();
  const FrameData frame = CVPixelBufferSerialize_YUVS(buffer.get());
  ASSERT_EQ(frame.size(), 1843200u);
  EXPECT_EQ(std::memcmp(frame.data(), buffer->baseAddress(), frame.size()), 0);
  EXPECT_EQ(std::vector<int>(frame.data(), frame.data() + 4),
            (std::vector<int>{16, 128, 235, 128}));
  EXPECT_NE(frame.data(), buffer->baseAddress());  // a copy, independent of the buffer
  // The lock taken for the copy was given back.
  EXPECT_EQ(buffer->unlockReadOnly(), lv::platform::PixelBufferResult::notLocked);
}

TEST(FrameSerialization, OneBlockIsSharedByEveryHolderAndOutlivesTheBuffer) {
  PixelBufferRef buffer = blackAndWhiteColumns();
  FrameData frame = CVPixelBufferSerialize_YUVS(buffer.get());
  buffer.reset();
  {
    const FrameData forSecondPeer = frame;
    EXPECT_EQ(forSecondPeer.data(), frame.data());
    EXPECT_EQ(frame.holdersForTesting(), 2);
  }
  EXPECT_EQ(frame.holdersForTesting(), 1);
  EXPECT_EQ(frame.data()[2], 235);
}

TEST(FrameSerializationDeathTest, PaddedRowsStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const size_t paddedRow = W * 2 + 8;
  PixelBuffer::Bytes bytes(new uint8_t[paddedRow * H]());
  PixelBuffer* buffer = nullptr;
  ASSERT_EQ(
      PixelBuffer::createWithBytes(W, H, lv::platform::kPixelFormatYUVS, bytes, paddedRow, &buffer),
      lv::platform::PixelBufferResult::success);
  EXPECT_DEATH(CVPixelBufferSerialize_YUVS(buffer),
               "Assertion failed: \\(bufferSize == givenFrameWidth \\* givenFrameHeight \\* 2\\), "
               "function CVPixelBufferSerialize_YUVS, file "
               "src/libs/LVRemoteFrame/CVPixelBufferSerialization.cpp, line [0-9]+");
  buffer->release();
}

}  // namespace
