#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// The bytes of one serialised frame: one immutable block shared by every write that sends it,
// freed when its last holder lets go.
class FrameData {
 public:
  FrameData() = default;
  FrameData(std::unique_ptr<const uint8_t[]> bytes, size_t size)
      : mBytes(std::move(bytes)), mSize(size) {}

  const uint8_t* data() const { return mBytes.get(); }
  // The block itself, for a write that keeps it until it has finished.
  const std::shared_ptr<const uint8_t[]>& sharedBytes() const { return mBytes; }
  size_t size() const { return mSize; }
  bool isEmpty() const { return mSize == 0; }
  long holdersForTesting() const { return mBytes.use_count(); }

 private:
  std::shared_ptr<const uint8_t[]> mBytes;
  size_t mSize = 0;
};
