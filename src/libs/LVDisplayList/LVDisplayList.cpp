/*
 * Keeps a list of display records in step with the screen configuration. Construction builds the
 * list and then starts observing; each notification rebuilds it under the mutex and, once that is
 * released, tells the delegate. Readers take the same mutex and get a copy.
 */
#include "LVDisplayList/LVDisplayList.h"

#include <chrono>
#include <cstdlib>

#include "platform/system/assertion.h"
#include "utils/timed_lock_guard.h"

namespace {

// Waiting longer than this for the list's mutex ends the process through abortOnLockTimeout().
constexpr std::chrono::seconds kLockLimit{10};
void abortOnLockTimeout() { std::abort(); }

}  // namespace

LVDisplayList::LVDisplayList(LVDisplayListDelegate* delegate,
                             std::shared_ptr<lv::platform::DisplayServices> services)
    : mDelegate(delegate), mServices(std::move(services)) {
  refreshActiveDisplays();
  registerForScreenChangeNotification();
}

LVDisplayList::~LVDisplayList() {
  // Unregistered before the lock is taken: removal waits for a notification in progress, which
  // itself takes the lock.
  unregisterForScreenChangeNotification();
  _timed_lock_guard_t<std::timed_mutex> guard(mAccessMutex, kLockLimit, abortOnLockTimeout);
  mDisplayList.clear();
}

std::vector<LVDisplayRef> LVDisplayList::activeDisplays() {
  _timed_lock_guard_t<std::timed_mutex> guard(mAccessMutex, kLockLimit, abortOnLockTimeout);
  // Copies the shared pointers, so a later rebuild leaves the caller's vector and its records
  // untouched.
  return mDisplayList;
}

void LVDisplayList::refreshActiveDisplays() {
  _timed_lock_guard_t<std::timed_mutex> guard(mAccessMutex, kLockLimit, abortOnLockTimeout);
  std::vector<uint32_t> displays;
  const bool listed = mServices->activeDisplays(kMaximumDisplays, displays);
  LV_ASSERT(listed && "Could not get active display list!");
  mDisplayList.clear();
  for (uint32_t displayID : displays) {
    mDisplayList.push_back(std::make_shared<const LVDisplay>(displayID, mServices));
  }
}

void LVDisplayList::registerForScreenChangeNotification() {
  mScreenChangeObserver =
      mServices->addScreenChangeObserver([this] { screenParametersDidChange(); });
}

void LVDisplayList::unregisterForScreenChangeNotification() {
  // Makes a second call harmless, such as the destructor's after an explicit unregistration.
  if (!mScreenChangeObserver) return;
  mServices->removeScreenChangeObserver(*mScreenChangeObserver);
  mScreenChangeObserver.reset();
}

void LVDisplayList::screenParametersDidChange() {
  // The refresh locks and unlocks by itself; holding the non-recursive mutex here would block it,
  // and a delegate calling activeDisplays() too.
  refreshActiveDisplays();
  if (mDelegate && mDelegate->implements(LVDisplayListDelegate::Operation::displayListChanged)) {
    mDelegate->displayListChanged(*this);
  }
}
