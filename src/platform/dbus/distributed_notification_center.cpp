/*
 * Sends and receives named signals on the session bus, using the connection through
 * SessionBus::runSync. A received signal goes from the match callback to State::notify, which
 * posts to the observer's executor, where State::run calls the handler. State::mutex guards the
 * removed flag and the list of running threads; with these removeObserver stops new handler calls
 * and waits for those in progress.
 */
#include "platform/dbus/distributed_notification_center.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dbus/detail/session_bus.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/system/log.h"

namespace lv::platform {
namespace {

using detail::SessionBus;

constexpr char kPath[] = "/org/lumivane/DistributedNotifications";
constexpr char kInterface[] = "org.lumivane.DistributedNotifications";

// The object of a received notification: its body's one string. A body of any other shape
// counts as no object.
std::optional<std::string> objectOf(sdbus::Message& message) {
  try {
    std::string type, contents;
    message.peekType(type, contents);
    // An empty body stops here, since its type is not "s"; a body "ss" passes and is turned down
    // by the second peek.
    if (type != "s") return std::nullopt;
    std::string object;
    message >> object;
    message.peekType(type, contents);
    if (!type.empty() && type[0] != '\0') return std::nullopt;  // more than the one string
    return object;
  } catch (const sdbus::Error&) {
    return std::nullopt;
  }
}

// The object that signals are sent from; created on first post, on the bus thread, and kept
// like the connection.
sdbus::IObject& senderObject(sdbus::IConnection& connection) {
  // release() gives up ownership, so nothing destroys the object while the process exits.
  static sdbus::IObject* object = sdbus::createObject(connection, kPath).release();
  return *object;
}

}  // namespace

struct NotificationObserver::State {
  State(std::string observedName, Executor& observerExecutor,
        DistributedNotificationCenter::Handler observerHandler)
      : name(std::move(observedName)),
        executor(observerExecutor),
        handler(std::move(observerHandler)) {}

  const std::string name;
  Executor& executor;
  const DistributedNotificationCenter::Handler handler;

  std::mutex mutex;
  std::condition_variable handlerFinished;
  bool removed = false;
  std::vector<std::thread::id> runningOn;  // threads now running the handler

  sdbus::Slot match;  // bus thread only

  // Bus thread: hands one notification to the executor unless removal has begun. Posting under
  // the lock means nothing reaches the executor once removal has marked the observer.
  void notify(std::optional<std::string> object, const std::shared_ptr<State>& self) {
    std::lock_guard lock(mutex);
    if (removed) return;
    // The block's self keeps State alive after the observer is gone. post must queue the block and
    // not run it inline, as run() locks the same mutex.
    executor.post([self, object = std::move(object)] { self->run(object); });
  }

  void run(const std::optional<std::string>& object) {
    {
      std::lock_guard lock(mutex);
      if (removed) return;  // removed while queued
      runningOn.push_back(std::this_thread::get_id());
    }
    // Takes the thread off the list however the handler ends, by return or by exception; otherwise
    // removeObserver would wait for ever.
    struct Finish {
      State& state;
      ~Finish() {
        std::lock_guard lock(state.mutex);
        auto entry =
            std::find(state.runningOn.begin(), state.runningOn.end(), std::this_thread::get_id());
        state.runningOn.erase(entry);
        state.handlerFinished.notify_all();
      }
    } finish{*this};
    handler(object);
  }
};

NotificationObserver& NotificationObserver::operator=(NotificationObserver&& other) noexcept {
  if (this != &other) {
    // Blocks until the old handler has finished; only then is the new registration taken over.
    DistributedNotificationCenter::defaultCenter().removeObserver(*this);
    mState = std::move(other.mState);
  }
  return *this;
}

NotificationObserver::~NotificationObserver() {
  DistributedNotificationCenter::defaultCenter().removeObserver(*this);
}

DistributedNotificationCenter& DistributedNotificationCenter::defaultCenter() {
  static DistributedNotificationCenter center;
  return center;
}

bool DistributedNotificationCenter::isConnected() const { return SessionBus::shared() != nullptr; }

bool DistributedNotificationCenter::isValidName(const std::string& name) {
  // "clock_2" passes; "2clock" fails on its first character and "clock.2" on the dot.
  if (name.empty() || name.size() > 255) return false;
  if (name[0] >= '0' && name[0] <= '9') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

void DistributedNotificationCenter::postNotification(const std::string& name,
                                                     const std::optional<std::string>& object) {
  if (!isValidName(name)) {
    logError("Cannot post the notification \"" + name + "\": not a valid name");
    return;
  }
  SessionBus* bus = SessionBus::shared();
  if (!bus) return;
  try {
    bus->runSync([&](sdbus::IConnection& connection) {
      auto& sender = senderObject(connection);
      auto signal = sender.createSignal(kInterface, name);
      // Without an object the body stays empty, which objectOf() reads as no object.
      if (object) signal << *object;
      sender.emitSignal(signal);
    });
  } catch (const sdbus::Error& error) {
    logError("Cannot post the notification " + name + ": " + error.what());
  }
}

NotificationObserver DistributedNotificationCenter::addObserver(const std::string& name,
                                                                Executor& executor,
                                                                Handler handler) {
  auto state = std::make_shared<NotificationObserver::State>(name, executor, std::move(handler));
  if (!isValidName(name)) {
    logError("Cannot observe the notification \"" + name + "\": not a valid name");
    // This observer carries a State with an empty match, so removing it later works as usual.
    return NotificationObserver(std::move(state));
  }
  SessionBus* bus = SessionBus::shared();
  if (!bus) return NotificationObserver(std::move(state));

  // The rule names no sender, so signals of this process match too. The name check above keeps
  // quotes out of the name, where one would end the member value early.
  const std::string rule = std::string("type='signal',path='") + kPath + "',interface='" +
                           kInterface + "',member='" + name + "'";
  // State owns the match and the match owns this callback; a shared pointer here would form a
  // cycle that keeps both alive.
  std::weak_ptr<NotificationObserver::State> weakState = state;
  try {
    bus->runSync([&](sdbus::IConnection& connection) {
      state->match = connection.addMatch(rule, [weakState](sdbus::Message& message) {
        if (auto observed = weakState.lock()) observed->notify(objectOf(message), observed);
      });
    });
  } catch (const sdbus::Error& error) {
    logError("Cannot observe the notification " + name + ": " + error.what());
  }
  return NotificationObserver(std::move(state));
}

void DistributedNotificationCenter::removeObserver(NotificationObserver& observer) {
  // Emptying the observer first makes a second removal, or that of a moved-from observer, return
  // at the check below.
  std::shared_ptr<NotificationObserver::State> state = std::move(observer.mState);
  if (!state) return;
  {
    std::lock_guard lock(state->mutex);
    state->removed = true;
  }
  // The mutex must be free by now: the bus thread may be waiting for it in notify(), and runSync
  // waits for the bus thread.
  if (SessionBus* bus = SessionBus::shared()) {
    bus->runSync([&](sdbus::IConnection&) { state->match.reset(); });
  }
  const auto self = std::this_thread::get_id();
  PoolBlockingScope blocking;
  std::unique_lock lock(state->mutex);
  // With handlers running on threads A and B, a call from A waits only for B's entry to go;
  // waiting for its own would never end.
  state->handlerFinished.wait(lock, [&] {
    return std::all_of(state->runningOn.begin(), state->runningOn.end(),
                       [&](std::thread::id thread) { return thread == self; });
  });
}

}  // namespace lv::platform
