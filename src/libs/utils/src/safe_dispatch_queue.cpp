/*
 * Forwards blocks to a serial queue, and runs a synchronous one inline when the caller is already
 * on that queue.
 */
#include "utils/safe_dispatch_queue.h"

#include "platform/system/assertion.h"

safe_dispatch_queue_t::safe_dispatch_queue_t(std::string label)
    : mQueue(std::make_unique<lv::platform::SerialQueue>(std::move(label))) {}

// Releasing the queue waits until it has run every block submitted to it.
safe_dispatch_queue_t::~safe_dispatch_queue_t() = default;

void safe_dispatch_queue_t::dispatch_sync(const std::function<void()>& function) {
  LV_ASSERT(function && "dispatch_sync called with an empty function!");
  // A block that waited here for its own queue would wait for itself and never finish.
  if (mQueue->isCurrent()) {
    function();
    return;
  }
  mQueue->syncOnQueue(function);
}

void safe_dispatch_queue_t::dispatch_async(std::function<void()> function) {
  LV_ASSERT(function && "dispatch_async called with an empty function!");
  mQueue->async(std::move(function));
}
