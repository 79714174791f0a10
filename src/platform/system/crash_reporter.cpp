#include "platform/system/crash_reporter.h"
#include "platform/system/state_folder.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>
#include <utility>

#include "platform/system/thread.h"

namespace lv::platform {
namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
constexpr std::string_view kHeader = "Lumivane crash report";
constexpr std::string_view kFormat = "Format: 1";
constexpr std::string_view kBacktraceStart = "Backtrace:";
constexpr std::string_view kEndMarker = "End of report";
constexpr std::size_t kLargestReport = 1 << 20;
constexpr int kBacktraceDepth = 64;

// What the handler needs, set up by enable(): the handler may neither allocate nor lock. The
// folder is held open, so that the report lands in the folder that was checked even when its
// path has come to name another one since.
std::atomic<int> gReportFolder{-1};
static_assert(std::atomic<int>::is_always_lock_free);
// The report is written under a new name, then renamed: whatever lies in the folder under the
// report's name is replaced, never opened.
constexpr const char* kPartialReportName = CrashReporter::kPartialReportFileName.data();
// The thread that is writing a report, 0 while none is.
std::atomic<pid_t> gReportingThread{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

pid_t currentThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Async-signal-safe formatting into a fixed buffer, written to a file descriptor when full. The
// first failed write stops all further writing, so that the end marker of a report cut short by a
// full disk is never written.
class ReportWriter {
 public:
  explicit ReportWriter(int fd) : mFd(fd) {}

  void text(const char* value) {
    while (*value) put(*value++);
  }
  void decimal(std::uint64_t value) {
    char digits[24];
    int count = 0;
    do {
      digits[count++] = char('0' + value % 10);
      value /= 10;
    } while (value);
    while (count) put(digits[--count]);
  }
  void signedDecimal(std::int64_t value) {
    if (value < 0) {
      put('-');
      decimal(std::uint64_t(0) - std::uint64_t(value));
    } else {
      decimal(std::uint64_t(value));
    }
  }
  void hex(std::uint64_t value) {
    text("0x");
    for (int shift = 60; shift >= 0; shift -= 4) put("0123456789abcdef"[(value >> shift) & 0xf]);
  }
  void endLine() { put('\n'); }

  bool flush() {
    std::size_t done = 0;
    while (mFailed == false && done < mUsed) {
      const ssize_t count = ::write(mFd, mBuffer + done, mUsed - done);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0)
        mFailed = true;
      else
        done += std::size_t(count);
    }
    mUsed = 0;
    return !mFailed;
  }
  bool failed() const { return mFailed; }

 private:
  void put(char c) {
    if (mUsed == sizeof(mBuffer)) flush();
    mBuffer[mUsed++] = c;
  }

  int mFd;
  char mBuffer[1024];
  std::size_t mUsed = 0;
  bool mFailed = false;
};

std::uint64_t instructionAddress(void* context) {
  const auto* user = static_cast<const ucontext_t*>(context);
  if (!user) return 0;
#if defined(__x86_64__)
  return std::uint64_t(user->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return std::uint64_t(user->uc_mcontext.pc);
#else
  return 0;
#endif
}

// A new file under the partial name; one left there by an earlier crash is removed first.
int createPartialReport(int folder) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = openat(folder, kPartialReportName, kFlags, S_IRUSR | S_IWUSR);
  if (fd < 0 && errno == EEXIST) {
    unlinkat(folder, kPartialReportName, 0);
    fd = openat(folder, kPartialReportName, kFlags, S_IRUSR | S_IWUSR);
  }
  return fd;
}

void writeReport(int signal, const siginfo_t* info, void* context) {
  const int folder = gReportFolder.load();
  if (folder < 0) return;
  const int fd = createPartialReport(folder);
  if (fd < 0) return;
  // The address is the fault's only for codes the kernel sets for a fault; a signal sent by a
  // process carries a sender there instead.
  const std::uint64_t address = (info && info->si_code > 0 && info->si_code != SI_KERNEL)
                                    ? std::uint64_t(reinterpret_cast<std::uintptr_t>(info->si_addr))
                                    : 0;
  char threadName[17] = {};
  prctl(PR_GET_NAME, threadName, 0, 0, 0);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);

