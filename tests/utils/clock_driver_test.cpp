#include "utils/LVClockDriver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "utils/safe_dispatch_queue.h"

namespace {

using namespace std::chrono_literals;

// Counts ticks and lets a test wait for a number of them without a fixed sleep.
class TickCounter {
 public:
  void tick() {
    std::lock_guard lock(mMutex);
    ++mCount;
    mChanged.notify_all();
  }
  int count() {
    std::lock_guard lock(mMutex);
    return mCount;
  }
  bool waitFor(int count, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mMutex);
    return mChanged.wait_for(lock, limit, [&] { return mCount >= count; });
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  int mCount = 0;
};

// Holds a queue busy until released, so that ticks pile up behind it.
class QueueGate {
 public:
  void closeOn(safe_dispatch_queue_t& queue) {
    queue.dispatch_async([this] {
      std::unique_lock lock(mMutex);
      mEntered = true;
      mChanged.notify_all();
      mChanged.wait(lock, [this] { return mOpen; });
    });
    std::unique_lock lock(mMutex);
    mChanged.wait(lock, [this] { return mEntered; });
  }
  void open() {
    std::lock_guard lock(mMutex);
    mOpen = true;
    mChanged.notify_all();
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  bool mEntered = false;
  bool mOpen = false;
};

struct ClockDriverTest : ::testing::Test {
  std::unique_ptr<safe_dispatch_queue_t> queue =
      std::make_unique<safe_dispatch_queue_t>("org.lumivane.test.clockqueue");
  TickCounter ticks;
};

TEST_F(ClockDriverTest, PostsNothingUntilResumedAndStopsWhenPaused) {
  auto driver = std::make_unique<LVClockDriver>(200, queue->queue(), [this] { ticks.tick(); });
  std::this_thread::sleep_for(50ms);  // about ten periods
  queue->dispatch_sync([] {});
  EXPECT_EQ(ticks.count(), 0);

  driver->mPaused = false;
  ASSERT_TRUE(ticks.waitFor(5));

  driver->mPaused = true;
  queue->dispatch_sync([] {});
  const int atPause = ticks.count();
  std::this_thread::sleep_for(50ms);
  queue->dispatch_sync([] {});
  EXPECT_EQ(ticks.count(), atPause);
}

TEST_F(ClockDriverTest, TicksQueuedBeforeAPauseDoNothing) {
  auto driver = std::make_unique<LVClockDriver>(200, queue->queue(), [this] { ticks.tick(); });
  QueueGate gate;
  gate.closeOn(*queue);
  driver->mPaused = false;
  std::this_thread::sleep_for(50ms);  // several ticks wait behind the gate
  driver->mPaused = true;
  gate.open();
  queue->dispatch_sync([] {});
  EXPECT_EQ(ticks.count(), 0);
}

TEST_F(ClockDriverTest, SlowTicksQueueUpAndAllRun) {
  std::atomic<int> started{0};
  auto driver = std::make_unique<LVClockDriver>(100, queue->queue(), [&] {
    if (started++ == 0) std::this_thread::sleep_for(100ms);  // ten periods long
    ticks.tick();
  });
  driver->mPaused = false;
  ASSERT_TRUE(ticks.waitFor(6));
  driver.reset();
}

TEST_F(ClockDriverTest, ReadsTheRateAfreshEveryPeriod) {
  auto driver = std::make_unique<LVClockDriver>(2, queue->queue(), [this] { ticks.tick(); });
  driver->mPaused = false;
  ASSERT_TRUE(ticks.waitFor(1));
  driver->mFrameRate = 500;
  EXPECT_TRUE(ticks.waitFor(20));
}

TEST_F(ClockDriverTest, TicksQueuedBeforeDestructionNeverTouchTheDriver) {
  auto driver = std::make_unique<LVClockDriver>(200, queue->queue(), [this] { ticks.tick(); });
  QueueGate gate;
  gate.closeOn(*queue);
  driver->mPaused = false;
  std::this_thread::sleep_for(30ms);
  driver.reset();  // ticks are still queued behind the gate
  gate.open();
  queue.reset();  // runs them; the address sanitizer watches for use after free
  EXPECT_EQ(ticks.count(), 0);
}

TEST_F(ClockDriverTest, RefusedRealTimePolicyIsReportedAndTicksStillArrive) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Without privilege the real-time policy is refused; as root, give the privilege up.
        if (geteuid() == 0 && setuid(65534) != 0) std::exit(2);
        auto testQueue = std::make_unique<safe_dispatch_queue_t>("org.lumivane.test.rt");
        TickCounter counter;
        auto driver =
            std::make_unique<LVClockDriver>(100, testQueue->queue(), [&] { counter.tick(); });
        driver->mPaused = false;
        const bool ticked = counter.waitFor(3);
        driver.reset();
        testQueue.reset();
        std::exit(ticked ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "Couldn't change waitThread to realtime priority!\nthread_policy_set: Operation not "
      "permitted");
}

}  // namespace
