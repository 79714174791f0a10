// Crash reports of the real lumivane process: a crash leaves one report, the next launches
// summarise it in the system log, and the preference switches all of it off.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string_view>

#include "lumivane_session.h"
#include "sanitizer_options.h"
#include "support/private_bus.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace lv::testing;

// Drives real launches that share one report folder under configHome. launchAndStop and crash both
// leave their process in the inherited lumivane, so a test reading lumivane->errors() afterwards
// sees the latest launch.
class LumivaneCrashReports : public LumivaneSession {
 protected:
  LumivaneCrashReports() : LumivaneSession(Options{.secondDisplay = false, .trayHost = false}) {
    lv::testing::leaveCrashesToTheSystem();
  }

  fs::path reportFolder() const { return fs::path(configHome) / "state/Lumivane/CrashReports"; }
  fs::path reportPath() const { return reportFolder() / "LastCrash.lvcrash"; }
  // A missing or unreadable file also yields an empty string, so a test must check for non-empty
  // bytes before it compares two reads.
  std::string reportBytes() const {
    std::ifstream file(reportPath(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), {});
  }

  struct Run {
    std::string output;
    std::vector<std::string> systemLog;  // the messages of the system-log lines on stderr
  };
  // One launch of lumivane, ended by SIGTERM once it serves.
  Run launchAndStop() {
    startLumivane();
    lumivane->signal(SIGTERM);
    EXPECT_EQ(lumivane->waitForExit(), 0);
    // Exit alone is not enough: output may still sit in the pipes when the process is gone, so
    // both streams are read to their end before the result is built.
    lumivane->waitForOutputEnd();
    return {log(), systemLogOf(lumivane->errors())};
  }
  // A lumivane that crashes: killed with SIGSEGV once it serves, or by itself with `trigger`.
  void crash(const char* trigger = nullptr) {
    // The child inherits the environment when it is spawned, so the variable is set just around
    // the spawn. Left in place, it would reach the later launches of the same test too.
    if (trigger) setenv("LUMIVANE_TEST_CRASH", trigger, 1);
    lumivane = std::make_unique<ChildProcess>(std::vector<std::string>{kLumivane});
    unsetenv("LUMIVANE_TEST_CRASH");
    if (!trigger) {
      // A signal sent before the reporter is armed would leave no report, so this waits until
      // lumivane serves. ASSERT_TRUE returns from this helper alone, which is why callers wrap it
      // in ASSERT_NO_FATAL_FAILURE.
      ASSERT_TRUE(waitForLog("Listening to portreaderrequest notification")) << log();
      lumivane->signal(SIGSEGV);
    }
    // The process must die of the signal itself; an ordinary exit with an error code does not
    // count.
    EXPECT_EQ(lumivane->waitForExit(), ExitStatus::killedBy(SIGSEGV)) << lumivane->errors();
  }

