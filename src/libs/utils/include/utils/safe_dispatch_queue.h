#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/serial_queue.h"

// A serial queue whose synchronous dispatch may be called from its own blocks (it then runs
// inline) and whose destruction returns only when every block submitted to it has run.
// Created on the heap and held by a std::unique_ptr; never destroyed from its own blocks.
class safe_dispatch_queue_t {
 public:
  explicit safe_dispatch_queue_t(std::string label);
  virtual ~safe_dispatch_queue_t();
  safe_dispatch_queue_t(const safe_dispatch_queue_t&) = delete;
  safe_dispatch_queue_t& operator=(const safe_dispatch_queue_t&) = delete;

  void dispatch_sync(const std::function<void()>& function);
  void dispatch_async(std::function<void()> function);

  // The underlying queue, for components that post to it; the wrapper keeps ownership.
  lv::platform::SerialQueue& queue() const { return *mQueue; }

 private:
  std::unique_ptr<lv::platform::SerialQueue> mQueue;
};
