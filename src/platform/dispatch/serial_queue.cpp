#include "platform/dispatch/serial_queue.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/system/assertion.h"
#include "platform/system/log.h"
#include "platform/system/thread.h"

namespace lv::platform {

struct SerialQueue::State {
  explicit State(std::string queueLabel) : label(std::move(queueLabel)) {}

  const std::string label;
  std::mutex mutex;
  std::condition_variable drained;
  std::deque<std::function<void()>> blocks;
  bool scheduled = false;  // on the pool's ready list or running on a worker
};

namespace {

thread_local const SerialQueue::State* tCurrentQueue = nullptr;
thread_local bool tIsPoolWorker = false;

// The shared pool. It keeps `mTarget` workers free to run; a worker that blocks (a synchronous
// dispatch, a queue's destruction) does not count, so waiting on another queue cannot starve
// the pool. Workers beyond the target retire after a while without work.
//
// Every queue on the ready list has a worker on its way to it: an idle one that has been woken
// for it, or a new one. A woken worker counts as idle until it has retaken the lock, so the
// pool counts the wake-ups it has sent and never sends two queues to the same waiting worker.
class WorkerPool {
 public:
  static WorkerPool& shared() {
    // Never destroyed: detached workers may still wait on it while the process exits.
    static auto* pool = new WorkerPool(std::max(4u, std::thread::hardware_concurrency()));
    return *pool;
  }

  void schedule(std::shared_ptr<SerialQueue::State> queue) {
    std::unique_lock lock(mMutex);
    if (mStopped) {
      // No workers any more: the submitting thread runs the blocks itself.
      lock.unlock();
      runSome(queue);
      return;
    }
    mReady.push_back(std::move(queue));
    sendWorkersLocked();
  }

  void beginBlocking() {
    std::lock_guard lock(mMutex);
    ++mBlocked;
    // A queue left waiting while the pool was full may take the place this worker gives up.
    sendWorkersLocked();
  }

  void endBlocking() {
    std::lock_guard lock(mMutex);
    --mBlocked;
  }

  int freeWorkers() {
    std::lock_guard lock(mMutex);
    return mIdle - mWakeups;
  }

  void start() {
    std::lock_guard lock(mMutex);
    mStopped = false;
  }

  // Lets the workers finish what is ready, then waits (a bounded time) for them to end.
  void stop() {
    std::unique_lock lock(mMutex);
    mStopped = true;
    mWake.notify_all();
    if (!mAllGone.wait_for(lock, std::chrono::seconds(5), [this] { return mWorkers == 0; })) {
      lock.unlock();
      logError("Worker pool: " + std::to_string(mWorkers) + " workers still busy at exit");
    }
  }

 private:
  explicit WorkerPool(unsigned target) : mTarget(static_cast<int>(target)) {}

  // Sends a worker towards each ready queue that has none on its way: an idle one not yet
  // woken, else a new one while the pool may grow.
  void sendWorkersLocked() {
    while (static_cast<int>(mReady.size()) > mWakeups + mStarting) {
      if (mIdle > mWakeups) {
        ++mWakeups;
        mWake.notify_one();
      } else if (!mStopped && mWorkers - mBlocked < mTarget) {
        ++mWorkers;
        ++mStarting;
        startThread("lv-pool", [this] { workerMain(); }).detach();
      } else {
        return;  // full: a running worker takes the queue when it is done
      }
    }
  }

  void workerMain() {
    tIsPoolWorker = true;
    std::unique_lock lock(mMutex);
    --mStarting;
    for (;;) {
      while (mReady.empty()) {
        if (mStopped) {
          --mWorkers;
          mAllGone.notify_all();
          return;
        }
        ++mIdle;
        const auto woken = mWake.wait_for(lock, std::chrono::seconds(10));
        --mIdle;
        // Whichever waiting worker comes back first answers the oldest wake-up: it looks at
        // the ready list next, as the woken one would have.
        if (mWakeups > 0) --mWakeups;
        if (woken == std::cv_status::timeout && mReady.empty() && mWorkers - mBlocked > mTarget) {
          --mWorkers;
          return;
        }
      }
      auto queue = std::move(mReady.front());
      mReady.pop_front();
      lock.unlock();
      runSome(queue);
      lock.lock();
    }
  }

  // Runs a batch of one queue's blocks, then hands the queue back if it has more.
  void runSome(const std::shared_ptr<SerialQueue::State>& queue) {
    constexpr int kBatch = 16;  // bounds how long one busy queue keeps a worker from the others
    std::unique_lock lock(queue->mutex);
    for (int i = 0; i < kBatch && !queue->blocks.empty(); ++i) {
      auto block = std::move(queue->blocks.front());
      queue->blocks.pop_front();
      lock.unlock();
      const auto* previous = tCurrentQueue;
      tCurrentQueue = queue.get();
      block();
      tCurrentQueue = previous;
      block = nullptr;  // its captures are destroyed before the queue counts as drained
      lock.lock();
    }
    if (queue->blocks.empty()) {
      queue->scheduled = false;
      queue->drained.notify_all();
      return;
    }
    lock.unlock();
    schedule(queue);
  }

