#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "LVRemoteFrame/FrameData.h"
#include "LVRemoteFrame/LVPortWriter.h"
#include "platform/graphics/geometry.h"
#include "platform/net/shared_frame_server.h"
#include "platform/net/tcp_socket.h"
#include "platform/video/pixel_buffer.h"
#include "utils/safe_dispatch_queue.h"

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

// The local TCP frame server. Listens on a loopback port the system chooses, announces it under
// the stream name "RF_<width>x<height>", labels each peer by its 4-byte identification message
// and writes every frame it sends to every peer, skipping frames under back-pressure so that the
// newest one goes out next.
//
// Shared ownership: delegate calls are posted to the main queue and keep the sink alive until
// they have run, so the last reference may be dropped there. Destruction closes every connection
// without a delegate call.
//
// Back-pressure per connection: a connection that still has a frame in flight is skipped for
// newer frames and gets the newest one as soon as its write completes. So each connection holds
// at most one frame, a slow peer cannot hold back a fast one, and every peer sees frames in the
// order they were submitted. With one peer this is exactly one write cycle at a time with at
// most one newer frame waiting.
//
// Frames go straight from the submitting thread to the connections' I/O threads, and a
// connection whose write completes takes the newest frame itself there: the frame state is under
// a lock of its own. Accepting, identifying and dropping peers happen on the work queue. A peer
// that takes no byte of a frame for kStallLimit is dropped; at most kMostPeers are served at a
// time.
//
// Readers of the same user may take the frames in shared memory instead, on the socket of
// lv::platform::SharedFrameServer in the session's runtime folder: they count as peers as TCP
// readers do, and the lines logged for them are the same.
class LVRemoteFrameSink final : public std::enable_shared_from_this<LVRemoteFrameSink>,
                                private lv::platform::TcpSocketDelegate,
                                private lv::platform::SharedFrameServer::Observer {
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

  LVRemoteFrameSink(Passkey, lv::platform::Size frameSize, Limits limits);
  ~LVRemoteFrameSink() override;
  LVRemoteFrameSink(const LVRemoteFrameSink&) = delete;
  LVRemoteFrameSink& operator=(const LVRemoteFrameSink&) = delete;

  // A plain store; call it on the main thread.
  void setDelegate(LVRemoteFrameSinkDelegate* newDelegate) { delegate = newDelegate; }

  // True when the buffer was written or kept to be written later, false when nothing was sent.
  // Never waits for the network. The sink keeps a reference to what it keeps.
  bool submitLatestPixelBuffer(lv::platform::PixelBuffer* pixelBuffer);
  // Serialises now and writes to every peer without a frame in flight; true when the frame was
  // written or kept for a peer.
  bool writePixelBuffer(lv::platform::PixelBuffer* pixelBuffer);

  // "RF_1280x720" for 1280 × 720.
  static std::string streamNameForFrameSize(lv::platform::Size frameSize);

  // For tests and benchmarks: a snapshot taken on the work queue.
  struct PeerState {
    std::string label;  // empty until identified
    bool frameInFlight = false;
    size_t pendingWrites = 0;  // as the socket counts them
    int64_t lastWriteTag = -1;
  };
  struct State {
    uint16_t port = 0;
    size_t sharedMemoryReaders = 0;
    std::vector<PeerState> peers;  // oldest first
    bool activelyWriting = false;
    bool hasQueuedBuffer = false;
    bool holdsNewestFrame = false;
    size_t readers() const { return peers.size() + sharedMemoryReaders; }  // both ways
  };
  State stateForTesting();
  // Ends listening as a failure of the listening socket would.
  void disconnectListeningSocketForTesting();

 private:
  struct Peer {
    uint64_t id = 0;  // never reused, unlike the socket's address
    std::unique_ptr<lv::platform::TcpSocket> socket;
    bool frameInFlight = false;
    uint64_t lastFrameSent = 0;  // number of the newest frame handed to this connection
    int64_t lastWriteTag = -1;
  };

  void listen(lv::platform::Size frameSize, bool* connected);
  // The frame state's; with `mFrames` held.
  bool writeLocked(lv::platform::PixelBuffer* pixelBuffer);
  void sendNewestFrameLocked(Peer& peer);
  void releaseNewestFrameOnceEveryPeerHasIt();
  bool anyPeerIdle() const;
  Peer* peerFor(const lv::platform::TcpSocket& socket);
  // On the I/O thread of the peer's connection.
  void peerDidWriteFrame(uint64_t peerID);
  void scheduleDelegateCall(LVRemoteFrameSinkDelegate::Operation operation);

  // TcpSocketDelegate, on the work queue.
  bool implements(lv::platform::TcpSocketDelegate::Operation operation) const override;
  void socketDidAcceptNewSocket(lv::platform::TcpSocket& socket,
                                std::unique_ptr<lv::platform::TcpSocket> newSocket) override;
  void socketDidReadData(lv::platform::TcpSocket& socket, std::vector<uint8_t> data,
                         int64_t tag) override;
  void socketDidDisconnect(lv::platform::TcpSocket& socket, std::error_code error) override;

  // SharedFrameServer::Observer, on the shared-memory server's thread.
  void sharedFrameReaderArrived() override;
  void sharedFrameReaderIdentified(int32_t identification) override;
  void sharedFrameReaderLeft(std::optional<int32_t> identification,
                             const std::string& why) override;
  void serveSharedMemory(lv::platform::Size frameSize, uint16_t port);

  const Limits mLimits;
  LVRemoteFrameSinkDelegate* delegate = nullptr;
  std::unique_ptr<safe_dispatch_queue_t> workQueue;
  struct {
    std::unique_ptr<lv::platform::TcpSocket> socket;
    std::unique_ptr<LVPortWriter> portWriter;
    std::unique_ptr<lv::platform::SharedFrameServer> sharedFrames;  // none where not offered
  } server;
  // Guards remoteSockets: submits come from the clock queue, write completions from the I/O
  // threads, arrivals and departures from the work queue.
  mutable std::mutex mFrames;
  struct {
    std::vector<Peer> storage;
    lv::platform::PixelBufferRef queuedBuffer;
    bool activelyWriting = false;
    // The last frame written, held while a peer that was skipped still has to get it.
    FrameData newestFrame;
    uint64_t newestFrameNumber = 0;
    uint64_t lastPeerID = 0;
    size_t sharedMemoryReaders = 0;  // peers of the shared-memory server
  } remoteSockets;
};
