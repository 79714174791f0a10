#pragma once

#include <QObject>
#include <functional>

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
};

}  // namespace lv::ui
