#include "platform/net/socket_owner.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace lv::platform {
namespace {

// The kernel prints each 32-bit word of an address as the hexadecimal number that the word's
// bytes form in the machine's own order, and the port in host order: "0100007F:1F90" is
// 127.0.0.1:8080 on a little-endian machine.
std::string tableForm(const SocketEndpoint& endpoint) {
  const size_t words = endpoint.ipv6 ? 4 : 1;
  std::string text;
  char hex[16];
  for (size_t word = 0; word < words; ++word) {
    uint32_t value;
    std::memcpy(&value, endpoint.address.data() + word * 4, 4);
    std::snprintf(hex, sizeof(hex), "%08X", value);
    text += hex;
  }
  std::snprintf(hex, sizeof(hex), ":%04X", endpoint.port);
  text += hex;
  return text;
}

}  // namespace

std::optional<uint32_t> findSocketOwner(std::string_view table, const SocketEndpoint& local,
                                        const SocketEndpoint& remote) {
  const std::string wantedLocal = tableForm(local);
  const std::string wantedRemote = tableForm(remote);
  size_t lineStart = table.find('\n');  // the first line names the columns
  while (lineStart != std::string_view::npos && lineStart < table.size()) {
    ++lineStart;
    const size_t lineEnd = table.find('\n', lineStart);
    const std::string_view line =
        table.substr(lineStart, lineEnd == std::string_view::npos ? std::string_view::npos
                                                                  : lineEnd - lineStart);
    lineStart = lineEnd;
    // Cheap test first: most lines are other sockets.
    if (line.find(wantedLocal) == std::string_view::npos) continue;

    // Columns: sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    std::istringstream columns{std::string(line)};
    std::string slot, localAddress, remoteAddress, state, queues, timer, retransmits;
    uint32_t uid;
    if (!(columns >> slot >> localAddress >> remoteAddress >> state >> queues >> timer >>
          retransmits >> uid)) {
      continue;
    }
    if (localAddress == wantedLocal && remoteAddress == wantedRemote) return uid;
  }
  return std::nullopt;
}

std::optional<uint32_t> lookUpSocketOwner(const SocketEndpoint& local,
                                          const SocketEndpoint& remote) {
  std::ifstream file(local.ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp");
  if (!file) return std::nullopt;
  const std::string table((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return findSocketOwner(table, local, remote);
}

}  // namespace lv::platform
