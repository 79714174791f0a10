#include "utils/LVClockDriver.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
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

// The context switches of this process's thread named `name` so far; -1 when there is none.
long contextSwitchesOfThread(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string taskName;
    std::getline(comm, taskName);
    if (taskName != name) continue;
    std::ifstream status(task.path() / "status");
    long switches = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        switches += std::stol(line.substr(line.find(':') + 1));
      }
    }
    return switches;
  }
  return -1;
}

// A paused clock costs nothing: its thread sleeps until it is resumed, and wakes at once then.
TEST_F(ClockDriverTest, APausedClockDoesNotWakeAndResumesAtOnce) {
  auto driver = std::make_unique<LVClockDriver>(200, queue->queue(), [this] { ticks.tick(); });
  driver->mPaused = false;
  ASSERT_TRUE(ticks.waitFor(2));
  driver->mPaused = true;
  std::this_thread::sleep_for(20ms);  // the period in progress ends
  const long before = contextSwitchesOfThread("lv-clock");
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(300ms);  // sixty periods at 200 a second
  EXPECT_LE(contextSwitchesOfThread("lv-clock") - before, 1);

  const int atPause = ticks.count();
  driver->mPaused = false;
  EXPECT_TRUE(ticks.waitFor(atPause + 3));
  driver.reset();  // destroying a running driver still returns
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
  // A reference clock at the same rate on a queue of its own measures the slow tick's length
  // in periods, so the count below does not depend on how busy the machine is.
  auto referenceQueue = std::make_unique<safe_dispatch_queue_t>("org.lumivane.test.reference");
  TickCounter reference;
  auto referenceDriver =
      std::make_unique<LVClockDriver>(100, referenceQueue->queue(), [&] { reference.tick(); });
  constexpr int kSlowPeriods = 20;

  int ran = 0;  // ticks and the marker run on the serial queue, one at a time
  int ranBeforeMarker = -1;
  std::promise<void> markerRan;
  auto driver = std::make_unique<LVClockDriver>(100, queue->queue(), [&] {
    if (ran++ > 0) return;
    // The first tick lasts about twenty periods; the ticks posted meanwhile queue up behind
    // it, and a marker posted at its end runs after all of them.
    const int start = reference.count();
    reference.waitFor(start + kSlowPeriods);
    queue->dispatch_async([&] {
      ranBeforeMarker = ran - 1;
      markerRan.set_value();
    });
  });
  referenceDriver->mPaused = false;
  driver->mPaused = false;
  ASSERT_EQ(markerRan.get_future().wait_for(30s), std::future_status::ready);
  driver.reset();
  referenceDriver.reset();
  queue->dispatch_sync([] {});
  // Every tick posted during the slow one ran, one after another, before the marker: none was
  // merged into the next or dropped.
  EXPECT_GE(ranBeforeMarker, kSlowPeriods / 2);
}

TEST_F(ClockDriverTest, ReadsTheRateAfreshEveryPeriod) {
  // Counted against a reference clock at 20 ticks per second on the same queue: the driver
  // changed from 2 to 500 ticks per second must tick far more often than the reference, where
  // at its old rate it would tick ten times less.
  std::atomic<int> changedTicks{0};
  auto driver = std::make_unique<LVClockDriver>(2, queue->queue(), [&] {
    ++changedTicks;
    ticks.tick();
  });
  TickCounter reference;
  auto referenceDriver =
      std::make_unique<LVClockDriver>(20, queue->queue(), [&] { reference.tick(); });
  driver->mPaused = false;
  ASSERT_TRUE(ticks.waitFor(1));
  driver->mFrameRate = 500;
  // The period under way was measured at the old rate; the next one starts at the new rate.
  ASSERT_TRUE(ticks.waitFor(2));
  const int atChange = changedTicks;
  referenceDriver->mPaused = false;
  constexpr int kReferenceTicks = 20;
  ASSERT_TRUE(reference.waitFor(kReferenceTicks));
  const int changedDuringReference = changedTicks - atChange;
  driver.reset();
  referenceDriver.reset();
  EXPECT_GT(changedDuringReference, kReferenceTicks);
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
        // That makes the child non-dumpable, and LeakSanitizer's check at exit must trace it:
        // the child ends with _exit, whatever the sanitizer can do on this machine.
        if (geteuid() == 0 && setuid(65534) != 0) _exit(2);
        auto testQueue = std::make_unique<safe_dispatch_queue_t>("org.lumivane.test.rt");
        TickCounter counter;
        auto driver =
            std::make_unique<LVClockDriver>(100, testQueue->queue(), [&] { counter.tick(); });
        driver->mPaused = false;
        const bool ticked = counter.waitFor(3);
        driver.reset();
        testQueue.reset();
        _exit(ticked ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "Couldn't change waitThread to realtime priority!\nthread_policy_set: Operation not "
      "permitted");
}

// A quick tick is done on the clock's own thread, as the queue's block, and then nothing is
// posted; while the queue is busy it is not tried at all (the queue's blocks stay one at a
// time), and one it declines goes to the queue as a tick.
TEST_F(ClockDriverTest, AQuickTickRunsOnTheClocksThreadWhenTheQueueIsIdleAndPostsNothing) {
  std::atomic<bool> doesIt{true};
  std::atomic<int> quickTicks{0}, offTheClock{0}, notAsTheQueue{0};
  TickCounter quick;
  auto driver = std::make_unique<LVClockDriver>(
      200, queue->queue(), [this] { ticks.tick(); },
      [&] {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        if (std::string(name) != "lv-clock") ++offTheClock;
        if (!queue->queue().isCurrent()) ++notAsTheQueue;
        quick.tick();
        return doesIt.load();
      });
  driver->mPaused = false;
  ASSERT_TRUE(quick.waitFor(5));
  queue->dispatch_sync([] {});
  EXPECT_EQ(ticks.count(), 0) << "a tick done on the clock's thread was posted as well";
  EXPECT_EQ(offTheClock, 0);
  EXPECT_EQ(notAsTheQueue, 0);

  QueueGate gate;
  gate.closeOn(*queue);
  const int beforeGate = quick.count();
  std::this_thread::sleep_for(50ms);  // about ten periods
  EXPECT_EQ(quick.count(), beforeGate) << "a quick tick ran beside the queue's block";
  gate.open();
  ASSERT_TRUE(ticks.waitFor(2));  // the periods behind the gate went to the queue

  doesIt = false;
  queue->dispatch_sync([] {});
  const int declined = ticks.count();
  ASSERT_TRUE(ticks.waitFor(declined + 3)) << "a declined tick was not posted";
  driver.reset();
}

}  // namespace
