/*
 * Hands frames to readers on this machine through a SharedFrameServer, which exists only between a
 * successful startServing and stopServing. The frame calls test that pointer first: without a
 * server deliver refuses the frame, while prepareRepeat has no objection to a repeat. In the other
 * direction the server reports its readers through the observer methods, which keep the count and
 * forward to the events given to startServing.
 */
#include "LVRemoteFrame/SharedMemoryFrameTransport.h"

#include "platform/net/shared_frames.h"
#include "platform/system/log.h"

using lv::platform::logError;
using lv::platform::logProgress;

SharedMemoryFrameTransport::SharedMemoryFrameTransport(std::string streamName, uint16_t port,
                                                       lv::platform::Size frameSize, Limits limits)
    : mStreamName(std::move(streamName)), mPort(port), mFrameSize(frameSize), mLimits(limits) {}

SharedMemoryFrameTransport::~SharedMemoryFrameTransport() { stopServing(); }

// Where the session's runtime folder is missing or open to others, one line says so.
bool SharedMemoryFrameTransport::startServing(Events events) {
  // Stored before the server starts, since its thread may report a reader at once.
  mEvents = std::move(events);
  namespace shared = lv::platform::sharedframes;
  std::string why;
  const std::string path = shared::socketPath(mStreamName, mPort, &why);
  // Asked only with a path in hand, so that `why` keeps the reason socketPath gave.
  const std::string folder = path.empty() ? std::string() : shared::runtimeFolder(&why);
  if (!path.empty() && shared::isPrivateFolder(folder, true, &why)) {
    lv::platform::SharedFrameServer::Limits limits;
    limits.stall = mLimits.stall;
    limits.mostReaders = mLimits.mostReaders;
    const auto width = size_t(mFrameSize.width), height = size_t(mFrameSize.height);
    // Packed 4:2:2 takes two bytes per pixel, so a row of 1280 pixels is 2560 bytes.
    mServer = lv::platform::SharedFrameServer::start(
        path, width, height, lv::platform::kPixelFormatYUVS, width * 2, this, limits, &why);
  }
  if (mServer) {
    logProgress("Serving frames in shared memory at " + path);
  } else {
    logError("Frames only over TCP, not in shared memory: " + why);
  }
  return bool(mServer);
}

// Its thread ends here: no reader arrives or leaves from now on.
void SharedMemoryFrameTransport::stopServing() { mServer.reset(); }

bool SharedMemoryFrameTransport::deliver(lv::platform::PixelBuffer* frame, Delivery) {
  return frame && mServer && mServer->submit(frame);
}

bool SharedMemoryFrameTransport::prepareRepeat(lv::platform::PixelBuffer* frame) {
  return frame && (!mServer || mServer->prepareRepeat(frame));
}

void SharedMemoryFrameTransport::finishRepeat(bool repeat) {
  if (mServer) mServer->finishRepeat(repeat);
}

void SharedMemoryFrameTransport::addToStateForTesting(FrameServingState& state) {
  state.sharedMemoryReaders += mReaders.load();
}

void SharedMemoryFrameTransport::sharedFrameReaderArrived() {
  ++mReaders;
  mEvents.readerArrived();
}

void SharedMemoryFrameTransport::sharedFrameReaderIdentified(int32_t identification) {
  mEvents.readerIdentified(identification);
}

void SharedMemoryFrameTransport::sharedFrameReaderLeft(std::optional<int32_t> identification,
                                                       const std::string&) {
  logProgress("Socket did disconnect....");
  // The test keeps the unsigned count from wrapping below zero. Test and decrement are separate
  // steps, which relies on the observer calls coming from the server's one thread.
  if (mReaders.load() > 0) --mReaders;
  mEvents.readerLeft(identification);
}
