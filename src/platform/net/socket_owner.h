#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

// Who owns a TCP socket on this machine, from the kernel's socket tables (/proc/net/tcp and
// /proc/net/tcp6), so that a server on loopback can tell the user of the process on the other end.

namespace lv::platform {

struct SocketEndpoint {
  bool ipv6 = false;
  std::array<uint8_t, 16> address{};  // network byte order; the first 4 bytes for IPv4
  uint16_t port = 0;                  // host byte order
};

// The uid of the socket whose local end is `local` and whose remote end is `remote`, as listed in
// `table` (the text of /proc/net/tcp or tcp6); nothing when no line matches.
std::optional<uint32_t> findSocketOwner(std::string_view table, const SocketEndpoint& local,
                                        const SocketEndpoint& remote);

// The same, read from the kernel's table of the endpoints' family.
std::optional<uint32_t> lookUpSocketOwner(const SocketEndpoint& local,
                                          const SocketEndpoint& remote);

}  // namespace lv::platform
