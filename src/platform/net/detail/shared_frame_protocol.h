#pragma once

// Inside the shared-memory server only: what a reader's messages mean and what the server says
// to it, in the messages of shared_frames.h.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/net/detail/shared_frame_blocks.h"
#include "platform/net/shared_frames.h"

namespace lv::platform::detail {

// One message of a reader's, read against whether it has said hello yet.
struct ReaderMessage {
  enum class Kind { hello, handBack, broken };
  Kind kind = Kind::broken;
  int32_t identification = 0;  // of a hello
  uint64_t block = 0;          // of a hand-back
  std::string problem;         // what is wrong with a broken one
};
ReaderMessage readReaderMessage(bool saidHello, const uint8_t* bytes, size_t size);

// The answer to a hello.
sharedframes::Format formatMessage(size_t width, size_t height, size_t bytesPerRow,
                                   uint32_t pixelFormat);

// The newest frame, to a reader whose last frame had `lastSequence`: the same again, or the
// frame with the rows it changed (all of them unless the reader had the frame just before).
sharedframes::Frame frameMessage(const NewestSharedFrame& newest, uint64_t lastSequence,
                                 uint32_t height);

}  // namespace lv::platform::detail
