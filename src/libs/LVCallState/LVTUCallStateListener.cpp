/*
 * Tracks the call state from two sources, a one-time blocking query and later notifications; both
 * store into storedCallState before report() tells the delegate. The factory queries only after
 * construction, because shared_from_this() needs an owning shared_ptr. The observer is registered
 * before the query, so the subscription already exists while the query blocks.
 */
#include "LVCallState/LVTUCallStateListener.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>
#include <string>

#include "platform/dbus/vended_object.h"
#include "platform/dispatch/main_queue.h"
#include "platform/system/log.h"

namespace {

using lv::platform::DistributedNotificationCenter;
using Operation = LVTUCallStateListenerDelegate::Operation;

// A broadcaster that owns its name but does not answer in time counts as none.
constexpr std::chrono::milliseconds kQueryTimeout{2000};

}  // namespace

LVTUCallState LVTUCallStateListener::intValue(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  bool negative = false;
  // At most one sign is consumed: "-+5" stops at the plus and gives 0.
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
  int64_t value = 0;
  // One past the int32_t maximum, so a negated value can still reach the minimum, while value * 10
  // + 9 stays far inside int64_t.
  constexpr int64_t kBeyond = int64_t(std::numeric_limits<int32_t>::max()) + 1;
  for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
    // Once capped, further digits change nothing: "99999999999" stays at 2147483648 and is clamped
    // to 2147483647 below, or to -2147483648 with a minus.
    value = std::min(kBeyond, value * 10 + (text[at] - '0'));
  }
  if (negative) value = -value;
  value = std::max<int64_t>(value, std::numeric_limits<int32_t>::min());
  value = std::min<int64_t>(value, std::numeric_limits<int32_t>::max());
  return static_cast<LVTUCallState>(value);
}

std::shared_ptr<LVTUCallStateListener> LVTUCallStateListener::initWithDelegate(
    LVTUCallStateListenerDelegate* delegate) {
  auto listener = std::make_shared<LVTUCallStateListener>(Passkey{}, delegate);
  listener->queryBroadcaster();
  return listener;
}

LVTUCallStateListener::LVTUCallStateListener(Passkey,
                                             LVTUCallStateListenerDelegate* listenerDelegate)
    : delegate(listenerDelegate) {
  // Handlers run on the main queue; destruction removes the observer first, so `this` is alive
  // whenever one runs.
  stateChangeObserver = DistributedNotificationCenter::defaultCenter().addObserver(
      kLVTUCallStateBroadcasterNotification, lv::platform::mainQueue(),
      [this](const std::optional<std::string>& object) {
        // Without an object there is no state to read: the stored one stays and the delegate hears
        // nothing.
        if (!object) return;
        storedCallState.exchange(intValue(*object));
        report();
      });
}

void LVTUCallStateListener::queryBroadcaster() {
  auto broadcaster = lv::platform::RemoteObjectProxy::lookUp(
      kLVTUCallStateBroadcasterRegisteredName, kQueryTimeout);
  if (!broadcaster) return;
  const std::optional<LVTUCallState> answer = broadcaster->sendInt32Message(kLVTUCallStateMessage);
  if (!answer) return;  // a failed query counts like a missing broadcaster
  lv::platform::logProgress("State : " + std::to_string(*answer));
  storedCallState.exchange(*answer);
  // Posted, not called, so that the delegate is not entered before initWithDelegate() has returned
  // the listener to its caller.
  lv::platform::postToMainQueue([self = shared_from_this()] { self->report(); });
}

void LVTUCallStateListener::report() {
  if (delegate && delegate->implements(Operation::callStateDidChange)) {
    delegate->callStateDidChange(*this);
  }
}

LVTUCallStateListener::~LVTUCallStateListener() {
  DistributedNotificationCenter::defaultCenter().removeObserver(stateChangeObserver);
  storedCallState.exchange(kLVTUCallStateUnknown);
}
