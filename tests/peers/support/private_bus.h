#pragma once

#include <string>

#include <sys/types.h>

namespace lv::testing {

// A dbus-daemon of this process's own, so that tests running side by side never hear each
// other's notifications or fight over bus names. Start it before anything touches the bus: it
// points DBUS_SESSION_BUS_ADDRESS at itself, and child processes inherit that.
class PrivateSessionBus {
 public:
  PrivateSessionBus();
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  const std::string& address() const { return mAddress; }

 private:
  pid_t mPid = -1;
  std::string mAddress;
};

// Registers a PrivateSessionBus as a GoogleTest environment of the binary that links this file.
void usePrivateSessionBusForAllTests();

}  // namespace lv::testing
