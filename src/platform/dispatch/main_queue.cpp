/*
 * Keeps one process-wide, non-owning pointer to the bound executor; every access loads it
 * atomically and asserts that it is set, so binding must come before the first post.
 */
#include "platform/dispatch/main_queue.h"

#include <atomic>

#include "platform/system/assertion.h"

namespace lv::platform {
namespace {
std::atomic<Executor*> gMainQueue{nullptr};
}

void bindMainQueue(Executor* executor) { gMainQueue.store(executor); }

Executor& mainQueue() {
  Executor* executor = gMainQueue.load();
  LV_ASSERT(executor != nullptr && "The main queue is not bound to an executor!");
  return *executor;
}

void postToMainQueue(std::function<void()> work) { mainQueue().post(std::move(work)); }

}  // namespace lv::platform
