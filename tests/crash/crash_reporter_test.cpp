#include "platform/system/crash_reporter.h"

#include <fcntl.h>
#include <pthread.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include "platform/system/state_folder.h"
#include "platform/system/thread.h"
#include "sanitizer_options.h"
#include "stdout_tap.h"
#include "support/child_process.h"

namespace fs = std::filesystem;
using lv::platform::CrashReport;
using lv::platform::CrashReporter;
using lv::testing::ExitStatus;

namespace {

class CrashReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lv::testing::leaveCrashesToTheSystem();
    char pattern[] = "/tmp/crash_reporter_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base = pattern;
    folder = base / "state" / "Lumivane" / "CrashReports";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(folder, fs::perms::owner_all, ignored);
    fs::remove_all(base, ignored);
  }

  // Runs the crashing child; nothing when it did not end in time.
  std::optional<ExitStatus> runChild(const std::string& how, std::vector<std::string> options = {},
                                     std::string* output = nullptr) {
    std::vector<std::string> arguments{LUMIVANE_CRASH_CHILD_PATH, folder.string(), how};
    arguments.insert(arguments.end(), options.begin(), options.end());
    std::string out, errors;
    const auto status = lv::testing::runProgram(arguments, &out, &errors);
    if (output) *output = out;
    return status;
  }

  std::optional<CrashReport> pendingReport(std::string* error) {
    CrashReporter reporter(folder);
    if (!reporter.hasPendingReport()) {
      *error = "no pending report";
      return std::nullopt;
    }
    const auto data = reporter.loadPendingReportData(error);
    if (!data) return std::nullopt;
    return CrashReport::parse(*data, error);
  }

  void writeReport(const std::string& text) {
    fs::create_directories(folder);
    std::ofstream(folder / CrashReporter::kReportFileName, std::ios::binary) << text;
  }

  fs::path base;
  fs::path folder;
};

struct CrashCase {
  const char* how;
  int signal;
  const char* signalName;
  const char* code;
  std::uint64_t address;  // 0: any address other than 0
  const char* thread;     // the crashing thread's name; nullptr for the main thread
};

const CrashCase kCrashCases[] = {
    {"deref", SIGSEGV, "SIGSEGV", "SEGV_MAPERR", 16, nullptr},
    {"thread-deref", SIGSEGV, "SIGSEGV", "SEGV_MAPERR", 32, "lv-worker"},
    {"abort", SIGABRT, "SIGABRT", "SI_TKILL", 0, nullptr},
    {"fpe", SIGFPE, "SIGFPE", "FPE_INTDIV", 0, nullptr},
    {"ill", SIGILL, "SIGILL", "ILL_ILLOPN", 0, nullptr},
    {"bus", SIGBUS, "SIGBUS", "BUS_ADRERR", 0, nullptr},
#if defined(__x86_64__)
    {"trap", SIGTRAP, "SIGTRAP", "SI_KERNEL", 0, nullptr},
#endif
    // A stack overflow runs into the guard page below the thread's stack; the report is written
    // on the thread's alternate signal stack.
    {"thread-overflow", SIGSEGV, "SIGSEGV", "SEGV_ACCERR", 0, "lv-overflow"},
    {"pool-overflow", SIGSEGV, "SIGSEGV", "SEGV_ACCERR", 0, "lv-pool"},
};

