// The allocation counter for another program, loaded into it with LD_PRELOAD: the count lives
// in the file that LUMIVANE_ALLOCATION_COUNT_FILE names (8 bytes, mapped by both), so that the
// benchmark reads it without the program doing anything, no thread and no wake-up.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace lv::bench {
extern std::atomic<uint64_t>* gAllocationCount;
}

namespace {

__attribute__((constructor)) void shareTheCount() {
  const char* path = std::getenv("LUMIVANE_ALLOCATION_COUNT_FILE");
  if (!path) return;
  const int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  void* shared = mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (shared == MAP_FAILED) return;
  auto* count = static_cast<std::atomic<uint64_t>*>(shared);
  count->store(lv::bench::gAllocationCount->load());
  lv::bench::gAllocationCount = count;
}

}  // namespace
