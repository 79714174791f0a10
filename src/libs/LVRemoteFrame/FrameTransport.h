#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/video/pixel_buffer.h"

// What the sink's snapshot for tests and benchmarks holds; each transport fills in its part.
struct FrameServingState {
  struct Peer {
    std::string label;  // empty until identified
    bool frameInFlight = false;
    size_t pendingWrites = 0;  // as the socket counts them
    int64_t lastWriteTag = -1;
  };
  uint16_t port = 0;
  size_t sharedMemoryReaders = 0;
  std::vector<Peer> peers;  // TCP readers, oldest first
  bool activelyWriting = false;
  bool hasQueuedBuffer = false;
  bool holdsNewestFrame = false;
  size_t readers() const { return peers.size() + sharedMemoryReaders; }  // both ways
};

// One way for readers to take the sink's frames (loopback TCP, shared memory). The sink calls
// its transports and nothing else calls them; a transport tells the sink what its readers do
// through its events, which only count and log and never call a transport back, so that a
// transport may send them from any of its threads.
class FrameTransport {
 public:
  struct Events {
    // A reader has come; it may not have said yet who it is.
    std::function<void()> readerArrived;
    // It said who it is: 1 for the call's own reader.
    std::function<void(int32_t identification)> readerIdentified;
    // It has gone; its identification, none if it left before saying it.
    std::function<void(std::optional<int32_t> identification)> readerLeft;
    // The transport has stopped serving of its own accord (its listening socket ended).
    std::function<void()> servingEnded;
  };

  enum class Delivery {
    newest,  // a clock's frame: while a write cycle is under way only the newest waits
    now,     // to every reader that can take it now
  };

  virtual ~FrameTransport() = default;

  // Serving, with its line logged, before it returns; false (with a line saying why) when it
  // cannot serve. The events come from now until stopServing.
  virtual bool startServing(Events events) = 0;
  // Closes every reader; no event comes once it returns.
  virtual void stopServing() = 0;
  // Hands the frame to the readers (null: none, and said so where the transport says it). True
  // when it was sent or kept to be sent; never waits for a reader.
  virtual bool deliver(lv::platform::PixelBuffer* frame, Delivery delivery) = 0;

  // Telling the readers that a frame is the one delivered last, from a thread that must not
  // wait (the clock's own), on every transport or on none. prepareRepeat takes, without
  // waiting, what the repeat needs, and is true when the repeat is done with that: the frame is
  // the last one delivered and deliver would do no more than tell the readers so (or has no
  // reader to tell). False (more work is due, or a lock is busy) leaves nothing held. After a
  // true, finishRepeat(true) does what deliver would have done; finishRepeat(false) lets go.
  virtual bool prepareRepeat(lv::platform::PixelBuffer* /*frame*/) { return false; }
  virtual void finishRepeat(bool /*repeat*/) {}

  // For tests and benchmarks.
  virtual void addToStateForTesting(FrameServingState& /*state*/) {}
  // Ends serving as a failure of the transport's own would.
  virtual void endServingForTesting() {}
};