  ReportWriter out(fd);
  out.text(kHeader.data());
  out.endLine();
  out.text(kFormat.data());
  out.endLine();
  out.text("Time: ");
  out.signedDecimal(now.tv_sec);
  out.endLine();
  out.text("Process: ");
  out.decimal(std::uint64_t(getpid()));
  out.endLine();
  out.text("Thread: ");
  out.decimal(std::uint64_t(currentThreadId()));
  out.text(" ");
  out.text(threadName);
  out.endLine();
  out.text("Signal: ");
  out.text(crashSignalName(signal) ? crashSignalName(signal) : "SIGUNKNOWN");
  out.endLine();
  out.text("Code: ");
  out.text(crashSignalCodeName(signal, info ? info->si_code : 0));
  out.endLine();
  out.text("Address: ");
  out.hex(address);
  out.endLine();
  out.text("Instruction: ");
  out.hex(instructionAddress(context));
  out.endLine();
  out.text(kBacktraceStart.data());
  out.endLine();
  if (out.flush()) {
    // backtrace() was called once by enable(), so libgcc is loaded and it allocates no more;
    // backtrace_symbols_fd writes without allocating.
    void* frames[kBacktraceDepth];
    const int depth = backtrace(frames, kBacktraceDepth);
    backtrace_symbols_fd(frames, depth, fd);
    out.text(kEndMarker.data());
    out.endLine();
    if (out.flush()) fsync(fd);
  }
  close(fd);
  // Also a report cut short is kept: it parses as corrupt and is purged at the next launch.
  if (renameat(folder, kPartialReportName, folder, CrashReporter::kReportFileName.data()) != 0) {
    unlinkat(folder, kPartialReportName, 0);
  }
}

// Ends the process with `signal` and its default action (termination, core dump), as it would
// have ended without the reporter.
[[noreturn]] void endWithSignal(int signal) {
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&defaultAction.sa_mask);
  sigaction(signal, &defaultAction, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  syscall(SYS_tgkill, getpid(), currentThreadId(), signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  // Only reached when the signal could not end the process.
  _exit(128 + signal);
}

void handleCrashSignal(int signal, siginfo_t* info, void* context) {
  const pid_t self = currentThreadId();
  pid_t writer = 0;
  if (!gReportingThread.compare_exchange_strong(writer, self)) {
    // A crash inside the handler ends the process at once. A crash on another thread while one
    // report is written waits for that report, which ends the process; then ends it itself.
    if (writer != self) {
      for (int wait = 0; wait < 50; ++wait) {
        timespec pause{0, 100 * 1000 * 1000};
        nanosleep(&pause, nullptr);
      }
    }
    endWithSignal(signal);
  }
  writeReport(signal, info, context);
  endWithSignal(signal);
}

// The folder, opened, when it is the user's own and no one else may write into it: a folder that
// others may write could hold anything under the report's names (a FIFO that blocks the crash
// handler, a file of theirs that would receive the report). -1, with the reason in `error`,
// otherwise.
int openOwnFolder(const std::filesystem::path& folder, std::string* error) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (error) {
      *error = (errno == ENOTDIR || errno == ELOOP)
                   ? folder.string() + " is not a folder"
                   : "cannot open " + folder.string() + ": " + std::strerror(errno);
    }
    return -1;
  }
  struct stat status {};
  std::string refusal;
  if (fstat(fd, &status) != 0) {
    refusal = "cannot open " + folder.string() + ": " + std::strerror(errno);
  } else if (status.st_uid != geteuid()) {
    refusal = folder.string() + " belongs to another user";
  } else if (status.st_mode & (S_IWGRP | S_IWOTH)) {
    refusal = folder.string() + " may be written by other users";
  }
  if (refusal.empty()) return fd;
  close(fd);
  if (error) *error = std::move(refusal);
  return -1;
}

