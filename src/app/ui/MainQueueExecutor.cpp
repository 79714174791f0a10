#include "ui/MainQueueExecutor.h"

#include <QMetaObject>

#include "platform/dispatch/main_queue.h"

namespace lv::ui {

QtMainQueueExecutor::QtMainQueueExecutor() { lv::platform::bindMainQueue(this); }

QtMainQueueExecutor::~QtMainQueueExecutor() { lv::platform::bindMainQueue(nullptr); }

void QtMainQueueExecutor::post(std::function<void()> work) {
  {
    std::lock_guard lock(mMutex);
    if (mClosed) return;
    mWork.push_back(std::move(work));
  }
  // One event per piece of work, queued even from the GUI thread itself, so that posted work
  // never runs inside its poster and takes its turn among Qt's other events as before.
  QMetaObject::invokeMethod(
      this, [this] { runOne(); }, Qt::QueuedConnection);
}

void QtMainQueueExecutor::close() {
  std::lock_guard lock(mMutex);
  mClosed = true;
}

void QtMainQueueExecutor::runOne() {
  std::function<void()> work;
  {
    std::lock_guard lock(mMutex);
    if (mClosed || mWork.empty()) return;
    work = std::move(mWork.front());
    mWork.pop_front();
  }
  work();
}

}  // namespace lv::ui
