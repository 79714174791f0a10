#include "allocation_count.h"

#include <atomic>
#include <cstddef>

// glibc's own implementations, which the counting entry points pass the calls on to.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);
}

namespace {

std::atomic<uint64_t> gOwnCount{0};

}  // namespace

namespace lv::bench {

// Where the count goes: this process's own, or a place another process can read
// (allocation_preload.cpp).
std::atomic<uint64_t>* gAllocationCount = &gOwnCount;

uint64_t allocations() { return gAllocationCount->load(std::memory_order_relaxed); }

}  // namespace lv::bench

namespace {

void count() { lv::bench::gAllocationCount->fetch_add(1, std::memory_order_relaxed); }

}  // namespace

extern "C" {

void* malloc(size_t size) {
  count();
  return __libc_malloc(size);
}

void* calloc(size_t number, size_t size) {
  count();
  return __libc_calloc(number, size);
}

void* realloc(void* pointer, size_t size) {
  count();
  return __libc_realloc(pointer, size);
}

void* memalign(size_t alignment, size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** pointer, size_t alignment, size_t size) {
  count();
  void* block = __libc_memalign(alignment, size);
  if (!block) return 12;  // ENOMEM
  *pointer = block;
  return 0;
}

void free(void* pointer) { __libc_free(pointer); }

}  // extern "C"
