/*
 * Receives frames from a server on the same machine over a Unix socket that carries only small
 * messages; the pixels stay in shared memory blocks whose descriptors come with the messages.
 * connect() exchanges hello and format and fixes the block size; nextFrame() then waits for a
 * message, has map() find or make the block's mapping, and lends the caller a pointer into it. A
 * block that another replaces is handed back at the start of the following nextFrame() call. Frame
 * pointers last no longer than the connection, which unmaps its blocks when destroyed.
 */
#include "shared_frame_connection.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "platform/net/shared_frames.h"
#include "platform/video/pixel_buffer.h"

namespace lv::reader {

namespace wire = lv::platform::sharedframes;
using Clock = std::chrono::steady_clock;

namespace {

// The socket keeps message boundaries, so a short count is an error and not a reason to send the
// rest. MSG_NOSIGNAL makes a vanished server an EPIPE error here, where SIGPIPE would by default
// end the process.
bool sendAll(int fd, const void* bytes, size_t size, std::string* error) {
  for (;;) {
    const ssize_t sent = send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent == ssize_t(size)) return true;
    if (sent < 0 && errno == EINTR) continue;
    *error = std::string("cannot write to the frame server: ") +
             (sent < 0 ? std::strerror(errno) : "short write");
    return false;
  }
}

}  // namespace

std::unique_ptr<SharedFrameConnection> SharedFrameConnection::connect(const std::string& path,
                                                                      int32_t identification,
                                                                      unsigned width,
                                                                      unsigned height,
                                                                      std::string* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy below includes the terminating NUL, so a path that exactly fills sun_path is already
  // too long.
  if (path.empty() || path.size() >= sizeof(address.sun_path)) {
    *error = "no socket path";
    return nullptr;
  }
  const std::string folder = path.substr(0, path.rfind('/'));
  if (!wire::isPrivateFolder(folder, false, error)) return nullptr;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("cannot make a socket: ") + std::strerror(errno);
    return nullptr;
  }
  // From here the connection owns the socket: the early returns below rely on its destructor to
  // close it.
  std::unique_ptr<SharedFrameConnection> connection(
      new SharedFrameConnection(fd, size_t(width) * 2, height));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    *error = "cannot connect to " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != geteuid()) {
    *error = "the server at " + path + " is not this user's";
    return nullptr;
  }
  wire::Hello hello;
  hello.identification = identification;
  if (!sendAll(fd, &hello, sizeof(hello), error)) return nullptr;
  // A server that takes the hello and says nothing is not waited for long.
  timeval patience{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
  wire::Format format;
  // With MSG_TRUNC, recv reports the message's full length even when it exceeds the buffer, so an
  // overlong answer fails the size test instead of passing cut off. A timeout gives -1 and ends in
  // the same refusal.
  const ssize_t size = recv(fd, &format, sizeof(format), MSG_TRUNC);
  timeval forever{0, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &forever, sizeof(forever));
  if (size != ssize_t(sizeof(format)) || format.magic != wire::kMagic ||
      format.type != wire::kFormat) {
    *error = "the server at " + path + " did not answer with its format";
    return nullptr;
  }
  if (format.width != width || format.height != height || format.bytesPerRow != width * 2 ||
      format.pixelFormat != lv::platform::kPixelFormatYUVS ||
      format.blockSize < connection->mFrameSize) {
    *error = "the server's frames are " + std::to_string(format.width) + "x" +
             std::to_string(format.height) + ", not the stream's";
    return nullptr;
  }
  // Mappings are made and removed with this size, so it must not change once a block is mapped.
  connection->mBlockSize = size_t(format.blockSize);
  return connection;
}

SharedFrameConnection::~SharedFrameConnection() {
  for (const Mapping& mapping : mMapped) {
    munmap(const_cast<uint8_t*>(mapping.bytes), mBlockSize);
  }
  close(mFd);
}

