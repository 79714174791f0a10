#pragma once

// Inside the D-Bus layer only: the process's one connection to the session bus.

#include <sdbus-c++/sdbus-c++.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/dispatch/executor.h"

namespace lv::platform::detail {

// sd-bus is not thread-safe, so one thread of its own owns the connection: it runs the bus's
// callbacks and every piece of work handed to it, in order. Work from any other thread goes
// through runSync / runAsync, which keeps the connection's poll loop from missing messages that
// another thread's call might have read.
class SessionBus {
 public:
  using Work = std::function<void(sdbus::IConnection&)>;

  // Connects on first use; nullptr (with the reason logged once) when there is no session bus.
  static SessionBus* shared();

  // Runs `work` on the bus thread and returns when it has run, rethrowing what it threw. Runs
  // inline when called from the bus thread, and once the thread has stopped at exit.
  void runSync(const Work& work);
  void runAsync(Work work);

  bool isBusThread() const { return std::this_thread::get_id() == mThread.get_id(); }

  // Whether the connection broke: the bus went away, and with it the process's names.
  bool hasLostConnection();

  // Posts `handler` to `executor` once the connection breaks, or at once if it has; replaces an
  // earlier handler (nullptr removes it). When it returns, the earlier one is posted no more.
  void setLostHandler(Executor* executor, std::function<void()> handler);

  // Ends the bus thread; from then on work runs inline. At the program's end (or at exit),
  // before the objects the bus's callbacks use are destroyed. Idempotent.
  void stop();

 private:
  explicit SessionBus(std::unique_ptr<sdbus::IConnection> connection);
  void loop();
  bool runQueuedWork();
  void wake();
  void connectionLost(const std::string& reason);  // bus thread

  std::unique_ptr<sdbus::IConnection> mConnection;
  int mWakeFd = -1;
  std::mutex mMutex;
  std::deque<Work> mWork;
  bool mConnectionLost = false;  // bus thread only
  bool mStopping = false;        // guarded by mMutex
  bool mStopped = false;         // guarded by mMutex; from then on work runs inline
  std::thread mThread;

  std::mutex mLostMutex;  // guards the three below
  bool mLost = false;
  Executor* mLostExecutor = nullptr;
  std::function<void()> mLostHandler;
};

}  // namespace lv::platform::detail
