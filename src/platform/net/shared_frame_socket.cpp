/*
 * Moves packets, with at most one descriptor attached, over Unix sequenced-packet sockets without
 * waiting for the other end, and thins out log lines about refusals. The socket from
 * listenForSharedFrames goes to acceptSharedFramePeer, and those accepted there to sendPacket and
 * receivePacket. Both packet calls retry only when interrupted, so the caller decides when to try
 * again.
 */
#include "platform/net/detail/shared_frame_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/system/log.h"

namespace lv::platform::detail {

int listenForSharedFrames(const std::string& path, std::string* why) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating zero needs a byte too: in Linux's 108-byte sun_path 107 characters fit and 108
  // are refused, which keeps the memcpy inside the field.
  if (path.empty() || path.size() >= sizeof(address.sun_path)) {
    *why = "no path for the socket";
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int listening = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listening < 0) {
    *why = std::string("cannot make a socket: ") + std::strerror(errno);
    return -1;
  }
  // A socket left by an earlier run of this user's is taken over.
  unlink(path.c_str());
  if (bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listening, 16) != 0) {
    *why = "cannot listen on " + path + ": " + std::strerror(errno);
    close(listening);
    return -1;
  }
  return listening;
}

// A peer whose user cannot be read is closed and the next one taken. nullopt means an empty queue
// or a failed accept alike.
std::optional<SharedFramePeer> acceptSharedFramePeer(int listening) {
  for (;;) {
    const int fd = accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return std::nullopt;
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
      close(fd);
      continue;
    }
    return SharedFramePeer{fd, peer.uid};
  }
}

// A packet goes whole or not at all, so after `full` the same call can be repeated. The receiver
// gets its own duplicate of `descriptor`, and the caller's stays open; a negative one sends none.
SendResult sendPacket(int fd, const void* bytes, size_t size, int descriptor) {
  iovec piece{const_cast<void*>(bytes), size};
  msghdr header{};
  header.msg_iov = &piece;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (descriptor >= 0) {
    header.msg_control = control;
    header.msg_controllen = sizeof(control);
    cmsghdr* item = CMSG_FIRSTHDR(&header);
    item->cmsg_level = SOL_SOCKET;
    item->cmsg_type = SCM_RIGHTS;
    item->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(item), &descriptor, sizeof(int));
  }
  for (;;) {
    if (sendmsg(fd, &header, MSG_DONTWAIT | MSG_NOSIGNAL) == ssize_t(size)) {
      return SendResult::sent;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return SendResult::full;
    return SendResult::failed;
  }
}

ReceivedPacket receivePacket(int fd, void* bytes, size_t capacity) {
  for (;;) {
    iovec piece{bytes, capacity};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
    msghdr header{};
    header.msg_iov = &piece;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof(control);
    const ssize_t size = recvmsg(fd, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (size < 0 && errno == EINTR) continue;
    if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
    if (size == 0) return {ReceivedPacket::Kind::closed};
    if (size < 0) return {ReceivedPacket::Kind::failed, 0, errno};
    bool sentDescriptors = false;
    for (cmsghdr* item = CMSG_FIRSTHDR(&header); item; item = CMSG_NXTHDR(&header, item)) {
      if (item->cmsg_level != SOL_SOCKET || item->cmsg_type != SCM_RIGHTS) continue;
      sentDescriptors = true;
      // cmsg_len includes its header: on a 64-bit machine 24 bytes less 16 leaves two descriptors.
      // They are already open in this process and would leak if not closed.
      const size_t count = (item->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int received = -1;
        std::memcpy(&received, CMSG_DATA(item) + i * sizeof(int), sizeof(int));
        close(received);
      }
    }
    if (sentDescriptors || (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
      return {ReceivedPacket::Kind::unexpected};
    }
    return {ReceivedPacket::Kind::message, size_t(size)};
  }
}

// Counts before deciding: of refusals at 0, 0.2 and 0.5 s the first is logged with its detail and
// two stay in mUnsaid; one at 1.1 s then logs 3.
void ThrottledRefusals::note(const std::string& detail) {
  const auto now = Clock::now();
  ++mUnsaid;
  if (mLastSaid && now - *mLastSaid < std::chrono::seconds(1)) return;
  say(detail);
  mLastSaid = now;
}

// Reports what note held back when no later refusal does; a call within the second changes
// nothing, so another must follow.
void ThrottledRefusals::flush() {
  if (mUnsaid == 0 || (mLastSaid && Clock::now() - *mLastSaid < std::chrono::seconds(1))) {
    return;
  }
  say("");
  mLastSaid = Clock::now();
}

void ThrottledRefusals::say(const std::string& detail) {
  logError(mUnsaid == 1 && !detail.empty()
               ? mWhat + ": " + detail
               : mWhat + ": " + std::to_string(mUnsaid) + " in the last second");
  mUnsaid = 0;
}

}  // namespace lv::platform::detail
