// A process that arms the crash reporter and then crashes in the way its arguments name, so that
// the tests see real reports of real crashes:
//   crash_child FOLDER HOW [--file-limit BYTES] [--as-nobody] [--read-only-folder]
//               [--replace-folder]
// HOW: wait (until a signal comes), deref, thread-deref, abort, fpe, ill, bus, trap,
// crash-in-handler, thread-overflow (a thread of startThread), pool-overflow (a block of a
// SerialQueue on the shared pool).
// --replace-folder: once the reporter is armed, the folder is moved to FOLDER.moved and a new one
// with a FIFO under the report's name takes its place.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/dispatch/serial_queue.h"
#include "platform/system/crash_reporter.h"
#include "platform/system/thread.h"

namespace {

[[noreturn]] void dereference(std::uintptr_t address) {
  *reinterpret_cast<volatile int*>(address) = 1;
  std::abort();
}

// A signal stack of one page above an inaccessible page: the handler runs out of it at once.
void useTinySignalStack() {
  const long page = sysconf(_SC_PAGESIZE);
  auto* memory = static_cast<char*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  mprotect(memory, page, PROT_NONE);
  stack_t tiny{};
  tiny.ss_sp = memory + page;
  tiny.ss_size = page;
  sigaltstack(&tiny, nullptr);
}

volatile bool gNeverTrue = false;

// Recurses until the stack is gone.
__attribute__((noinline)) int overflowStack(int depth) {
  volatile char frame[512];
  frame[0] = char(depth);
  if (gNeverTrue) return frame[0];
  return overflowStack(depth + 1) + frame[0];
}

// A real division by zero, also in builds that check for undefined behaviour.
__attribute__((no_sanitize("undefined"))) int divide(int dividend, int divisor) {
  return dividend / divisor;
}

int crash(const std::string& how) {
  if (how == "wait") {
    std::puts("ready");
    std::fflush(stdout);
    for (;;) pause();
  }
  if (how == "deref") dereference(16);
  if (how == "thread-deref") {
    std::thread worker([] {
      pthread_setname_np(pthread_self(), "lv-worker");
      dereference(32);
    });
    worker.join();
  }
  if (how == "abort") std::abort();
  if (how == "fpe") {
    volatile int one = 1, zero = 0;
    volatile int result = divide(one, zero);
    (void)result;
  }
  if (how == "ill") __builtin_trap();
  if (how == "trap") {
#if defined(__x86_64__)
    asm volatile("int3");
#else
    raise(SIGTRAP);
#endif
  }
  if (how == "bus") {
    // A mapping beyond the end of its file.
    char path[] = "/tmp/crash_child_XXXXXX";
    const int fd = mkstemp(path);
    unlink(path);
    auto* mapped =
        static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    mapped[0] = 1;
  }
  if (how == "thread-overflow") {
    lv::platform::startThread("lv-overflow", [] { overflowStack(0); }).join();
  }
  if (how == "pool-overflow") {
    lv::platform::SerialQueue queue("crash_child.overflow");
    queue.async([] { overflowStack(0); });
    for (;;) pause();
  }
  if (how == "crash-in-handler") {
    useTinySignalStack();
    dereference(48);
  }
  std::fprintf(stderr, "did not crash: %s\n", how.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  const std::string folder = argv[1];
  const std::string how = argv[2];
  bool readOnlyFolder = false;
  bool replaceFolder = false;
  for (int i = 3; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--file-limit" && i + 1 < argc) {
      signal(SIGXFSZ, SIG_IGN);
      const rlim_t bytes = std::strtoull(argv[++i], nullptr, 10);
      rlimit limit{bytes, bytes};
      setrlimit(RLIMIT_FSIZE, &limit);
    } else if (option == "--as-nobody" && geteuid() == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) return 65;
    } else if (option == "--read-only-folder") {
      readOnlyFolder = true;
    } else if (option == "--replace-folder") {
      replaceFolder = true;
    }
  }
  std::string error;
  if (lv::platform::CrashReporter(folder).enable(&error)) {
    std::puts("enabled");
  } else {
    std::printf("not enabled: %s\n", error.c_str());
  }
  std::fflush(stdout);
  if (readOnlyFolder) chmod(folder.c_str(), 0500);
  if (replaceFolder) {
    const std::string fifo =
        folder + "/" + std::string(lv::platform::CrashReporter::kReportFileName);
    if (rename(folder.c_str(), (folder + ".moved").c_str()) != 0 ||
        mkdir(folder.c_str(), 0700) != 0 || mkfifo(fifo.c_str(), 0600) != 0) {
      std::perror("replace-folder");
      return 66;
    }
  }
  // A child that gave up root is not dumpable, and LeakSanitizer's exit-time check cannot trace
  // it: a child that did not crash ends without that check.
  const int status = crash(how);
  std::fflush(nullptr);
  _exit(status);
}
