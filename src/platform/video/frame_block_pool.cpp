#include "platform/video/frame_block_pool.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace lv::platform {
namespace {

uint8_t* mapBlock(size_t size) {
  void* pages = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return pages == MAP_FAILED ? nullptr : static_cast<uint8_t*>(pages);
}

}  // namespace

// The free blocks of one pool, shared with the pool's buffers so that a buffer freed after its
// pool still finds where its block goes. Counted by hand: a buffer's release callback then holds
// a plain pointer, small enough to cost no allocation per frame.
struct FrameBlockPool::Shelf {
  const size_t blockSize;
  const size_t kept;
  mutable std::mutex mutex;
  std::vector<Block> blocks;
  std::atomic<size_t> holders{1};  // the pool

  Shelf(size_t size, size_t keep) : blockSize(size), kept(keep) { blocks.reserve(keep); }
  void hold() { holders.fetch_add(1, std::memory_order_relaxed); }
  void letGo() {
    if (holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  ~Shelf() {
    for (const Block& block : blocks) munmap(block.bytes, blockSize);
  }
  void giveBack(Block block) {
    {
      std::lock_guard lock(mutex);
      if (blocks.size() < kept) {
        blocks.push_back(block);
        return;
      }
      // Keep the newest frames: they are the cheapest to bring up to date.
      auto oldest = std::min_element(blocks.begin(), blocks.end(),
                                     [](auto& a, auto& b) { return a.frame < b.frame; });
      if (kept > 0 && oldest->frame < block.frame) std::swap(*oldest, block);
    }
    munmap(block.bytes, blockSize);
  }
};

FrameBlockPool::FrameBlockPool(size_t width, size_t height, uint32_t pixelFormat,
                               size_t bytesPerRow, size_t kept)
    : mWidth(width),
      mHeight(height),
      mPixelFormat(pixelFormat),
      mBytesPerRow(bytesPerRow),
      mShelf(new Shelf(bytesPerRow * height, kept)) {}

FrameBlockPool::~FrameBlockPool() { mShelf->letGo(); }

FrameBlockPool::Block FrameBlockPool::take() {
  {
    std::lock_guard lock(mShelf->mutex);
    auto& blocks = mShelf->blocks;
    if (!blocks.empty()) {
      auto newest = std::max_element(blocks.begin(), blocks.end(),
                                     [](auto& a, auto& b) { return a.frame < b.frame; });
      const Block block = *newest;
      blocks.erase(newest);
      return block;
    }
  }
  return Block{mapBlock(mShelf->blockSize), kNoFrame};
}

PixelBufferRef FrameBlockPool::wrap(uint8_t* bytes, uint64_t frame) {
  PixelBuffer* buffer = nullptr;
  // The shelf outlives the pool while a buffer still holds one of its blocks.
  mShelf->hold();
  auto giveBack = [shelf = mShelf, frame](uint8_t* block) {
    shelf->giveBack({block, frame});
    shelf->letGo();
  };
  if (PixelBuffer::createWithBytes(mWidth, mHeight, mPixelFormat, bytes, mBytesPerRow, giveBack,
                                   &buffer) != PixelBufferResult::success) {
    mShelf->giveBack({bytes, kNoFrame});
    mShelf->letGo();
    return {};
  }
  return PixelBufferRef::adopt(buffer);
}

size_t FrameBlockPool::freeBlocksForTesting() const {
  std::lock_guard lock(mShelf->mutex);
  return mShelf->blocks.size();
}

}  // namespace lv::platform
