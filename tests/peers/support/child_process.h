#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lv::testing {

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

  // The exit status, 128 + the signal for a killed child, or nothing while it still runs.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // After the exit: returns once all the output has been collected.
  void waitForOutputEnd();

 private:
  void collect(int fd, std::string* into);

  pid_t mPid = -1;
  int mInput = -1;
  std::optional<int> mStatus;
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::string mOutput;
  std::string mErrors;
  std::thread mOutputReader;
  std::thread mErrorReader;
};

// Runs the program to its end and returns its exit status (nothing when it did not end in time).
std::optional<int> runProgram(const std::vector<std::string>& arguments, std::string* output,
                              std::string* errors,
                              std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace lv::testing
