#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/video/pixel_buffer.h"

namespace lv::platform {

// Serves frames in shared memory to readers of the same user, on a Unix socket in the session's
// runtime folder (see shared_frames.h for what is said on it). A frame whose bytes are already
// in a memory file (PixelBuffer::sharedMemory) goes out as it is; any other is copied once into
// one of the server's own. A block that a reader holds is never written, as the reader holds a
// reference to its buffer here; a reader holds at most `mostHeld` blocks, and one that holds
// them all gets the newest frame once it hands one back, so that it can neither make the memory
// grow nor hold back the others. A reader that hands nothing back for `stall` while a frame
// waits for it is dropped, as one that breaks the protocol is at once.
//
// The observer is told from the server's own thread; once the server is destroyed it is told
// nothing more.
class SharedFrameServer {
 public:
  class Observer {
   public:
    virtual ~Observer() = default;
    virtual void sharedFrameReaderArrived() = 0;
    virtual void sharedFrameReaderIdentified(int32_t identification) = 0;
    // `identification`: none when it left before its hello; `why`: empty when the reader closed
    // its end.
    virtual void sharedFrameReaderLeft(std::optional<int32_t> identification,
                                       const std::string& why) = 0;
  };

  struct Limits {
    std::chrono::milliseconds stall{30000};
    size_t mostReaders = 32;
    size_t mostHeld = 3;
  };

  // Listening on `path` (in a folder of this user's that nobody else may enter) before it
  // returns; nullptr with the reason in `why` otherwise.
  static std::unique_ptr<SharedFrameServer> start(const std::string& path, size_t width,
                                                  size_t height, uint32_t pixelFormat,
                                                  size_t bytesPerRow, Observer* observer,
                                                  Limits limits, std::string* why);
  ~SharedFrameServer();
  SharedFrameServer(const SharedFrameServer&) = delete;
  SharedFrameServer& operator=(const SharedFrameServer&) = delete;

  // Hands the frame to every reader that can take it now, and keeps it for those that cannot;
  // the same buffer again tells the readers that have it to show it again. False when no
  // reader has said hello. Never waits for a reader.
  bool submit(PixelBuffer* buffer);
  // Submitting, in two steps, from a thread that must not wait. prepareRepeat takes the
  // server's lock without waiting and keeps it when `buffer` is the frame submitted last (or no
  // reader has said hello), so that submitting it again would only tell the readers so; false,
  // holding nothing, otherwise. After a true, finishRepeat(true) submits it, as submit would,
  // and finishRepeat(false) lets go; either way on the same thread.
  bool prepareRepeat(PixelBuffer* buffer);
  void finishRepeat(bool repeat);

  const std::string& path() const;
  size_t readerCountForTesting() const;

  class Impl;

 private:
  explicit SharedFrameServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> mImpl;
};

}  // namespace lv::platform
