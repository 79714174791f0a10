#include "LVRemoteFrame/LVRemoteFrameSink.h"

#include <algorithm>
#include <any>
#include <atomic>
#include <locale>
#include <sstream>

#include "LVRemoteFrame/CVPixelBufferSerialization.h"
#include "platform/dispatch/main_queue.h"
#include "platform/net/shared_frames.h"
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
  return initWithFrameSize(frameSize, Limits{});
}

std::shared_ptr<LVRemoteFrameSink> LVRemoteFrameSink::initWithFrameSize(
    lv::platform::Size frameSize, Limits limits) {
  auto sink = std::make_shared<LVRemoteFrameSink>(Passkey{}, frameSize, limits);
  // Listening starts once the sink is shared, so that the callbacks it brings can keep it alive.
  bool connected = false;
  sink->workQueue->dispatch_sync([&] { sink->listen(frameSize, &connected); });
  LV_ASSERT(connected && "Could not start server!");
  return sink;
}

LVRemoteFrameSink::LVRemoteFrameSink(Passkey, lv::platform::Size frameSize, Limits limits)
    : mLimits(limits) {
  logProgress("Creating LVRemoteFrameSink for " + formatDimension(frameSize.width) + "x" +
              formatDimension(frameSize.height));
  workQueue = std::make_unique<safe_dispatch_queue_t>(kApplicationIdentifier +
                                                      ".lvremoteframesink.workqueue");
}

void LVRemoteFrameSink::listen(lv::platform::Size frameSize, bool* connected) {
  server.socket = TcpSocket::create(this, workQueue->queue());
  server.socket->setConnectionLimit(mLimits.mostPeers);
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
  serveSharedMemory(frameSize, port);
  std::lock_guard lock(mFrames);
  remoteSockets.queuedBuffer.reset();
  remoteSockets.activelyWriting = false;
}

// Readers of this user's may take the frames in shared memory; where the session's runtime folder
// is missing or open to others, one line says so and the frames go over TCP only.
void LVRemoteFrameSink::serveSharedMemory(lv::platform::Size frameSize, uint16_t port) {
  namespace shared = lv::platform::sharedframes;
  std::string why;
  const std::string path = shared::socketPath(streamNameForFrameSize(frameSize), port, &why);
  const std::string folder = path.empty() ? std::string() : shared::runtimeFolder(&why);
  if (!path.empty() && shared::isPrivateFolder(folder, true, &why)) {
    lv::platform::SharedFrameServer::Limits limits;
    limits.stall = mLimits.stall;
    limits.mostReaders = mLimits.mostPeers;
    const auto width = size_t(frameSize.width), height = size_t(frameSize.height);
    server.sharedFrames = lv::platform::SharedFrameServer::start(
        path, width, height, lv::platform::kPixelFormatYUVS, width * 2, this, limits, &why);
  }
  if (server.sharedFrames) {
    logProgress("Serving frames in shared memory at " + path);
  } else {
    logError("Frames only over TCP, not in shared memory: " + why);
  }
}

LVRemoteFrameSink::~LVRemoteFrameSink() {
  // Its thread ends here: no reader arrives or leaves from now on.
  server.sharedFrames.reset();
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
    // Without their delegate first, closing makes no callback and so no delegate call.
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
  workQueue.reset();
}

