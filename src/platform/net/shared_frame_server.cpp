#include "platform/net/shared_frame_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/net/shared_frames.h"
#include "platform/system/log.h"
#include "platform/system/thread.h"
#include "platform/video/frame_block_pool.h"

namespace lv::platform {

using Clock = std::chrono::steady_clock;
namespace wire = sharedframes;

namespace {

// One line at once, then at most one a second that counts what happened meanwhile.
class ThrottledRefusals {
 public:
  explicit ThrottledRefusals(std::string what) : mWhat(std::move(what)) {}
  void note(const std::string& detail) {
    const auto now = Clock::now();
    ++mUnsaid;
    if (mLastSaid && now - *mLastSaid < std::chrono::seconds(1)) return;
    say(detail);
    mLastSaid = now;
  }
  void flush() {
    if (mUnsaid == 0 || (mLastSaid && Clock::now() - *mLastSaid < std::chrono::seconds(1))) {
      return;
    }
    say("");
    mLastSaid = Clock::now();
  }

 private:
  void say(const std::string& detail) {
    logError(mUnsaid == 1 && !detail.empty()
                 ? mWhat + ": " + detail
                 : mWhat + ": " + std::to_string(mUnsaid) + " in the last second");
    mUnsaid = 0;
  }
  const std::string mWhat;
  size_t mUnsaid = 0;
  std::optional<Clock::time_point> mLastSaid;
};

}  // namespace

class SharedFrameServer::Impl {
 public:
  Impl(std::string path, int listening, int wake, size_t width, size_t height, uint32_t pixelFormat,
       size_t bytesPerRow, Observer* observer, Limits limits)
      : mPath(std::move(path)),
        mListening(listening),
        mWake(wake),
        mWidth(width),
        mHeight(height),
        mPixelFormat(pixelFormat),
        mBytesPerRow(bytesPerRow),
        mObserver(observer),
        mLimits(limits),
        mCopies(width, height, pixelFormat, bytesPerRow, 2) {}

  ~Impl() {
    mStopping = true;
    wake();
    if (mThread.joinable()) mThread.join();
    for (Reader& reader : mReaders) close(reader.fd);
    unlink(mPath.c_str());
    close(mListening);
    close(mWake);
  }

  void run() {
    mThread = startThread("lv-shm-frames", [this] { serve(); });
  }

  bool submit(PixelBuffer* buffer) {
    std::lock_guard lock(mMutex);
    const bool anyone = std::any_of(mReaders.begin(), mReaders.end(),
                                    [](const Reader& reader) { return reader.identified; });
    if (!anyone) {
      // Nobody to show it to: nothing is kept.
      mNewest.submitted.reset();
      mNewest.shared.reset();
      return false;
    }
    if (!buffer) return false;
    if (buffer != mNewest.submitted.get() || !mNewest.shared) {
      PixelBufferRef shared = inSharedMemory(buffer);
      if (!shared) return false;
      // What changed since the frame before, when this one was made from it.
      const PixelBuffer::ChangedRows& rows = buffer->changedRows();
      mNewest.changedSincePrevious = mNewest.submitted &&
                                     rows.since == mNewest.submitted->serial() &&
                                     rows.top <= rows.bottom && rows.bottom <= mHeight;
      mNewest.changedTop = mNewest.changedSincePrevious ? rows.top : 0;
      mNewest.changedBottom = mNewest.changedSincePrevious ? rows.bottom : uint32_t(mHeight);
      mNewest.submitted = PixelBufferRef::retaining(buffer);
      mNewest.shared = std::move(shared);
      ++mNewest.sequence;
    }
    bool broken = false;
    for (Reader& reader : mReaders) {
      if (reader.identified) broken = !deliverLocked(reader) || broken;
    }
    if (broken) wake();
    return true;
  }

  const std::string& path() const { return mPath; }

  size_t readerCount() const {
    std::lock_guard lock(mMutex);
    return mReaders.size();
  }

 private:
  struct Reader {
    int fd = -1;
    bool identified = false;
    int32_t identification = 0;
    bool broken = false;  // a send failed: the server's thread drops it
    std::vector<std::pair<uint64_t, PixelBufferRef>> held;  // by block number
    uint64_t lastSequence = 0;                              // of the last frame sent to it
    std::optional<Clock::time_point> waitingSince;          // a frame waits for it since then
  };

  void wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(mWake, &one, sizeof(one));
  }

