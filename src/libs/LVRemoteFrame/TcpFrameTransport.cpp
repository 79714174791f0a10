#include "LVRemoteFrame/TcpFrameTransport.h"

#include <algorithm>
#include <atomic>
#include <locale>
#include <sstream>

#include "LVRemoteFrame/CVPixelBufferSerialization.h"
#include "platform/system/log.h"
#include "utils/application_identifier.h"

namespace {

using lv::platform::logError;
using lv::platform::logProgress;
using lv::platform::PixelBuffer;
using lv::platform::PixelBufferRef;
using lv::platform::TcpSocket;

constexpr char kAvconferencedLabel[] = "avconferenced";
constexpr char kOtherLabel[] = "other";
constexpr int64_t kIdentificationTag = 0;
constexpr size_t kIdentificationLength = 4;

// One counter for the whole process, one step per frame write (one write per peer per frame).
std::atomic<int64_t> gWriteCounter{0};

// Seconds as the drop line writes them: "30", "1.5", never in the user's digit grouping.
std::string formatSeconds(std::chrono::milliseconds limit) {
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << double(limit.count()) / 1000.0;
  return text.str();
}

}  // namespace

TcpFrameTransport::TcpFrameTransport(std::string streamName, Limits limits)
    : mStreamName(std::move(streamName)), mLimits(limits) {
  workQueue = std::make_unique<safe_dispatch_queue_t>(kApplicationIdentifier +
                                                      ".lvremoteframesink.workqueue");
}

// Also after a start that failed: the listening socket goes before the queue it reports on.
TcpFrameTransport::~TcpFrameTransport() {
  stopServing();
  workQueue.reset();
}

bool TcpFrameTransport::startServing(Events events) {
  mEvents = std::move(events);
  bool connected = false;
  workQueue->dispatch_sync([&] { listen(&connected); });
  return connected;
}

void TcpFrameTransport::listen(bool* connected) {
  server.socket = TcpSocket::create(this, workQueue->queue());
  server.socket->setConnectionLimit(mLimits.mostPeers);
  std::error_code error;
  *connected = server.socket->acceptOnLoopback(0, error);
  if (!*connected) {
    logError("Cannot listen on the loopback interface: " + error.message());
    return;
  }
  mPort = server.socket->localPort();
  logProgress("Listening on port: " + std::to_string(mPort));
  server.portWriter.reset();
  server.portWriter = std::make_unique<LVPortWriter>(mStreamName, mPort);
  std::lock_guard lock(mFrames);
  remoteSockets.queuedBuffer.reset();
  remoteSockets.activelyWriting = false;
}

void TcpFrameTransport::stopServing() {
  workQueue->dispatch_sync([this] {
    // No reply may name a port that is about to close.
    server.portWriter.reset();
    std::vector<Peer> peers;
    {
      std::lock_guard lock(mFrames);
      peers.swap(remoteSockets.storage);
      remoteSockets.queuedBuffer.reset();
      remoteSockets.newestFrame = FrameData();
    }
    // Without their delegate first, closing makes no callback and so no event.
    for (auto& peer : peers) {
      peer.socket->setWriteCompletionHandler(nullptr);
      peer.socket->setDelegateSynchronously(nullptr);
      peer.socket->disconnect();
    }
    peers.clear();
    if (server.socket) {
      server.socket->setDelegateSynchronously(nullptr);
      server.socket->disconnect();
      server.socket.reset();
    }
  });
}

bool TcpFrameTransport::deliver(PixelBuffer* pixelBuffer, Delivery delivery) {
  std::lock_guard lock(mFrames);
  // Nobody to write to: nothing is kept (a write cycle never outlives the last peer).
  if (pixelBuffer && remoteSockets.storage.empty()) return false;
  return delivery == Delivery::newest ? submitLocked(pixelBuffer) : writeLocked(pixelBuffer);
}

// With no peer, deliver keeps nothing and writes nothing; a peer that comes after this takes
// its first frame from the next delivery, as one that came just after a delivery does.
bool TcpFrameTransport::prepareRepeat(PixelBuffer*) {
  std::unique_lock lock(mFrames, std::try_to_lock);
  return lock.owns_lock() && remoteSockets.storage.empty();
}