SharedFrameConnection::Result SharedFrameConnection::nextFrame(
    const uint8_t** frame, bool* repeated, std::optional<RowSpan>* changed,
    std::optional<Clock::time_point> deadline, const std::function<bool()>& shouldStop,
    std::string* error) {
  // The block that the previous call replaced goes back only now, so the caller can still compare
  // the older frame with the newer one until it asks for the next.
  if (mToHandBack) {
    if (!handBack(*mToHandBack, error)) return Result::failed;
    mToHandBack.reset();
  }
  for (;;) {
    if (shouldStop && shouldStop()) return Result::stopped;
    // Waiting in slices of at most 100 ms bounds how long a stop request goes unnoticed while no
    // message comes. With 30 ms to the deadline the slice is 30; less than 1 ms rounds down to 0
    // and returns stopped.
    int wait = 100;
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return Result::stopped;
      wait = int(std::min<long long>(wait, left));
    }
    pollfd polled{mFd, POLLIN, 0};
    const int ready = poll(&polled, 1, wait);
    if (ready < 0 && errno != EINTR) {
      *error = std::string("cannot wait for the frame server: ") + std::strerror(errno);
      return Result::failed;
    }
    if (ready <= 0) continue;

    wire::Frame message;
    iovec piece{&message, sizeof(message)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    msghdr header{};
    header.msg_iov = &piece;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof(control);
    const ssize_t size = recvmsg(mFd, &header, MSG_CMSG_CLOEXEC);
    if (size < 0 && errno == EINTR) continue;
    if (size == 0) return Result::ended;
    if (size < 0) {
      *error = std::string("cannot read from the frame server: ") + std::strerror(errno);
      return Result::failed;
    }
    // As many as the control block holds: nothing allocated per frame.
    int received[sizeof(control) / sizeof(int)];
    size_t receivedCount = 0;
    for (cmsghdr* item = CMSG_FIRSTHDR(&header); item; item = CMSG_NXTHDR(&header, item)) {
      if (item->cmsg_level != SOL_SOCKET || item->cmsg_type != SCM_RIGHTS) continue;
      // Received descriptors belong to this process and would leak if not closed, so they are
      // collected even where a message should carry none. The header's length is taken off first:
      // one 4-byte descriptor gives a count of 1.
      const size_t count = (item->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count && receivedCount < std::size(received); ++i) {
        std::memcpy(&received[receivedCount++], CMSG_DATA(item) + i * sizeof(int), sizeof(int));
      }
    }
    const auto closeReceived = [&] {
      for (size_t i = 0; i < receivedCount; ++i) close(received[i]);
    };
    const bool wellFormed = size == ssize_t(sizeof(message)) && message.magic == wire::kMagic &&
                            !(header.msg_flags & (MSG_TRUNC | MSG_CTRUNC));
    // A repeat carries no descriptor and must name the block last returned, whose mapping still
    // exists because map() does not evict the current block. mLastSequence is left alone.
    if (wellFormed && message.type == wire::kSame && receivedCount == 0 && mCurrent &&
        *mCurrent == message.block) {
      const auto mapping = std::find_if(mMapped.begin(), mMapped.end(),
                                        [&](const Mapping& m) { return m.block == message.block; });
      if (mapping == mMapped.end()) break;
      *frame = mapping->bytes;
      *repeated = true;
      *changed = RowSpan{};
      return Result::frame;
    }
    if (!wellFormed || message.type != wire::kFrame || receivedCount != 1 ||
        message.sequence <= mLastSequence) {
      closeReceived();
      break;
    }
    // map() must run while mCurrent still names the old block, which protects that block from
    // eviction. The descriptor can be closed right after, since a mapping outlives it.
    const uint8_t* bytes = map(message.block, received[0], error);
    close(received[0]);
    if (!bytes) return Result::failed;
    if (mCurrent && *mCurrent != message.block) mToHandBack = *mCurrent;
    // The rows are counted from the frame of the sequence number before, which must be ours.
    const bool follows = mLastSequence != 0 && message.sequence == mLastSequence + 1 &&
                         message.dirtyTop <= message.dirtyBottom &&
                         message.dirtyBottom <= mFrameSize / mBytesPerRow;
    *changed =
        follows ? std::optional(RowSpan{message.dirtyTop, message.dirtyBottom}) : std::nullopt;
    // Set only after the comparisons above, which need the old values. If the last sequence was 7,
    // frame 8 with rows 100 to 180 passes them on, while frame 9 gives no span; nor does the first
    // frame.
    mCurrent = message.block;
    mLastSequence = message.sequence;
    *frame = bytes;
    *repeated = false;
    return Result::frame;
  }
  *error = "the frame server sent what this reader does not understand";
  return Result::failed;
}

const uint8_t* SharedFrameConnection::map(uint64_t block, int fd, std::string* error) {
  ++mUses;
  // A known block number reuses its mapping without looking at the new descriptor. Being shared,
  // the mapping shows what the server has written since.
  for (Mapping& mapping : mMapped) {
    if (mapping.block == block) {
      mapping.lastUsed = mUses;
      return mapping.bytes;
    }
  }
  struct stat status {};
  // Reading mapped pages beyond the file's end raises SIGBUS, so a file shorter than a block is
  // refused before mapping; a longer one is accepted.
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
      uint64_t(status.st_size) < mBlockSize) {
    *error = "the frame server's block is not a memory file of the frame's size";
    return nullptr;
  }
  void* bytes = mmap(nullptr, mBlockSize, PROT_READ, MAP_SHARED, fd, 0);
  if (bytes == MAP_FAILED) {
    *error = std::string("cannot map a frame: ") + std::strerror(errno);
    return nullptr;
  }
  if (mMapped.size() >= kMostMapped) {
    // The block used longest ago, never the one still shown.
    auto oldest = mMapped.end();
    // With last uses 5, 9 and 7, and the block of 5 current, the one of 7 goes. This needs
    // kMostMapped to be at least 2, so that a block other than the current one exists.
    for (auto each = mMapped.begin(); each != mMapped.end(); ++each) {
      if (mCurrent && each->block == *mCurrent) continue;
      if (oldest == mMapped.end() || each->lastUsed < oldest->lastUsed) oldest = each;
    }
    munmap(const_cast<uint8_t*>(oldest->bytes), mBlockSize);
    mMapped.erase(oldest);
  }
  mMapped.push_back({block, static_cast<const uint8_t*>(bytes), mUses});
  return static_cast<const uint8_t*>(bytes);
}

bool SharedFrameConnection::handBack(uint64_t block, std::string* error) {
  wire::HandBack message;
  message.block = block;
  return sendAll(mFd, &message, sizeof(message), error);
}

}  // namespace lv::reader