  // The buffer itself when its bytes are in a memory file, else a copy in one of ours.
  PixelBufferRef inSharedMemory(PixelBuffer* buffer) {
    if (buffer->sharedMemory().fd >= 0) return PixelBufferRef::retaining(buffer);
    if (buffer->width() != mWidth || buffer->height() != mHeight ||
        buffer->bytesPerRow() != mBytesPerRow || buffer->pixelFormat() != mPixelFormat) {
      logError("Shared-memory frames: a frame of another size or format is not sent");
      return {};
    }
    const FrameBlockPool::Block block = mCopies.take();
    if (!block.bytes) return {};
    std::memcpy(block.bytes, buffer->baseAddress(), buffer->dataSize());
    return mCopies.wrap(block, ++mCopiesMade);
  }

  // Sends the newest frame to `reader`, or keeps it waiting; false when the reader is broken.
  bool deliverLocked(Reader& reader) {
    const PixelBuffer& frame = *mNewest.shared;
    const uint64_t block = frame.sharedMemory().id;
    wire::Frame message;
    message.block = block;
    message.sequence = mNewest.sequence;
    if (reader.lastSequence == mNewest.sequence) {
      // Shown again: nothing changed, nothing to map.
      message.type = wire::kSame;
      return sendPacket(reader, &message, sizeof(message), -1) != SendResult::failed;
    }
    const bool holdsIt = std::any_of(reader.held.begin(), reader.held.end(),
                                     [block](const auto& held) { return held.first == block; });
    if (!holdsIt && reader.held.size() >= mLimits.mostHeld) {
      if (!reader.waitingSince) reader.waitingSince = Clock::now();
      return true;
    }
    message.type = wire::kFrame;
    // The changed rows to a reader that got the frame before; the whole frame to any other.
    const bool hadPrevious =
        mNewest.changedSincePrevious && reader.lastSequence + 1 == mNewest.sequence;
    message.dirtyTop = hadPrevious ? mNewest.changedTop : 0;
    message.dirtyBottom = hadPrevious ? mNewest.changedBottom : uint32_t(mHeight);
    const SendResult sent = sendPacket(reader, &message, sizeof(message), frame.sharedMemory().fd);
    if (sent == SendResult::failed) return false;
    if (sent == SendResult::full) {
      if (!reader.waitingSince) reader.waitingSince = Clock::now();
      return true;
    }
    if (!holdsIt) reader.held.emplace_back(block, mNewest.shared);
    reader.lastSequence = mNewest.sequence;
    reader.waitingSince.reset();
    return true;
  }

