#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "LVRemoteFrame/FrameData.h"
#include "LVRemoteFrame/FrameTransport.h"
#include "LVRemoteFrame/LVPortWriter.h"
#include "platform/net/tcp_socket.h"
#include "utils/safe_dispatch_queue.h"

// The frames over loopback TCP. Listens on a port the system chooses, announces it under the
// stream name, labels each peer by its 4-byte identification message and writes every frame to
// every peer, skipping frames under back-pressure so that the newest one goes out next.
//
// Back-pressure per connection: a connection that still has a frame in flight is skipped for
// newer frames and gets the newest one as soon as its write completes. So each connection holds
// at most one frame, a slow peer cannot hold back a fast one, and every peer sees frames in the
// order they were submitted. With one peer this is exactly one write cycle at a time with at
// most one newer frame waiting.
//
// Frames go straight from the delivering thread to the connections' I/O threads, and a
// connection whose write completes takes the newest frame itself there (its socket asks for its
// next write; nothing calls back into it): the frame state is under a lock of its own. Accepting,
// identifying and dropping peers happen on the work queue. A peer that takes no byte of a frame for
// the stall limit is dropped; at most `mostPeers` are served at a time.
//
// Made shared (a write completing on an I/O thread keeps it while it runs).
class TcpFrameTransport final : public FrameTransport,
                                public std::enable_shared_from_this<TcpFrameTransport>,
                                private lv::platform::TcpSocketDelegate {
 public:
  struct Limits {
    std::chrono::milliseconds stall;
    size_t mostPeers;
  };

  TcpFrameTransport(std::string streamName, Limits limits);
  ~TcpFrameTransport() override;
  TcpFrameTransport(const TcpFrameTransport&) = delete;
  TcpFrameTransport& operator=(const TcpFrameTransport&) = delete;

  // Listens and announces the port.
  bool startServing(Events events) override;
  void stopServing() override;
  bool deliver(lv::platform::PixelBuffer* frame, Delivery delivery) override;
  // Only with no peer: every peer is written the whole frame again.
  bool prepareRepeat(lv::platform::PixelBuffer* frame) override;
  void addToStateForTesting(FrameServingState& state) override;
  void endServingForTesting() override;

  // Once serving.
  uint16_t port() const { return mPort; }

 private:
  struct Peer {
    uint64_t id = 0;  // never reused, unlike the socket's address
    std::unique_ptr<lv::platform::TcpSocket> socket;
    std::optional<int32_t> identification;  // once it said it
    bool frameInFlight = false;
    uint64_t lastFrameSent = 0;  // number of the newest frame handed to this connection
    int64_t lastWriteTag = -1;
  };

  void listen(bool* connected);
  // The frame state's; with `mFrames` held.
  bool submitLocked(lv::platform::PixelBuffer* pixelBuffer);
  bool writeLocked(lv::platform::PixelBuffer* pixelBuffer);
  lv::platform::TcpSocket::NextWrite newestFrameWriteLocked(Peer& peer);
  void sendNewestFrameLocked(Peer& peer);
  void releaseNewestFrameOnceEveryPeerHasIt();
  bool anyPeerIdle() const;
  Peer* peerForLocked(const lv::platform::TcpSocket& socket);
  // On the I/O thread of the peer's connection, whose write has completed: what it writes next.
  std::optional<lv::platform::TcpSocket::NextWrite> peerDidWriteFrame(uint64_t peerID);

  // TcpSocketDelegate, on the work queue.
  bool implements(lv::platform::TcpSocketDelegate::Operation operation) const override;
  void socketDidAcceptNewSocket(lv::platform::TcpSocket& socket,
                                std::unique_ptr<lv::platform::TcpSocket> newSocket) override;
  void socketDidReadData(lv::platform::TcpSocket& socket, std::vector<uint8_t> data,
                         int64_t tag) override;
  void socketDidDisconnect(lv::platform::TcpSocket& socket, std::error_code error) override;

  const std::string mStreamName;
  const Limits mLimits;
  Events mEvents;
  uint16_t mPort = 0;
  std::unique_ptr<safe_dispatch_queue_t> workQueue;
  struct {
    std::unique_ptr<lv::platform::TcpSocket> socket;
    std::unique_ptr<LVPortWriter> portWriter;
  } server;
  // Guards remoteSockets: deliveries come from the clock queue, write completions from the I/O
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
  } remoteSockets;
};