  static std::vector<std::string> systemLogOf(const std::string& errors) {
    // Group 1 is the message: "2026-12-18 19:53:48.123 Lumivane[10:11] Enabled crash reporter"
    // yields "Enabled crash reporter". Lines on stderr without this prefix are dropped, so tests
    // look for those in errors() directly.
    static const std::regex line(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} Lumivane\[\d+:\d+\] (.*)$)");
    std::vector<std::string> messages;
    for (const std::string& text : linesOf(errors)) {
      std::smatch match;
      if (std::regex_match(text, match, line)) messages.push_back(match[1]);
    }
    return messages;
  }
  static bool has(const std::string& output, const std::string& line) {
    const auto lines = linesOf(output);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

// "Crashed on 2026-12-18 19:53:48 +0000"
const std::regex kCrashedOn(R"(Crashed on \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0000)");

TEST_F(LumivaneCrashReports, KilledWithSigsegvLeavesOneReportThatTheNextTwoLaunchesReport) {
  Run first = launchAndStop();
  EXPECT_TRUE(has(first.output, "No pending crash reporter...")) << first.output;
  EXPECT_EQ(first.systemLog, std::vector<std::string>{"Enabled crash reporter"});

  ASSERT_NO_FATAL_FAILURE(crash());
  // Counts every entry in the folder, so a leftover temporary file beside the report would fail
  // here.
  EXPECT_EQ(std::distance(fs::directory_iterator(reportFolder()), fs::directory_iterator()), 1);
  // Equality with owner_all means exactly 0700: any bit for group or others fails, here and on the
  // parent folder.
  EXPECT_EQ(fs::status(reportFolder()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(reportFolder().parent_path()).permissions(), fs::perms::owner_all);

  std::string crashedOn;
  for (int launch = 0; launch < 2; ++launch) {
    SCOPED_TRACE(launch);
    const Run next = launchAndStop();
    EXPECT_TRUE(has(next.output, "Pending crash reporter...")) << next.output;
    EXPECT_FALSE(has(next.output, "No pending crash reporter..."));
    // Fatal, because the lines below index into the vector.
    ASSERT_EQ(next.systemLog.size(), 3u) << ::testing::PrintToString(next.systemLog);
    EXPECT_TRUE(std::regex_match(next.systemLog[0], kCrashedOn)) << next.systemLog[0];
    // SI_USER marks a signal sent by another process, not a fault, so there is no faulting address
    // to show.
    EXPECT_EQ(next.systemLog[1], "Crashed with signal SIGSEGV [code SI_USER, address=0]");
    EXPECT_EQ(next.systemLog[2], "Enabled crash reporter");
    // The first pass stores the date and the second compares with it: the report must outlive one
    // launch, and a launch ended by SIGTERM must not replace it.
    if (launch == 0) crashedOn = next.systemLog[0];
    EXPECT_EQ(next.systemLog[0], crashedOn);
  }
}

#if LUMIVANE_TEST_HOOKS
TEST_F(LumivaneCrashReports, FaultAtABadAddressIsReportedWithItsCodeAndAddress) {
  ASSERT_NO_FATAL_FAILURE(crash("bad-address"));
  const Run next = launchAndStop();
  EXPECT_TRUE(has(next.output, "Pending crash reporter..."));
  ASSERT_EQ(next.systemLog.size(), 3u) << ::testing::PrintToString(next.systemLog);
  EXPECT_TRUE(std::regex_match(next.systemLog[0], kCrashedOn)) << next.systemLog[0];
  // A real fault carries the kernel's code, here for an unmapped address, and the address is
  // logged in decimal.
  EXPECT_EQ(next.systemLog[1], "Crashed with signal SIGSEGV [code SEGV_MAPERR, address=24]");
  EXPECT_EQ(next.systemLog[2], "Enabled crash reporter");
}
#endif

// A report folder of another user's that everyone may write, with a FIFO planted under the
// report's name: the reporter is refused with one line saying why, and a crash ends the process
// with its signal instead of blocking in the handler.
TEST_F(LumivaneCrashReports, FolderOfAnotherUserIsRefusedAndACrashStillEndsTheProcess) {
  if (geteuid() != 0) GTEST_SKIP() << "making a folder of another user needs root";
  fs::create_directories(reportFolder());
  ASSERT_EQ(mkfifo(reportPath().c_str(), 0666), 0);
  ASSERT_EQ(chown(reportFolder().c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(reportFolder().c_str(), 0777), 0);

  ASSERT_NO_FATAL_FAILURE(crash());
  // Unlike launchAndStop, crash() returns without draining the output, so this must come before
  // the logs are read.
  lumivane->waitForOutputEnd();
  EXPECT_TRUE(has(log(), "No pending crash reporter...")) << log();
  EXPECT_EQ(systemLogOf(lumivane->errors()),
            std::vector<std::string>{"Warning: Could not enable crash reporter"});
  const std::string refusal =
      "The crash reporter could not be enabled: " + reportFolder().string() +
      " belongs to another user";
  EXPECT_TRUE(has(lumivane->errors(), refusal)) << lumivane->errors();
  // The planted FIFO is still there and is the only entry, so the refused reporter neither
  // replaced it nor wrote beside it.
  EXPECT_EQ(fs::status(reportPath()).type(), fs::file_type::fifo);
  EXPECT_EQ(std::distance(fs::directory_iterator(reportFolder()), fs::directory_iterator()), 1);
}

TEST_F(LumivaneCrashReports, CorruptOrEmptyReportIsNotParseableAndGoneAtTheFollowingLaunch) {
  for (const std::string& corrupt :
       {std::string("Lumivane crash report\nFormat: 1\nTime: 1"), std::string()}) {
    SCOPED_TRACE(corrupt);
    fs::create_directories(reportFolder());
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before lumivane starts.
    std::ofstream(reportPath(), std::ios::binary) << corrupt;
    const Run next = launchAndStop();
    EXPECT_TRUE(has(next.output, "Pending crash reporter..."));
    EXPECT_EQ(next.systemLog,
              (std::vector<std::string>{"Could not parse crash report", "Enabled crash reporter"}));
    // Unlike a valid report, which is summarised at two launches, this one is gone after the
    // first. That also leaves the folder ready for the next case.
    EXPECT_FALSE(fs::exists(reportPath()));
    const Run following = launchAndStop();
    EXPECT_TRUE(has(following.output, "No pending crash reporter..."));
  }
}

// Whoever could write the report must not reach the terminal or the system log through it:
// printable characters only, each value cut to a line's worth.
TEST_F(LumivaneCrashReports, PlantedReportIsLoggedPrintableAndCut) {
  fs::create_directories(reportFolder());
  std::ofstream(reportPath(), std::ios::binary)
      << "Lumivane crash report\nFormat: 1\nTime: 1766087628\nProcess: 10\nThread: 11 lv-worker\n"
      << "Signal: SIG\x1b]0;owned\x07\x1b[31mRED\r\nCode: " << std::string(300000, 'A')
      << "\nAddress: 0x10\nBacktrace:\nEnd of report\n";
  const Run next = launchAndStop();
  ASSERT_EQ(next.systemLog.size(), 3u) << ::testing::PrintToString(next.systemLog);
  // Each control byte becomes one '?': ESC before "]0;owned", BEL and ESC before "[31mRED", and
  // the carriage return after it. The 300000 letters are cut to 64 plus "...", and 0x10 is logged
  // as 16.
  EXPECT_EQ(next.systemLog[1], "Crashed with signal SIG?]0;owned??[31mRED? [code " +
                                   std::string(64, 'A') + "..., address=16]");
  const std::string errors = lumivane->errors();
  EXPECT_EQ(errors.find('\x1b'), std::string::npos);
  // Bounds the whole of stderr, so the long value cannot slip out through some other line either.
  EXPECT_LT(errors.size(), 4096u);
}

TEST_F(LumivaneCrashReports, ReportThatCannotBeLoadedIsLoggedWithTheReasonAndPurged) {
  fs::create_directories(reportPath());  // a folder where the report should be
  const Run next = launchAndStop();
  EXPECT_TRUE(has(next.output, "Pending crash reporter..."));
  ASSERT_EQ(next.systemLog.size(), 2u) << ::testing::PrintToString(next.systemLog);
  EXPECT_EQ(next.systemLog[0],
            "Could not load crash report: " + reportPath().string() + " is not a file");
  EXPECT_EQ(next.systemLog[1], "Enabled crash reporter");
  // Purging has to remove a directory at the report's path as well as a plain file.
  EXPECT_FALSE(fs::exists(reportPath()));
}

TEST_F(LumivaneCrashReports, PreferenceOffLeavesTheReportUntouchedAndLogsNothing) {
  ASSERT_NO_FATAL_FAILURE(crash());
  const std::string report = reportBytes();
  ASSERT_FALSE(report.empty());
  // Written only after the crash, so that the report comes from a launch with reporting still on.
  writePreferences("[General]\nenableCrashReporting=false\n");

  const Run next = launchAndStop();
  // Neither line may appear: with the preference off, the launch does not even say whether a
  // report is pending.
  EXPECT_FALSE(has(next.output, "Pending crash reporter..."));
  EXPECT_FALSE(has(next.output, "No pending crash reporter..."));
  EXPECT_TRUE(next.systemLog.empty()) << ::testing::PrintToString(next.systemLog);
  EXPECT_EQ(reportBytes(), report);

  // Nor is the reporter armed: a crash leaves the earlier report as it was.
  ASSERT_NO_FATAL_FAILURE(crash());
  // A rewritten report would carry the details of the second process, so identical bytes show that
  // nothing was written.
  EXPECT_EQ(reportBytes(), report);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Has to precede RUN_ALL_TESTS, since the tests launch lumivane and those processes take their
  // environment from this one.
  lv::testing::usePrivateSessionBusForAllTests();
  return RUN_ALL_TESTS();
}
