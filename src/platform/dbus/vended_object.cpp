/*
 * Offers an object with integer-returning methods under a bus name, and calls such an object from
 * another process. RemoteObjectProxy::lookUp resolves the name to its owner and sendInt32Message
 * calls that owner; both use a PendingCall, which sends on the bus thread and blocks the caller
 * until the answer or a time-out. On the other side, vend() claims the name and registers the
 * methods, which then run on the bus thread, and the VendedObject's destructor undoes both there.
 */
#include "platform/dbus/vended_object.h"

#include <condition_variable>
#include <mutex>

#include "platform/dbus/detail/session_bus.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/system/log.h"

// A vended object is the object at path "/" of the process that owns the bus name given as the
// registered name; its messages are the methods of the interface of that same name.

namespace lv::platform {
namespace {

using detail::SessionBus;
using Clock = std::chrono::steady_clock;

constexpr char kRootPath[] = "/";

// One method call whose answer another thread waits for, at most until a deadline. The answer
// is read on the bus thread into the call's own storage, so a late answer touches nothing of
// the thread that gave up waiting.
class PendingCall {
 public:
  enum class AnswerType { text, int32 };
  struct Answer {
    std::string text;
    int32_t int32 = 0;
  };

  static std::shared_ptr<PendingCall> create() {
    auto call = std::make_shared<PendingCall>();
    // Weak, so the call does not keep itself alive; send() turns it into the shared pointer its
    // callback holds.
    call->mSelf = call;
    return call;
  }

  // Sends the call on the bus thread and waits for its answer of type `answerType`.
  bool run(SessionBus& bus, const std::string& destination, const std::string& path,
           const std::string& interface, const std::string& method,
           const std::optional<std::string>& argument, AnswerType answerType,
           Clock::time_point deadline, Answer* answer, std::string* error) {
    // Must not run on the bus thread: the answer is read there, so the wait would last until it
    // timed out. A deadline already past fails without sending.
    const auto timeLeft = deadline - Clock::now();
    if (timeLeft <= Clock::duration::zero()) {
      *error = "no time left";
      return false;
    }
    // The cast rounds down: 400 ns left gives 0, which sd-bus would take as its default time-out,
    // and the added 1 makes it one microsecond.
    const auto timeout =
        std::chrono::duration_cast<std::chrono::microseconds>(timeLeft).count() + 1;
    try {
      send(bus, destination, path, interface, method, argument, answerType, timeout);
    } catch (const sdbus::Error& failure) {
      *error = failure.getName() + ": " + failure.getMessage();
      return false;
    }
    // The bus reports its own time-out at the deadline; the margin covers a bus that stalls.
    PoolBlockingScope blocking;
    std::unique_lock lock(mMutex);
    // With the deadline 2 s away, this gives up after 2.5 s. An answer that came before the wait
    // began is seen by the predicate.
    if (!mFinished.wait_until(lock, deadline + std::chrono::milliseconds(500),
                              [this] { return mDone; })) {
      *error = "no answer in time";
      return false;
    }
    *error = mProblem;
    *answer = mAnswer;
    return mProblem.empty();
  }

 private:
  void send(SessionBus& bus, const std::string& destination, const std::string& path,
            const std::string& interface, const std::string& method,
            const std::optional<std::string>& argument, AnswerType answerType, int64_t timeout) {
    // The callback's copy keeps the call alive after run() has given up, so a late answer still
    // has storage to go to.
    auto self = mSelf.lock();
    bus.runSync([&](sdbus::IConnection& connection) {
      // The proxy's callback holds self and self holds the proxy; the reset queued in the callback
      // ends this cycle, on the bus thread.
      mProxy = sdbus::createProxy(connection, destination, path);
      auto call = mProxy->createMethodCall(interface, method);
      if (argument) call << *argument;
      mProxy->callMethod(
          call,
          [self, answerType, &bus](sdbus::MethodReply& reply, const sdbus::Error* failure) {
            Answer received;
            std::string problem;
            if (failure) {
              problem = failure->getName() + ": " + failure->getMessage();
            } else {
              try {
                if (answerType == AnswerType::text) {
                  reply >> received.text;
                } else {
                  reply >> received.int32;
                }
                // Reading from an empty body throws nothing but leaves the message in a failed
                // state, whereas a value of another type throws.
                if (!reply) problem = "empty answer";
              } catch (const sdbus::Error& readFailure) {
                problem = std::string("unexpected answer: ") + readFailure.what();
              }
            }
            self->finish(std::move(received), std::move(problem));
            // The proxy must outlive this callback: release it afterwards.
            bus.runAsync([self](sdbus::IConnection&) { self->mProxy.reset(); });
          },
          static_cast<uint64_t>(timeout));
    });
  }

  void finish(Answer answer, std::string problem) {
    std::lock_guard lock(mMutex);
    mAnswer = std::move(answer);
    mProblem = std::move(problem);
    mDone = true;
    mFinished.notify_all();
  }

