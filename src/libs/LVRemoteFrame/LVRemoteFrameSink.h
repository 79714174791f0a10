#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "LVRemoteFrame/FrameTransport.h"
#include "platform/graphics/geometry.h"
#include "platform/video/pixel_buffer.h"

class LVRemoteFrameSink;

// Both operations are optional; the sink asks implements() before each call. They run on the
// main queue.
class LVRemoteFrameSinkDelegate {
 public:
  enum class Operation {
    remoteFrameSinkDidStartAskingForFrames,
    remoteFrameSinkDidStopAskingForFrames,
  };

  virtual ~LVRemoteFrameSinkDelegate() = default;
  virtual bool implements(Operation operation) const = 0;

  // The first peer has connected.
  virtual void remoteFrameSinkDidStartAskingForFrames(LVRemoteFrameSink& /*sink*/) {}
  // The last peer has gone.
  virtual void remoteFrameSinkDidStopAskingForFrames(LVRemoteFrameSink& /*sink*/) {}
};

// The local frame server. Serves the frames to local readers over loopback TCP, on a port the
// system chooses and announced under the stream name "RF_<width>x<height>" (TcpFrameTransport),
// and to readers of the same user in shared memory where the session's runtime folder allows
// (SharedMemoryFrameTransport). The sink hands each frame to both through FrameTransport and
// counts their readers as one: the first to come and the last to go are told to the delegate,
// and the lines logged for a reader are the same either way.
//
// Shared ownership: delegate calls are posted to the main queue and keep the sink alive until
// they have run, so the last reference may be dropped there. Destruction closes every reader
// without a delegate call.
class LVRemoteFrameSink final : public std::enable_shared_from_this<LVRemoteFrameSink> {
  struct Passkey {};

 public:
  // A peer whose frame makes no progress for this long is dropped (a reader that was suspended
  // connects again when it wakes).
  static constexpr std::chrono::seconds kStallLimit{30};
  // Peers served at a time; more are refused at once.
  static constexpr size_t kMostPeers = 32;
  struct Limits {
    std::chrono::milliseconds stall = kStallLimit;
    size_t mostPeers = kMostPeers;  // on each of the two ways
  };

  // Listens and announces the port before it returns. The delegate is unset.
  static std::shared_ptr<LVRemoteFrameSink> initWithFrameSize(lv::platform::Size frameSize);
  static std::shared_ptr<LVRemoteFrameSink> initWithFrameSize(lv::platform::Size frameSize,
                                                              Limits limits);
  // For tests: a sink over the caller's transports, started, given frames and stopped in this
  // order; one that does not start is left out. Null when none starts.
  static std::shared_ptr<LVRemoteFrameSink> initWithTransportsForTesting(
      std::vector<std::shared_ptr<FrameTransport>> transports);

  explicit LVRemoteFrameSink(Passkey);
  ~LVRemoteFrameSink();
  LVRemoteFrameSink(const LVRemoteFrameSink&) = delete;
  LVRemoteFrameSink& operator=(const LVRemoteFrameSink&) = delete;

  // A plain store; call it on the main thread.
  void setDelegate(LVRemoteFrameSinkDelegate* newDelegate) { delegate = newDelegate; }

  // True when the buffer was written or kept to be written later, false when nothing was sent.
  // Never waits for the network. The sink keeps a reference to what it keeps.
  bool submitLatestPixelBuffer(lv::platform::PixelBuffer* pixelBuffer);
  // Tells the readers that `pixelBuffer`, the frame submitted last, is the one they have, when
  // every transport can at once with no more work than that; false, with nothing sent, when it
  // has to be submitted instead. Never waits on a lock: for the clock's own thread.
  bool repeatPixelBufferWithoutWaiting(lv::platform::PixelBuffer* pixelBuffer);
  // Serialises now and writes to every peer without a frame in flight; true when the frame was
  // written or kept for a peer.
  bool writePixelBuffer(lv::platform::PixelBuffer* pixelBuffer);

  // "RF_1280x720" for 1280 × 720.
  static std::string streamNameForFrameSize(lv::platform::Size frameSize);

  // For tests and benchmarks: a snapshot of every transport's readers.
  using PeerState = FrameServingState::Peer;
  using State = FrameServingState;
  State stateForTesting();
  // Ends listening as a failure of the listening socket would.
  void disconnectListeningSocketForTesting();

 private:
  bool serve(lv::platform::Size frameSize, Limits limits);
  bool startTransport(FrameTransport& transport);
  bool deliver(lv::platform::PixelBuffer* pixelBuffer, FrameTransport::Delivery delivery);
  void scheduleDelegateCall(LVRemoteFrameSinkDelegate::Operation operation);

  // The transports' events, from their threads: they count and log, and call no transport.
  void countArrival();
  void noteIdentification(int32_t identification);
  void countDeparture(std::optional<int32_t> identification);
  void noteTransportEnded();

  LVRemoteFrameSinkDelegate* delegate = nullptr;
  // Given frames and stopped in this order; set before the sink is handed out.
  std::vector<std::shared_ptr<FrameTransport>> mTransports;
  std::mutex mReadersLock;
  size_t mReaders = 0;  // of every transport
};
