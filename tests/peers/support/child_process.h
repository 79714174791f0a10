#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace lv::testing {

// How a child ended: it exited with a status, or a signal killed it. The two stay apart: a
// process that ends with exit(128 + N) was not killed by signal N (no core dump, no crash for
// the system to see). Compared with a plain number, it means "exited with that status".
class ExitStatus {
 public:
  static constexpr ExitStatus exitedWith(int status) { return ExitStatus(status, 0); }
  static constexpr ExitStatus killedBy(int signal) { return ExitStatus(0, signal); }
  // From the status waitpid() reports for a child that has ended.
  static ExitStatus fromWaitStatus(int status);

  bool exited() const { return mSignal == 0; }
  int status() const { return mStatus; }  // when it exited
  int signal() const { return mSignal; }  // when a signal killed it; 0 otherwise

  bool operator==(const ExitStatus&) const = default;
  bool operator==(int exitStatus) const { return exited() && mStatus == exitStatus; }

 private:
  constexpr ExitStatus(int status, int signal) : mStatus(status), mSignal(signal) {}
  int mStatus;
  int mSignal;
};

// "exit status 1", "killed by SIGSEGV".
std::ostream& operator<<(std::ostream& out, const ExitStatus& status);

// A program run by a test, with its standard input, output and error connected to the test.
// Every wait is bounded; a child still running at destruction is killed.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& arguments);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool isRunning() const { return mPid > 0 && !mStatus; }
  pid_t pid() const { return mPid; }
  bool write(const std::string& text);
  void closeInput();
  void signal(int number);

  // Waits until standard output has a line containing `text`.
  bool waitForOutput(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The same for standard error.
  bool waitForErrors(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::string output();
  std::string errors();

  // How the child ended, or nothing while it still runs.
  std::optional<ExitStatus> waitForExit(
      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // After the exit: returns once all the output has been collected.
  void waitForOutputEnd();

 private:
  void collect(int fd, std::string* into);

  pid_t mPid = -1;
  int mInput = -1;
  std::optional<ExitStatus> mStatus;
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::string mOutput;
  std::string mErrors;
  std::thread mOutputReader;
  std::thread mErrorReader;
};

// Runs the program to its end and returns how it ended (nothing when it did not end in time).
std::optional<ExitStatus> runProgram(const std::vector<std::string>& arguments, std::string* output,
                                     std::string* errors,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace lv::testing
