#pragma once

namespace lv::reader {

// Tells the service manager that started the reader (a systemd unit of Type=notify) that the
// reader is ready: READY=1 on $NOTIFY_SOCKET. Nothing without one; repeating it is harmless.
void notifyServiceReady();

}  // namespace lv::reader
