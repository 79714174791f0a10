/*
 * Makes pictures over bytes they own or bytes lent to them, and ends them with the last reference.
 * Both creators check their arguments before sharing one constructor; the second then adds the
 * lent bytes and their callback, which the destructor calls. Read locks are counted apart from
 * references and keep no buffer alive.
 */
#include "platform/video/pixel_buffer.h"

namespace lv::platform {
namespace {

// A 1920-pixel row needs 3840 bytes in yuvs and 7680 in any other format.
size_t bytesPerPixel(uint32_t pixelFormat) { return pixelFormat == kPixelFormatYUVS ? 2 : 4; }

// Serials start at 1, leaving 0 free to mean "not known" in ChangedRows.
std::atomic<uint64_t> gSerials{0};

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
                                               ReleaseBytes release, PixelBuffer** created,
                                               SharedMemory shared) {
  // A pool block without bytes is refused here; `release` is not called, so the pool's wrap()
  // drops its hold itself.
  if (created == nullptr || !bytes || !release || width == 0 || height == 0 ||
      bytesPerRow < width * bytesPerPixel(pixelFormat)) {
    return PixelBufferResult::invalidArgument;
  }
  *created = new PixelBuffer(width, height, pixelFormat, nullptr, bytesPerRow);
  (*created)->mExternalBytes = bytes;
  (*created)->mReleaseBytes = std::move(release);
  (*created)->mSharedMemory = shared;
  return PixelBufferResult::success;
}

PixelBuffer::PixelBuffer(size_t width, size_t height, uint32_t pixelFormat, Bytes bytes,
                         size_t bytesPerRow)
    : mWidth(width),
      mHeight(height),
      mPixelFormat(pixelFormat),
      mBytesPerRow(bytesPerRow),
      mBytes(std::move(bytes)),
      mSerial(gSerials.fetch_add(1, std::memory_order_relaxed) + 1) {}

PixelBuffer::~PixelBuffer() {
  if (mReleaseBytes) mReleaseBytes(mExternalBytes);
}

void PixelBuffer::release() noexcept {
  // Acquire-release order makes the other holders' earlier accesses complete before the last one
  // deletes.
  if (mReferences.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

PixelBufferResult PixelBuffer::lockReadOnly() noexcept {
  mReadLocks.fetch_add(1);
  return PixelBufferResult::success;
}

PixelBufferResult PixelBuffer::unlockReadOnly() noexcept {
  long locks = mReadLocks.load();
  // A failed exchange reloads `locks`, so zero is tested again: two threads racing to undo one
  // lock get one success and one notLocked.
  do {
    if (locks == 0) return PixelBufferResult::notLocked;
  } while (!mReadLocks.compare_exchange_weak(locks, locks - 1));
  return PixelBufferResult::success;
}

}  // namespace lv::platform
