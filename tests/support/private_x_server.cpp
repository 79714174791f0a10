#include "private_x_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace lv::testing {
namespace {

bool installXorgConfig() {
  // A root Xorg only accepts a -config path relative to its search directories. Servers start
  // side by side, so the file is replaced whole (rename), never rewritten in place.
  std::error_code error;
  const std::filesystem::path directory = "/etc/X11/lumivane";
  std::filesystem::create_directories(directory, error);
  const auto staged = directory / ("xorg-dummy.conf." + std::to_string(getpid()));
  std::filesystem::copy_file(LUMIVANE_SOURCE_DIR "/resources/test/xorg-dummy.conf", staged,
                             std::filesystem::copy_options::overwrite_existing, error);
  if (error) return false;
  std::filesystem::rename(staged, directory / "xorg-dummy.conf", error);
  return !error;
}

}  // namespace

PrivateXServer::PrivateXServer() : PrivateXServer(std::vector<std::string>{}, {}) {}

PrivateXServer::PrivateXServer(std::vector<std::string> extraArguments)
    : PrivateXServer(std::move(extraArguments), {}) {}

PrivateXServer::PrivateXServer(std::vector<std::string> extraArguments,
                               const std::string& xvfbScreen) {
  mIsXorg = xvfbScreen.empty() && geteuid() == 0 && access("/usr/bin/Xorg", X_OK) == 0 &&
            installXorgConfig();
  const std::string screen = xvfbScreen.empty() ? "1920x1080x24" : xvfbScreen;
  // A server that ends at once (servers starting side by side on a loaded machine may contend
  // for a display number) is started again; the log of the last try stays for the test's
  // message.
  for (int attempt = 0; attempt < 3 && !launch(extraArguments, screen); ++attempt) {
    if (mPid > 0) {
      kill(mPid, SIGKILL);
      waitpid(mPid, nullptr, 0);
    }
    mPid = -1;
    usleep(200 * 1000);
  }
  if (mIsXorg && isRunning()) run("xrandr --output DUMMY0 --mode 1920x1080 --pos 0x0 --primary");
}

bool PrivateXServer::launch(const std::vector<std::string>& extraArguments,
                            const std::string& screen) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  if (!mLogPath.empty()) {
    unlink(mLogPath.c_str());
    unlink((mLogPath + ".xorg.log").c_str());
  }
  char logTemplate[] = "/tmp/lumivane-xserver-XXXXXX";
  const int logFd = mkstemp(logTemplate);
  mLogPath = logTemplate;

  mPid = fork();
  if (mPid == 0) {
    close(fds[0]);
    if (logFd >= 0) {
      dup2(logFd, STDOUT_FILENO);
      dup2(logFd, STDERR_FILENO);
    }
    setpgid(0, 0);  // not killed by a terminal's signals meant for the test
    // Nor left behind by a test that dies without running destructors (a sanitizer abort).
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    const std::string fd = std::to_string(fds[1]);
    const std::string xorgLog = mLogPath + ".xorg.log";
    std::vector<const char*> args;
    if (mIsXorg) {
      args = {"Xorg",       "-noreset",     "-nolisten", "tcp",
              "-displayfd", fd.c_str(),     "-config",   "lumivane/xorg-dummy.conf",
              "-logfile",   xorgLog.c_str()};
      for (const std::string& argument : extraArguments) args.push_back(argument.c_str());
      args.push_back(nullptr);
      execv("/usr/bin/Xorg", const_cast<char**>(args.data()));
    } else {
      args = {"Xvfb",     "-noreset", "-nolisten", "tcp",         "-displayfd",
              fd.c_str(), "-screen",  "0",         screen.c_str()};
      for (const std::string& argument : extraArguments) args.push_back(argument.c_str());
      args.push_back(nullptr);
      execvp("Xvfb", const_cast<char**>(args.data()));
    }
    _exit(127);
  }
  close(fds[1]);
  if (logFd >= 0) close(logFd);
  if (mPid < 0) {
    close(fds[0]);
    return false;
  }

  std::string number;
  pollfd waitFor{fds[0], POLLIN, 0};
  while (poll(&waitFor, 1, 20000) > 0) {
    char c;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    number.push_back(c);
  }
  close(fds[0]);
  if (number.empty()) return false;
  mDisplay = ":" + number;
  return true;
}

PrivateXServer::~PrivateXServer() {
  if (mPid <= 0) return;  // never ran: its log stays for whoever reads the test's message
  kill(mPid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100; ++i) {
    if (waitpid(mPid, &status, WNOHANG) == mPid) {
      mPid = -1;
      break;
    }
    usleep(50 * 1000);
  }
  if (mPid > 0) {
    kill(mPid, SIGKILL);
    waitpid(mPid, &status, 0);
  }
  unlink(mLogPath.c_str());
  unlink((mLogPath + ".xorg.log").c_str());
  unlink((mLogPath + ".xorg.log.old").c_str());
}

int PrivateXServer::run(const std::string& command) const {
  const std::string line = "export DISPLAY=" + mDisplay + "; { " + command + "; } >/dev/null 2>&1";
  const int status = std::system(line.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace lv::testing
