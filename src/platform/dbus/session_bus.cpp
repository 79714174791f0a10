/*
 * Runs the process's session bus connection on one thread that alternates between queued work,
 * pending bus messages and sleeping in poll(). Other threads push work under mMutex and then write
 * to an eventfd, which ends the sleep. A broken connection does not end the thread: it goes on
 * running work, so that callers waiting in runSync are released. stop() lets the loop take the
 * queue once more and joins it; after that, runSync works on the calling thread.
 */
#include "platform/dbus/detail/session_bus.h"
#include "platform/dbus/distributed_notification_center.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "platform/dispatch/serial_queue.h"
#include "platform/system/assertion.h"
#include "platform/system/log.h"
#include "platform/system/thread.h"

namespace lv::platform::detail {

SessionBus* SessionBus::shared() {
  // Never destroyed: handlers of other threads may still reach the bus while the process exits.
  static SessionBus* bus = []() -> SessionBus* {
    try {
      return new SessionBus(sdbus::createSessionBusConnection());
    } catch (const sdbus::Error& error) {
      logError(std::string("Cannot connect to the D-Bus session bus: ") + error.what());
      return nullptr;
    }
  }();
  return bus;
}

SessionBus::SessionBus(std::unique_ptr<sdbus::IConnection> connection)
    : mConnection(std::move(connection)), mWakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  LV_ASSERT(mWakeFd >= 0 && "Could not create the session bus's wake-up descriptor!");
  mThread = startThread("lv-dbus", [this] { loop(); });
  std::atexit([] {
    if (SessionBus* bus = shared()) bus->stop();
  });
}

void SessionBus::stop() {
  {
    std::lock_guard lock(mMutex);
    mStopping = true;
  }
  wake();
  // After the join mThread has no id, so a second stop() skips the join and isBusThread() is false
  // on every thread.
  if (mThread.joinable() && !isBusThread()) mThread.join();
  std::lock_guard lock(mMutex);
  mStopped = true;
}

void SessionBus::runSync(const Work& work) {
  if (isBusThread()) {
    work(*mConnection);
    return;
  }
  {
    std::unique_lock lock(mMutex);
    if (mStopped) {
      // mMutex stays locked during the work, so threads take turns; the work must not call runSync
      // or runAsync, which lock it again.
      work(*mConnection);  // the only thread that uses the connection now
      return;
    }
  }
  std::mutex doneMutex;
  std::condition_variable doneChanged;
  bool done = false;
  std::exception_ptr failure;
  runAsync([&](sdbus::IConnection& connection) {
    try {
      work(connection);
    } catch (...) {
      // Carried over to the waiting thread; if it escaped from here, done would never be set.
      failure = std::current_exception();
    }
    std::lock_guard lock(doneMutex);
    done = true;
    // Notified under the lock, so the waiter cannot return and destroy these locals before the
    // call is over.
    doneChanged.notify_one();
  });
  {
    PoolBlockingScope blocking;
    std::unique_lock lock(doneMutex);
    doneChanged.wait(lock, [&] { return done; });
  }
  if (failure) std::rethrow_exception(failure);
}

void SessionBus::runAsync(Work work) {
  {
    std::lock_guard lock(mMutex);
    mWork.push_back(std::move(work));
  }
  wake();
}

void SessionBus::wake() {
  const uint64_t one = 1;
  // A full counter still wakes the loop, so a failed write loses nothing.
  [[maybe_unused]] const auto written = write(mWakeFd, &one, sizeof(one));
}

bool SessionBus::runQueuedWork() {
  std::deque<Work> batch;
  {
    std::lock_guard lock(mMutex);
    // Taken out in one go, so that work runs without mMutex and may itself call runAsync; what it
    // adds waits for the next batch.
    batch.swap(mWork);
  }
  for (auto& work : batch) {
    try {
      work(*mConnection);
    } catch (const std::exception& error) {
      logError(std::string("D-Bus: ") + error.what());
    }
  }
  return !batch.empty();
}

void SessionBus::loop() {
  for (;;) {
    bool stopping;
    {
      std::lock_guard lock(mMutex);
      // Read before the queue is taken: work queued before stop() set the flag is then in the last
      // batch.
      stopping = mStopping;
    }
    runQueuedWork();
    if (stopping) return;  // after the last work, so that nobody waits for it in vain
    // Work of our own may have read messages into the connection's queue: process everything
    // before sleeping, and let new work in between.
    bool moreWork = false;
    while (!mConnectionLost) {
      try {
        if (!mConnection->processPendingRequest()) break;
      } catch (const sdbus::Error& error) {
        connectionLost(error.what());
        break;
      }
      std::lock_guard lock(mMutex);
      // Checked after each message, so that a steady flow of messages cannot hold up queued work.
      if (!mWork.empty()) {
        moreWork = true;
        break;
      }
    }
    if (moreWork) continue;
    {
      std::lock_guard lock(mMutex);
      if (!mWork.empty()) continue;
    }

    // Work pushed after the check above also writes to the eventfd, so poll() does not sleep
    // through it.
    pollfd fds[2] = {{mWakeFd, POLLIN, 0}, {-1, 0, 0}};
    int timeout = -1;
    if (!mConnectionLost) {
      try {
        const auto pollData = mConnection->getEventLoopPollData();
        fds[1] = {pollData.fd, pollData.events, 0};
        timeout = pollData.getPollTimeout();
      } catch (const sdbus::Error& error) {
        connectionLost(error.what());
      }
    }
    const int ready = poll(fds, mConnectionLost ? 1 : 2, timeout);
    if (ready < 0 && errno != EINTR) {
      logError(std::string("D-Bus: poll failed: ") + std::strerror(errno));
    }
    if (fds[0].revents & POLLIN) {
      // One read takes the whole count: three wakes make it 3, the read returns 3 and resets it to
      // 0, and poll() can sleep again.
      uint64_t count = 0;
      [[maybe_unused]] const auto read = ::read(mWakeFd, &count, sizeof(count));
    }
  }
}

bool SessionBus::hasLostConnection() {
  std::lock_guard lock(mLostMutex);
  return mLost;
}

void SessionBus::setLostHandler(Executor* executor, std::function<void()> handler) {
  std::lock_guard lock(mLostMutex);
  mLostExecutor = handler ? executor : nullptr;
  mLostHandler = mLostExecutor ? std::move(handler) : nullptr;
  // Posted under mLostMutex, here and in connectionLost(), so once a later call has replaced the
  // handler the earlier one cannot be posted.
  if (mLost && mLostHandler) mLostExecutor->post(mLostHandler);
}

void SessionBus::connectionLost(const std::string& reason) {
  // Makes the loop stop processing and polling the connection, so this method runs once; mLost
  // tells the other threads.
  mConnectionLost = true;
  std::lock_guard lock(mLostMutex);
  mLost = true;
  // Whoever handles the loss says so; otherwise the reason goes to the log.
  if (mLostHandler) {
    mLostExecutor->post(mLostHandler);
  } else {
    logError("Lost the D-Bus session bus: " + reason);
  }
}

}  // namespace lv::platform::detail

namespace lv::platform {

bool connectSessionBus() { return detail::SessionBus::shared() != nullptr; }

void setSessionBusLostHandler(Executor* executor, std::function<void()> handler) {
  if (detail::SessionBus* bus = detail::SessionBus::shared()) {
    bus->setLostHandler(executor, std::move(handler));
  }
}

void disconnectSessionBus() {
  if (detail::SessionBus* bus = detail::SessionBus::shared()) bus->stop();
}

}  // namespace lv::platform
