#pragma once

// Inside the shared-memory server only: which memory file holds the newest frame, and which
// blocks each reader holds. A block a reader holds keeps its frame's buffer here, so that the
// pool it came from never writes it while it is held.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/video/frame_block_pool.h"
#include "platform/video/pixel_buffer.h"

namespace lv::platform::detail {

// The newest frame in a memory file: the submitted buffer itself when its bytes are in one
// already, else a copy in one of the server's own blocks.
class NewestSharedFrame {
 public:
  NewestSharedFrame(size_t width, size_t height, uint32_t pixelFormat, size_t bytesPerRow);

  // `buffer` as the newest frame; the same buffer again changes nothing. False when it could
  // not be put in a memory file (the newest frame stays what it was).
  bool take(PixelBuffer* buffer);
  // Nothing is kept.
  void clear();
  // Whether `buffer` is the one taken last, so that taking it again changes nothing.
  bool isNewest(const PixelBuffer* buffer) const { return mShared && buffer == mSubmitted.get(); }

  bool empty() const { return !mShared; }
  const PixelBufferRef& buffer() const { return mShared; }
  uint64_t block() const { return mShared->sharedMemory().id; }
  int descriptor() const { return mShared->sharedMemory().fd; }
  uint64_t sequence() const { return mSequence; }  // counts up with every new frame
  // The rows [changedTop, changedBottom) hold all it changed since the frame of the sequence
  // number before, when that is known; else the whole frame.
  bool changedSincePrevious() const { return mChangedSincePrevious; }
  uint32_t changedTop() const { return mChangedTop; }
  uint32_t changedBottom() const { return mChangedBottom; }

 private:
  PixelBufferRef inSharedMemory(PixelBuffer* buffer);

  const size_t mWidth;
  const size_t mHeight;
  const uint32_t mPixelFormat;
  const size_t mBytesPerRow;
  PixelBufferRef mSubmitted;  // as it was handed in, to know it again
  PixelBufferRef mShared;     // the same bytes in a memory file
  bool mChangedSincePrevious = false;
  uint32_t mChangedTop = 0;
  uint32_t mChangedBottom = 0;
  uint64_t mSequence = 0;
  FrameBlockPool mCopies;  // for frames whose bytes are not in a memory file
  uint64_t mCopiesMade = 0;
};

// The blocks one reader holds, by block number.
class HeldBlocks {
 public:
  bool holds(uint64_t block) const;
  size_t count() const { return mHeld.size(); }
  void hold(uint64_t block, PixelBufferRef buffer) { mHeld.emplace_back(block, std::move(buffer)); }
  // False when it does not hold `block`.
  bool handBack(uint64_t block);

 private:
  std::vector<std::pair<uint64_t, PixelBufferRef>> mHeld;
};

}  // namespace lv::platform::detail
