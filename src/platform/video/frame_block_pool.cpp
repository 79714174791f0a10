#include "platform/video/frame_block_pool.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace lv::platform {
namespace {

std::atomic<uint64_t> gLastBlockID{0};

// A new block: a memory file of `size` bytes, sealed at that size, mapped once for writing.
FrameBlockPool::Block newBlock(size_t size) {
  const int fd = memfd_create("lumivane-frame", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return {};
  void* pages = MAP_FAILED;
  if (ftruncate(fd, off_t(size)) == 0) {
    pages = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  // Its size is fixed, and only this mapping writes: readers that get the descriptor can map it
  // for reading alone (kernels before 5.1 know no such seal: there the size alone is sealed).
  constexpr int kSized = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
  if (pages != MAP_FAILED && fcntl(fd, F_ADD_SEALS, kSized | F_SEAL_FUTURE_WRITE) != 0 &&
      fcntl(fd, F_ADD_SEALS, kSized) != 0) {
    munmap(pages, size);
    pages = MAP_FAILED;
  }
  if (pages == MAP_FAILED) {
    close(fd);
    return {};
  }
  return {static_cast<uint8_t*>(pages), FrameBlockPool::kNoFrame,
          PixelBuffer::SharedMemory{fd, gLastBlockID.fetch_add(1) + 1}};
}

void freeBlock(const FrameBlockPool::Block& block, size_t size) {
  munmap(block.bytes, size);
  close(block.memory.fd);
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
    for (const Block& block : blocks) freeBlock(block, blockSize);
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
    freeBlock(block, blockSize);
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
  return newBlock(mShelf->blockSize);
}

PixelBufferRef FrameBlockPool::wrap(const Block& block, uint64_t frame) {
  PixelBuffer* buffer = nullptr;
  // The shelf outlives the pool while a buffer still holds one of its blocks.
  mShelf->hold();
  auto giveBack = [shelf = mShelf, frame, memory = block.memory](uint8_t* bytes) {
    shelf->giveBack({bytes, frame, memory});
    shelf->letGo();
  };
  if (PixelBuffer::createWithBytes(mWidth, mHeight, mPixelFormat, block.bytes, mBytesPerRow,
                                   giveBack, &buffer, block.memory) != PixelBufferResult::success) {
    if (block.bytes) mShelf->giveBack({block.bytes, kNoFrame, block.memory});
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
