/*
 * Checks that serialising a YUVS pixel buffer yields a frame that shares the buffer's memory and
 * keeps it alive, rather than a copy. Buffers come either from a black and white test picture or
 * from raw bytes passed to createWithBytes. The tests compare contents and addresses, then follow
 * the reference counts as holders let go, and finally confirm that rows with padding abort the
 * process.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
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
  // Even pixels are black and odd ones white. W is even, so every row starts with black and the
  // picture forms vertical stripes. The memset covers the three colour bytes; alpha is set apart.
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
  // Two pixels share four bytes: luma, chroma, luma, chroma. Black has luma 16 and white 235 in
  // video range, and both have neutral chroma 128.
  EXPECT_EQ(std::vector<int>(frame.data(), frame.data() + 4),
            (std::vector<int>{16, 128, 235, 128}));
  EXPECT_EQ(frame.data(), buffer->baseAddress());  // the buffer itself, not a copy
  // The lock taken to serialise it was given back.
  EXPECT_EQ(buffer->unlockReadOnly(), lv::platform::PixelBufferResult::notLocked);
}

TEST(FrameSerialization, WireBytesAreThoseOfACopyOfTheBufferAtEverySize) {
  // The bytes a copy of the buffer gave, as frames were once sent, for sizes odd and even.
  const std::vector<std::pair<unsigned, unsigned>> sizes = {{1280, 720}, {1920, 1080}, {641, 3},
                                                            {1, 1},      {2, 7},       {3, 480}};
  for (const auto& [width, height] : sizes) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    const size_t size = size_t(width) * height * 2;
    PixelBuffer::Bytes bytes(new uint8_t[size]);
    // i * 31 alone repeats every 256 bytes; the i / 977 term shifts the pattern, so misplaced rows
    // or blocks do not compare equal by chance.
    for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(i * 31 + i / 977);
    // Copied before the buffer gets the bytes, so the comparison would also notice serialisation
    // changing them in place.
    const std::vector<uint8_t> copied(bytes.get(), bytes.get() + size);
    PixelBuffer* buffer = nullptr;
    ASSERT_EQ(PixelBuffer::createWithBytes(width, height, lv::platform::kPixelFormatYUVS, bytes,
                                           size_t(width) * 2, &buffer),
              lv::platform::PixelBufferResult::success);
    PixelBufferRef held = PixelBufferRef::adopt(buffer);
    const FrameData frame = CVPixelBufferSerialize_YUVS(held.get());
    ASSERT_EQ(frame.size(), copied.size());
    EXPECT_EQ(std::memcmp(frame.data(), copied.data(), size), 0);
  }
}

TEST(FrameSerialization, TheFrameHoldsTheBufferUntilItsLastHolderLetsGo) {
  PixelBufferRef buffer = blackAndWhiteColumns();
  PixelBuffer* raw = buffer.get();
  FrameData frame = CVPixelBufferSerialize_YUVS(buffer.get());
  // One reference belongs to buffer and one to the frame. After the reset below, raw stays valid
  // only through the frame's.
  EXPECT_EQ(raw->referenceCountForTesting(), 2);
  buffer.reset();
  {
    const FrameData forSecondPeer = frame;
    EXPECT_EQ(forSecondPeer.data(), frame.data());
    EXPECT_EQ(frame.holdersForTesting(), 2);
    EXPECT_EQ(raw->referenceCountForTesting(), 1);  // one reference for all holders
  }
  EXPECT_EQ(frame.holdersForTesting(), 1);
  EXPECT_EQ(frame.data()[2], 235);
}

TEST(FrameSerializationDeathTest, PaddedRowsStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Eight spare bytes make a row 2568 bytes instead of 2560, so the buffer takes 1848960 bytes
  // where the frame size calls for 1843200. createWithBytes accepts that; serialising must not.
  const size_t paddedRow = W * 2 + 8;
  PixelBuffer::Bytes bytes(new uint8_t[paddedRow * H]());
  PixelBuffer* buffer = nullptr;
  ASSERT_EQ(
      PixelBuffer::createWithBytes(W, H, lv::platform::kPixelFormatYUVS, bytes, paddedRow, &buffer),
      lv::platform::PixelBufferResult::success);
  // The statement runs in a child process, so this process still owns its reference and releases
  // it afterwards.
  EXPECT_DEATH(CVPixelBufferSerialize_YUVS(buffer),
               "Assertion failed: \\(bufferSize == givenFrameWidth \\* givenFrameHeight \\* 2\\), "
               "function CVPixelBufferSerialize_YUVS, file "
               "src/libs/LVRemoteFrame/CVPixelBufferSerialization.cpp, line [0-9]+");
  buffer->release();
}

}  // namespace
