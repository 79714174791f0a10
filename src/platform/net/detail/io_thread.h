#pragma once

// Inside the TCP layer only: the process's threads that run Asio's I/O.

#include <asio.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace lv::platform::detail {

// A few threads share one I/O context. Each socket runs its handlers on a strand of its own, so
// they run one at a time, while different sockets run in parallel: one frame written to several
// readers is copied into their connections on several cores at once.
class IoThreads {
 public:
  using Strand = asio::strand<asio::io_context::executor_type>;

  // Started on first use, never destroyed, and stopped when the process exits, before the
  // objects that its handlers use (Asio's error categories among them) are destroyed.
  static IoThreads& shared();

  asio::io_context& context() { return mContext; }
  Strand makeStrand() { return asio::make_strand(mContext); }

  // Runs `work` on `strand` and returns when it has run (inline when the caller runs on the
  // strand already, and once the threads have stopped).
  void runSync(const Strand& strand, const std::function<void()>& work);

  // Ends the threads; work handed to them afterwards runs inline. Idempotent.
  void stop();

 private:
  IoThreads();

  asio::io_context mContext;
  asio::executor_work_guard<asio::io_context::executor_type> mKeepRunning;
  std::atomic<bool> mStopped{false};
  std::mutex mInlineWork;  // serialises work run inline after the stop
  std::vector<std::thread> mThreads;
};

}  // namespace lv::platform::detail
