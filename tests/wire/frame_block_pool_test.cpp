#include "platform/video/frame_block_pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "LVRemoteFrame/CVPixelBufferSerialization.h"

namespace {

using lv::platform::FrameBlockPool;
using lv::platform::PixelBufferRef;

constexpr unsigned W = 1280;
constexpr unsigned H = 720;
constexpr size_t kFrameBytes = size_t(W) * H * 2;

FrameBlockPool yuy2Pool(size_t kept = 4) {
  return FrameBlockPool(W, H, lv::platform::kPixelFormatYUVS, W * 2, kept);
}

// A frame written whole into a block from the pool, as the composer writes one.
PixelBufferRef frameFrom(FrameBlockPool& pool, uint64_t number, uint8_t value) {
  const FrameBlockPool::Block block = pool.take();
  EXPECT_NE(block.bytes, nullptr);
  std::memset(block.bytes, value, kFrameBytes);
  return pool.wrap(block, number);
}

size_t residentBytes() {
  long pages = 0, resident = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (!statm) return 0;
  if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(statm);
  return size_t(resident) * size_t(sysconf(_SC_PAGESIZE));
}

long pageFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

TEST(FrameBlockPool, ABlockComesBackOnlyOnceTheLastWriteHasLetGoOfItsFrame) {
  FrameBlockPool pool = yuy2Pool();
  PixelBufferRef buffer = frameFrom(pool, 1, 7);
  const uint8_t* block = buffer->baseAddress();
  FrameData onItsWay = CVPixelBufferSerialize_YUVS(buffer.get());
  buffer.reset();  // the renderer has moved on; a write still sends the frame
  EXPECT_EQ(pool.freeBlocksForTesting(), 0u);
  EXPECT_EQ(onItsWay.data()[kFrameBytes - 1], 7);

  onItsWay = FrameData();
  EXPECT_EQ(pool.freeBlocksForTesting(), 1u);
  const FrameBlockPool::Block next = pool.take();
  EXPECT_EQ(next.bytes, block);  // the same memory again: no new page
  EXPECT_EQ(next.frame, 1u);     // holding the frame it was given back with
  EXPECT_EQ(pool.freeBlocksForTesting(), 0u);
  pool.wrap(next, 2).reset();
}

TEST(FrameBlockPool, KeepsTheNewestFramesAndLetsBuffersOutliveIt) {
  auto pool = std::make_unique<FrameBlockPool>(W, H, lv::platform::kPixelFormatYUVS, W * 2, 2);
  std::vector<PixelBufferRef> frames;
  for (uint8_t i = 1; i <= 4; ++i) frames.push_back(frameFrom(*pool, i, i));
  // Given back oldest last: frame 1 finds the shelf full of newer frames and is unmapped.
  frames[2].reset();
  frames[1].reset();
  frames[0].reset();
  EXPECT_EQ(pool->freeBlocksForTesting(), 2u);
  std::vector<FrameBlockPool::Block> taken{pool->take(), pool->take(), pool->take()};
  EXPECT_EQ(taken[0].frame, 3u);  // the newest first: the cheapest to bring up to date
  EXPECT_EQ(taken[1].frame, 2u);
  EXPECT_EQ(taken[2].frame, FrameBlockPool::kNoFrame);  // a new block
  for (const FrameBlockPool::Block& block : taken) frames.push_back(pool->wrap(block, 5));
  pool.reset();
  EXPECT_EQ(frames[3]->baseAddress()[0], 4);
  frames.clear();  // unmapped with the shelf that is gone
}

// Readers that stall each hold a frame; once they have let go, all but the few kept blocks go
// back to the system, and a kept block is written again without touching a new page.
TEST(FrameBlockPool, GivesMemoryBackOnceReadersLetGo) {
  constexpr size_t kKept = 4;
  constexpr size_t kHeld = 150;
  FrameBlockPool pool = yuy2Pool(kKept);
  // A few readers first, more than the kept blocks serve.
  {
    std::vector<PixelBufferRef> held;
    for (uint64_t frame = 1; frame <= 2 * kKept; ++frame) held.push_back(frameFrom(pool, frame, 0));
  }
  const size_t before = residentBytes();
  ASSERT_GT(before, 0u);
  {
    std::vector<PixelBufferRef> held;
    for (size_t i = 0; i < kHeld; ++i) held.push_back(frameFrom(pool, 100 + i, uint8_t(i)));
    EXPECT_GT(residentBytes(), before + kHeld / 2 * kFrameBytes) << "each frame is resident";
  }
  EXPECT_EQ(pool.freeBlocksForTesting(), kKept);
  const size_t slack = 4 << 20;
  EXPECT_LT(residentBytes(), before + kKept * kFrameBytes + slack)
      << "resident " << (residentBytes() - before) / 1024 << " KB above the start";

  const long faults = pageFaults();
  PixelBufferRef again = frameFrom(pool, 100 + kHeld, 1);
  const long pagesOfAFrame = long(kFrameBytes) / sysconf(_SC_PAGESIZE);
  EXPECT_LT(pageFaults() - faults, pagesOfAFrame / 10) << "a kept block is written again";
}

}  // namespace
