#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace lv::test {

// Collects everything written to standard output (or another descriptor, such as standard
// error: 2) while it lives, without the gaps that restarting gtest's capture leaves, so a test
// can wait for a line that another thread writes.
class StdoutTap {
 public:
  explicit StdoutTap(int fd = 1);
  ~StdoutTap();
  StdoutTap(const StdoutTap&) = delete;
  StdoutTap& operator=(const StdoutTap&) = delete;

  // True once `text` has been written, false when `limit` passed first.
  bool waitFor(const std::string& text, std::chrono::milliseconds limit);
  std::string text();

 private:
  void readAll();

  int mFd = 1;
  int mSavedStdout = -1;
  int mReadEnd = -1;
  std::mutex mMutex;
  std::condition_variable mGrown;
  std::string mText;
  std::thread mReader;
};

}  // namespace lv::test