  std::weak_ptr<PendingCall> mSelf;
  std::unique_ptr<sdbus::IProxy> mProxy;  // bus thread only
  std::mutex mMutex;
  std::condition_variable mFinished;
  bool mDone = false;
  Answer mAnswer;
  std::string mProblem;
};

}  // namespace

RemoteObjectProxy::RemoteObjectProxy(std::string registeredName, std::string owner,
                                     Clock::time_point deadline)
    : mRegisteredName(std::move(registeredName)), mOwner(std::move(owner)), mDeadline(deadline) {}

std::unique_ptr<RemoteObjectProxy> RemoteObjectProxy::lookUp(const std::string& registeredName,
                                                             std::chrono::milliseconds timeout) {
  // One deadline covers the lookup and the messages sent later through the proxy: of 500 ms, a
  // lookup that takes 120 ms leaves 380 ms for all of them together.
  const auto deadline = Clock::now() + timeout;
  SessionBus* bus = SessionBus::shared();
  if (!bus) return nullptr;

  PendingCall::Answer owner;
  std::string error;
  const bool found = PendingCall::create()->run(
      *bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      registeredName, PendingCall::AnswerType::text, deadline, &owner, &error);
  // For a failed call, error starts with the D-Bus error's name, so rfind at position 0 tests for
  // that prefix.
  if (!found) {
    // Nobody owning the name is the ordinary answer "not registered"; anything else is worth a
    // line.
    if (error.rfind("org.freedesktop.DBus.Error.NameHasNoOwner", 0) != 0) {
      logError("Cannot look up " + registeredName + ": " + error);
    }
    return nullptr;
  }
  // Messages go to the owner's unique bus name, so they reach the process found now even if
  // another takes over the registered name.
  return std::unique_ptr<RemoteObjectProxy>(
      new RemoteObjectProxy(registeredName, owner.text, deadline));
}

std::optional<int32_t> RemoteObjectProxy::sendInt32Message(const std::string& message) {
  SessionBus* bus = SessionBus::shared();
  if (!bus) return std::nullopt;
  PendingCall::Answer answer;
  std::string error;
  if (!PendingCall::create()->run(*bus, mOwner, kRootPath, mRegisteredName, message, std::nullopt,
                                  PendingCall::AnswerType::int32, mDeadline, &answer, &error)) {
    logError("No answer to " + message + " from " + mRegisteredName + ": " + error);
    return std::nullopt;
  }
  return answer.int32;
}

struct VendedObject::Registration {
  std::string name;
  std::unique_ptr<sdbus::IObject> object;  // created and destroyed on the bus thread
};

VendedObject::VendedObject(std::unique_ptr<Registration> registration)
    : mRegistration(std::move(registration)) {}

std::unique_ptr<VendedObject> VendedObject::vend(const std::string& registeredName,
                                                 std::map<std::string, Int32Method> methods,
                                                 std::string* error) {
  SessionBus* bus = SessionBus::shared();
  if (!bus) {
    *error = "there is no session bus";
    return nullptr;
  }
  auto registration = std::make_unique<Registration>();
  registration->name = registeredName;
  try {
    bus->runSync([&](sdbus::IConnection& connection) {
      // Claimed first, so a taken name fails before anything is created. Callers cannot reach a
      // half-built object, because their calls are handled by this same thread, after this work.
      connection.requestName(registeredName);
      try {
        auto object = sdbus::createObject(connection, kRootPath);
        for (auto& [name, method] : methods) {
          object->registerMethod(registeredName, name, "", "i",
                                 [method = std::move(method)](sdbus::MethodCall call) {
                                   // Runs on the bus thread, so a slow method holds up all of the
                                   // process's bus traffic.
                                   const std::optional<int32_t> answer = method();
                                   // No reply is sent, so the caller's wait ends with its own
                                   // time-out.
                                   if (!answer) return;
                                   auto reply = call.createReply();
                                   reply << *answer;
                                   reply.send();
                                 });
        }
        object->finishRegistration();
        registration->object = std::move(object);
      } catch (...) {
        // Gives the name back, so a failed registration does not leave it claimed with no object
        // behind it.
        connection.releaseName(registeredName);
        throw;
      }
    });
  } catch (const sdbus::Error& failure) {
    *error = failure.getMessage();
    // sd-bus reports EEXIST for a name that another connection owns and EALREADY for one this
    // connection owns already.
    const std::string& reason = failure.getName();
    if (reason == "org.freedesktop.DBus.Error.FileExists" || reason == "System.Error.EEXIST" ||
        reason == "System.Error.EALREADY") {
      *error = "the name " + registeredName + " is already taken";
    }
    return nullptr;
  }
  return std::unique_ptr<VendedObject>(new VendedObject(std::move(registration)));
}

VendedObject::~VendedObject() {
  SessionBus* bus = SessionBus::shared();
  if (!bus) return;
  try {
    bus->runSync([this, bus](sdbus::IConnection& connection) {
      // Reset on the thread that runs the methods, so for a caller on another thread no method is
      // running once the destructor returns.
      mRegistration->object.reset();
      if (!bus->hasLostConnection()) connection.releaseName(mRegistration->name);  // else gone
    });
  } catch (const sdbus::Error& failure) {
    logError("Cannot release " + mRegistration->name + ": " + failure.getMessage());
  }
}

}  // namespace lv::platform
