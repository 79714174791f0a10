#pragma once

#include <array>
#include <cstdint>

// Who owns a TCP socket on this machine, asked of the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG) by the socket's exact pair of ends, so that a server on loopback can tell
// the user of the process on the other end.

namespace lv::platform {

struct SocketEndpoint {
  bool ipv6 = false;
  std::array<uint8_t, 16> address{};  // network byte order; the first 4 bytes for IPv4
  uint16_t port = 0;                  // host byte order
};

struct SocketOwner {
  enum class State {
    connected,   // established and held by a process of user `uid`
    halfClosed,  // its process (of user `uid`) has shut down its sending side and holds it still
    closing,     // closed by its process or on its way out: it has no owner any more
    unknown,     // no such socket, or the kernel could not be asked
  };
  State state = State::unknown;
  uint32_t uid = 0;
};

// One netlink socket, one request per lookup. Not thread-safe: use one per thread.
class SocketOwnerLookup {
 public:
  SocketOwnerLookup();
  ~SocketOwnerLookup();
  SocketOwnerLookup(const SocketOwnerLookup&) = delete;
  SocketOwnerLookup& operator=(const SocketOwnerLookup&) = delete;

  // The owner of the socket whose local end is `local` and whose remote end is `remote`.
  SocketOwner lookUp(const SocketEndpoint& local, const SocketEndpoint& remote);

 private:
  bool open();

  int mFd = -1;
  uint32_t mSequence = 0;
};

}  // namespace lv::platform
