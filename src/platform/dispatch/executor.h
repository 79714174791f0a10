#pragma once

#include <functional>

namespace lv::platform {

// Something that runs posted work later, in posting order. The main queue is one; the Qt event
// loop provides it in the application and a plain thread in tests.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual void post(std::function<void()> work) = 0;
};

}  // namespace lv::platform
