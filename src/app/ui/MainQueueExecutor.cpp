#include "ui/MainQueueExecutor.h"

#include <QMetaObject>

#include "platform/dispatch/main_queue.h"

namespace lv::ui {

QtMainQueueExecutor::QtMainQueueExecutor() { lv::platform::bindMainQueue(this); }

QtMainQueueExecutor::~QtMainQueueExecutor() { lv::platform::bindMainQueue(nullptr); }

void QtMainQueueExecutor::post(std::function<void()> work) {
  // Queued even from the GUI thread itself, so that posted work never runs inside its poster.
  QMetaObject::invokeMethod(
      this, [work = std::move(work)] { work(); }, Qt::QueuedConnection);
}

}  // namespace lv::ui
