#include "platform/video/pixel_buffer.h"

#include <mutex>
#include <new>
#include <vector>

namespace lv::platform {
namespace {

size_t bytesPerPixel(uint32_t pixelFormat) { return pixelFormat == kPixelFormatYUVS ? 2 : 4; }

}  // namespace

PixelBufferResult PixelBuffer::createWithBytes(size_t width, size_t height, uint32_t pixelFormat,
                                               Bytes& bytes, size_t bytesPerRow,
                                               PixelBuffer** created) {
  if (created == nullptr || !bytes || width == 0 || height == 0 ||
      bytesPerRow < width * bytesPerPixel(pixelFormat)) {
    return PixelBufferResult::invalidArgument;
  }
  *created = new PixelBuffer(width, height, pixelFormat, std::move(bytes), bytesPerRow);
  return PixelBufferResult::success;
}

PixelBufferResult PixelBuffer::createWithBytes(size_t width, size_t height, uint32_t pixelFormat,
                                               uint8_t* bytes, size_t bytesPerRow,
                                               ReleaseBytes release, PixelBuffer** created) {
  if (created == nullptr || !bytes || !release || width == 0 || height == 0 ||
      bytesPerRow < width * bytesPerPixel(pixelFormat)) {
    return PixelBufferResult::invalidArgument;
  }
  *created = new PixelBuffer(width, height, pixelFormat, nullptr, bytesPerRow);
  (*created)->mExternalBytes = bytes;
  (*created)->mReleaseBytes = std::move(release);
  return PixelBufferResult::success;
}

PixelBuffer::PixelBuffer(size_t width, size_t height, uint32_t pixelFormat, Bytes bytes,
                         size_t bytesPerRow)
    : mWidth(width),
      mHeight(height),
      mPixelFormat(pixelFormat),
      mBytesPerRow(bytesPerRow),
      mBytes(std::move(bytes)) {}

PixelBuffer::~PixelBuffer() {
  if (mReleaseBytes) mReleaseBytes(mExternalBytes);
}

void PixelBuffer::release() noexcept {
  if (mReferences.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

PixelBufferResult PixelBuffer::lockReadOnly() noexcept {
  mReadLocks.fetch_add(1);
  return PixelBufferResult::success;
}

PixelBufferResult PixelBuffer::unlockReadOnly() noexcept {
  long locks = mReadLocks.load();
  do {
    if (locks == 0) return PixelBufferResult::notLocked;
  } while (!mReadLocks.compare_exchange_weak(locks, locks - 1));
  return PixelBufferResult::success;
}

// The idle blocks of one pool, shared with the pool's buffers so that a buffer freed after its
// pool still finds where its block goes.
struct PixelBufferPool::Shelf {
  explicit Shelf(size_t most) : mostIdle(most) {}

  void give(PixelBuffer::Bytes block) {
    std::lock_guard lock(mutex);
    if (open && idle.size() < mostIdle) idle.push_back(std::move(block));
  }
  PixelBuffer::Bytes take() {
    std::lock_guard lock(mutex);
    if (idle.empty()) return {};
    PixelBuffer::Bytes block = std::move(idle.back());
    idle.pop_back();
    return block;
  }

  const size_t mostIdle;
  mutable std::mutex mutex;
  std::vector<PixelBuffer::Bytes> idle;
  bool open = true;
};

PixelBufferPool::PixelBufferPool(size_t width, size_t height, uint32_t pixelFormat,
                                 size_t bytesPerRow, size_t idleBlocks)
    : mWidth(width),
      mHeight(height),
      mPixelFormat(pixelFormat),
      mBytesPerRow(bytesPerRow),
      mShelf(std::make_shared<Shelf>(idleBlocks)) {}

PixelBufferPool::~PixelBufferPool() {
  std::lock_guard lock(mShelf->mutex);
  mShelf->open = false;  // blocks that come back later are freed
  mShelf->idle.clear();
}

PixelBuffer::Bytes PixelBufferPool::takeBlock() {
  if (PixelBuffer::Bytes block = mShelf->take()) return block;
  return PixelBuffer::Bytes(new (std::nothrow) uint8_t[mBytesPerRow * mHeight]);
}

PixelBufferRef PixelBufferPool::createBuffer(PixelBuffer::Bytes block) {
  PixelBuffer* buffer = nullptr;
  if (PixelBuffer::createWithBytes(
          mWidth, mHeight, mPixelFormat, block.get(), mBytesPerRow,
          [shelf = mShelf](uint8_t* bytes) { shelf->give(PixelBuffer::Bytes(bytes)); },
          &buffer) != PixelBufferResult::success) {
    return {};
  }
  block.release();  // the buffer's now, back on the shelf with its last reference
  return PixelBufferRef::adopt(buffer);
}

size_t PixelBufferPool::idleBlocksForTesting() const {
  std::lock_guard lock(mShelf->mutex);
  return mShelf->idle.size();
}

}  // namespace lv::platform
