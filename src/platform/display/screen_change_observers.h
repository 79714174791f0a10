#pragma once

#include <functional>
#include <memory>

#include "platform/display/display_services.h"

// The screen-change observers of one display-services object: registered from any thread,
// called on the main queue. Removing one waits for a call of it in progress on another thread,
// so that the observer may go away right after.

namespace lv::platform {

class ScreenChangeObservers {
 public:
  ScreenChangeObservers();
  ~ScreenChangeObservers();
  ScreenChangeObservers(const ScreenChangeObservers&) = delete;
  ScreenChangeObservers& operator=(const ScreenChangeObservers&) = delete;

  ScreenChangeObserverToken add(std::function<void()> observer);
  void remove(ScreenChangeObserverToken token);

  // Posts one call of every observer to the main queue; nothing when there is none. A call
  // still queued when the registry goes is dropped.
  void postNotification();

  struct State;

 private:
  std::shared_ptr<State> mState;
};

}  // namespace lv::platform
