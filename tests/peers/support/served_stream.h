#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "LVRemoteFrame/LVRemoteFrameSink.h"
#include "platform/dispatch/main_queue.h"
#include "platform/dispatch/thread_executor.h"
#include "support/frames.h"
#include "support/wait.h"

namespace lv::testing {

// A sink of the library, in this process, fed numbered frames at a steady pace like the clock.
// Numbers go on rising across restarts of the sink, as a restarted application's frames are
// newer than the old one's.
struct ServedStream : ::testing::Test {
  lv::platform::ThreadExecutor mainThread;
  std::shared_ptr<LVRemoteFrameSink> sink;
  unsigned width = 64;
  unsigned height = 48;
  std::atomic<bool> pumping{false};
  std::atomic<uint64_t> lastNumber{0};  // of the newest frame submitted
  std::thread pump;
  std::mutex stateMutex;
  size_t mostPendingWrites = 0;
  // When set, the pump sends the next frame only once every peer not labelled so has taken the
  // last one: a reader that keeps up then misses no frame, whatever the others do.
  std::string slowLabel;

  void SetUp() override { lv::platform::bindMainQueue(&mainThread); }
  void TearDown() override {
    stopPump();
    sink.reset();
    mainThread.drain();
    lv::platform::bindMainQueue(nullptr);
  }

  void serve(unsigned frameWidth, unsigned frameHeight,
             std::chrono::milliseconds interval = std::chrono::milliseconds(10)) {
    width = frameWidth;
    height = frameHeight;
    sink = LVRemoteFrameSink::initWithFrameSize({double(width), double(height)});
    pumping = true;
    pump = std::thread([this, interval] {
      while (pumping) {
        const uint64_t number = lastNumber + 1;
        sink->submitLatestPixelBuffer(numberedFrame(number, width, height).get());
        lastNumber = number;
        if (!slowLabel.empty()) {
          eventually([&] {
            for (const auto& peer : sink->stateForTesting().peers) {
              if (peer.label != slowLabel && peer.frameInFlight) return false;
            }
            return true;
          });
        }
        for (const auto& peer : sink->stateForTesting().peers) {
          std::lock_guard lock(stateMutex);
          mostPendingWrites = std::max(mostPendingWrites, peer.pendingWrites);
        }
        std::this_thread::sleep_for(interval);
      }
    });
  }

  void stopPump() {
    pumping = false;
    if (pump.joinable()) pump.join();
  }

  // The application quits: its frames stop and every connection closes.
  void quit() {
    stopPump();
    sink.reset();
  }

  size_t peerCount() { return sink ? sink->stateForTesting().readers() : 0; }

  std::string streamName() const {
    return "RF_" + std::to_string(width) + "x" + std::to_string(height);
  }
  size_t frameBytes() const { return size_t(width) * height * 2; }
};

}  // namespace lv::testing
