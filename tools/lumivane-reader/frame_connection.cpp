/*
 * Connects to a frame server on the loopback address, sends it an identification value and then
 * reads frames of a fixed size from the byte stream. The stream carries no frame marks that this
 * code looks for: a frame is simply the next `size` bytes, so callers must use the same size
 * throughout and send the identification before reading. Both forms of readFrame() share one loop,
 * which alternates short waits with receives that do not block and passes the bytes to a
 * destination.
 */
#include "frame_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lv::reader {
namespace {

// Gives a connected descriptor that the caller must close, or -1 with errno telling why.
int connectTo(const sockaddr* address, socklen_t length, int family) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, address, length) != 0) {
    // close() may change errno, which the caller turns into its message.
    const int failure = errno;
    close(fd);
    errno = failure;
    return -1;
  }
  return fd;
}

}  // namespace

std::unique_ptr<FrameConnection> FrameConnection::connectToLocalPort(uint16_t port,
                                                                     std::string* error) {
  sockaddr_in ipv4{};
  ipv4.sin_family = AF_INET;
  ipv4.sin_port = htons(port);
  ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = connectTo(reinterpret_cast<sockaddr*>(&ipv4), sizeof(ipv4), AF_INET);
  if (fd < 0) {
    sockaddr_in6 ipv6{};
    ipv6.sin6_family = AF_INET6;
    ipv6.sin6_port = htons(port);
    ipv6.sin6_addr = in6addr_loopback;
    fd = connectTo(reinterpret_cast<sockaddr*>(&ipv6), sizeof(ipv6), AF_INET6);
  }
  // errno comes from the last attempt, so when both fail the message gives the reason for IPv6.
  if (fd < 0) {
    *error = "cannot connect to port " + std::to_string(port) + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<FrameConnection>(new FrameConnection(fd));
}

FrameConnection::~FrameConnection() { close(mFd); }

bool FrameConnection::sendIdentification(int32_t value, std::string* error) {
  // Shifting the unsigned form is well defined for negative values too. 0x01020304 goes out as 04
  // 03 02 01 whatever the machine's byte order.
  const uint32_t bits = uint32_t(value);
  const uint8_t bytes[4] = {uint8_t(bits), uint8_t(bits >> 8), uint8_t(bits >> 16),
                            uint8_t(bits >> 24)};
  size_t sent = 0;
  while (sent < sizeof(bytes)) {
    // With MSG_NOSIGNAL a connection closed by the server gives an error here instead of a SIGPIPE
    // that would end the process. send may take only some of the bytes, hence the loop.
    const ssize_t count = send(mFd, bytes + sent, sizeof(bytes) - sent, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      *error = std::string("cannot identify to the server: ") + std::strerror(errno);
      return false;
    }
    sent += size_t(count);
  }
  return true;
}

FrameConnection::Result FrameConnection::readFrame(
    uint8_t* frame, size_t size, std::optional<std::chrono::steady_clock::time_point> deadline,
    const std::function<bool()>& shouldStop, std::string* error) {
  // Wraps a plain block of memory as a destination, so that the other readFrame() does the work
  // for both.
  struct Block final : FrameDestination {
    uint8_t* frame;
    explicit Block(uint8_t* start) : frame(start) {}
    ssize_t receiveAt(size_t offset, size_t size,
                      const std::function<ssize_t(uint8_t*, size_t)>& receive) override {
      return receive(frame + offset, size);
    }
  } block(frame);
  return readFrame(block, size, deadline, shouldStop, error);
}

FrameConnection::Result FrameConnection::readFrame(
    FrameDestination& destination, size_t size,
    std::optional<std::chrono::steady_clock::time_point> deadline,
    const std::function<bool()>& shouldStop, std::string* error) {
  size_t received = 0;
  while (received < size) {
    // Also checked in the middle of a frame. The count of received bytes is then lost, so another
    // call on this connection would take the rest of that frame for the start of a new one.
    if (shouldStop() || (deadline && std::chrono::steady_clock::now() >= *deadline)) {
      return Result::stopped;
    }
    pollfd readable{mFd, POLLIN, 0};
    const int ready = poll(&readable, 1, 100);  // short, so that a stop is noticed soon
    if (ready < 0 && errno != EINTR) {
      *error = std::string("cannot wait for frames: ") + std::strerror(errno);
      return Result::failed;
    }
    // A timeout or an interrupted wait: go round to check for a stop again.
    if (ready <= 0) continue;
    // Readable now: the receive never waits, whatever the destination holds meanwhile.
    const ssize_t count = destination.receiveAt(
        received, size - received,
        [this](uint8_t* at, size_t most) { return recv(mFd, at, most, MSG_DONTWAIT); });
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A reset is treated like an orderly close. Only the bytes received so far tell an end between
    // frames, which leaves `error` untouched, from a cut.
    if (count == 0 || (count < 0 && errno == ECONNRESET)) {
      if (received == 0) return Result::ended;
      *error = "the connection was cut in the middle of a frame (" + std::to_string(received) +
               " of " + std::to_string(size) + " bytes)";
      return Result::cut;
    }
    if (count < 0) {
      *error = std::string("cannot read frames: ") + std::strerror(errno);
      return Result::failed;
    }
    received += size_t(count);
  }
  return Result::frame;
}

}  // namespace lv::reader