bool TcpFrameTransport::submitLocked(PixelBuffer* pixelBuffer) {
  if (remoteSockets.activelyWriting) {
    logProgress("Deferring...");
    // The older waiting frame is never sent.
    remoteSockets.queuedBuffer = PixelBufferRef::retaining(pixelBuffer);
    // Only the peers with a write pending wait: the others, among them any that connected
    // behind a stalled one, get the frame now, and the waiting ones get it as the newest
    // frame when their writes complete.
    if (pixelBuffer && anyPeerIdle()) {
      remoteSockets.queuedBuffer.reset();
      writeLocked(pixelBuffer);
    }
    return true;
  }
  remoteSockets.activelyWriting = true;
  return writeLocked(pixelBuffer);
}

bool TcpFrameTransport::writeLocked(PixelBuffer* pixelBuffer) {
  if (!pixelBuffer) {
    logError("Got empty frame buffer!!");
    remoteSockets.activelyWriting = false;
    return false;
  }
  if (remoteSockets.storage.empty()) {
    remoteSockets.activelyWriting = false;
    return false;
  }
  remoteSockets.newestFrame = CVPixelBufferSerialize_YUVS(pixelBuffer);
  ++remoteSockets.newestFrameNumber;
  for (auto& peer : remoteSockets.storage) {
    if (!peer.frameInFlight) sendNewestFrameLocked(peer);
  }
  releaseNewestFrameOnceEveryPeerHasIt();
  return true;
}

TcpSocket::NextWrite TcpFrameTransport::newestFrameWriteLocked(Peer& peer) {
  const int64_t tag = gWriteCounter.fetch_add(1);
  const FrameData& frame = remoteSockets.newestFrame;
  peer.frameInFlight = true;
  peer.lastFrameSent = remoteSockets.newestFrameNumber;
  peer.lastWriteTag = tag;
  return {TcpSocket::WriteSegment{frame.owner(), frame.data(), frame.size()}, tag};
}

void TcpFrameTransport::sendNewestFrameLocked(Peer& peer) {
  TcpSocket::NextWrite write = newestFrameWriteLocked(peer);
  peer.socket->writeData(std::move(write.segment), write.tag);
}

void TcpFrameTransport::releaseNewestFrameOnceEveryPeerHasIt() {
  const bool someoneWaits = std::any_of(
      remoteSockets.storage.begin(), remoteSockets.storage.end(),
      [this](const Peer& peer) { return peer.lastFrameSent < remoteSockets.newestFrameNumber; });
  // The writes hold the block themselves; the transport lets go of its own reference.
  if (!someoneWaits) remoteSockets.newestFrame = FrameData();
}

bool TcpFrameTransport::anyPeerIdle() const {
  return std::any_of(remoteSockets.storage.begin(), remoteSockets.storage.end(),
                     [](const Peer& peer) { return !peer.frameInFlight; });
}

TcpFrameTransport::Peer* TcpFrameTransport::peerForLocked(const TcpSocket& socket) {
  for (auto& peer : remoteSockets.storage) {
    if (peer.socket.get() == &socket) return &peer;
  }
  return nullptr;
}

bool TcpFrameTransport::implements(lv::platform::TcpSocketDelegate::Operation) const {
  return true;
}

void TcpFrameTransport::socketDidAcceptNewSocket(TcpSocket&, std::unique_ptr<TcpSocket> newSocket) {
  TcpSocket& socket = *newSocket;
  {
    std::lock_guard lock(mFrames);
    Peer peer;
    peer.id = ++remoteSockets.lastPeerID;
    peer.socket = std::move(newSocket);
    peer.lastFrameSent = remoteSockets.newestFrameNumber;  // frames start with the next one
    // Its writes complete on its I/O thread, which then hands it the newest frame itself.
    peer.socket->setWriteCompletionHandler(
        [weak = weak_from_this(), id = peer.id](int64_t) -> std::optional<TcpSocket::NextWrite> {
          if (auto self = weak.lock()) return self->peerDidWriteFrame(id);
          return std::nullopt;
        });
    peer.socket->setStallLimit(mLimits.stall);
    remoteSockets.storage.push_back(std::move(peer));
  }
  mEvents.readerArrived();
  socket.readDataToLength(kIdentificationLength, kIdentificationTag);
}

