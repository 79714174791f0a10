#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace lv::platform {

constexpr uint32_t fourCharCode(const char (&code)[5]) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(code[3]));
}

// Packed 4:2:2, Y0 U Y1 V.
constexpr uint32_t kPixelFormatYUVS = fourCharCode("yuvs");

enum class PixelBufferResult { success, invalidArgument, notLocked };

// A reference-counted picture that owns its bytes and never changes them after creation.
// Created with one reference; retain() and release() add and drop one; the bytes are freed
// with the last reference. Handles that hold a reference are PixelBufferRef.
class PixelBuffer {
 public:
  using Bytes = std::unique_ptr<uint8_t[]>;

  // Takes over `bytes` (height * bytesPerRow of them). Fails, leaving `bytes` with the caller,
  // for a zero size, a missing block or rows shorter than the format needs.
  static PixelBufferResult createWithBytes(size_t width, size_t height, uint32_t pixelFormat,
                                           Bytes& bytes, size_t bytesPerRow, PixelBuffer** created);

  // Over bytes that stay the caller's until the last reference goes: then `release` is called
  // with them, once (a pool takes its block back). Fails, without calling `release`, as above.
  using ReleaseBytes = std::function<void(uint8_t* bytes)>;
  static PixelBufferResult createWithBytes(size_t width, size_t height, uint32_t pixelFormat,
                                           uint8_t* bytes, size_t bytesPerRow, ReleaseBytes release,
                                           PixelBuffer** created);

  void retain() noexcept { mReferences.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept;

  size_t width() const noexcept { return mWidth; }
  size_t height() const noexcept { return mHeight; }
  size_t bytesPerRow() const noexcept { return mBytesPerRow; }
  size_t dataSize() const noexcept { return mBytesPerRow * mHeight; }
  uint32_t pixelFormat() const noexcept { return mPixelFormat; }

  // Read-only access: lock, read from baseAddress(), unlock. Unlocking without a lock fails.
  PixelBufferResult lockReadOnly() noexcept;
  PixelBufferResult unlockReadOnly() noexcept;
  const uint8_t* baseAddress() const noexcept { return mBytes ? mBytes.get() : mExternalBytes; }

  long referenceCountForTesting() const noexcept { return mReferences.load(); }

 private:
  PixelBuffer(size_t width, size_t height, uint32_t pixelFormat, Bytes bytes, size_t bytesPerRow);
  ~PixelBuffer();

  const size_t mWidth;
  const size_t mHeight;
  const uint32_t mPixelFormat;
  const size_t mBytesPerRow;
  Bytes mBytes;                       // never changed until destruction
  uint8_t* mExternalBytes = nullptr;  // when not owned: given back with mReleaseBytes
  ReleaseBytes mReleaseBytes;
  std::atomic<long> mReferences{1};
  std::atomic<long> mReadLocks{0};
};

// Holds one reference to a pixel buffer.
class PixelBufferRef {
 public:
  PixelBufferRef() = default;
  // Takes over a reference the caller owns (a buffer just created).
  static PixelBufferRef adopt(PixelBuffer* buffer) noexcept { return PixelBufferRef(buffer); }
  // Adds a reference of its own.
  static PixelBufferRef retaining(PixelBuffer* buffer) noexcept {
    if (buffer) buffer->retain();
    return PixelBufferRef(buffer);
  }

  PixelBufferRef(const PixelBufferRef& other) noexcept : PixelBufferRef(retaining(other.mBuffer)) {}
  PixelBufferRef(PixelBufferRef&& other) noexcept
      : mBuffer(std::exchange(other.mBuffer, nullptr)) {}
  PixelBufferRef& operator=(PixelBufferRef other) noexcept {
    std::swap(mBuffer, other.mBuffer);
    return *this;
  }
  ~PixelBufferRef() { reset(); }

  void reset() noexcept {
    if (mBuffer) std::exchange(mBuffer, nullptr)->release();
  }
  PixelBuffer* get() const noexcept { return mBuffer; }
  PixelBuffer* operator->() const noexcept { return mBuffer; }
  PixelBuffer& operator*() const noexcept { return *mBuffer; }
  explicit operator bool() const noexcept { return mBuffer != nullptr; }

 private:
  explicit PixelBufferRef(PixelBuffer* buffer) noexcept : mBuffer(buffer) {}
  PixelBuffer* mBuffer = nullptr;
};

// Buffers of one size and format whose byte blocks are used again: a buffer's block goes back to
// the pool with its last reference, so that a steady stream of frames touches no new memory
// page. Keeps at most `idleBlocks` blocks that no buffer uses; the blocks outlive the pool while
// buffers hold them. Thread-safe.
class PixelBufferPool {
 public:
  PixelBufferPool(size_t width, size_t height, uint32_t pixelFormat, size_t bytesPerRow,
                  size_t idleBlocks = 3);
  ~PixelBufferPool();
  PixelBufferPool(const PixelBufferPool&) = delete;
  PixelBufferPool& operator=(const PixelBufferPool&) = delete;

  // A block of height * bytesPerRow bytes, used before or new, with undefined content; null
  // when no memory is left. Fill it, then make it a buffer with createBuffer.
  PixelBuffer::Bytes takeBlock();
  // The buffer over a block from takeBlock; its bytes return to the pool when it is freed.
  PixelBufferRef createBuffer(PixelBuffer::Bytes block);

  size_t idleBlocksForTesting() const;

 private:
  const size_t mWidth;
  const size_t mHeight;
  const uint32_t mPixelFormat;
  const size_t mBytesPerRow;
  struct Shelf;
  std::shared_ptr<Shelf> mShelf;
};

}  // namespace lv::platform
