#include "LVRemoteFrame/LVRemoteFrameSink.h"

#include <locale>
#include <sstream>

#include "LVRemoteFrame/SharedMemoryFrameTransport.h"
#include "LVRemoteFrame/TcpFrameTransport.h"
#include "platform/dispatch/main_queue.h"
#include "platform/system/assertion.h"
#include "platform/system/log.h"

namespace {

using lv::platform::logProgress;
using lv::platform::PixelBuffer;

// Numbers as the stream name writes them: general notation, 6 significant digits, and never
// the user's digit grouping, which a reader would not expect.
std::string formatDimension(double value) {
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << value;
  return text.str();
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
  logProgress("Creating LVRemoteFrameSink for " + formatDimension(frameSize.width) + "x" +
              formatDimension(frameSize.height));
  auto sink = std::make_shared<LVRemoteFrameSink>(Passkey{});
  // Serving starts once the sink is shared, so that the delegate calls it brings can keep it
  // alive.
  const bool connected = sink->serve(frameSize, limits);
  LV_ASSERT(connected && "Could not start server!");
  return sink;
}

std::shared_ptr<LVRemoteFrameSink> LVRemoteFrameSink::initWithTransportsForTesting(
    std::vector<std::shared_ptr<FrameTransport>> transports) {
  auto sink = std::make_shared<LVRemoteFrameSink>(Passkey{});
  for (auto& transport : transports) {
    if (sink->startTransport(*transport)) sink->mTransports.push_back(std::move(transport));
  }
  return sink->mTransports.empty() ? nullptr : sink;
}

LVRemoteFrameSink::LVRemoteFrameSink(Passkey) {}

// TCP must serve; shared memory is offered beside it where it can be, on a socket named after
// the TCP port, so that a reader that found the port knows the socket too. Shared memory comes
// first: its readers are told of a frame before the TCP writes start, and at the end its
// socket goes before the port it is named after.
bool LVRemoteFrameSink::serve(lv::platform::Size frameSize, Limits limits) {
  const std::string streamName = streamNameForFrameSize(frameSize);
  auto tcp = std::make_shared<TcpFrameTransport>(
      streamName, TcpFrameTransport::Limits{limits.stall, limits.mostPeers});
  if (!startTransport(*tcp)) return false;
  auto shared = std::make_shared<SharedMemoryFrameTransport>(
      streamName, tcp->port(), frameSize,
      SharedMemoryFrameTransport::Limits{limits.stall, limits.mostPeers});
  if (startTransport(*shared)) mTransports.push_back(std::move(shared));
  mTransports.push_back(std::move(tcp));
  return true;
}

bool LVRemoteFrameSink::startTransport(FrameTransport& transport) {
  FrameTransport::Events events;
  events.readerArrived = [this] { countArrival(); };
  events.readerIdentified = [this](int32_t identification) { noteIdentification(identification); };
  events.readerLeft = [this](std::optional<int32_t> identification) {
    countDeparture(identification);
  };
  events.servingEnded = [this] { noteTransportEnded(); };
  return transport.startServing(std::move(events));
}

LVRemoteFrameSink::~LVRemoteFrameSink() {
  for (auto& transport : mTransports) transport->stopServing();
  mTransports.clear();
}

bool LVRemoteFrameSink::submitLatestPixelBuffer(PixelBuffer* pixelBuffer) {
  return deliver(pixelBuffer, FrameTransport::Delivery::newest);
}

bool LVRemoteFrameSink::writePixelBuffer(PixelBuffer* pixelBuffer) {
  return deliver(pixelBuffer, FrameTransport::Delivery::now);
}

bool LVRemoteFrameSink::deliver(PixelBuffer* pixelBuffer, FrameTransport::Delivery delivery) {
  bool sent = false;
  for (auto& transport : mTransports) sent = transport->deliver(pixelBuffer, delivery) || sent;
  return sent;
}

// All or nothing: no reader hears of the frame unless every transport can tell its own.
bool LVRemoteFrameSink::repeatPixelBufferWithoutWaiting(PixelBuffer* pixelBuffer) {
  if (!pixelBuffer) return false;
  size_t prepared = 0;
  while (prepared < mTransports.size() && mTransports[prepared]->prepareRepeat(pixelBuffer)) {
    ++prepared;
  }
  const bool repeat = prepared == mTransports.size();
  for (size_t i = 0; i < prepared; ++i) mTransports[i]->finishRepeat(repeat);
  return repeat;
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

void LVRemoteFrameSink::countArrival() {
  logProgress("Did accept new socket (waiting to identify)...");
  size_t readers = 0;
  {
    std::lock_guard lock(mReadersLock);
    readers = ++mReaders;
  }
  if (readers == 1) {
    scheduleDelegateCall(
        LVRemoteFrameSinkDelegate::Operation::remoteFrameSinkDidStartAskingForFrames);
  }
  logProgress("Accepted new socket... (" + std::to_string(readers) + ")");
}

void LVRemoteFrameSink::noteIdentification(int32_t identification) {
  if (identification == 1) logProgress("avconferenced connected!!");
}

void LVRemoteFrameSink::countDeparture(std::optional<int32_t> identification) {
  if (identification == 1) logProgress("avconferenced disconnected!!");
  size_t readers = 0;
  {
    std::lock_guard lock(mReadersLock);
    if (mReaders > 0) --mReaders;
    readers = mReaders;
  }
  logProgress("Disconnected socket... (" + std::to_string(readers) + ")");
  if (readers == 0) {
    scheduleDelegateCall(
        LVRemoteFrameSinkDelegate::Operation::remoteFrameSinkDidStopAskingForFrames);
  }
}

// A transport that ends of its own with no reader left anywhere: asking for frames has stopped.
void LVRemoteFrameSink::noteTransportEnded() {
  bool none = false;
  {
    std::lock_guard lock(mReadersLock);
    none = mReaders == 0;
  }
  if (none) {
    scheduleDelegateCall(
        LVRemoteFrameSinkDelegate::Operation::remoteFrameSinkDidStopAskingForFrames);
  }
}

LVRemoteFrameSink::State LVRemoteFrameSink::stateForTesting() {
  State state;
  for (auto& transport : mTransports) transport->addToStateForTesting(state);
  return state;
}

void LVRemoteFrameSink::disconnectListeningSocketForTesting() {
  for (auto& transport : mTransports) transport->endServingForTesting();
}
