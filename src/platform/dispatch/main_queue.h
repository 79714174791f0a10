#pragma once

#include <functional>

#include "platform/dispatch/executor.h"

// The process's main queue: where delegate calls, menus and every main-thread handler run.
// The application binds it to its event loop before it creates any component; tests bind a
// ThreadExecutor. Posting without a binding is an invariant violation.

namespace lv::platform {

void bindMainQueue(Executor* executor);  // nullptr unbinds
Executor& mainQueue();
void postToMainQueue(std::function<void()> work);

}  // namespace lv::platform
