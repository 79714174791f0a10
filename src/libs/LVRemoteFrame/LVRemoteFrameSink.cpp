#include "LVRemoteFrame/LVRemoteFrameSink.h"

#include <algorithm>
#include <any>
#include <atomic>
#include <locale>
#include <sstream>

#include "LVRemoteFrame/CVPixelBufferSerialization.h"
#include "platform/dispatch/main_queue.h"
#include "platform/system/assertion.h"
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

// Numbers as the stream name writes them: general notation, 6 significant digits, and never
// the user's digit grouping, which a reader would not expect.
std::string formatDimension(double value) {
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << value;
  return text.str();
}

std::string labelOf(const TcpSocket& socket) {
  const auto* label = std::any_cast<std::string>(&socket.userData());
  return label ? *label : std::string();
}

}  // namespace

std::string LVRemoteFrameSink::streamNameForFrameSize(lv::platform::Size frameSize) {
  return "RF_" + formatDimension(frameSize.width) + "x" + formatDimension(frameSize.height);
}

std::shared_ptr<LVRemoteFrameSink> LVRemoteFrameSink::initWithFrameSize(
    lv::platform::Size frameSize) {
  auto sink = std::make_shared<LVRemoteFrameSink>(Passkey{}, frameSize);
  // Listening starts once the sink is shared, so that the callbacks it brings can keep it alive.
  bool connected = false;
  sink->workQueue->dispatch_sync([&] { sink->listen(frameSize, &connected); });
  LV_ASSERT(connected && "Could not start server!");
  return sink;
}

LVRemoteFrameSink::LVRemoteFrameSink(Passkey, lv::platform::Size frameSize) {
  logProgress("Creating LVRemoteFrameSink for " + formatDimension(frameSize.width) + "x" +
              formatDimension(frameSize.height));
  workQueue = std::make_unique<safe_dispatch_queue_t>(kApplicationIdentifier +
                                                      ".lvremoteframesink.workqueue");
}

void LVRemoteFrameSink::listen(lv::platform::Size frameSize, bool* connected) {
  server.socket = TcpSocket::create(this, workQueue->queue());
  std::error_code error;
  *connected = server.socket->acceptOnLoopback(0, error);
  if (!*connected) {
    logError("Cannot listen on the loopback interface: " + error.message());
    return;
  }
  const uint16_t port = server.socket->localPort();
  logProgress("Listening on port: " + std::to_string(port));
  server.portWriter.reset();
  server.portWriter = std::make_unique<LVPortWriter>(streamNameForFrameSize(frameSize), port);
  remoteSockets.queuedBuffer.reset();
  remoteSockets.activelyWriting = false;
}

LVRemoteFrameSink::~LVRemoteFrameSink() {
  workQueue->dispatch_sync([this] {
    // No reply may name a port that is about to close.
    server.portWriter.reset();
    // Without their delegate first, closing makes no callback and so no delegate call.
    for (auto& peer : remoteSockets.storage) {
      peer.socket->setDelegateSynchronously(nullptr);
      peer.socket->disconnect();
    }
    remoteSockets.storage.clear();
    if (server.socket) {
      server.socket->setDelegateSynchronously(nullptr);
      server.socket->disconnect();
      server.socket.reset();
    }
    remoteSockets.queuedBuffer.reset();
    remoteSockets.newestFrame = FrameData();
  });
  workQueue.reset();
}

bool LVRemoteFrameSink::submitLatestPixelBuffer(PixelBuffer* pixelBuffer) {
  bool result = false;
  workQueue->dispatch_sync([&] {
    if (remoteSockets.activelyWriting) {
      logProgress("Deferring...");
      // The older waiting frame is never sent.
      remoteSockets.queuedBuffer = PixelBufferRef::retaining(pixelBuffer);
      result = true;
      // Only the peers with a write pending wait: the others, among them any that connected
      // behind a stalled one, get the frame now, and the waiting ones get it as the newest
      // frame when their writes complete.
      if (pixelBuffer && anyPeerIdle()) {
        remoteSockets.queuedBuffer.reset();
        writeOnQueue(pixelBuffer);
      }
      return;
    }
    remoteSockets.activelyWriting = true;
    result = writeOnQueue(pixelBuffer);
  });
  return result;
}

bool LVRemoteFrameSink::writePixelBuffer(PixelBuffer* pixelBuffer) {
  bool result = false;
  workQueue->dispatch_sync([&] { result = writeOnQueue(pixelBuffer); });
  return result;
}

bool LVRemoteFrameSink::writeOnQueue(PixelBuffer* pixelBuffer) {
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
    if (!peer.frameInFlight) sendNewestFrame(peer);
  }
  releaseNewestFrameOnceEveryPeerHasIt();
  return true;
}

void LVRemoteFrameSink::sendNewestFrame(Peer& peer) {
  const int64_t tag = gWriteCounter.fetch_add(1);
  const FrameData& frame = remoteSockets.newestFrame;
  peer.socket->writeData({{frame.owner(), frame.data(), frame.size()}}, tag);
  peer.frameInFlight = true;
  peer.lastFrameSent = remoteSockets.newestFrameNumber;
  peer.lastWriteTag = tag;
}

void LVRemoteFrameSink::releaseNewestFrameOnceEveryPeerHasIt() {
  const bool someoneWaits = std::any_of(
      remoteSockets.storage.begin(), remoteSockets.storage.end(),
      [this](const Peer& peer) { return peer.lastFrameSent < remoteSockets.newestFrameNumber; });
  // The writes hold the block themselves; the sink lets go of its own reference.
  if (!someoneWaits) remoteSockets.newestFrame = FrameData();
}

