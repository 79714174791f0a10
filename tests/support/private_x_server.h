#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace lv::testing {

// A headless X server of the test's own (Xorg with the dummy driver as root, else Xvfb), for
// tests that change the server's global state (RandR layout, root background) and so cannot
// share the session's server with tests running beside them. Stopped by the destructor.
class PrivateXServer {
 public:
  PrivateXServer();
  // With more server arguments, such as {"-extension", "MIT-SHM"} for a server without one.
  explicit PrivateXServer(std::vector<std::string> extraArguments);
  // Xvfb, also as root, with one screen of `xvfbScreen` ("WxHxDEPTH", such as "1280x720x30"
  // for 10 bits a channel).
  PrivateXServer(std::vector<std::string> extraArguments, const std::string& xvfbScreen);
  ~PrivateXServer();
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  bool isRunning() const { return mPid > 0 && !mDisplay.empty(); }
  // ":N", for xcb_connect and the DISPLAY of child processes.
  const std::string& display() const { return mDisplay; }
  bool isXorg() const { return mIsXorg; }
  // Runs a shell command with DISPLAY set to this server; returns its exit status.
  int run(const std::string& command) const;
  const std::string& log() const { return mLogPath; }
  // The server's process, for measuring what it spends.
  pid_t pid() const { return mPid; }

 private:
  // One start of the server; true once it has said which display it serves.
  bool launch(const std::vector<std::string>& extraArguments, const std::string& screen);

  pid_t mPid = -1;
  std::string mDisplay;
  std::string mLogPath;
  bool mIsXorg = false;
};

}  // namespace lv::testing
