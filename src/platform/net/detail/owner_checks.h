#pragma once

// Inside the TCP layer only: who owns the other end of a connection, asked of the kernel off the
// I/O threads (see socket_owner.h for the asking itself).

#include <asio.hpp>

#include <functional>

#include "platform/net/socket_owner.h"

namespace lv::platform::detail {

SocketEndpoint endpointOf(const asio::ip::tcp::endpoint& endpoint);

// Asks the kernel for the owners of connections on a thread of its own, one request per
// connection, so that the I/O threads never wait for an answer. Started on first use and never
// destroyed, like the I/O threads it answers to. Answers come on that thread.
class OwnerChecks {
 public:
  using Answer = std::function<void(SocketOwner)>;

  static OwnerChecks& shared();

  // The owner of the socket whose local end is `local` and whose remote end is `remote`.
  void check(const SocketEndpoint& local, const SocketEndpoint& remote, Answer answer);

 private:
  class Thread;
  OwnerChecks();
  Thread* const mThread;
};

}  // namespace lv::platform::detail