// Closes the descriptor at the end of the scope.
class FolderDescriptor {
 public:
  explicit FolderDescriptor(int fd) : mFd(fd) {}
  ~FolderDescriptor() {
    if (mFd >= 0) close(mFd);
  }
  FolderDescriptor(const FolderDescriptor&) = delete;
  FolderDescriptor& operator=(const FolderDescriptor&) = delete;
  int get() const { return mFd; }
  int release() { return std::exchange(mFd, -1); }

 private:
  int mFd;
};

// Creates the folder when it is missing; the folder, opened, when the handler may write into it.
int prepareFolder(const std::filesystem::path& folder, std::string* error) {
  namespace fs = std::filesystem;
  std::error_code failure;
  if (folder.parent_path() == applicationStateFolder()) {
    prepareApplicationStateFolder();
  } else if (folder.has_parent_path()) {
    fs::create_directories(folder.parent_path(), failure);
  }
  if (mkdir(folder.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
    if (error) *error = "cannot create " + folder.string() + ": " + std::strerror(errno);
    return -1;
  }
  FolderDescriptor fd(openOwnFolder(folder, error));
  if (fd.get() < 0) return -1;
  // Reports are the user's own: a folder that others may enter is closed to them.
  struct stat status {};
  if (fstat(fd.get(), &status) == 0 && (status.st_mode & (S_IRWXG | S_IRWXO))) {
    fchmod(fd.get(), status.st_mode & S_IRWXU);
  }
  if (faccessat(fd.get(), ".", W_OK | X_OK, 0) != 0) {
    if (error) *error = "cannot write into " + folder.string() + ": " + std::strerror(errno);
    return -1;
  }
  return fd.release();
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A report's text goes to the terminal and the system log: only printable ASCII, each value at
// most this long (a longer one is cut and ends in "...").
constexpr std::size_t kMostValueLength = 64;

std::string printableValue(std::string_view value) {
  std::string shown;
  for (const char c : value.substr(0, kMostValueLength)) {
    shown.push_back(c >= 0x20 && c < 0x7f ? c : '?');
  }
  if (value.size() > kMostValueLength) shown += "...";
  return shown;
}

bool parseInteger(std::string_view text, int base, std::uint64_t* value) {
  if (text.empty() || text.size() > 20) return false;
  std::string copy(text);
  errno = 0;
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(copy.c_str(), &end, base);
  if (errno || *end || copy[0] == '-' || copy[0] == '+' || copy[0] == ' ') return false;
  *value = parsed;
  return true;
}

}  // namespace

const char* crashSignalName(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    case SIGTRAP:
      return "SIGTRAP";
    default:
      return nullptr;
  }
}

