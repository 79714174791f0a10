#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame_code.h"

namespace lv::reader {
class FrameConnection;
}

namespace lv::demo {

// A frame reader that counts what it receives and, from the frame code in each frame, the
// latency from the screen change to the whole frame having arrived. Reads on a thread of its
// own. Each place where a code may show (one per display) is tried in turn.
class StreamMeter {
 public:
  struct Figures {
    uint64_t frames = 0;
    double seconds = 0;  // from the first to the last frame
    double framesPerSecond = 0;
    uint64_t changes = 0;  // frames that showed a new code
    double medianMs = 0;
    double p95Ms = 0;
  };

  StreamMeter(std::vector<CodePlacement> placements, unsigned width = 1280, unsigned height = 720);
  ~StreamMeter();
  StreamMeter(const StreamMeter&) = delete;
  StreamMeter& operator=(const StreamMeter&) = delete;

  // Connects to the frame server on the local port, identifies itself and starts reading.
  bool start(uint16_t port, std::string* error);
  // Stops reading and closes the connection.
  void stop();
  // Whether the connection is still open (false once the server closed it).
  bool isReading() const { return mReading; }
  // Starts a new measurement: what was received so far no longer counts.
  void reset();
  Figures figures() const;
  // The last reading error, if the server closed the connection or it failed.
  std::string error() const;

 private:
  void run();
  void record(const uint8_t* frame, std::chrono::steady_clock::time_point when);

  const std::vector<CodePlacement> mPlacements;
  const unsigned mWidth, mHeight;
  std::unique_ptr<lv::reader::FrameConnection> mConnection;
  std::thread mThread;
  std::atomic<bool> mStop{false};
  std::atomic<bool> mReading{false};

  mutable std::mutex mMutex;
  uint64_t mFrames = 0;
  std::chrono::steady_clock::time_point mFirst, mLast;
  int32_t mLastCode = -1;
  std::vector<double> mLatencies;
  std::string mError;
};

// The value below which `share` of the values lie (nearest rank); 0 without values.
double percentile(std::vector<double> values, double share);

}  // namespace lv::demo
