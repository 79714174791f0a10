/*
 * Plays the remote side of a TCP connection over the loopback interface. The socket is blocking,
 * so the receiving methods call poll() with the time left before recv(), which keeps them within
 * their deadline. A descriptor of -1 stands for "not connected" and results from a failed connect,
 * a close or a move.
 */
#include "loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace lv::testing {

using Clock = std::chrono::steady_clock;

LoopbackClient::LoopbackClient(uint16_t port, bool ipv6, int receiveBuffer) {
  mFd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (mFd < 0) return;
  // Zero keeps the system's default size.
  if (receiveBuffer > 0) {
    setsockopt(mFd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
  }
  int result;
  if (ipv6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    result = connect(mFd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    result = connect(mFd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  }
  // Leaves the descriptor at -1, which is how isConnected() reports the failure.
  if (result != 0) close();
}

LoopbackClient::~LoopbackClient() { close(); }

LoopbackClient::LoopbackClient(LoopbackClient&& other) noexcept
    : mFd(std::exchange(other.mFd, -1)) {}

bool LoopbackClient::send(const std::vector<uint8_t>& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL turns writing to a
    // closed connection into an error return; otherwise SIGPIPE would end the test process.
    const ssize_t count = ::send(mFd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    sent += size_t(count);
  }
  return true;
}

bool LoopbackClient::sendIdentification(int32_t value) {
  // Going through unsigned gives negative values their two's complement bytes: -2 is sent as FE FF
  // FF FF, and 258 as 02 01 00 00.
  const uint32_t bits = uint32_t(value);
  return send({uint8_t(bits), uint8_t(bits >> 8), uint8_t(bits >> 16), uint8_t(bits >> 24)});
}

std::vector<uint8_t> LoopbackClient::read(size_t length, std::chrono::milliseconds timeout) {
  std::vector<uint8_t> data(length);
  size_t received = 0;
  const auto deadline = Clock::now() + timeout;
  while (received < length) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Less than a millisecond left rounds down to 0 and counts as expired.
    if (left.count() <= 0) break;
    pollfd readable{mFd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check.
    if (poll(&readable, 1, int(left.count())) <= 0) continue;
    const ssize_t count = recv(mFd, data.data() + received, length - received, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    received += size_t(count);
  }
  // Cuts off the unfilled tail, so the size tells the caller how much arrived.
  data.resize(received);
  return data;
}

bool LoopbackClient::waitForEnd(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::vector<uint8_t> sink(1 << 16);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd readable{mFd, POLLIN, 0};
    if (poll(&readable, 1, int(left.count())) <= 0) continue;
    const ssize_t count = recv(mFd, sink.data(), sink.size(), 0);
    if (count < 0 && errno == EINTR) continue;
    // Zero is an orderly end; an error such as a reset counts as the end too.
    if (count <= 0) return true;
  }
}

bool LoopbackClient::staysSilent(std::chrono::milliseconds quiet) {
  pollfd readable{mFd, POLLIN, 0};
  // An end of stream also makes the socket readable, so a connection the server closes does not
  // count as silent.
  return poll(&readable, 1, int(quiet.count())) == 0;
}

void LoopbackClient::shrinkReceiveBuffer() {
  const int size = 4096;
  setsockopt(mFd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
}

void LoopbackClient::close() {
  if (mFd >= 0) ::close(std::exchange(mFd, -1));
}

void LoopbackClient::closeWithReset() {
  if (mFd < 0) return;
  // Lingering switched on with a time of zero makes close() drop unsent data and send a reset. The
  // option must be set before closing.
  linger reset{1, 0};
  setsockopt(mFd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  close();
}

}  // namespace lv::testing
