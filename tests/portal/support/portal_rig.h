#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

// The real xdg-desktop-portal with our test backend (lumivane-test-portal), on a private session
// bus of the test's own, with a PipeWire daemon and WirePlumber of its own. The bus starts the
// portal (and its permission store) at the first call, as a desktop's bus does; the portal finds
// the backend through a .portal file in XDG_DESKTOP_PORTAL_DIR whose UseIn matches
// XDG_CURRENT_DESKTOP. Made before anything of the test process touches the session bus: it
// points DBUS_SESSION_BUS_ADDRESS, XDG_STATE_HOME and XDG_RUNTIME_DIR at itself.

namespace lv::testing {

extern const std::string kTestPortalBackend;

struct PortalRigOptions {
  std::vector<std::string> backendArguments;  // for lumivane-test-portal
  bool screenCast = true;                     // the backend's .portal file lists ScreenCast
  bool access = false;                        // ... and Access (the camera portal's dialog)
};

class PortalRig {
 public:
  explicit PortalRig(PortalRigOptions options = {});
  ~PortalRig();
  PortalRig(const PortalRig&) = delete;
  PortalRig& operator=(const PortalRig&) = delete;

  // Empty when every part started; else what did not.
  const std::string& problem() const { return mProblem; }

  // A command for the backend (see lumivane-test-portal); its answer, "ok" or "error ...".
  std::string command(const std::string& line);
  // Waits until the backend has written an event line containing `text`, `count` times.
  bool waitForEvent(const std::string& text, int count = 1,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));
  int eventCount(const std::string& text);
  std::string backendOutput();

  // Stops the PipeWire daemon (and WirePlumber) and starts them again.
  void restartPipeWire();
  // Ends the portal; the bus starts it again at the next call.
  void stopPortal();

  const std::filesystem::path& stateHome() const { return mStateHome; }
  const std::filesystem::path& folder() const { return mFolder; }

 private:
  pid_t spawnLogged(const std::vector<std::string>& arguments, const std::string& log);
  bool startPipeWire();
  void stopPipeWire();

  std::string mProblem;
  std::filesystem::path mFolder;
  std::filesystem::path mStateHome;
  std::filesystem::path mRuntime;
  pid_t mBus = -1;
  pid_t mPipeWire = -1;
  pid_t mWirePlumber = -1;
  std::unique_ptr<ChildProcess> mBackend;
};

}  // namespace lv::testing
