#pragma once

// Inside the TCP layer only: the process's one thread that runs Asio's I/O.

#include <asio.hpp>

#include <functional>
#include <thread>

namespace lv::platform::detail {

class IoThread {
 public:
  // Started on first use and never stopped: handlers may be pending while the process exits.
  static IoThread& shared();

  asio::io_context& context() { return mContext; }
  bool isCurrent() const { return std::this_thread::get_id() == mThread.get_id(); }

  // Runs `work` on the I/O thread and returns when it has run (inline on the I/O thread).
  void runSync(const std::function<void()>& work);

 private:
  IoThread();

  asio::io_context mContext{1};
  asio::executor_work_guard<asio::io_context::executor_type> mKeepRunning;
  std::thread mThread;
};

}  // namespace lv::platform::detail
