#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "LVCallState/LVTUCallStateProtocol.h"
#include "platform/dbus/distributed_notification_center.h"

class LVTUCallStateListener;

// The operation is optional; the listener asks implements() before each call. It runs on the
// main queue; the new state is the listener's callState().
class LVTUCallStateListenerDelegate {
 public:
  enum class Operation { callStateDidChange };

  virtual ~LVTUCallStateListenerDelegate() = default;
  virtual bool implements(Operation operation) const = 0;
  virtual void callStateDidChange(LVTUCallStateListener& /*listener*/) {}
};

// Keeps the latest call state the broadcaster reports and tells its delegate about every report
// (also one that repeats the stored value). At construction it asks the broadcaster once, so
// that the state is known even before the next report; without a broadcaster, or without an
// answer within 2 seconds, the state stays unknown until the first notification.
//
// Shared ownership: the delegate call that follows the construction-time answer is posted to the
// main queue and keeps the listener alive until it has run. Create and destroy it on the main
// thread.
class LVTUCallStateListener final : public std::enable_shared_from_this<LVTUCallStateListener> {
  struct Passkey {};

 public:
  // Blocks for as long as the broadcaster takes to answer, at most 2 seconds.
  static std::shared_ptr<LVTUCallStateListener> initWithDelegate(
      LVTUCallStateListenerDelegate* delegate);

  LVTUCallStateListener(Passkey, LVTUCallStateListenerDelegate* delegate);
  ~LVTUCallStateListener();
  LVTUCallStateListener(const LVTUCallStateListener&) = delete;
  LVTUCallStateListener& operator=(const LVTUCallStateListener&) = delete;

  LVTUCallState callState() const { return storedCallState.load(); }

  // The leading decimal integer of `text`: leading blanks and a sign allowed, 0 when the text does
  // not begin with a number, the nearest limit when it does not fit.
  static LVTUCallState intValue(std::string_view text);

 private:
  void queryBroadcaster();
  void report();

  LVTUCallStateListenerDelegate* delegate;
  lv::platform::NotificationObserver stateChangeObserver;
  std::atomic<LVTUCallState> storedCallState{kLVTUCallStateUnknown};
};
