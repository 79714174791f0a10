#pragma once

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/wait.h"

namespace lv::testing {

// A PipeWire daemon and WirePlumber of a test's own, on the runtime directory `directory`
// (PIPEWIRE_RUNTIME_DIR), for tests that stop and start them.
class PrivatePipeWire {
 public:
  explicit PrivatePipeWire(const std::string& directory) : mDirectory(directory) {}
  ~PrivatePipeWire() { stop(); }

  void start() {
    mPipeWire = std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/pipewire"});
    ASSERT_TRUE(
        eventually([&] { return access((mDirectory + "/pipewire-0").c_str(), F_OK) == 0; }));
    mWirePlumber = std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/wireplumber"});
  }
  void stop() {
    for (auto* daemon : {&mWirePlumber, &mPipeWire}) {
      if (*daemon) {
        (*daemon)->signal(SIGTERM);
        (*daemon)->waitForExit();
        daemon->reset();
      }
    }
    unlink((mDirectory + "/pipewire-0").c_str());
    unlink((mDirectory + "/pipewire-0.lock").c_str());
  }

 private:
  std::string mDirectory;
  std::unique_ptr<ChildProcess> mPipeWire;
  std::unique_ptr<ChildProcess> mWirePlumber;
};

}  // namespace lv::testing