void TcpFrameTransport::socketDidReadData(TcpSocket& socket, std::vector<uint8_t> data,
                                          int64_t tag) {
  if (tag != kIdentificationTag || data.size() < kIdentificationLength) return;
  const auto value = static_cast<int32_t>(uint32_t(data[0]) | uint32_t(data[1]) << 8 |
                                          uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24);
  {
    std::lock_guard lock(mFrames);
    if (Peer* peer = peerForLocked(socket)) peer->identification = value;
  }
  mEvents.readerIdentified(value);
  // Nothing more is ever read from this peer.
}

std::optional<TcpSocket::NextWrite> TcpFrameTransport::peerDidWriteFrame(uint64_t peerID) {
  std::lock_guard lock(mFrames);
  auto& storage = remoteSockets.storage;
  const auto peer = std::find_if(storage.begin(), storage.end(),
                                 [peerID](const Peer& each) { return each.id == peerID; });
  if (peer == storage.end()) return std::nullopt;  // gone meanwhile

  // The peer counts as busy meanwhile: its frame goes back to its socket as the next write.
  if (!remoteSockets.queuedBuffer) {
    remoteSockets.activelyWriting = false;
  } else {
    logProgress("Pushing out queued buffer...");
    remoteSockets.activelyWriting = true;
    const PixelBufferRef queued = std::move(remoteSockets.queuedBuffer);
    writeLocked(queued.get());
  }

  // Skipped while its write was under way, this connection now gets the newest frame.
  std::optional<TcpSocket::NextWrite> next;
  if (peer->lastFrameSent < remoteSockets.newestFrameNumber &&
      !remoteSockets.newestFrame.isEmpty()) {
    next = newestFrameWriteLocked(*peer);
  } else {
    peer->frameInFlight = false;
  }
  releaseNewestFrameOnceEveryPeerHasIt();
  return next;
}

void TcpFrameTransport::socketDidDisconnect(TcpSocket& socket, std::error_code error) {
  logProgress("Socket did disconnect....");
  const bool listener = &socket == server.socket.get();
  if (listener) logProgress("Main server disconnected...");
  if (error == std::errc::timed_out) {
    logError("Dropped a reader that has taken no byte of its frame for " +
             formatSeconds(mLimits.stall) + " s");
  }

  std::unique_ptr<TcpSocket> gone;  // closed once the lock is let go
  bool found = false;
  std::optional<int32_t> identification;
  {
    std::lock_guard lock(mFrames);
    auto& storage = remoteSockets.storage;
    const auto entry = std::find_if(storage.begin(), storage.end(),
                                    [&](const Peer& peer) { return peer.socket.get() == &socket; });
    if (entry != storage.end()) {
      found = true;
      identification = entry->identification;
      gone = std::move(entry->socket);
      storage.erase(entry);
    } else {
      logProgress("COULD NOT FIND SOCKET TO DISCONNECT!!!");
    }

    // A write cycle whose completion will never come must not hold back later frames; and the
    // frame waiting for it would reach the other peers after a newer one, so it goes too.
    remoteSockets.activelyWriting = false;
    remoteSockets.queuedBuffer.reset();
    releaseNewestFrameOnceEveryPeerHasIt();
  }
  if (gone) gone->setWriteCompletionHandler(nullptr);
  gone.reset();  // `socket` is gone from here on

  if (found) {
    mEvents.readerLeft(identification);
  } else if (listener) {
    mEvents.servingEnded();
  }
}

void TcpFrameTransport::addToStateForTesting(FrameServingState& state) {
  workQueue->dispatch_sync([&] {
    state.port = server.socket ? server.socket->localPort() : 0;
    std::lock_guard lock(mFrames);
    for (const auto& peer : remoteSockets.storage) {
      const char* label = !peer.identification        ? ""
                          : *peer.identification == 1 ? kAvconferencedLabel
                                                      : kOtherLabel;
      state.peers.push_back(
          {label, peer.frameInFlight, peer.socket->pendingWriteCount(), peer.lastWriteTag});
    }
    state.activelyWriting = remoteSockets.activelyWriting;
    state.hasQueuedBuffer = bool(remoteSockets.queuedBuffer);
    state.holdsNewestFrame = !remoteSockets.newestFrame.isEmpty();
  });
}

void TcpFrameTransport::endServingForTesting() {
  workQueue->dispatch_sync([this] { server.socket->disconnect(); });
}
