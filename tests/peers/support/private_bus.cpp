/*
 * Runs a dbus-daemon as a child process for the lifetime of one object. The constructor forks, the
 * child execs the daemon with descriptor 3 as the place to print its address, and the parent reads
 * that line from a pipe before exporting it in the environment. The destructor ends the child and
 * reaps it.
 */
#include "private_bus.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace lv::testing {

PrivateSessionBus::PrivateSessionBus() {
  int address[2];
  if (pipe(address) != 0) throw std::runtime_error("pipe failed");
  mPid = fork();
  if (mPid < 0) throw std::runtime_error("fork failed");
  if (mPid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the test
    close(address[0]);
    dup2(address[1], 3);
    execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
           "--print-address=3", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Without closing its own write end the parent would get no end of file from a child that failed
  // to exec, and would sit out the 10 second poll instead.
  close(address[1]);
  std::string line;
  pollfd readable{address[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos && poll(&readable, 1, 10000) == 1) {
    char chunk[256];
    const ssize_t count = read(address[0], chunk, sizeof(chunk));
    if (count <= 0) break;
    line.append(chunk, size_t(count));
  }
  close(address[0]);
  if (line.find('\n') == std::string::npos) {
    kill(mPid, SIGTERM);
    waitpid(mPid, nullptr, 0);
    throw std::runtime_error("dbus-daemon did not start");
  }
  mAddress = line.substr(0, line.find('\n'));
  setenv("DBUS_SESSION_BUS_ADDRESS", mAddress.c_str(), 1);
}

PrivateSessionBus::~PrivateSessionBus() {
  if (mPid > 0) {
    kill(mPid, SIGTERM);
    waitpid(mPid, nullptr, 0);
  }
}

namespace {

// The daemon stays until the process exits (it dies with it): the process's connection to it
// lives that long too.
PrivateSessionBus* gBus = nullptr;

class PrivateSessionBusEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!gBus) gBus = new PrivateSessionBus();
  }
};

}  // namespace

void usePrivateSessionBusForAllTests() {
  ::testing::AddGlobalTestEnvironment(new PrivateSessionBusEnvironment);
}

}  // namespace lv::testing
