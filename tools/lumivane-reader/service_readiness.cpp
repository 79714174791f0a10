/*
 * Sends systemd the readiness message through libsystemd.
 */
#include "service_readiness.h"

#include <systemd/sd-daemon.h>

namespace lv::reader {

// The 0 keeps NOTIFY_SOCKET in the environment for later calls.
void notifyServiceReady() { sd_notify(0, "READY=1"); }

}  // namespace lv::reader