  enum class SendResult { sent, full, failed };
  SendResult sendPacket(Reader& reader, const void* bytes, size_t size, int fd) {
    iovec piece{const_cast<void*>(bytes), size};
    msghdr header{};
    header.msg_iov = &piece;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
      header.msg_control = control;
      header.msg_controllen = sizeof(control);
      cmsghdr* item = CMSG_FIRSTHDR(&header);
      item->cmsg_level = SOL_SOCKET;
      item->cmsg_type = SCM_RIGHTS;
      item->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(item), &fd, sizeof(int));
    }
    for (;;) {
      if (sendmsg(reader.fd, &header, MSG_DONTWAIT | MSG_NOSIGNAL) == ssize_t(size)) {
        return SendResult::sent;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return SendResult::full;
      reader.broken = true;
      return SendResult::failed;
    }
  }

  void serve() {
    ThrottledRefusals otherUsers("Refused a shared-memory reader of another user");
    ThrottledRefusals beyondLimit("Refused a shared-memory reader beyond the " +
                                  std::to_string(mLimits.mostReaders) + " served");
    std::vector<pollfd> polled;
    while (!mStopping) {
      polled.clear();
      polled.push_back({mWake, POLLIN, 0});
      polled.push_back({mListening, POLLIN, 0});
      {
        std::lock_guard lock(mMutex);
        for (const Reader& reader : mReaders) polled.push_back({reader.fd, POLLIN, 0});
      }
      const int ready = poll(polled.data(), polled.size(), 1000);
      if (mStopping) break;
      if (ready < 0 && errno != EINTR) {
        logError(std::string("Shared-memory frames: poll failed: ") + std::strerror(errno));
        break;
      }
      if (polled[0].revents & POLLIN) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t taken = read(mWake, &count, sizeof(count));
      }
      if (polled[1].revents & POLLIN) accept(otherUsers, beyondLimit);
      for (size_t i = 2; i < polled.size(); ++i) {
        if (polled[i].revents != 0) readFrom(polled[i].fd);
      }
      dropStalledAndBroken();
      otherUsers.flush();
      beyondLimit.flush();
    }
  }

  void accept(ThrottledRefusals& otherUsers, ThrottledRefusals& beyondLimit) {
    for (;;) {
      const int fd = accept4(mListening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      ucred peer{};
      socklen_t length = sizeof(peer);
      if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        close(fd);
        continue;
      }
      if (peer.uid != geteuid()) {
        otherUsers.note("it belongs to user " + std::to_string(peer.uid));
        close(fd);
        continue;
      }
      {
        std::lock_guard lock(mMutex);
        if (mReaders.size() >= mLimits.mostReaders) {
          close(fd);
          beyondLimit.note("");
          continue;
        }
        Reader reader;
        reader.fd = fd;
        mReaders.push_back(std::move(reader));
      }
      mObserver->sharedFrameReaderArrived();
    }
  }

  // What the reader sent; it is dropped on the first message that breaks the protocol.
  void readFrom(int fd) {
    for (;;) {
      alignas(uint64_t) uint8_t bytes[64];
      iovec piece{bytes, sizeof(bytes)};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
      msghdr header{};
      header.msg_iov = &piece;
      header.msg_iovlen = 1;
      header.msg_control = control;
      header.msg_controllen = sizeof(control);
      const ssize_t size = recvmsg(fd, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
      if (size < 0 && errno == EINTR) continue;
      if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (size <= 0) return drop(fd, size == 0 ? "" : std::strerror(errno));
      bool sentDescriptors = false;
      for (cmsghdr* item = CMSG_FIRSTHDR(&header); item; item = CMSG_NXTHDR(&header, item)) {
        if (item->cmsg_level != SOL_SOCKET || item->cmsg_type != SCM_RIGHTS) continue;
        sentDescriptors = true;
        const size_t count = (item->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
          int received = -1;
          std::memcpy(&received, CMSG_DATA(item) + i * sizeof(int), sizeof(int));
          close(received);
        }
      }
      if (sentDescriptors || (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
        return drop(fd, "it sent what readers never send");
      }
      const std::string problem = take(fd, bytes, size_t(size));
      if (!problem.empty()) return drop(fd, problem);
    }
  }

  // One message of a reader's; what is wrong with it, or empty.
  std::string take(int fd, const uint8_t* bytes, size_t size) {
    uint32_t head[2] = {};
    if (size < sizeof(head)) return "a message of " + std::to_string(size) + " bytes";
    std::memcpy(head, bytes, sizeof(head));
    if (head[0] != wire::kMagic) return "a message that is not of this protocol";
    std::optional<int32_t> identified;
    {
      std::lock_guard lock(mMutex);
      Reader* reader = find(fd);
      if (!reader) return {};
      if (!reader->identified) {
        wire::Hello hello;
        if (head[1] != wire::kHello || size != sizeof(hello)) return "no hello first";
        std::memcpy(&hello, bytes, sizeof(hello));
        if (hello.version != wire::kVersion) {
          return "version " + std::to_string(hello.version) + " of the protocol";
        }
        reader->identified = true;
        reader->identification = hello.identification;
        identified = hello.identification;
        wire::Format format;
        format.width = uint32_t(mWidth);
        format.height = uint32_t(mHeight);
        format.bytesPerRow = uint32_t(mBytesPerRow);
        format.pixelFormat = mPixelFormat;
        format.blockSize = mBytesPerRow * mHeight;
        if (sendPacket(*reader, &format, sizeof(format), -1) != SendResult::sent) {
          return "it takes no message";
        }
        // Its first frame comes with the next submit, whole, even if that repeats the last.
        reader->lastSequence = 0;
      } else {
        wire::HandBack handBack;
        if (head[1] != wire::kHandBack || size != sizeof(handBack)) {
          return "a message of type " + std::to_string(head[1]) + " and " + std::to_string(size) +
                 " bytes";
        }
        std::memcpy(&handBack, bytes, sizeof(handBack));
        const auto held =
            std::find_if(reader->held.begin(), reader->held.end(),
                         [&](const auto& entry) { return entry.first == handBack.block; });
        if (held == reader->held.end()) {
          return "it handed back block " + std::to_string(handBack.block) +
                 ", which it does not hold";
        }
        reader->held.erase(held);
        if (reader->waitingSince && mNewest.shared && !deliverLocked(*reader)) {
          return "it takes no message";
        }
      }
    }
    if (identified) mObserver->sharedFrameReaderIdentified(*identified);
    return {};
  }

  Reader* find(int fd) {
    for (Reader& reader : mReaders) {
      if (reader.fd == fd) return &reader;
    }
    return nullptr;
  }

  // Its blocks come back with it.
  void drop(int fd, const std::string& why) {
    std::optional<int32_t> identification;
    {
      std::lock_guard lock(mMutex);
      const auto reader = std::find_if(mReaders.begin(), mReaders.end(),
                                       [fd](const Reader& each) { return each.fd == fd; });
      if (reader == mReaders.end()) return;
      if (reader->identified) identification = reader->identification;
      close(reader->fd);
      mReaders.erase(reader);
    }
    if (!why.empty()) logError("Dropped a shared-memory reader: " + why);
    mObserver->sharedFrameReaderLeft(identification, why);
  }

  void dropStalledAndBroken() {
    std::vector<std::pair<int, std::string>> gone;
    {
      std::lock_guard lock(mMutex);
      const auto now = Clock::now();
      for (const Reader& reader : mReaders) {
        if (reader.broken) {
          gone.emplace_back(reader.fd, "it stopped taking messages");
        } else if (reader.waitingSince && now - *reader.waitingSince >= mLimits.stall) {
          gone.emplace_back(reader.fd, "it has handed back no frame for " +
                                           std::to_string(mLimits.stall.count() / 1000) + " s");
        }
      }
    }
    for (const auto& [fd, why] : gone) drop(fd, why);
  }

  const std::string mPath;
  const int mListening;
  const int mWake;
  const size_t mWidth;
  const size_t mHeight;
  const uint32_t mPixelFormat;
  const size_t mBytesPerRow;
  Observer* const mObserver;
  const Limits mLimits;

  mutable std::mutex mMutex;  // the readers and the newest frame
  std::vector<Reader> mReaders;
  struct {
    PixelBufferRef submitted;  // as it was handed in, to know it again
    PixelBufferRef shared;     // the same bytes in a memory file
    // The rows [changedTop, changedBottom) hold all it changed since the frame of the sequence
    // number before, when that is known.
    bool changedSincePrevious = false;
    uint32_t changedTop = 0;
    uint32_t changedBottom = 0;
    uint64_t sequence = 0;
  } mNewest;
  FrameBlockPool mCopies;  // for frames whose bytes are not in a memory file
  uint64_t mCopiesMade = 0;

  std::atomic<bool> mStopping{false};
  std::thread mThread;
};

std::unique_ptr<SharedFrameServer> SharedFrameServer::start(const std::string& path, size_t width,
                                                            size_t height, uint32_t pixelFormat,
                                                            size_t bytesPerRow, Observer* observer,
                                                            Limits limits, std::string* why) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) {
    *why = "no path for the socket";
    return nullptr;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int listening = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listening < 0) {
    *why = std::string("cannot make a socket: ") + std::strerror(errno);
    return nullptr;
  }
  // A socket left by an earlier run of this user's is taken over.
  unlink(path.c_str());
  if (bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listening, 16) != 0) {
    *why = "cannot listen on " + path + ": " + std::strerror(errno);
    close(listening);
    return nullptr;
  }
  const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    *why = std::string("cannot make an event: ") + std::strerror(errno);
    unlink(path.c_str());
    close(listening);
    return nullptr;
  }
  auto impl = std::make_unique<Impl>(path, listening, wake, width, height, pixelFormat, bytesPerRow,
                                     observer, limits);
  impl->run();
  return std::unique_ptr<SharedFrameServer>(new SharedFrameServer(std::move(impl)));
}

SharedFrameServer::SharedFrameServer(std::unique_ptr<Impl> impl) : mImpl(std::move(impl)) {}
SharedFrameServer::~SharedFrameServer() = default;

bool SharedFrameServer::submit(PixelBuffer* buffer) { return mImpl->submit(buffer); }
const std::string& SharedFrameServer::path() const { return mImpl->path(); }
size_t SharedFrameServer::readerCountForTesting() const { return mImpl->readerCount(); }

}  // namespace lv::platform
