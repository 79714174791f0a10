#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "LVDisplayList/LVDisplay.h"
#include "platform/display/display_services.h"

class LVDisplayList;

// Told after the list has been rebuilt for a change of the screen configuration. Every operation
// is optional: the list calls one only when implements() says so.
class LVDisplayListDelegate {
 public:
  enum class Operation { displayListChanged };

  virtual ~LVDisplayListDelegate() = default;
  virtual bool implements(Operation operation) const = 0;

  // On the main queue, once per screen-configuration notification, after the rebuild and with
  // the list's lock released (the delegate may read the list again).
  virtual void displayListChanged(LVDisplayList& /*list*/) {}
};

// The active displays, in the platform's order, at most kMaximumDisplays of them. Built at
// creation, rebuilt with fresh records on every screen-configuration notification, after which
// the delegate is told. Used from the main thread.
class LVDisplayList {
 public:
  static constexpr uint32_t kMaximumDisplays = 10;

  // The first build happens here and is not reported to the delegate.
  explicit LVDisplayList(LVDisplayListDelegate* delegate = nullptr,
                         std::shared_ptr<lv::platform::DisplayServices> services =
                             lv::platform::sharedDisplayServices());
  virtual ~LVDisplayList();
  LVDisplayList(const LVDisplayList&) = delete;
  LVDisplayList& operator=(const LVDisplayList&) = delete;

  void setDelegate(LVDisplayListDelegate* delegate) { mDelegate = delegate; }
  LVDisplayListDelegate* delegate() const { return mDelegate; }

  // The current records; callers address displays by their position here.
  std::vector<LVDisplayRef> activeDisplays();

  // Rebuilds the records without telling the delegate. Stops the process when the platform
  // cannot list the active displays.
  void refreshActiveDisplays();

  void registerForScreenChangeNotification();
  void unregisterForScreenChangeNotification();

 private:
  void screenParametersDidChange();

  std::timed_mutex mAccessMutex;
  LVDisplayListDelegate* mDelegate = nullptr;
  std::vector<LVDisplayRef> mDisplayList;
  std::optional<lv::platform::ScreenChangeObserverToken> mScreenChangeObserver;
  const std::shared_ptr<lv::platform::DisplayServices> mServices;
};
