#include "platform/system/thread.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>

namespace lv::platform {
namespace {

// Enough for the crash handler, which formats its report on this stack.
constexpr size_t kAlternateStackSize = 64 * 1024;

// The stack this thread installed, given back when the thread ends. A thread whose stack came
// from elsewhere (the crash reporter before threads were started here) keeps it.
struct AlternateStack {
  void* memory = nullptr;
  ~AlternateStack() {
    if (!memory) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(memory, kAlternateStackSize);
  }
};
thread_local AlternateStack tAlternateStack;

}  // namespace

bool installAlternateSignalStack(std::string* error) {
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
      current.ss_size >= kAlternateStackSize) {
    return true;
  }
  void* memory = mmap(nullptr, kAlternateStackSize, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    if (error) *error = std::string("cannot allocate the signal stack: ") + std::strerror(errno);
    return false;
  }
  stack_t alternate{};
  alternate.ss_sp = memory;
  alternate.ss_size = kAlternateStackSize;
  if (sigaltstack(&alternate, nullptr) != 0) {
    if (error) *error = std::string("sigaltstack: ") + std::strerror(errno);
    munmap(memory, kAlternateStackSize);
    return false;
  }
  tAlternateStack.memory = memory;
  return true;
}

void nameCurrentThread(const std::string& name) {
  // The kernel keeps 15 characters and refuses longer names outright.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::thread startThread(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)] {
    nameCurrentThread(name);
    // Without one the thread still runs; only an overflow of its stack goes unreported.
    installAlternateSignalStack();
    body();
  });
}

}  // namespace lv::platform