  const int mTarget;
  std::mutex mMutex;
  std::condition_variable mWake;
  std::condition_variable mAllGone;
  std::deque<std::shared_ptr<SerialQueue::State>> mReady;
  bool mStopped = false;
  int mWorkers = 0;
  int mIdle = 0;      // waiting on mWake, woken or not
  int mWakeups = 0;   // sent to waiting workers that have not yet retaken the lock
  int mStarting = 0;  // started for a ready queue, not yet running
  int mBlocked = 0;
};

}  // namespace

PoolBlockingScope::PoolBlockingScope() : mCounted(tIsPoolWorker) {
  if (mCounted) WorkerPool::shared().beginBlocking();
}

PoolBlockingScope::~PoolBlockingScope() {
  if (mCounted) WorkerPool::shared().endBlocking();
}

int freeWorkersInSharedPool() { return WorkerPool::shared().freeWorkers(); }

SerialQueue::SerialQueue(std::string label) : mState(std::make_shared<State>(std::move(label))) {}

SerialQueue::~SerialQueue() {
  LV_ASSERT(!isCurrent() && "A serial queue cannot be destroyed from its own blocks!");
  PoolBlockingScope blocking;
  std::unique_lock lock(mState->mutex);
  mState->drained.wait(lock, [this] { return !mState->scheduled && mState->blocks.empty(); });
}

const std::string& SerialQueue::label() const { return mState->label; }

void SerialQueue::async(std::function<void()> work) {
  LV_ASSERT(work && "Dispatched an empty function!");
  bool needsScheduling = false;
  {
    std::lock_guard lock(mState->mutex);
    mState->blocks.push_back(std::move(work));
    if (!mState->scheduled) {
      mState->scheduled = true;
      needsScheduling = true;
    }
  }
  if (needsScheduling) WorkerPool::shared().schedule(mState);
}

void SerialQueue::syncOnQueue(const std::function<void()>& work) {
  LV_ASSERT(work && "Dispatched an empty function!");
  LV_ASSERT(!isCurrent() && "Synchronous dispatch onto the current queue would deadlock!");
  // An idle queue runs the work on the calling thread, as the queue's one block in progress:
  // no hand-over to a worker and back, which would cost two thread switches.
  bool runHere = false;
  {
    std::lock_guard lock(mState->mutex);
    if (!mState->scheduled) {
      mState->scheduled = true;
      runHere = true;
    }
  }
  if (runHere) {
    runInline(work);
    return;
  }
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::exception_ptr failure;
  async([&] {
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lock(mutex);
    done = true;
    finished.notify_one();
  });
  {
    PoolBlockingScope blocking;
    std::unique_lock lock(mutex);
    finished.wait(lock, [&] { return done; });
  }
  if (failure) std::rethrow_exception(failure);
}

bool SerialQueue::runHereIfIdle(const std::function<bool()>& work) {
  LV_ASSERT(work && "Dispatched an empty function!");
  {
    std::unique_lock lock(mState->mutex, std::try_to_lock);
    if (!lock.owns_lock() || mState->scheduled) return false;
    mState->scheduled = true;
  }
  // One pointer captured: the function holds it in place, with no allocation.
  struct Call {
    const std::function<bool()>& work;
    bool answer = false;
  } call{work};
  runInline([&call] { call.answer = call.work(); });
  return call.answer;
}

void SerialQueue::runInline(const std::function<void()>& work) {
  const auto* previous = tCurrentQueue;
  tCurrentQueue = mState.get();
  std::exception_ptr failure;
  try {
    work();
  } catch (...) {
    failure = std::current_exception();
  }
  tCurrentQueue = previous;
  // Blocks submitted meanwhile waited for this one; the pool takes them from here.
  bool more = false;
  {
    std::lock_guard lock(mState->mutex);
    more = !mState->blocks.empty();
    if (!more) {
      mState->scheduled = false;
      mState->drained.notify_all();
    }
  }
  if (more) WorkerPool::shared().schedule(mState);
  if (failure) std::rethrow_exception(failure);
}

void startSharedWorkerPool() { WorkerPool::shared().start(); }

void stopSharedWorkerPool() { WorkerPool::shared().stop(); }

bool SerialQueue::isCurrent() const { return tCurrentQueue == mState.get(); }

}  // namespace lv::platform
