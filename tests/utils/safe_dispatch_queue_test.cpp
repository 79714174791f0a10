#include "utils/safe_dispatch_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "utils/LVClockDriver.h"

namespace {

using namespace std::chrono_literals;

TEST(SafeDispatchQueue, RunsBlocksOneAtATimeInSubmissionOrder) {
  auto queue = std::make_unique<safe_dispatch_queue_t>("org.lumivane.test.order");
  std::vector<int> seen;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  constexpr int kBlocks = 2000;
  for (int i = 0; i < kBlocks; ++i) {
    queue->dispatch_async([&, i] {
      if (running.fetch_add(1) != 0) overlapped = true;
      seen.push_back(i);
      running.fetch_sub(1);
    });
  }
  queue->dispatch_sync([] {});
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(seen.size(), size_t(kBlocks));
  for (int i = 0; i < kBlocks; ++i) ASSERT_EQ(seen[i], i);
}

TEST(SafeDispatchQueue, SyncFromItsOwnQueueRunsInline) {
  auto queue = std::make_unique<safe_dispatch_queue_t>("org.lumivane.test.reentrant");
  std::vector<std::string> steps;
  queue->dispatch_sync([&] {
    steps.push_back("outer");
    queue->dispatch_sync([&] {
      steps.push_back("inner");
      queue->dispatch_sync([&] { steps.push_back("innermost"); });
    });
    steps.push_back("after");
  });
  EXPECT_EQ(steps, (std::vector<std::string>{"outer", "inner", "innermost", "after"}));
}

TEST(SafeDispatchQueue, SyncFromAnotherQueueRunsOnTheTargetQueue) {
  auto first = std::make_unique<safe_dispatch_queue_t>("org.lumivane.test.first");
  auto second = std::make_unique<safe_dispatch_queue_t>("org.lumivane.test.second");
  bool firstSawItself = false, firstSawSecond = true, secondSawItself = false,
       secondSawFirst = true;
  first->dispatch_sync([&] {
    firstSawItself = first->queue().isCurrent();
    firstSawSecond = second->queue().isCurrent();
    second->dispatch_sync([&] {
      secondSawItself = second->queue().isCurrent();
      secondSawFirst = first->queue().isCurrent();
    });
  });
  EXPECT_TRUE(firstSawItself);
  EXPECT_FALSE(firstSawSecond);
  EXPECT_TRUE(secondSawItself);
  EXPECT_FALSE(secondSawFirst);
  EXPECT_FALSE(first->queue().isCurrent());
}

// A synchronous dispatch onto an idle queue costs no hand-over to another thread; onto a busy
// one it still waits its turn behind the queue's blocks.
TEST(SafeDispatchQueue, SyncOntoAnIdleQueueRunsOnTheCallingThreadAndOntoABusyOneInTurn) {
  auto queue = std::make_unique<safe_dispatch_queue_t>("org.lumivane.test.inline");
  std::thread::id ranOn;
  bool sawItself = false;
  queue->dispatch_sync([&] {
    ranOn = std::this_thread::get_id();
    sawItself = queue->queue().isCurrent();
  });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_TRUE(sawItself);
  EXPECT_FALSE(queue->queue().isCurrent());

  std::promise<void> release;
  std::vector<int> order;
  queue->dispatch_async([&, released = release.get_future().share()] {
    released.wait();
    order.push_back(1);
  });
  auto sync =
      std::async(std::launch::async, [&] { queue->dispatch_sync([&] { order.push_back(2); }); });
  EXPECT_EQ(sync.wait_for(100ms), std::future_status::timeout);  // behind the blocked block
  release.set_value();
  sync.get();
  // And what was queued while a block ran inline still runs, on the pool.
  std::promise<void> later;
  queue->dispatch_sync([&] { queue->dispatch_async([&] { later.set_value(); }); });
  EXPECT_EQ(later.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(SafeDispatchQueue, AsyncFromItsOwnQueueRunsAfterTheCallingBlock) {
  auto queue = std::make_unique<safe_dispatch_queue_t>("org.lumivane.test.async");
  std::vector<std::string> steps;
  queue->dispatch_sync([&] {
    queue->dispatch_async([&] { steps.push_back("posted"); });
    std::this_thread::sleep_for(5ms);
    steps.push_back("caller done");
  });
  queue->dispatch_sync([] {});
  EXPECT_EQ(steps, (std::vector<std::string>{"caller done", "posted"}));
}

TEST(SafeDispatchQueue, DestructionRunsEveryQueuedBlockFirst) {
  std::atomic<int> ran{0};
  auto queue = std::make_unique<safe_dispatch_queue_t>("org.lumivane.test.drain");
  safe_dispatch_queue_t* raw = queue.get();
  for (int i = 0; i < 20; ++i) {
    queue->dispatch_async([&ran, raw] {
      std::this_thread::sleep_for(1ms);
      ++ran;
      // Work that queued work submits while the queue is being destroyed still runs.
      raw->dispatch_async([&ran] { ++ran; });
    });
  }
  queue.reset();
  EXPECT_EQ(ran, 40);
}

TEST(SafeDispatchQueue, DestroyingAnIdleQueueReturnsPromptly) {
  // No polling interval: an idle queue is destroyed as soon as its last block has run. Counted
  // against a clock at 100 ticks per second, the destructions together take fewer periods than
  // there are queues; waiting even one 100 ms interval each would take ten times as many.
  auto clockQueue = std::make_unique<safe_dispatch_queue_t>("org.lumivane.test.reference");
  std::atomic<int> periods{0};
  auto clock = std::make_unique<LVClockDriver>(100, clockQueue->queue(), [&] { ++periods; });
  clock->mPaused = false;

  constexpr int kQueues = 200;
  const int before = periods;
  for (int i = 0; i < kQueues; ++i) {
    auto queue = std::make_unique<safe_dispatch_queue_t>("org.lumivane.test.idle");
    queue->dispatch_async([] {});
  }
  const int during = periods - before;
  clock.reset();
  clockQueue.reset();
  EXPECT_LT(during, kQueues);
}

TEST(SafeDispatchQueue, BlockedQueuesDoNotStarveThePool) {
  // A chain of queues, each waiting synchronously on the next, holds more workers blocked than
  // the pool starts with; the pool must still find a thread for the last link.
  constexpr int kQueues = 64;
  std::vector<std::unique_ptr<safe_dispatch_queue_t>> queues;
  for (int i = 0; i < kQueues; ++i) {
    queues.push_back(std::make_unique<safe_dispatch_queue_t>("org.lumivane.test.chain"));
  }
  std::function<void(int)> descend = [&](int index) {
    if (index == kQueues) return;
    queues[index]->dispatch_sync([&, index] { descend(index + 1); });
  };
  auto done = std::async(std::launch::async, [&] { descend(0); });
  EXPECT_EQ(done.wait_for(60s), std::future_status::ready);
}

TEST(SafeDispatchQueue, TwoQueuesReadyAtOnceEachGetAWorker) {
  auto busy = std::make_unique<safe_dispatch_queue_t>("org.lumivane.test.busy");
  auto quick = std::make_unique<safe_dispatch_queue_t>("org.lumivane.test.quick");
  // Start from a pool whose workers wait for work: the first queue wakes one of them, and the
  // second, ready before that worker has taken it, must not count on the same one.
  std::promise<void> warm;
  busy->dispatch_async([&] { warm.set_value(); });
  warm.get_future().wait();
  for (int i = 0; i < 10000 && lv::platform::freeWorkersInSharedPool() == 0; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GT(lv::platform::freeWorkersInSharedPool(), 0);

  std::promise<void> quickRan;
  std::future_status quickSeenByBusy = std::future_status::deferred;
  // A long block that does not mark itself as blocked (as a slow render step does not): it
  // ends as soon as the quick block has run, or gives up after a while.
  busy->dispatch_async(
      [&, ran = quickRan.get_future().share()] { quickSeenByBusy = ran.wait_for(10s); });
  quick->dispatch_async([&] { quickRan.set_value(); });
  busy.reset();
  quick.reset();
  EXPECT_EQ(quickSeenByBusy, std::future_status::ready)
      << "the quick block waited behind the busy queue's block";
}

TEST(SafeDispatchQueue, SyncRethrowsWhatTheFunctionThrows) {
  auto queue = std::make_unique<safe_dispatch_queue_t>("org.lumivane.test.throw");
  EXPECT_THROW(queue->dispatch_sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
  bool stillRuns = false;
  queue->dispatch_sync([&] { stillRuns = true; });
  EXPECT_TRUE(stillRuns);
}

TEST(SafeDispatchQueueDeathTest, EmptyFunctionsAndSelfDestructionAreReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        safe_dispatch_queue_t queue("org.lumivane.test.empty");
        queue.dispatch_async(std::function<void()>());
      },
      "Assertion failed: \\(function && \"dispatch_async called with an empty function!\"\\), "
      "function dispatch_async, file src/libs/utils/src/safe_dispatch_queue.cpp, line [0-9]+");
  EXPECT_DEATH(
      {
        safe_dispatch_queue_t queue("org.lumivane.test.empty");
        queue.dispatch_sync(std::function<void()>());
      },
      "dispatch_sync called with an empty function!");
  EXPECT_DEATH(
      {
        auto* queue = new safe_dispatch_queue_t("org.lumivane.test.self");
        queue->dispatch_sync([queue] { delete queue; });
      },
      "A serial queue cannot be destroyed from its own blocks!");
}

}  // namespace
