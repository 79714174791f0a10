/*
 * Keeps the newest frame in memory whose descriptor can be sent to readers, and tells which blocks
 * a reader still holds. take() copies the frame into shared memory where needed, notes which rows
 * differ from the frame before and raises the sequence number. When it fails, the previous frame
 * stays in place.
 */
#include "platform/net/detail/shared_frame_blocks.h"

#include <algorithm>
#include <cstring>

#include "platform/system/log.h"

namespace lv::platform::detail {

NewestSharedFrame::NewestSharedFrame(size_t width, size_t height, uint32_t pixelFormat,
                                     size_t bytesPerRow)
    : mWidth(width),
      mHeight(height),
      mPixelFormat(pixelFormat),
      mBytesPerRow(bytesPerRow),
      mCopies(width, height, pixelFormat, bytesPerRow, 2) {}

bool NewestSharedFrame::take(PixelBuffer* buffer) {
  // The same buffer again keeps its sequence number, which frameMessage turns into a kSame message
  // for readers that have it.
  if (buffer == mSubmitted.get() && mShared) return true;
  PixelBufferRef shared = inSharedMemory(buffer);
  if (!shared) return false;
  // What changed since the frame before, when this one was made from it.
  const PixelBuffer::ChangedRows& rows = buffer->changedRows();
  mChangedSincePrevious = mSubmitted && rows.since == mSubmitted->serial() &&
                          rows.top <= rows.bottom && rows.bottom <= mHeight;
  // With rows.since 41 and the last submitted serial 41, rows 10 to 20 are kept. If serial 42 was
  // submitted in between, the rows lack its changes, so the whole height counts as changed.
  mChangedTop = mChangedSincePrevious ? rows.top : 0;
  mChangedBottom = mChangedSincePrevious ? rows.bottom : uint32_t(mHeight);
  mSubmitted = PixelBufferRef::retaining(buffer);
  mShared = std::move(shared);
  ++mSequence;
  return true;
}

void NewestSharedFrame::clear() {
  mSubmitted.reset();
  mShared.reset();
}

// The buffer itself when its bytes are in a memory file, else a copy in one of ours.
PixelBufferRef NewestSharedFrame::inSharedMemory(PixelBuffer* buffer) {
  if (buffer->sharedMemory().fd >= 0) return PixelBufferRef::retaining(buffer);
  if (buffer->width() != mWidth || buffer->height() != mHeight ||
      buffer->bytesPerRow() != mBytesPerRow || buffer->pixelFormat() != mPixelFormat) {
    logError("Shared-memory frames: a frame of another size or format is not sent");
    return {};
  }
  const FrameBlockPool::Block block = mCopies.take();
  if (!block.bytes) return {};
  std::memcpy(block.bytes, buffer->baseAddress(), buffer->dataSize());
  return mCopies.wrap(block, ++mCopiesMade);
}

bool HeldBlocks::holds(uint64_t block) const {
  return std::any_of(mHeld.begin(), mHeld.end(),
                     [block](const auto& held) { return held.first == block; });
}

bool HeldBlocks::handBack(uint64_t block) {
  const auto held = std::find_if(mHeld.begin(), mHeld.end(),
                                 [block](const auto& entry) { return entry.first == block; });
  // A block handed back twice is not found the second time, and the server drops such a reader.
  if (held == mHeld.end()) return false;
  mHeld.erase(held);
  return true;
}

}  // namespace lv::platform::detail
