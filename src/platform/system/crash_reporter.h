#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The crash reporter: signal handlers that write one report of a crash into a folder of the
// user's state, and, at the next launch, the reading, parsing and removal of that report.
//
// The report is one text file, written by the handler with async-signal-safe calls only. Its last
// line is an end marker, so that a report cut short (a crash during the write, a full disk) is
// told apart from a whole one and parses as corrupt.

namespace lv::platform {

// One parsed crash report.
class CrashReport {
 public:
  // The time of the crash as "YYYY-MM-DD hh:mm:ss +0000" (UTC).
  std::string timestamp() const;
  std::int64_t crashTime() const { return mCrashTime; }
  const std::string& signalName() const { return mSignalName; }  // "SIGSEGV"
  const std::string& signalCode() const { return mSignalCode; }  // "SEGV_MAPERR", "SI_USER"
  std::uint64_t faultAddress() const { return mFaultAddress; }
  std::int64_t processId() const { return mProcessId; }
  std::int64_t threadId() const { return mThreadId; }
  const std::string& threadName() const { return mThreadName; }
  bool crashedOnMainThread() const { return mThreadId == mProcessId; }
  const std::vector<std::string>& backtrace() const { return mBacktrace; }

  // The report in `data`, or nothing with the reason in `error`.
  static std::optional<CrashReport> parse(std::string_view data, std::string* error);

 private:
  std::int64_t mCrashTime = 0;
  std::string mSignalName;
  std::string mSignalCode;
  std::uint64_t mFaultAddress = 0;
  std::int64_t mProcessId = 0;
  std::int64_t mThreadId = 0;
  std::string mThreadName;
  std::vector<std::string> mBacktrace;
};

class CrashReporter {
 public:
  // $XDG_STATE_HOME/Lumivane/CrashReports (default ~/.local/state/Lumivane/CrashReports).
  static std::filesystem::path defaultFolder();
  // The file name of the report inside the folder.
  static constexpr std::string_view kReportFileName = "LastCrash.lvcrash";
  // The name under which the handler writes the report before renaming it.
  static constexpr std::string_view kPartialReportFileName = "LastCrash.lvcrash.partial";

  explicit CrashReporter(std::filesystem::path folder = defaultFolder());

  const std::filesystem::path& folder() const { return mFolder; }
  std::filesystem::path reportPath() const { return mFolder / kReportFileName; }

  // The folder is trusted only when it is the user's own and no one else may write into it; in
  // any other folder no report is pending, none is loaded or purged and none is written.

  // True when a report of an earlier run is stored (whole or not).
  bool hasPendingReport() const;
  // The raw report, or nothing with the reason in `error`.
  std::optional<std::string> loadPendingReportData(std::string* error) const;
  // Deletes the stored report; afterwards none is pending. Other files of the folder stay.
  void purgePendingReport() const;

  // Creates the folder (mode 0700; one of the user's own that others may enter is closed to
  // them) and installs the handlers for the rest of the process's life. The calling thread gets
  // an alternate signal stack, as every thread started through startThread() has, so that a
  // stack overflowing is reported too. False, with the reason in `error`, when the folder is not
  // trusted or cannot be written, or a handler cannot be installed. One folder per process: a
  // later call replaces the folder of an earlier one.
  bool enable(std::string* error) const;

 private:
  std::filesystem::path mFolder;
};

// Name of a crash signal's code, as the report writes it ("SEGV_MAPERR", "SI_USER", "#12" for an
// unknown one). Async-signal-safe.
const char* crashSignalCodeName(int signal, int code);
// "SIGSEGV" and the others the reporter handles; "SIG#<n>" is not produced here: nullptr.
const char* crashSignalName(int signal);

}  // namespace lv::platform
