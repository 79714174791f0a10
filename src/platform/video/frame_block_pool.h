#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/video/pixel_buffer.h"

namespace lv::platform {

// Byte blocks for frames of one size and format, kept for reuse: a frame released by its last
// reader gives its block back, so that a steady stream of frames touches no fresh page. Each
// block remembers the number of the frame it holds, so that a new frame may be written over an
// older one by patching what changed since. A few free blocks are kept; every other block goes
// back to the system as soon as its last reader lets go (blocks are mapped pages of their own,
// which the heap could keep once freed). Each block is a memory file of its own, sealed against
// shrinking and growing, so that readers of this user's may map it (PixelBuffer::sharedMemory).
// Blocks may outlive the pool. Thread-safe.
class FrameBlockPool {
 public:
  static constexpr uint64_t kNoFrame = 0;

  FrameBlockPool(size_t width, size_t height, uint32_t pixelFormat, size_t bytesPerRow,
                 size_t kept = 4);
  ~FrameBlockPool();
  FrameBlockPool(const FrameBlockPool&) = delete;
  FrameBlockPool& operator=(const FrameBlockPool&) = delete;

  struct Block {
    uint8_t* bytes = nullptr;   // height * bytesPerRow of them
    uint64_t frame = kNoFrame;  // the frame whose bytes it holds
    PixelBuffer::SharedMemory memory;
  };
  // The free block holding the newest frame, or a new one (holding none, zero-filled); a block
  // without bytes when no memory is left.
  Block take();
  // A pixel buffer over the bytes of a block from take(), which now hold frame number `frame`
  // (> kNoFrame); none when no buffer could be made (the block then goes back as holding no
  // frame).
  PixelBufferRef wrap(const Block& block, uint64_t frame);

  size_t blockSize() const { return mBytesPerRow * mHeight; }
  size_t freeBlocksForTesting() const;

 private:
  const size_t mWidth;
  const size_t mHeight;
  const uint32_t mPixelFormat;
  const size_t mBytesPerRow;
  struct Shelf;
  Shelf* const mShelf;  // held by the pool and by every buffer over one of its blocks
};

}  // namespace lv::platform
