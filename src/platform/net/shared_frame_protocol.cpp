/*
 * Checks the packets readers send and builds the ones sent to them, with no state of its own. The
 * caller passes in whether the reader has said hello and which sequence number it last got; these
 * decide which message is accepted and how many rows are announced as changed.
 */
#include "platform/net/detail/shared_frame_protocol.h"

#include <cstring>

namespace lv::platform::detail {

namespace wire = sharedframes;

ReaderMessage readReaderMessage(bool saidHello, const uint8_t* bytes, size_t size) {
  ReaderMessage message;
  uint32_t head[2] = {};
  // The two head words are copied only once the packet is known to hold them: one of 7 bytes ends
  // here.
  if (size < sizeof(head)) {
    message.problem = "a message of " + std::to_string(size) + " bytes";
    return message;
  }
  std::memcpy(head, bytes, sizeof(head));
  if (head[0] != wire::kMagic) {
    message.problem = "a message that is not of this protocol";
    return message;
  }
  if (!saidHello) {
    wire::Hello hello;
    if (head[1] != wire::kHello || size != sizeof(hello)) {
      message.problem = "no hello first";
      return message;
    }
    std::memcpy(&hello, bytes, sizeof(hello));
    if (hello.version != wire::kVersion) {
      message.problem = "version " + std::to_string(hello.version) + " of the protocol";
      return message;
    }
    message.kind = ReaderMessage::Kind::hello;
    message.identification = hello.identification;
    return message;
  }
  wire::HandBack handBack;
  // After the hello only a hand-back of the exact size passes, so a second hello is a problem too.
  if (head[1] != wire::kHandBack || size != sizeof(handBack)) {
    message.problem =
        "a message of type " + std::to_string(head[1]) + " and " + std::to_string(size) + " bytes";
    return message;
  }
  std::memcpy(&handBack, bytes, sizeof(handBack));
  message.kind = ReaderMessage::Kind::handBack;
  message.block = handBack.block;
  return message;
}

wire::Format formatMessage(size_t width, size_t height, size_t bytesPerRow, uint32_t pixelFormat) {
  wire::Format format;
  format.width = uint32_t(width);
  format.height = uint32_t(height);
  format.bytesPerRow = uint32_t(bytesPerRow);
  format.pixelFormat = pixelFormat;
  format.blockSize = bytesPerRow * height;
  return format;
}

wire::Frame frameMessage(const NewestSharedFrame& newest, uint64_t lastSequence, uint32_t height) {
  wire::Frame message;
  message.block = newest.block();
  message.sequence = newest.sequence();
  if (lastSequence == newest.sequence()) {
    // Shown again: nothing changed, nothing to map.
    message.type = wire::kSame;
    return message;
  }
  message.type = wire::kFrame;
  // The changed rows to a reader that got the frame before; the whole frame to any other.
  const bool hadPrevious = newest.changedSincePrevious() && lastSequence + 1 == newest.sequence();
  // With the newest sequence at 8, a reader last sent 7 gets the changed rows; one last sent 6
  // missed the changes of 7 and gets 0 to height.
  message.dirtyTop = hadPrevious ? newest.changedTop() : 0;
  message.dirtyBottom = hadPrevious ? newest.changedBottom() : height;
  return message;
}

}  // namespace lv::platform::detail
