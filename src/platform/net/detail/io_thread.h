#pragma once

// Inside the TCP layer only: the process's threads that run Asio's I/O.

#include <asio.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace lv::platform::detail {

// A few threads, each running an I/O context of its own. A socket is given one of them, in
// turn, and all its handlers run there, one at a time; different sockets run in parallel, so one
// frame written to several readers is copied into their connections on several cores at once,
// and work for a socket wakes its own thread directly.
class IoThreads {
 public:
  using Executor = asio::io_context::executor_type;

  // Started on first use, never destroyed, and stopped when the process exits, before the
  // objects that its handlers use (Asio's error categories among them) are destroyed.
  static IoThreads& shared();

  // The executor of the next thread in turn.
  Executor nextExecutor();

  // Runs `work` on `executor` and returns when it has run (inline when the caller runs there
  // already, and once the threads have stopped).
  void runSync(const Executor& executor, const std::function<void()>& work);

  // Returns once every thread has run the work handed to it before the call (the last
  // handlers of sockets closed before it among them).
  void drain();

  // Ends the threads; work handed to them afterwards runs inline. Idempotent.
  void stop();

 private:
  struct Thread {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> keepRunning{
        asio::make_work_guard(context)};
    std::thread thread;
  };

  IoThreads();

  std::vector<std::unique_ptr<Thread>> mThreads;
  std::atomic<size_t> mNext{0};
  std::atomic<bool> mStopped{false};
  std::mutex mInlineWork;  // serialises work run inline after the stop
};

}  // namespace lv::platform::detail
