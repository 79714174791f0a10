#pragma once

#include <cstdint>
#include <string>

// What the frame server and its readers of the same user say to each other over the Unix
// socket of a stream in shared memory. The frames themselves are memory files that the reader
// maps read-only; per frame the socket carries which block holds it, its number and the rows it
// changed, and the reader hands each block back when it is done with it.
//
// A sequenced-packet socket: every message is one packet of exactly its size, little-endian as
// the machine is. The reader starts with Hello; the server answers with Format and then sends
// Frame (with the block's descriptor) or Same (the reader's last frame again, for a frame that
// did not change) each time a frame goes out. The reader sends HandBack for every block it got,
// once, when it has let go of it.
namespace lv::platform::sharedframes {

constexpr uint32_t kMagic = 0x5246564c;  // "LVFR"
constexpr uint32_t kVersion = 1;

enum MessageType : uint32_t {
  kHello = 1,
  kFormat = 2,
  kFrame = 3,
  kSame = 4,
  kHandBack = 5,
};

struct Hello {
  uint32_t magic = kMagic;
  uint32_t type = kHello;
  uint32_t version = kVersion;
  int32_t identification = 1;  // as the 4 bytes a TCP reader sends first
};

struct Format {
  uint32_t magic = kMagic;
  uint32_t type = kFormat;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bytesPerRow = 0;
  uint32_t pixelFormat = 0;
  uint64_t blockSize = 0;  // of each memory file; the frame is its first height * bytesPerRow
};

struct Frame {
  uint32_t magic = kMagic;
  uint32_t type = kFrame;  // or kSame, which carries no descriptor
  uint64_t block = 0;      // never the same for two memory files of one server
  uint64_t sequence = 0;   // counts up with every new frame
  uint32_t dirtyTop = 0;   // the rows [dirtyTop, dirtyBottom) changed since the last frame sent
  uint32_t dirtyBottom = 0;
};

struct HandBack {
  uint32_t magic = kMagic;
  uint32_t type = kHandBack;
  uint64_t block = 0;
};

static_assert(sizeof(Hello) == 16 && sizeof(Format) == 32 && sizeof(Frame) == 32 &&
              sizeof(HandBack) == 16);

// $XDG_RUNTIME_DIR/lumivane, empty (with the reason in `why`) where the session has no runtime
// folder.
std::string runtimeFolder(std::string* why);
// The socket of stream `streamName` ("RF_1280x720") whose TCP port is `port`, in the runtime
// folder: a reader that found the port through its announcement knows the socket too, and two
// servers of one session never meet. Empty without a runtime folder.
std::string socketPath(const std::string& streamName, uint16_t port, std::string* why);
// Whether `folder` is a folder (not a link) of this user's that nobody else may enter or write;
// `create` makes it (mode 0700) when it is not there. False with the reason in `why`.
bool isPrivateFolder(const std::string& folder, bool create, std::string* why);

}  // namespace lv::platform::sharedframes
