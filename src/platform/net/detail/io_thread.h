#pragma once

// Inside the TCP layer only: the process's one thread that runs Asio's I/O.

#include <asio.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace lv::platform::detail {

class IoThread {
 public:
  // Started on first use, never destroyed, and stopped when the process exits, before the
  // objects that its handlers use (Asio's error categories among them) are destroyed.
  static IoThread& shared();

  asio::io_context& context() { return mContext; }
  bool isCurrent() const { return std::this_thread::get_id() == mThread.get_id(); }

  // Runs `work` on the I/O thread and returns when it has run (inline on the I/O thread, and
  // once the thread has stopped).
  void runSync(const std::function<void()>& work);

  // Ends the thread; work handed to it afterwards runs inline. Idempotent.
  void stop();

 private:
  IoThread();

  asio::io_context mContext{1};
  asio::executor_work_guard<asio::io_context::executor_type> mKeepRunning;
  std::atomic<bool> mStopped{false};
  std::mutex mInlineWork;  // serialises work run inline after the stop
  std::thread mThread;
};

}  // namespace lv::platform::detail
