/*
 * Checks a lock guard, an elapsed-time reader and a scope guard against real sleeps and a real
 * second thread. Each test builds its own objects, so none depends on another. The lock tests also
 * capture stdout and stderr, because a guard that reports a slow wait or a long hold would count
 * as a failure.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "utils/mach_timer.h"
#include "utils/scope_exit_guard.h"
#include "utils/timed_lock_guard.h"

namespace {

using namespace std::chrono_literals;

TEST(TimedLockGuard, WaitsForTheHolderHoweverLongAndNeverCallsTheHandler) {
  std::timed_mutex mutex;
  std::atomic<bool> handlerCalled{false};
  std::atomic<bool> acquired{false};
  // Taken before the waiter thread exists, so the guard is certain to find the mutex held.
  mutex.lock();
  std::thread waiter([&] {
    // A limit far shorter than the hold: the guard still waits.
    _timed_lock_guard_t<std::timed_mutex> guard(mutex, std::chrono::seconds(0),
                                                [&] { handlerCalled = true; });
    acquired = true;
  });
  std::this_thread::sleep_for(150ms);
  // The flag is set only after the guard's constructor returns, so false means the waiter is still
  // blocked.
  EXPECT_FALSE(acquired);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  mutex.unlock();
  waiter.join();
  EXPECT_TRUE(acquired);
  EXPECT_FALSE(handlerCalled);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(TimedLockGuard, LongHoldsWriteNothingAndScopesLeftByExceptionsUnlock) {
  std::timed_mutex mutex;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  {
    _timed_lock_guard_t<std::timed_mutex> guard(mutex, std::chrono::seconds(10), [] {});
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  EXPECT_THROW(
      {
        _timed_lock_guard_t<std::timed_mutex> guard(mutex, std::chrono::seconds(10), [] {});
        throw std::runtime_error("leaving");
      },
      std::runtime_error);
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

TEST(MachTimer, ReadsElapsedTimeAndRestarts) {
  mach_timer_t<std::chrono::duration<float, std::milli>> timer;
  std::this_thread::sleep_for(20ms);
  const float first = timer.read().count();
  const float second = timer.read().count();
  EXPECT_GE(first, 20.0f);
  // No sleep separates the two reads, so a smaller second value shows that read() starts the count
  // again; a running total could not shrink.
  EXPECT_LT(second, first);
}

TEST(ScopeExitGuard, RunsOnceOnEveryWayOut) {
  int runs = 0;
  {
    scope_exit_guard_t guard([&] { ++runs; });
  }
  EXPECT_EQ(runs, 1);

  int* block = new int[16];
  int frees = 0;
  EXPECT_THROW(
      {
        scope_exit_guard_t guard([&] {
          // A second run would free the block twice, so the count must stay at exactly one.
          delete[] block;
          ++frees;
        });
        throw std::runtime_error("leaving");
      },
      std::runtime_error);
  EXPECT_EQ(frees, 1);
}

}  // namespace