const char* crashSignalCodeName(int signal, int code) {
  switch (code) {
    case SI_USER:
      return "SI_USER";
    case SI_KERNEL:
      return "SI_KERNEL";
    case SI_QUEUE:
      return "SI_QUEUE";
    case SI_TIMER:
      return "SI_TIMER";
    case SI_MESGQ:
      return "SI_MESGQ";
    case SI_ASYNCIO:
      return "SI_ASYNCIO";
    case SI_SIGIO:
      return "SI_SIGIO";
    case SI_TKILL:
      return "SI_TKILL";
    default:
      break;
  }
  switch (signal) {
    case SIGSEGV:
      switch (code) {
        case SEGV_MAPERR:
          return "SEGV_MAPERR";
        case SEGV_ACCERR:
          return "SEGV_ACCERR";
        case 3:
          return "SEGV_BNDERR";
        case 4:
          return "SEGV_PKUERR";
      }
      break;
    case SIGBUS:
      switch (code) {
        case BUS_ADRALN:
          return "BUS_ADRALN";
        case BUS_ADRERR:
          return "BUS_ADRERR";
        case BUS_OBJERR:
          return "BUS_OBJERR";
        case 4:
          return "BUS_MCEERR_AR";
        case 5:
          return "BUS_MCEERR_AO";
      }
      break;
    case SIGILL:
      switch (code) {
        case ILL_ILLOPC:
          return "ILL_ILLOPC";
        case ILL_ILLOPN:
          return "ILL_ILLOPN";
        case ILL_ILLADR:
          return "ILL_ILLADR";
        case ILL_ILLTRP:
          return "ILL_ILLTRP";
        case ILL_PRVOPC:
          return "ILL_PRVOPC";
        case ILL_PRVREG:
          return "ILL_PRVREG";
        case ILL_COPROC:
          return "ILL_COPROC";
        case ILL_BADSTK:
          return "ILL_BADSTK";
      }
      break;
    case SIGFPE:
      switch (code) {
        case FPE_INTDIV:
          return "FPE_INTDIV";
        case FPE_INTOVF:
          return "FPE_INTOVF";
        case FPE_FLTDIV:
          return "FPE_FLTDIV";
        case FPE_FLTOVF:
          return "FPE_FLTOVF";
        case FPE_FLTUND:
          return "FPE_FLTUND";
        case FPE_FLTRES:
          return "FPE_FLTRES";
        case FPE_FLTINV:
          return "FPE_FLTINV";
        case FPE_FLTSUB:
          return "FPE_FLTSUB";
      }
      break;
    case SIGTRAP:
      switch (code) {
        case TRAP_BRKPT:
          return "TRAP_BRKPT";
        case TRAP_TRACE:
          return "TRAP_TRACE";
        case 3:
          return "TRAP_BRANCH";
        case 4:
          return "TRAP_HWBKPT";
      }
      break;
  }
  return "CODE_UNKNOWN";
}

std::string CrashReport::timestamp() const {
  const std::time_t seconds = static_cast<std::time_t>(mCrashTime);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S +0000", &utc);
  return text;
}

std::optional<CrashReport> CrashReport::parse(std::string_view data, std::string* error) {
  auto fail = [error](std::string reason) -> std::optional<CrashReport> {
    if (error) *error = std::move(reason);
    return std::nullopt;
  };
  if (data.empty()) return fail("the report is empty");
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < data.size();) {
    const std::size_t end = data.find('\n', start);
    if (end == std::string_view::npos) return fail("the report is cut short");
    lines.push_back(data.substr(start, end - start));
    start = end + 1;
  }
  if (lines.size() < 2 || lines[0] != kHeader) return fail("not a crash report");
  if (lines[1] != kFormat) return fail("unknown crash report format");
  if (lines.back() != kEndMarker) return fail("the report is cut short");

  CrashReport report;
  bool haveTime = false, haveProcess = false, haveThread = false, haveAddress = false;
  std::size_t index = 2;
  for (; index + 1 < lines.size() && lines[index] != kBacktraceStart; ++index) {
    const std::string_view line = lines[index];
    const std::size_t colon = line.find(": ");
    if (colon == std::string_view::npos) return fail("malformed line in the report");
    const std::string_view key = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 2);
    std::uint64_t number = 0;
    if (key == "Time") {
      if (!parseInteger(value, 10, &number) || number > std::uint64_t(INT64_MAX)) {
        return fail("bad time in the report");
      }
      report.mCrashTime = std::int64_t(number);
      haveTime = true;
    } else if (key == "Process") {
      if (!parseInteger(value, 10, &number) || number > INT_MAX) {
        return fail("bad process in the report");
      }
      report.mProcessId = std::int64_t(number);
      haveProcess = true;
    } else if (key == "Thread") {
      const std::size_t blank = value.find(' ');
      if (!parseInteger(value.substr(0, blank), 10, &number) || number > INT_MAX) {
        return fail("bad thread in the report");
      }
      report.mThreadId = std::int64_t(number);
      if (blank != std::string_view::npos) {
        report.mThreadName = printableValue(value.substr(blank + 1));
      }
      haveThread = true;
    } else if (key == "Signal") {
      if (!startsWith(value, "SIG") || value.size() < 4) return fail("bad signal in the report");
      report.mSignalName = printableValue(value);
    } else if (key == "Code") {
      if (value.empty()) return fail("bad signal code in the report");
      report.mSignalCode = printableValue(value);
    } else if (key == "Address") {
      if (!startsWith(value, "0x") || !parseInteger(value.substr(2), 16, &number)) {
        return fail("bad fault address in the report");
      }
      report.mFaultAddress = number;
      haveAddress = true;
    }
  }
  if (!haveTime || !haveProcess || !haveThread || !haveAddress || report.mSignalName.empty() ||
      report.mSignalCode.empty()) {
    return fail("the report lacks a required entry");
  }
  if (lines[index] != kBacktraceStart) return fail("the report has no backtrace");
  for (++index; index + 1 < lines.size(); ++index) report.mBacktrace.emplace_back(lines[index]);
  return report;
}

