#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "LVRemoteFrame/FrameTransport.h"
#include "platform/graphics/geometry.h"
#include "platform/net/shared_frame_server.h"

// The frames in shared memory, for readers of the same user, on the socket of
// lv::platform::SharedFrameServer in the session's runtime folder, beside the TCP port `port`.
// Served only in a runtime folder of this user's that nobody else may enter; otherwise one line
// says why and the frames go over TCP only. Its readers log the lines TCP readers do.
class SharedMemoryFrameTransport final : public FrameTransport,
                                         private lv::platform::SharedFrameServer::Observer {
 public:
  struct Limits {
    std::chrono::milliseconds stall;
    size_t mostReaders;
  };

  SharedMemoryFrameTransport(std::string streamName, uint16_t port, lv::platform::Size frameSize,
                             Limits limits);
  ~SharedMemoryFrameTransport() override;

  bool startServing(Events events) override;
  void stopServing() override;
  bool deliver(lv::platform::PixelBuffer* frame, Delivery delivery) override;
  bool prepareRepeat(lv::platform::PixelBuffer* frame) override;
  void finishRepeat(bool repeat) override;
  void addToStateForTesting(FrameServingState& state) override;

 private:
  // SharedFrameServer::Observer, on the server's thread.
  void sharedFrameReaderArrived() override;
  void sharedFrameReaderIdentified(int32_t identification) override;
  void sharedFrameReaderLeft(std::optional<int32_t> identification,
                             const std::string& why) override;

  const std::string mStreamName;
  const uint16_t mPort;
  const lv::platform::Size mFrameSize;
  const Limits mLimits;
  Events mEvents;
  std::atomic<size_t> mReaders{0};
  std::unique_ptr<lv::platform::SharedFrameServer> mServer;  // while serving
};
