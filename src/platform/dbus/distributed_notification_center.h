#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/executor.h"

// Machine-wide notifications between processes of the user's session: a name, and optionally
// one text as the notification's object. Posting is fire and forget; every observer of the name
// in every process of the session receives it, the posting process included.

namespace lv::platform {

// The registration of one handler. Move-only; destroying it removes the registration like
// DistributedNotificationCenter::removeObserver.
class NotificationObserver {
 public:
  NotificationObserver() = default;
  NotificationObserver(NotificationObserver&&) noexcept = default;
  NotificationObserver& operator=(NotificationObserver&& other) noexcept;
  ~NotificationObserver();

  bool isRegistered() const { return mState != nullptr; }

  struct State;

 private:
  friend class DistributedNotificationCenter;
  explicit NotificationObserver(std::shared_ptr<State> state) : mState(std::move(state)) {}
  std::shared_ptr<State> mState;
};

class DistributedNotificationCenter {
 public:
  // The object of the notification; none when it was posted without one.
  using Handler = std::function<void(const std::optional<std::string>& object)>;

  // The process's center on the session bus. Without a bus it logs why once, drops what is
  // posted and never calls a handler.
  static DistributedNotificationCenter& defaultCenter();

  bool isConnected() const;

  // Returns once the notification has been handed to the bus, so that a later post, or the end
  // of the poster, cannot overtake it. A name that cannot travel on the bus is logged and dropped.
  void postNotification(const std::string& name, const std::optional<std::string>& object);

  // Runs `handler` on `executor` once for every notification of `name`, any object. The executor
  // must outlive the registration.
  [[nodiscard]] NotificationObserver addObserver(const std::string& name, Executor& executor,
                                                 Handler handler);

  // When it returns, no handler of this observer runs or will run (a handler that is running on
  // the calling thread itself, and removes its own observer, finishes normally). Idempotent.
  void removeObserver(NotificationObserver& observer);

  // What the names may be: the rules of a D-Bus member name (letters, digits and '_', not
  // starting with a digit, 1 to 255 characters).
  static bool isValidName(const std::string& name);

 private:
  DistributedNotificationCenter() = default;
};

// The process's connection to the session bus, for the program's entry point: made here (or at
// first use); false when there is no session bus (the reason is logged). Disconnecting ends the
// bus thread once nothing of the process uses the bus any more.
bool connectSessionBus();
void disconnectSessionBus();

// Runs `handler` on `executor` once the connection to the session bus breaks (the bus went
// away, so that nothing reaches or leaves the process through it any more), or at once if it
// already has; it then replaces the line that would otherwise be logged. Replaces an earlier
// handler; nullptr removes it. When this returns, the earlier handler is posted no more.
void setSessionBusLostHandler(Executor* executor, std::function<void()> handler);

}  // namespace lv::platform
