/*
 * Brings up the process-wide services in sequence and records the last stage reached in one field,
 * from which the teardown works out what to undo.
 */
#include "ProcessServices.h"

#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/dbus/distributed_notification_center.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/display/display_services.h"
#include "platform/net/tcp_socket.h"

bool ProcessServices::start(std::string* error, Needs needs) {
  lv::platform::startSharedWorkerPool();
  started = Started::workerPool;
  lv::platform::startNetworkThreads();
  started = Started::networkThreads;

  if (!lv::platform::connectSessionBus()) {
    *error = "cannot connect to the D-Bus session bus (DBUS_SESSION_BUS_ADDRESS)";
    return false;
  }
  started = Started::sessionBus;
  if (needs == Needs::sessionBus) return true;

  std::vector<lv::platform::DisplayID> displays;
  // The query only tests the connection; the list it fills is not used.
  if (!lv::platform::sharedDisplayServices()->activeDisplays(1, displays)) {
    const char* name = std::getenv("DISPLAY");
    *error = std::string("cannot connect to the X server (DISPLAY=") + (name ? name : "") + ")";
    return false;
  }
  started = Started::displayServer;
  return true;
}

ProcessServices::~ProcessServices() { end(); }

void ProcessServices::end() {
  // Resetting the stage here makes a repeated call, such as the destructor's after an explicit
  // end(), do nothing.
  const Started ending = std::exchange(started, Started::nothing);
  // These comparisons rely on the declaration order of Started: a failed bus connection leaves
  // networkThreads, so only the network threads and the worker pool are stopped.
  if (ending >= Started::displayServer) lv::platform::disconnectDisplayServer();
  if (ending >= Started::sessionBus) lv::platform::disconnectSessionBus();
  if (ending >= Started::networkThreads) lv::platform::stopNetworkThreads();
  if (ending >= Started::workerPool) lv::platform::stopSharedWorkerPool();
}
