#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

// Objects that one process of the user's session vends under a registered name and that others
// look up and send messages to. Every message takes no argument and is answered with one signed
// 32-bit integer.

namespace lv::platform {

// The root object another process vends, found by its registered name.
class RemoteObjectProxy {
 public:
  // Finds the object registered under `registeredName`, or nothing when no process has registered
  // it. `timeout` bounds the lookup and every message sent through the proxy together: once it has
  // passed, messages fail at once.
  static std::unique_ptr<RemoteObjectProxy> lookUp(const std::string& registeredName,
                                                   std::chrono::milliseconds timeout);

  // Sends `message` and waits for the answer; nothing when the call fails or the answer does not
  // come within the proxy's time. Failures are logged.
  std::optional<int32_t> sendInt32Message(const std::string& message);

  const std::string& registeredName() const { return mRegisteredName; }

 private:
  RemoteObjectProxy(std::string registeredName, std::string owner,
                    std::chrono::steady_clock::time_point deadline);

  std::string mRegisteredName;
  std::string mOwner;  // the bus's name of the process that registered it
  std::chrono::steady_clock::time_point mDeadline;
};

// A root object vended by this process for as long as it exists.
class VendedObject {
 public:
  // Called on the bus's own thread for each message: return quickly. Returning nothing leaves
  // the message unanswered, so that the sender runs into its time limit.
  using Int32Method = std::function<std::optional<int32_t>()>;

  // Registers the object under `registeredName`; nothing, with the reason in `error`, when the
  // name is taken, is not valid or there is no bus.
  static std::unique_ptr<VendedObject> vend(const std::string& registeredName,
                                            std::map<std::string, Int32Method> methods,
                                            std::string* error);
  ~VendedObject();
  VendedObject(const VendedObject&) = delete;
  VendedObject& operator=(const VendedObject&) = delete;

  struct Registration;

 private:
  explicit VendedObject(std::unique_ptr<Registration> registration);
  std::unique_ptr<Registration> mRegistration;
};

}  // namespace lv::platform