std::filesystem::path CrashReporter::defaultFolder() {
  return applicationStateFolder() / "CrashReports";
}

CrashReporter::CrashReporter(std::filesystem::path folder) : mFolder(std::move(folder)) {}

bool CrashReporter::hasPendingReport() const {
  const FolderDescriptor folder(openOwnFolder(mFolder, nullptr));
  if (folder.get() < 0) return false;
  struct stat status {};
  return fstatat(folder.get(), kReportFileName.data(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

std::optional<std::string> CrashReporter::loadPendingReportData(std::string* error) const {
  auto fail = [error](std::string reason) -> std::optional<std::string> {
    if (error) *error = std::move(reason);
    return std::nullopt;
  };
  std::string reason;
  const FolderDescriptor folder(openOwnFolder(mFolder, &reason));
  if (folder.get() < 0) return fail(reason);
  const std::filesystem::path path = reportPath();
  const int fd =
      openat(folder.get(), kReportFileName.data(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(path.string() + ": " + std::strerror(errno));
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return fail(path.string() + " is not a file");
  }
  std::string data;
  char chunk[8192];
  for (;;) {
    const ssize_t count = read(fd, chunk, sizeof(chunk));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      const int failure = errno;
      close(fd);
      return fail(path.string() + ": " + std::strerror(failure));
    }
    if (count == 0) break;
    data.append(chunk, std::size_t(count));
    if (data.size() > kLargestReport) {
      close(fd);
      return fail(path.string() + " is too large to be a crash report");
    }
  }
  close(fd);
  return data;
}

void CrashReporter::purgePendingReport() const {
  const FolderDescriptor folder(openOwnFolder(mFolder, nullptr));
  if (folder.get() < 0) return;
  if (unlinkat(folder.get(), kReportFileName.data(), 0) != 0 && errno == EISDIR) {
    unlinkat(folder.get(), kReportFileName.data(), AT_REMOVEDIR);
  }
}

bool CrashReporter::enable(std::string* error) const {
  FolderDescriptor folder(prepareFolder(mFolder, error));
  if (folder.get() < 0) return false;
  if (!installAlternateSignalStack(error)) return false;

  // Loads the unwinder now: its first use allocates, which the handler must not do.
  void* frames[4];
  backtrace(frames, 4);

  const int earlier = gReportFolder.exchange(folder.release());
  if (earlier >= 0) close(earlier);
  // While one crash is handled, the others are held back: a second fault then ends the process
  // with its default action instead of entering the handler again.
  struct sigaction action {};
  action.sa_sigaction = handleCrashSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int signal : kCrashSignals) sigaddset(&action.sa_mask, signal);
  for (int signal : kCrashSignals) {
    if (sigaction(signal, &action, nullptr) != 0) {
      if (error) *error = std::string("sigaction: ") + std::strerror(errno);
      return false;
    }
  }
  return true;
}

}  // namespace lv::platform
