#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "changed_rows.h"
#include "frame_connection.h"

namespace lv::reader {

// The reader's end of the frame server's shared-memory socket: frames arrive as memory files of
// the server's, mapped read-only here, and each goes back to the server once the next one has
// come and been shown. Only a server of this user's, in a runtime folder nobody else may enter,
// is spoken to.
class SharedFrameConnection {
 public:
  // Connects, says hello and checks that the server's frames are `width` x `height` YUY2.
  // Nothing, with the reason in `error`, where the server offers no shared memory.
  static std::unique_ptr<SharedFrameConnection> connect(const std::string& path,
                                                        int32_t identification, unsigned width,
                                                        unsigned height, std::string* error);
  ~SharedFrameConnection();
  SharedFrameConnection(const SharedFrameConnection&) = delete;
  SharedFrameConnection& operator=(const SharedFrameConnection&) = delete;

  using Result = FrameConnection::Result;
  // The next frame: its bytes, readable until the call after the next (so that the frame before
  // stays readable while this one is shown). `repeated` says that it is the frame before,
  // unchanged; `changed` holds the rows that differ from the frame before, where the server says
  // (nothing: any may). As FrameConnection::readFrame for the other results (a server that
  // breaks the protocol is `failed`).
  Result nextFrame(const uint8_t** frame, bool* repeated, std::optional<RowSpan>* changed,
                   std::optional<std::chrono::steady_clock::time_point> deadline,
                   const std::function<bool()>& shouldStop, std::string* error);

  // Mappings kept for blocks that may come again.
  static constexpr size_t kMostMapped = 6;

 private:
  SharedFrameConnection(int fd, size_t bytesPerRow, size_t height)
      : mFd(fd), mBytesPerRow(bytesPerRow), mFrameSize(bytesPerRow * height) {}
  struct Mapping {
    uint64_t block = 0;
    const uint8_t* bytes = nullptr;
    uint64_t lastUsed = 0;
  };
  const uint8_t* map(uint64_t block, int fd, std::string* error);
  bool handBack(uint64_t block, std::string* error);

  const int mFd;
  const size_t mBytesPerRow;
  const size_t mFrameSize;
  size_t mBlockSize = 0;
  std::vector<Mapping> mMapped;
  uint64_t mUses = 0;
  std::optional<uint64_t> mCurrent;     // the block of the last frame, held until the next
  std::optional<uint64_t> mToHandBack;  // the block of the frame before, held one call longer
  uint64_t mLastSequence = 0;
};

}  // namespace lv::reader
