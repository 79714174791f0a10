#pragma once

// Inside the TCP layer only: a listening socket on both loopback addresses. It accepts in
// bursts, lets only the user's own processes in (asked of the kernel off the I/O threads), at
// most the connection limit at a time, and hands each connection over as a socket of its own.

#include <asio.hpp>

#include <atomic>
#include <memory>
#include <vector>

#include "platform/net/detail/tcp_connection.h"
#include "platform/net/detail/tcp_socket_impl.h"
#include "platform/net/socket_owner.h"

namespace lv::platform::detail {

class ThrottledLine;

class TcpListener final : public TcpSocket::Impl {
 public:
  TcpListener(TcpSocketDelegate* delegate, SerialQueue* delegateQueue);
  ~TcpListener() override;

  bool listen(uint16_t port, std::error_code& error) override;
  uint16_t localPort() const override { return mPort.load(); }
  void setConnectionLimit(size_t count) override { mConnectionLimit = count; }

 private:
  std::shared_ptr<TcpListener> self();
  void closeOnItsThread(Closing closing) override;

  // --- the listener's thread --------------------------------------------------------------------
  bool listenOnItsThread(uint16_t port, std::error_code& error);
  void acceptNext(asio::ip::tcp::acceptor& acceptor);
  void accepted(asio::ip::tcp::acceptor& acceptor, const asio::error_code& error,
                asio::ip::tcp::socket peer);
  void checkOwner(asio::ip::tcp::socket peer);
  void ownerKnown(asio::ip::tcp::socket peer, const asio::ip::tcp::endpoint& remote,
                  SocketOwner owner);
  ThrottledLine& refusedOtherUsers();
  ThrottledLine& refusedOverLimit();
  void hand(asio::ip::tcp::socket peer);

  // On the listener's thread only.
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> mAcceptors;
  std::unique_ptr<ThrottledLine> mRefusedOtherUsers;
  std::unique_ptr<ThrottledLine> mRefusedOverLimit;

  // Set before listening starts.
  std::atomic<size_t> mConnectionLimit{0};
  const std::shared_ptr<ConnectionCount> mConnections = std::make_shared<ConnectionCount>();
  std::atomic<uint16_t> mPort{0};
};

}  // namespace lv::platform::detail