TEST_F(CrashReporterTest, EachCrashSignalLeavesOneWholeReportAndStillEndsTheProcess) {
  for (const CrashCase& crash : kCrashCases) {
    SCOPED_TRACE(crash.how);
    const auto before = std::chrono::system_clock::now();
    std::string output;
    EXPECT_EQ(runChild(crash.how, {}, &output), ExitStatus::killedBy(crash.signal));
    EXPECT_EQ(output, "enabled\n");

    std::string error;
    const auto report = pendingReport(&error);
    if (!report) {
      ADD_FAILURE() << error;
      continue;
    }
    EXPECT_EQ(report->signalName(), crash.signalName);
    EXPECT_EQ(report->signalCode(), crash.code);
    const bool addressIsTheFault = crash.address != 0;
    const bool senderCode = std::string(crash.code).rfind("SI_", 0) == 0;
    if (addressIsTheFault)
      EXPECT_EQ(report->faultAddress(), crash.address);
    else if (senderCode)
      EXPECT_EQ(report->faultAddress(), 0u);
    else
      EXPECT_NE(report->faultAddress(), 0u);
    EXPECT_EQ(report->crashedOnMainThread(), crash.thread == nullptr);
    if (crash.thread) {
      EXPECT_EQ(report->threadName(), crash.thread);
    }
    EXPECT_FALSE(report->backtrace().empty());
    const auto crashTime = std::chrono::system_clock::from_time_t(report->crashTime());
    EXPECT_GE(crashTime, std::chrono::floor<std::chrono::seconds>(before));
    EXPECT_LE(crashTime, std::chrono::system_clock::now());

    struct stat status {};
    ASSERT_EQ(stat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

    CrashReporter(folder).purgePendingReport();
    EXPECT_FALSE(CrashReporter(folder).hasPendingReport());
  }
}

TEST_F(CrashReporterTest, SignalSentByAnotherProcessIsReportedAsSent) {
  lv::testing::ChildProcess child({LUMIVANE_CRASH_CHILD_PATH, folder.string(), "wait"});
  ASSERT_TRUE(child.waitForOutput("ready"));
  child.signal(SIGSEGV);
  EXPECT_EQ(child.waitForExit(), ExitStatus::killedBy(SIGSEGV));
  std::string error;
  const auto report = pendingReport(&error);
  ASSERT_TRUE(report) << error;
  EXPECT_EQ(report->signalName(), "SIGSEGV");
  EXPECT_EQ(report->signalCode(), "SI_USER");
  EXPECT_EQ(report->faultAddress(), 0u);
}

TEST_F(CrashReporterTest, ReportCutShortByAFullDiskParsesAsCorruptAndIsPurgedAlone) {
  EXPECT_EQ(runChild("deref", {"--file-limit", "120"}), ExitStatus::killedBy(SIGSEGV));
  CrashReporter reporter(folder);
  ASSERT_TRUE(reporter.hasPendingReport());
  std::string error;
  const auto data = reporter.loadPendingReportData(&error);
  ASSERT_TRUE(data) << error;
  EXPECT_EQ(data->size(), 120u);
  EXPECT_FALSE(CrashReport::parse(*data, &error));
  EXPECT_EQ(error, "the report is cut short");

  std::ofstream(folder / "notes.txt") << "kept";
  reporter.purgePendingReport();
  EXPECT_FALSE(reporter.hasPendingReport());
  EXPECT_TRUE(fs::exists(folder / "notes.txt"));
}

TEST_F(CrashReporterTest, CrashInsideTheHandlerEndsTheProcessWithoutLooping) {
  EXPECT_EQ(runChild("crash-in-handler"), ExitStatus::killedBy(SIGSEGV));
  CrashReporter reporter(folder);
  if (reporter.hasPendingReport()) {
    std::string error;
    const auto data = reporter.loadPendingReportData(&error);
    ASSERT_TRUE(data) << error;
    EXPECT_FALSE(CrashReport::parse(*data, &error));
  }
}

TEST_F(CrashReporterTest, FolderThatCannotBeMadeLeavesTheReporterOffAndTheCrashAsItWas) {
  fs::create_directories(folder.parent_path());
  std::ofstream(folder) << "a file where the folder should be";
  std::string output;
  EXPECT_EQ(runChild("deref", {}, &output), ExitStatus::killedBy(SIGSEGV));
  EXPECT_EQ(output.rfind("not enabled: ", 0), 0u) << output;
  EXPECT_FALSE(CrashReporter(folder).hasPendingReport());
}

TEST_F(CrashReporterTest, ReadOnlyFolderAsAnOrdinaryUser) {
  // Root writes into read-only folders, so the child runs as nobody.
  fs::create_directories(folder.parent_path());
  for (fs::path step = folder.parent_path(); step != base.parent_path();
       step = step.parent_path()) {
    ASSERT_EQ(chmod(step.c_str(), 0755), 0);
    if (geteuid() == 0) {
      ASSERT_EQ(chown(step.c_str(), 65534, 65534), 0);
    }
  }
  // Made read-only after the reporter was armed: the crash writes nothing and still ends.
  std::string output;
  EXPECT_EQ(runChild("deref", {"--as-nobody", "--read-only-folder"}, &output),
            ExitStatus::killedBy(SIGSEGV));
  EXPECT_EQ(output, "enabled\n");
  EXPECT_FALSE(CrashReporter(folder).hasPendingReport());

  // Read-only before: the reporter says it cannot be armed.
  EXPECT_EQ(runChild("deref", {"--as-nobody"}, &output), ExitStatus::killedBy(SIGSEGV));
  EXPECT_EQ(output.rfind("not enabled: cannot write into ", 0), 0u) << output;
  EXPECT_FALSE(CrashReporter(folder).hasPendingReport());
}

// A folder that is not the crashing user's own, or that others may write, is refused: the
// reporter stays off and opens nothing that was planted there (a FIFO would block the handler
// for ever, a file of the other user's would receive the report). As root, the child runs as
// root with a folder of nobody's, and as nobody with a folder of root's.
TEST_F(CrashReporterTest, FolderOfAnotherUserOrOpenToOthersIsRefusedWhateverLiesThere) {
  const uid_t kSelf = geteuid(), kNobody = 65534;
  struct Case {
    const char* what;
    bool asNobody;      // the child runs as nobody, else as this user
    bool anotherOwner;  // the folder is the other one's: root's for nobody, nobody's for root
    mode_t mode;
    const char* reason;
  };
  const Case cases[] = {
      {"this user, nobody's folder", false, true, 0777, " belongs to another user"},
      {"nobody, root's folder", true, true, 0777, " belongs to another user"},
      {"this user, own folder open to all", false, false, 0777, " may be written by other users"},
      {"nobody, own folder open to the group", true, false, 0770, " may be written by other users"},
  };
  const fs::path report = folder / CrashReporter::kReportFileName;
  ASSERT_EQ(chmod(base.c_str(), 0755), 0);
  for (const Case& each : cases) {
    // Only root makes folders of another user and runs the child as another user.
    if (kSelf != 0 && (each.asNobody || each.anotherOwner)) continue;
    const uid_t runner = each.asNobody ? kNobody : kSelf;
    const uid_t owner = each.anotherOwner ? (each.asNobody ? kSelf : kNobody) : runner;
    for (const bool fifo : {true, false}) {
      SCOPED_TRACE(std::string(each.what) + (fifo ? ", a FIFO planted" : ", a file planted"));
      std::error_code ignored;
      fs::remove_all(folder, ignored);
      fs::create_directories(folder);
      if (fifo) {
        ASSERT_EQ(mkfifo(report.c_str(), 0666), 0);
      } else {
        std::ofstream{report};
      }
      ASSERT_EQ(chown(report.c_str(), owner, owner), 0);
      ASSERT_EQ(chmod(report.c_str(), 0666), 0);
      ASSERT_EQ(chown(folder.c_str(), owner, owner), 0);
      ASSERT_EQ(chmod(folder.c_str(), each.mode), 0);

      std::string output;
      std::vector<std::string> options;
      if (each.asNobody) options.push_back("--as-nobody");
      EXPECT_EQ(runChild("deref", options, &output), ExitStatus::killedBy(SIGSEGV));
      EXPECT_EQ(output, "not enabled: " + folder.string() + each.reason + "\n");

      struct stat status {};
      ASSERT_EQ(lstat(report.c_str(), &status), 0);
      EXPECT_EQ(fifo, S_ISFIFO(status.st_mode));
      EXPECT_EQ(status.st_size, 0);
      EXPECT_FALSE(fs::exists(folder / CrashReporter::kPartialReportFileName));
      // Nor is anything there read as a report of ours.
      EXPECT_FALSE(CrashReporter(folder).hasPendingReport());
    }
  }
}

// In the user's own folder, what lies under the report's names is replaced, never opened.
TEST_F(CrashReporterTest, FifosUnderTheReportsNamesAreReplacedNotOpened) {
  fs::create_directories(folder);
  for (const std::string_view name :
       {CrashReporter::kReportFileName, CrashReporter::kPartialReportFileName}) {
    ASSERT_EQ(mkfifo((folder / name).c_str(), 0600), 0);
  }
  std::string output;
  EXPECT_EQ(runChild("deref", {}, &output), ExitStatus::killedBy(SIGSEGV));
  EXPECT_EQ(output, "enabled\n");
  std::string error;
  const auto report = pendingReport(&error);
  ASSERT_TRUE(report) << error;
  EXPECT_EQ(report->faultAddress(), 16u);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

// The report goes into the folder that was checked when the reporter was armed, also when its
// path has come to name another folder since.
TEST_F(CrashReporterTest, ReportGoesToTheFolderThatWasCheckedAlsoWhenItWasMovedAway) {
  std::string output;
  EXPECT_EQ(runChild("deref", {"--replace-folder"}, &output), ExitStatus::killedBy(SIGSEGV));
  EXPECT_EQ(output, "enabled\n");
  struct stat status {};
  ASSERT_EQ(lstat((folder / CrashReporter::kReportFileName).c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));

  CrashReporter moved(folder.string() + ".moved");
  ASSERT_TRUE(moved.hasPendingReport());
  std::string error;
  const auto data = moved.loadPendingReportData(&error);
  ASSERT_TRUE(data) << error;
  EXPECT_TRUE(CrashReport::parse(*data, &error)) << error;
}

TEST_F(CrashReporterTest, MissingFolderOrOtherFilesMeanNoPendingReport) {
  EXPECT_FALSE(CrashReporter(folder).hasPendingReport());
  fs::create_directories(folder);
  std::ofstream(folder / "notes.txt") << "not a report";
  EXPECT_FALSE(CrashReporter(folder).hasPendingReport());
}

TEST_F(CrashReporterTest, ReportThatIsNotAFileCannotBeLoadedAndIsPurged) {
  fs::create_directories(folder / CrashReporter::kReportFileName);
  CrashReporter reporter(folder);
  ASSERT_TRUE(reporter.hasPendingReport());
  std::string error;
  EXPECT_FALSE(reporter.loadPendingReportData(&error));
  EXPECT_NE(error.find("is not a file"), std::string::npos) << error;
  reporter.purgePendingReport();
  EXPECT_FALSE(reporter.hasPendingReport());
}

// The state folder holds crash reports and the screen-cast token: the user's alone. Also run as
// an unprivileged user (crash_reporter_tests_as_user).
TEST_F(CrashReporterTest, StateFolderIsMadePrivateToItsOwner) {
  const fs::path state = base / "state" / "Lumivane";
  setenv("XDG_STATE_HOME", (base / "state").c_str(), 1);
  ASSERT_EQ(lv::platform::applicationStateFolder(), state);
  const fs::path elsewhere = base / "elsewhere";
  struct Case {
    const char* name;
    std::function<void()> make;
    fs::perms folderMode;  // afterwards, of the folder or of what a link named
    const char* line;      // on standard error; empty: none
  } cases[] = {
      {"missing", [] {}, fs::perms::owner_all, ""},
      {"own, open to others",
       [&] {
         fs::create_directories(state);
         chmod(state.c_str(), 0755);
       },
       fs::perms::owner_all, "it is now private to you (mode 0700)"},
      {"own, private",
       [&] {
         fs::create_directories(state);
         chmod(state.c_str(), 0700);
       },
       fs::perms::owner_all, ""},
      {"a link to an open folder",
       [&] {
         fs::create_directories(elsewhere);
         chmod(elsewhere.c_str(), 0755);
         fs::create_directories(base / "state");
         fs::create_directory_symlink(elsewhere, state);
       },
       fs::perms(0755), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(base / "state", ignored);
    fs::remove_all(elsewhere, ignored);
    c.make();
    {
      lv::test::StdoutTap errors(2);
      lv::platform::prepareApplicationStateFolder();
      if (*c.line) {
        EXPECT_TRUE(errors.waitFor(c.line, std::chrono::seconds(5))) << errors.text();
        EXPECT_NE(errors.text().find("The state folder " + state.string() +
                                     " was open to other users (mode 0755)"),
                  std::string::npos)
            << errors.text();
      } else {
        EXPECT_EQ(errors.text(), "");
      }
    }
    EXPECT_EQ(fs::status(state).permissions(), c.folderMode);
  }
  // Another user's folder is left as it is: what goes into it checks it again.
  if (geteuid() == 0) {
    fs::remove_all(base / "state");
    fs::create_directories(state);
    chmod(state.c_str(), 0755);
    ASSERT_EQ(chown(state.c_str(), 65534, 65534), 0);
    lv::platform::prepareApplicationStateFolder();
    EXPECT_EQ(fs::status(state).permissions(), fs::perms(0755));
  }
  unsetenv("XDG_STATE_HOME");
}

TEST(CrashReportParse, CorruptReportsAreRefused) {
  const std::string whole =
      "Lumivane crash report\nFormat: 1\nTime: 1766087628\nProcess: 10\nThread: 11 lv-worker\n"
      "Signal: SIGSEGV\nCode: SEGV_MAPERR\nAddress: 0x0000000000000010\n"
      "Instruction: 0x0000000000401000\nBacktrace:\n/bin/x(+0x10) [0x401010]\nEnd of report\n";
  std::string error;
  const auto report = CrashReport::parse(whole, &error);
  ASSERT_TRUE(report) << error;
  EXPECT_EQ(report->timestamp(), "2025-12-18 19:53:48 +0000");
  EXPECT_EQ(report->faultAddress(), 16u);
  EXPECT_EQ(report->threadName(), "lv-worker");
  EXPECT_EQ(report->backtrace(), std::vector<std::string>{"/bin/x(+0x10) [0x401010]"});

  auto without = [&](const std::string& line) {
    std::string text = whole;
    text.erase(text.find(line), line.size());
    return text;
  };
  const std::pair<std::string, std::string> corrupt[] = {
      {"", "the report is empty"},
      {std::string("\x7f"
                   "ELF\0\0\x01",
                   7),
       "the report is cut short"},
      {"Some other file\nEnd of report\n", "not a crash report"},
      {whole.substr(0, whole.size() - 1), "the report is cut short"},
      {without("End of report\n"), "the report is cut short"},
      {without("Address: 0x0000000000000010\n"), "the report lacks a required entry"},
      {without("Backtrace:\n"), "malformed line in the report"},
      {without("Format: 1\n"), "unknown crash report format"},
      {whole.substr(0, whole.find("Address")) + "Address: 16\n" +
           whole.substr(whole.find("Instruction")),
       "bad fault address in the report"},
      {whole.substr(0, whole.find("Time")) + "Time: soon\n" + whole.substr(whole.find("Process")),
       "bad time in the report"},
  };
  for (const auto& [text, reason] : corrupt) {
    SCOPED_TRACE(text);
    error.clear();
    EXPECT_FALSE(CrashReport::parse(text, &error));
    EXPECT_EQ(error, reason);
  }
}

// The tests' child processes tell a process killed by a signal from one that exited with
// 128 + that signal, which no crash leaves behind for the system to see.
TEST(ChildExitStatus, TellsAKillingSignalFromAnExitWith128PlusIt) {
  using lv::testing::runProgram;
  EXPECT_EQ(runProgram({"/bin/sh", "-c", "kill -KILL $$"}, nullptr, nullptr),
            ExitStatus::killedBy(SIGKILL));
  EXPECT_EQ(runProgram({"/bin/sh", "-c", "exit 137"}, nullptr, nullptr),
            ExitStatus::exitedWith(137));
  EXPECT_NE(ExitStatus::killedBy(SIGKILL), 128 + SIGKILL);
  EXPECT_EQ(ExitStatus::exitedWith(137), 137);
}

// Every thread the program starts can be told apart by name, and has a signal stack of its own
// for the crash handler (a thread without one dies of a stack overflow unreported).
TEST(StartedThread, CarriesItsNameAndAnAlternateSignalStackFreedWhenItEnds) {
  // Written at the far end of the signal stack, which a handler never reaches in this test.
  constexpr char kMarker[] = "lv-signal-stack-marker";
  std::string name;
  stack_t stack{};
  lv::platform::startThread("lv-a-long-thread-name", [&] {
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
    name = buffer;
    sigaltstack(nullptr, &stack);
    if (!(stack.ss_flags & SS_DISABLE)) std::memcpy(stack.ss_sp, kMarker, sizeof(kMarker));
  }).join();
  EXPECT_EQ(name, "lv-a-long-threa");  // the system keeps 15 characters
  ASSERT_FALSE(stack.ss_flags & SS_DISABLE);
  EXPECT_GE(stack.ss_size, 64u * 1024);

  // Given back when the thread ends: the pages are no longer mapped, or mapped afresh by whoever
  // asked for memory since (the sanitizers' runtimes do), so the marker is gone.
  const int memory = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(memory, 0);
  char seen[sizeof(kMarker)] = {};
  const ssize_t count =
      pread(memory, seen, sizeof(seen), off_t(reinterpret_cast<std::uintptr_t>(stack.ss_sp)));
  close(memory);
  if (count == ssize_t(sizeof(seen))) {
    EXPECT_NE(std::memcmp(seen, kMarker, sizeof(kMarker)), 0) << "the signal stack is still there";
  } else {
    EXPECT_EQ(count, -1);
  }
}

}  // namespace
