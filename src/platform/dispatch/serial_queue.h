#pragma once

#include <functional>
#include <memory>
#include <string>

namespace lv::platform {

// A serial queue over the process's shared worker pool: blocks run one at a time, in
// submission order, on pool threads. Destruction returns once every block submitted before or
// during it has run. Not copyable or movable.
class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const;

  void async(std::function<void()> work);

  // Runs work on the queue and returns when it has finished; an exception it throws is rethrown
  // here. An idle queue runs it on the calling thread (as the queue's block: isCurrent() is
  // true during it); a busy one runs it on a worker after the blocks before it. Calling it from
  // the queue's own blocks would wait for ever and is an invariant violation; callers that may
  // be on the queue test isCurrent() first.
  void syncOnQueue(const std::function<void()>& work);

  // Runs work on the calling thread as the queue's block when the queue is idle at this moment,
  // and returns its answer; false, without running it, when the queue is busy. Does not wait
  // for the queue: for a thread that must not (the clock's own, at real-time priority). Blocks
  // submitted meanwhile run afterwards, on the pool.
  bool runHereIfIdle(const std::function<bool()>& work);

  // True while the calling thread runs one of this queue's blocks.
  bool isCurrent() const;

  struct State;

 private:
  void runInline(const std::function<void()>& work);

  std::shared_ptr<State> mState;
};

// The shared worker pool's lifetime, for the program's entry point. Stopping lets the workers
// finish the blocks that are ready and waits for them to end; blocks submitted afterwards run on
// the submitting thread.
void startSharedWorkerPool();
void stopSharedWorkerPool();

// Marks the calling thread as blocked for the lifetime of the scope, so that the shared pool
// may start another worker and queues waited on still make progress.
class PoolBlockingScope {
 public:
  PoolBlockingScope();
  ~PoolBlockingScope();
  PoolBlockingScope(const PoolBlockingScope&) = delete;
  PoolBlockingScope& operator=(const PoolBlockingScope&) = delete;

 private:
  bool mCounted;
};

// How many of the shared pool's workers are free to take the next ready queue at this moment.
// Tests wait on it to start from a settled pool.
int freeWorkersInSharedPool();

}  // namespace lv::platform
