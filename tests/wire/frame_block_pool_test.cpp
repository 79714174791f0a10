#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "LVRemoteFrame/CVPixelBufferSerialization.h"
#include "platform/video/pixel_buffer.h"

namespace {

using lv::platform::PixelBuffer;
using lv::platform::PixelBufferPool;
using lv::platform::PixelBufferRef;

constexpr unsigned W = 1280;
constexpr unsigned H = 720;

PixelBufferRef frameFrom(PixelBufferPool& pool, uint8_t value) {
  PixelBuffer::Bytes block = pool.takeBlock();
  std::memset(block.get(), value, size_t(W) * H * 2);
  return pool.createBuffer(std::move(block));
}

TEST(FrameBlockPool, ABlockComesBackOnlyOnceTheLastWriteHasLetGoOfItsFrame) {
  PixelBufferPool pool(W, H, lv::platform::kPixelFormatYUVS, W * 2);
  PixelBufferRef buffer = frameFrom(pool, 7);
  const uint8_t* block = buffer->baseAddress();
  FrameData onItsWay = CVPixelBufferSerialize_YUVS(buffer.get());
  buffer.reset();  // the renderer has moved on; a write still sends the frame
  EXPECT_EQ(pool.idleBlocksForTesting(), 0u);
  EXPECT_EQ(onItsWay.data()[1843199], 7);

  onItsWay = FrameData();
  EXPECT_EQ(pool.idleBlocksForTesting(), 1u);
  PixelBufferRef next = frameFrom(pool, 9);
  EXPECT_EQ(next->baseAddress(), block);  // the same memory again: no new page
  EXPECT_EQ(pool.idleBlocksForTesting(), 0u);
}

TEST(FrameBlockPool, KeepsAFewIdleBlocksAndLetsBuffersOutliveIt) {
  auto pool = std::make_unique<PixelBufferPool>(W, H, lv::platform::kPixelFormatYUVS, W * 2, 2);
  std::vector<PixelBufferRef> frames;
  for (uint8_t i = 0; i < 4; ++i) frames.push_back(frameFrom(*pool, i));
  frames.pop_back();
  frames.pop_back();
  frames.pop_back();
  EXPECT_EQ(pool->idleBlocksForTesting(), 2u);  // the third block was freed
  pool.reset();
  EXPECT_EQ(frames[0]->baseAddress()[0], 0);
  frames.clear();  // freed, not given back to the pool that is gone
}

}  // namespace
