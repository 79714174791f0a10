#pragma once

// Inside the TCP layer only: room for one of a socket's operations at a time (its posted write
// start, its write in progress), so that a frame sent costs no allocation. An operation that
// finds the room taken, or too small, is allocated as usual.

#include <atomic>
#include <cstddef>
#include <new>

namespace lv::platform::detail {

class HandlerMemory {
 public:
  HandlerMemory() = default;
  HandlerMemory(const HandlerMemory&) = delete;
  HandlerMemory& operator=(const HandlerMemory&) = delete;

  void* allocate(std::size_t size) {
    bool expected = false;
    if (size <= sizeof(mStorage) && mInUse.compare_exchange_strong(expected, true)) {
      return mStorage;
    }
    return ::operator new(size);
  }
  // From any thread: an operation posted on one thread ends on another.
  void deallocate(void* pointer) {
    if (pointer == mStorage) {
      mInUse.store(false);
    } else {
      ::operator delete(pointer);
    }
  }

 private:
  alignas(std::max_align_t) unsigned char mStorage[512];
  std::atomic<bool> mInUse{false};
};

// The allocator that hands Asio the memory above.
template <typename T>
class HandlerAllocator {
 public:
  using value_type = T;
  explicit HandlerAllocator(HandlerMemory& memory) : mMemory(&memory) {}
  template <typename U>
  HandlerAllocator(const HandlerAllocator<U>& other) noexcept : mMemory(other.mMemory) {}

  T* allocate(std::size_t count) const {
    return static_cast<T*>(mMemory->allocate(sizeof(T) * count));
  }
  void deallocate(T* pointer, std::size_t) const { mMemory->deallocate(pointer); }

  template <typename U>
  bool operator==(const HandlerAllocator<U>& other) const noexcept {
    return mMemory == other.mMemory;
  }

 private:
  template <typename>
  friend class HandlerAllocator;
  HandlerMemory* mMemory;
};

}  // namespace lv::platform::detail
