/*
 * Runs posted work in order on one thread, which sleeps on a condition variable while the queue is
 * empty. The mutex guards the queue and the stop flag but is released while work runs, so work may
 * itself post more.
 */
#include "platform/dispatch/thread_executor.h"

#include <future>

#include "platform/system/assertion.h"
#include "platform/system/thread.h"

namespace lv::platform {

// mThread is declared last, so the mutex, queue and flag that run() uses exist before the thread
// starts.
ThreadExecutor::ThreadExecutor() : mThread(startThread("lv-executor", [this] { run(); })) {}

ThreadExecutor::~ThreadExecutor() {
  {
    std::lock_guard lock(mMutex);
    mStopping = true;
  }
  mWake.notify_one();
  mThread.join();
}

void ThreadExecutor::post(std::function<void()> work) {
  LV_ASSERT(work && "Posted an empty function!");
  {
    std::lock_guard lock(mMutex);
    mWork.push_back(std::move(work));
  }
  mWake.notify_one();
}

void ThreadExecutor::drain() {
  runAndWait([] {});
}

void ThreadExecutor::runAndWait(const std::function<void()>& work) {
  LV_ASSERT(!isCurrentThread() && "Waiting on the executor's own thread would never return!");
  std::promise<void> done;
  post([&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

void ThreadExecutor::run() {
  std::unique_lock lock(mMutex);
  for (;;) {
    mWake.wait(lock, [this] { return mStopping || !mWork.empty(); });
    // Stopping alone does not end the loop; the queue must be empty too.
    if (mWork.empty()) return;  // stopping, and nothing left to run
    auto work = std::move(mWork.front());
    mWork.pop_front();
    lock.unlock();
    work();
    lock.lock();
  }
}

}  // namespace lv::platform
