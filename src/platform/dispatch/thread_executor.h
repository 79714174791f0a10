#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/dispatch/executor.h"

namespace lv::platform {

// An executor with one thread of its own. Destruction runs what is still queued, then joins.
class ThreadExecutor final : public Executor {
 public:
  ThreadExecutor();
  ~ThreadExecutor() override;
  ThreadExecutor(const ThreadExecutor&) = delete;
  ThreadExecutor& operator=(const ThreadExecutor&) = delete;

  void post(std::function<void()> work) override;

  // Returns once everything posted before the call has run. Not from the executor's own thread.
  void drain();
  // Runs `work` on the executor's thread after what is already posted, and waits for it.
  void runAndWait(const std::function<void()>& work);
  bool isCurrentThread() const { return std::this_thread::get_id() == mThread.get_id(); }

 private:
  void run();

  std::mutex mMutex;
  std::condition_variable mWake;
  std::deque<std::function<void()>> mWork;
  bool mStopping = false;
  std::thread mThread;
};

}  // namespace lv::platform