bool LVRemoteFrameSink::anyPeerIdle() const {
  return std::any_of(remoteSockets.storage.begin(), remoteSockets.storage.end(),
                     [](const Peer& peer) { return !peer.frameInFlight; });
}

LVRemoteFrameSink::Peer* LVRemoteFrameSink::peerFor(const TcpSocket& socket) {
  for (auto& peer : remoteSockets.storage) {
    if (peer.socket.get() == &socket) return &peer;
  }
  return nullptr;
}

void LVRemoteFrameSink::scheduleDelegateCall(LVRemoteFrameSinkDelegate::Operation operation) {
  auto self = weak_from_this().lock();
  if (!self) return;  // being destroyed: teardown makes no delegate call
  lv::platform::postToMainQueue([self = std::move(self), operation] {
    LVRemoteFrameSinkDelegate* receiver = self->delegate;
    if (!receiver || !receiver->implements(operation)) return;
    if (operation == LVRemoteFrameSinkDelegate::Operation::remoteFrameSinkDidStartAskingForFrames) {
      receiver->remoteFrameSinkDidStartAskingForFrames(*self);
    } else {
      receiver->remoteFrameSinkDidStopAskingForFrames(*self);
    }
  });
}

bool LVRemoteFrameSink::implements(lv::platform::TcpSocketDelegate::Operation) const {
  return true;
}

void LVRemoteFrameSink::socketDidAcceptNewSocket(TcpSocket&, std::unique_ptr<TcpSocket> newSocket) {
  logProgress("Did accept new socket (waiting to identify)...");
  TcpSocket& socket = *newSocket;
  Peer peer;
  peer.socket = std::move(newSocket);
  peer.lastFrameSent = remoteSockets.newestFrameNumber;  // frames start with the next one
  remoteSockets.storage.push_back(std::move(peer));
  if (remoteSockets.storage.size() == 1) {
    scheduleDelegateCall(
        LVRemoteFrameSinkDelegate::Operation::remoteFrameSinkDidStartAskingForFrames);
  }
  socket.readDataToLength(kIdentificationLength, kIdentificationTag);
  logProgress("Accepted new socket... (" + std::to_string(remoteSockets.storage.size()) + ")");
}

void LVRemoteFrameSink::socketDidReadData(TcpSocket& socket, std::vector<uint8_t> data,
                                          int64_t tag) {
  if (tag != kIdentificationTag || data.size() < kIdentificationLength) return;
  const auto value = static_cast<int32_t>(uint32_t(data[0]) | uint32_t(data[1]) << 8 |
                                          uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24);
  if (value == 1) {
    socket.setUserData(std::string(kAvconferencedLabel));
    logProgress("avconferenced connected!!");
  } else {
    socket.setUserData(std::string(kOtherLabel));
  }
  // Nothing more is ever read from this peer.
}

void LVRemoteFrameSink::socketDidWriteData(TcpSocket& socket, int64_t) {
  if (Peer* peer = peerFor(socket)) peer->frameInFlight = false;

  if (!remoteSockets.queuedBuffer) {
    remoteSockets.activelyWriting = false;
  } else {
    logProgress("Pushing out queued buffer...");
    remoteSockets.activelyWriting = true;
    const PixelBufferRef queued = std::move(remoteSockets.queuedBuffer);
    writeOnQueue(queued.get());
  }

  // Skipped while its write was under way, this connection now gets the newest frame.
  Peer* peer = peerFor(socket);
  if (peer && !peer->frameInFlight && peer->lastFrameSent < remoteSockets.newestFrameNumber &&
      !remoteSockets.newestFrame.isEmpty()) {
    sendNewestFrame(*peer);
  }
  releaseNewestFrameOnceEveryPeerHasIt();
}

void LVRemoteFrameSink::socketDidDisconnect(TcpSocket& socket, std::error_code) {
  logProgress("Socket did disconnect....");
  if (&socket == server.socket.get()) logProgress("Main server disconnected...");

  auto& storage = remoteSockets.storage;
  const auto entry = std::find_if(storage.begin(), storage.end(),
                                  [&](const Peer& peer) { return peer.socket.get() == &socket; });
  if (entry != storage.end()) {
    if (labelOf(*entry->socket) == kAvconferencedLabel) logProgress("avconferenced disconnected!!");
    storage.erase(entry);  // closes the socket; `socket` is gone from here on
    logProgress("Disconnected socket... (" + std::to_string(storage.size()) + ")");
  } else {
    logProgress("COULD NOT FIND SOCKET TO DISCONNECT!!!");
  }

  // A write cycle whose completion will never come must not hold back later frames; and the
  // frame waiting for it would reach the other peers after a newer one, so it goes too.
  remoteSockets.activelyWriting = false;
  remoteSockets.queuedBuffer.reset();
  releaseNewestFrameOnceEveryPeerHasIt();

  if (storage.empty()) {
    scheduleDelegateCall(
        LVRemoteFrameSinkDelegate::Operation::remoteFrameSinkDidStopAskingForFrames);
  }
}

LVRemoteFrameSink::State LVRemoteFrameSink::stateForTesting() {
  State state;
  workQueue->dispatch_sync([&] {
    state.port = server.socket ? server.socket->localPort() : 0;
    for (const auto& peer : remoteSockets.storage) {
      state.peers.push_back({labelOf(*peer.socket), peer.frameInFlight,
                             peer.socket->pendingWriteCount(), peer.lastWriteTag});
    }
    state.activelyWriting = remoteSockets.activelyWriting;
    state.hasQueuedBuffer = bool(remoteSockets.queuedBuffer);
    state.holdsNewestFrame = !remoteSockets.newestFrame.isEmpty();
  });
  return state;
}

void LVRemoteFrameSink::disconnectListeningSocketForTesting() {
  workQueue->dispatch_sync([this] { server.socket->disconnect(); });
}
