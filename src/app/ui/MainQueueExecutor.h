#pragma once

#include <QObject>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/dispatch/executor.h"

namespace lv::ui {

// The process's main queue on the Qt event loop of the thread that creates it (the GUI thread).
// While it lives, lv::platform::mainQueue() is this executor: work posted from any thread runs
// on that event loop, in posting order. Work still queued when it is destroyed is dropped.
class QtMainQueueExecutor final : public QObject, public lv::platform::Executor {
 public:
  QtMainQueueExecutor();
  ~QtMainQueueExecutor() override;
  QtMainQueueExecutor(const QtMainQueueExecutor&) = delete;
  QtMainQueueExecutor& operator=(const QtMainQueueExecutor&) = delete;

  void post(std::function<void()> work) override;
  // From now on work is dropped, posted or queued: for when Qt is ending the process and its
  // event loop, which runs the work, may not be touched any more.
  void close();

 private:
  void runOne();

  // The work itself travels through this queue, not inside Qt's event: Qt is not built with the
  // thread sanitizer, so a hand-over only through Qt's event queue is invisible to it, and
  // whatever the work touches next looks raced.
  std::mutex mMutex;
  std::deque<std::function<void()>> mWork;
  bool mClosed = false;
};

}  // namespace lv::ui
