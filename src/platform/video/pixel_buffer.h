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

// Bytes that live in a memory file other processes may map: its descriptor, open as long as the
// bytes are, and a number that no other such block of this process ever has.
struct SharedMemoryBlock {
  int fd = -1;
  uint64_t id = 0;
};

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
  using SharedMemory = SharedMemoryBlock;
  static PixelBufferResult createWithBytes(size_t width, size_t height, uint32_t pixelFormat,
                                           uint8_t* bytes, size_t bytesPerRow, ReleaseBytes release,
                                           PixelBuffer** created, SharedMemory shared = {});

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
  // fd -1 when the bytes are private to this process.
  const SharedMemory& sharedMemory() const noexcept { return mSharedMemory; }

  // A number no other buffer of this process has.
  uint64_t serial() const noexcept { return mSerial; }
  // The rows [top, bottom) hold all that differs from the buffer of serial `since`, the frame
  // its maker made before it; since 0 when that is not known.
  struct ChangedRows {
    uint64_t since = 0;
    uint32_t top = 0;
    uint32_t bottom = 0;
  };
  const ChangedRows& changedRows() const noexcept { return mChangedRows; }
  // By the buffer's maker, before anyone else sees it.
  void setChangedRows(ChangedRows rows) noexcept { mChangedRows = rows; }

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
  SharedMemory mSharedMemory;
  const uint64_t mSerial;
  ChangedRows mChangedRows;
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

}  // namespace lv::platform