bool LVRemoteFrameSink::submitLatestPixelBuffer(PixelBuffer* pixelBuffer) {
  const bool shared =
      pixelBuffer && server.sharedFrames && server.sharedFrames->submit(pixelBuffer);
  std::lock_guard lock(mFrames);
  if (shared && remoteSockets.storage.empty()) return true;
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

bool LVRemoteFrameSink::writePixelBuffer(PixelBuffer* pixelBuffer) {
  const bool shared =
      pixelBuffer && server.sharedFrames && server.sharedFrames->submit(pixelBuffer);
  std::lock_guard lock(mFrames);
  if (shared && remoteSockets.storage.empty()) return true;
  return writeLocked(pixelBuffer);
}

bool LVRemoteFrameSink::writeLocked(PixelBuffer* pixelBuffer) {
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

void LVRemoteFrameSink::sendNewestFrameLocked(Peer& peer) {
  const int64_t tag = gWriteCounter.fetch_add(1);
  const FrameData& frame = remoteSockets.newestFrame;
  peer.socket->writeData(TcpSocket::WriteSegment{frame.owner(), frame.data(), frame.size()}, tag);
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
  size_t peers = 0;
  {
    std::lock_guard lock(mFrames);
    Peer peer;
    peer.id = ++remoteSockets.lastPeerID;
    peer.socket = std::move(newSocket);
    peer.lastFrameSent = remoteSockets.newestFrameNumber;  // frames start with the next one
    // Its writes complete on its I/O thread, which then hands it the newest frame itself.
    peer.socket->setWriteCompletionHandler([weak = weak_from_this(), id = peer.id](int64_t) {
      if (auto self = weak.lock()) self->peerDidWriteFrame(id);
    });
    peer.socket->setStallLimit(mLimits.stall);
    remoteSockets.storage.push_back(std::move(peer));
    peers = remoteSockets.storage.size() + remoteSockets.sharedMemoryReaders;
  }
  if (peers == 1) {
    scheduleDelegateCall(
        LVRemoteFrameSinkDelegate::Operation::remoteFrameSinkDidStartAskingForFrames);
  }
  socket.readDataToLength(kIdentificationLength, kIdentificationTag);
  logProgress("Accepted new socket... (" + std::to_string(peers) + ")");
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

void LVRemoteFrameSink::peerDidWriteFrame(uint64_t peerID) {
  std::lock_guard lock(mFrames);
  auto& storage = remoteSockets.storage;
  const auto find = [&] {
    return std::find_if(storage.begin(), storage.end(),
                        [peerID](const Peer& peer) { return peer.id == peerID; });
  };
  auto peer = find();
  if (peer == storage.end()) return;  // gone meanwhile
  peer->frameInFlight = false;

  if (!remoteSockets.queuedBuffer) {
    remoteSockets.activelyWriting = false;
  } else {
    logProgress("Pushing out queued buffer...");
    remoteSockets.activelyWriting = true;
    const PixelBufferRef queued = std::move(remoteSockets.queuedBuffer);
    writeLocked(queued.get());
    peer = find();
  }

  // Skipped while its write was under way, this connection now gets the newest frame.
  if (peer != storage.end() && !peer->frameInFlight &&
      peer->lastFrameSent < remoteSockets.newestFrameNumber &&
      !remoteSockets.newestFrame.isEmpty()) {
    sendNewestFrameLocked(*peer);
  }
  releaseNewestFrameOnceEveryPeerHasIt();
}

void LVRemoteFrameSink::socketDidDisconnect(TcpSocket& socket, std::error_code error) {
  logProgress("Socket did disconnect....");
  if (&socket == server.socket.get()) logProgress("Main server disconnected...");
  if (error == std::errc::timed_out) {
    logError("Dropped a reader that has taken no byte of its frame for " +
             formatDimension(double(mLimits.stall.count()) / 1000.0) + " s");
  }

  std::unique_ptr<TcpSocket> gone;  // closed once the lock is let go
  bool empty = false;
  {
    std::lock_guard lock(mFrames);
    auto& storage = remoteSockets.storage;
    const auto entry = std::find_if(storage.begin(), storage.end(),
                                    [&](const Peer& peer) { return peer.socket.get() == &socket; });
    if (entry != storage.end()) {
      if (labelOf(*entry->socket) == kAvconferencedLabel) {
        logProgress("avconferenced disconnected!!");
      }
      gone = std::move(entry->socket);
      storage.erase(entry);
      logProgress("Disconnected socket... (" +
                  std::to_string(storage.size() + remoteSockets.sharedMemoryReaders) + ")");
    } else {
      logProgress("COULD NOT FIND SOCKET TO DISCONNECT!!!");
    }

    // A write cycle whose completion will never come must not hold back later frames; and the
    // frame waiting for it would reach the other peers after a newer one, so it goes too.
    remoteSockets.activelyWriting = false;
    remoteSockets.queuedBuffer.reset();
    releaseNewestFrameOnceEveryPeerHasIt();
    empty = storage.empty() && remoteSockets.sharedMemoryReaders == 0;
  }
  if (gone) gone->setWriteCompletionHandler(nullptr);
  gone.reset();  // `socket` is gone from here on

  if (empty) {
    scheduleDelegateCall(
        LVRemoteFrameSinkDelegate::Operation::remoteFrameSinkDidStopAskingForFrames);
  }
}

void LVRemoteFrameSink::sharedFrameReaderArrived() {
  logProgress("Did accept new socket (waiting to identify)...");
  size_t peers = 0;
  {
    std::lock_guard lock(mFrames);
    peers = remoteSockets.storage.size() + ++remoteSockets.sharedMemoryReaders;
  }
  if (peers == 1) {
    scheduleDelegateCall(
        LVRemoteFrameSinkDelegate::Operation::remoteFrameSinkDidStartAskingForFrames);
  }
  logProgress("Accepted new socket... (" + std::to_string(peers) + ")");
}

void LVRemoteFrameSink::sharedFrameReaderIdentified(int32_t identification) {
  if (identification == 1) logProgress("avconferenced connected!!");
}

void LVRemoteFrameSink::sharedFrameReaderLeft(std::optional<int32_t> identification,
                                              const std::string&) {
  logProgress("Socket did disconnect....");
  if (identification == 1) logProgress("avconferenced disconnected!!");
  size_t peers = 0;
  {
    std::lock_guard lock(mFrames);
    if (remoteSockets.sharedMemoryReaders > 0) --remoteSockets.sharedMemoryReaders;
    peers = remoteSockets.storage.size() + remoteSockets.sharedMemoryReaders;
  }
  logProgress("Disconnected socket... (" + std::to_string(peers) + ")");
  if (peers == 0) {
    scheduleDelegateCall(
        LVRemoteFrameSinkDelegate::Operation::remoteFrameSinkDidStopAskingForFrames);
  }
}

LVRemoteFrameSink::State LVRemoteFrameSink::stateForTesting() {
  State state;
  workQueue->dispatch_sync([&] {
    state.port = server.socket ? server.socket->localPort() : 0;
    std::lock_guard lock(mFrames);
    for (const auto& peer : remoteSockets.storage) {
      state.peers.push_back({labelOf(*peer.socket), peer.frameInFlight,
                             peer.socket->pendingWriteCount(), peer.lastWriteTag});
    }
    state.sharedMemoryReaders = remoteSockets.sharedMemoryReaders;
    state.activelyWriting = remoteSockets.activelyWriting;
    state.hasQueuedBuffer = bool(remoteSockets.queuedBuffer);
    state.holdsNewestFrame = !remoteSockets.newestFrame.isEmpty();
  });
  return state;
}

void LVRemoteFrameSink::disconnectListeningSocketForTesting() {
  workQueue->dispatch_sync([this] { server.socket->disconnect(); });
}
