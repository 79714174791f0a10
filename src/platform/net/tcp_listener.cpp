#include "platform/net/detail/tcp_listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "platform/net/detail/owner_checks.h"
#include "platform/system/log.h"

namespace lv::platform::detail {

using asio::ip::tcp;

namespace {

// How often a listening port is looked for whose IPv6 twin is free too.
constexpr int kListenAttempts = 16;
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);
// Connections accepted at once before the other listening socket and other work get a turn.
constexpr int kAcceptBatch = 256;

std::string describe(const tcp::endpoint& endpoint) {
  const std::string address = endpoint.address().to_string();
  return (endpoint.address().is_v6() ? "[" + address + "]" : address) + ":" +
         std::to_string(endpoint.port());
}

// Failures of accept that concern one connection or a passing shortage, not the listening
// socket: it keeps listening.
bool isPassingAcceptFailure(const asio::error_code& error) {
  return error == asio::error::connection_aborted || error == asio::error::no_descriptors ||
         error == asio::error::no_buffer_space || error == asio::error::no_memory ||
         error == asio::error::connection_reset || error == asio::error::would_block ||
         error == asio::error::interrupted || error.value() == ENFILE || error.value() == EPROTO ||
         error.value() == EPERM;
}

}  // namespace

// One kind of log line under a burst: the first at once, the others counted and summed up in at
// most one line a second. On the listener's thread.
class ThrottledLine {
 public:
  using Summary = std::function<std::string(size_t count)>;
  ThrottledLine(const IoThreads::Executor& executor, Summary summary)
      : mTimer(executor), mSummary(std::move(summary)) {}

  void log(const std::string& line) {
    if (mWindowOpen) {
      ++mHeldBack;
      return;
    }
    logError(line);
    openWindow();
  }

 private:
  void openWindow() {
    mWindowOpen = true;
    mTimer.expires_after(std::chrono::seconds(1));
    mTimer.async_wait([this](const asio::error_code& error) {
      if (error) return;  // the socket is going away
      mWindowOpen = false;
      if (mHeldBack == 0) return;
      logError(mSummary(mHeldBack));
      mHeldBack = 0;
      openWindow();
    });
  }

  asio::steady_timer mTimer;
  Summary mSummary;
  bool mWindowOpen = false;
  size_t mHeldBack = 0;
};

TcpListener::TcpListener(TcpSocketDelegate* delegate, SerialQueue* delegateQueue)
    : Impl(delegate, delegateQueue) {}

TcpListener::~TcpListener() = default;

std::shared_ptr<TcpListener> TcpListener::self() {
  return std::static_pointer_cast<TcpListener>(shared_from_this());
}

bool TcpListener::listen(uint16_t port, std::error_code& error) {
  bool listening = false;
  IoThreads::shared().runSync(mExecutor, [&] { listening = listenOnItsThread(port, error); });
  return listening;
}

bool TcpListener::listenOnItsThread(uint16_t port, std::error_code& error) {
  for (int attempt = 0; attempt < kListenAttempts; ++attempt) {
    auto ipv4 = std::make_unique<tcp::acceptor>(mExecutor);
    ipv4->open(tcp::v4(), error);
    if (!error) ipv4->set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) ipv4->bind({asio::ip::address_v4::loopback(), port}, error);
    if (!error) ipv4->listen(asio::socket_base::max_listen_connections, error);
    if (error) return false;
    const uint16_t chosen = ipv4->local_endpoint(error).port();
    if (error) return false;

    auto ipv6 = std::make_unique<tcp::acceptor>(mExecutor);
    asio::error_code ipv6Error;
    ipv6->open(tcp::v6(), ipv6Error);
    if (!ipv6Error) ipv6->set_option(asio::ip::v6_only(true), ipv6Error);
    if (!ipv6Error) ipv6->set_option(tcp::acceptor::reuse_address(true), ipv6Error);
    if (!ipv6Error) ipv6->bind({asio::ip::address_v6::loopback(), chosen}, ipv6Error);
    if (!ipv6Error) ipv6->listen(asio::socket_base::max_listen_connections, ipv6Error);
    if (ipv6Error == asio::error::address_in_use && port == 0) continue;  // try another port
    if (ipv6Error && ipv6Error != asio::error::address_family_not_supported &&
        ipv6Error.value() != EADDRNOTAVAIL) {
      error = ipv6Error;
      return false;
    }

    mAcceptors.push_back(std::move(ipv4));
    if (!ipv6Error) {
      mAcceptors.push_back(std::move(ipv6));
    } else {
      logError("No IPv6 loopback (" + ipv6Error.message() + "): listening on 127.0.0.1 only");
    }
    mPort = chosen;
    for (auto& acceptor : mAcceptors) {
      acceptor->non_blocking(true, error);  // for the accepts that drain a burst
      acceptNext(*acceptor);
    }
    error.clear();
    return true;
  }
  error = asio::error::address_in_use;
  return false;
}

void TcpListener::acceptNext(tcp::acceptor& acceptor) {
  acceptor.async_accept(asio::bind_executor(
      mExecutor, [self = self(), &acceptor](const asio::error_code& error, tcp::socket peer) {
        self->accepted(acceptor, error, std::move(peer));
      }));
}

void TcpListener::accepted(tcp::acceptor& acceptor, const asio::error_code& error,
                           tcp::socket peer) {
  if (error == asio::error::operation_aborted || hasEnded()) return;
  if (error) {
    if (!isPassingAcceptFailure(error)) {
      end(error);
      return;
    }
    logError("Could not accept a connection (" + error.message() + "), trying again");
    auto timer = std::make_shared<asio::steady_timer>(mExecutor, kAcceptRetryDelay);
    timer->async_wait(
        asio::bind_executor(mExecutor, [self = self(), &acceptor, timer](const asio::error_code&) {
          if (!self->hasEnded()) self->acceptNext(acceptor);
        }));
    return;
  }
  checkOwner(std::move(peer));
  // Whatever else waits to be accepted is taken now, without a round through the scheduler
  // each: a burst of connections must not keep a reader behind it waiting long.
  for (int taken = 0; taken < kAcceptBatch; ++taken) {
    asio::error_code more;
    tcp::socket next = acceptor.accept(more);
    if (more) break;  // none left, or a failure the asynchronous accept will report
    checkOwner(std::move(next));
  }
  acceptNext(acceptor);
}

// Only the user's own processes may connect: the frames are the user's screen. The owner is
// that of the peer's own socket, the one whose local end is our remote end.
void TcpListener::checkOwner(tcp::socket peer) {
  // Reset or closed on both sides already (a burst of connect-and-close rounds is mostly
  // that): gone, with no need to ask the kernel whose it was. One whose peer has only stopped
  // sending (its end may still be open for reading) is asked about like any other.
  tcp_info info{};
  socklen_t length = sizeof(info);
  if (getsockopt(peer.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      (info.tcpi_state != TCP_ESTABLISHED && info.tcpi_state != TCP_CLOSE_WAIT)) {
    return;  // closes with `peer`
  }
  asio::error_code localError, remoteError;
  const tcp::endpoint local = peer.local_endpoint(localError);
  const tcp::endpoint remote = peer.remote_endpoint(remoteError);
  if (localError || remoteError) return;  // gone already: closes with `peer`
  auto connection = std::make_shared<tcp::socket>(std::move(peer));
  OwnerChecks::shared().check(
      endpointOf(remote), endpointOf(local),
      [self = self(), connection, remote](SocketOwner owner) mutable {
        const IoThreads::Executor executor = self->mExecutor;
        asio::post(executor,
                   [self = std::move(self), connection = std::move(connection), remote,
                    owner]() mutable { self->ownerKnown(std::move(*connection), remote, owner); });
      });
}

void TcpListener::ownerKnown(tcp::socket peer, const tcp::endpoint& remote, SocketOwner owner) {
  asio::error_code ignored;
  const uid_t user = geteuid();
  const bool held =
      owner.state == SocketOwner::State::connected || owner.state == SocketOwner::State::halfClosed;
  if (hasEnded() || !held) {
    // Closed before we could know whose it was: as if it had never come.
    peer.close(ignored);
  } else if (owner.uid != user) {
    refusedOtherUsers().log("Refused a connection from " + describe(remote) +
                            ": it belongs to user " + std::to_string(owner.uid) + ", not to user " +
                            std::to_string(user));
    peer.close(ignored);
  } else if (mConnectionLimit > 0 && mConnections->open.load() >= mConnectionLimit) {
    refusedOverLimit().log("Refused a connection from " + describe(remote) + ": " +
                           std::to_string(mConnectionLimit) + " are open already");
    peer.close(ignored);
  } else {
    hand(std::move(peer));
  }
}

ThrottledLine& TcpListener::refusedOtherUsers() {
  if (!mRefusedOtherUsers) {
    mRefusedOtherUsers = std::make_unique<ThrottledLine>(mExecutor, [](size_t count) {
      return "Refused " + std::to_string(count) +
             " more connections of other users in the last second";
    });
  }
  return *mRefusedOtherUsers;
}

ThrottledLine& TcpListener::refusedOverLimit() {
  if (!mRefusedOverLimit) {
    mRefusedOverLimit = std::make_unique<ThrottledLine>(mExecutor, [this](size_t count) {
      return "Refused " + std::to_string(count) +
             " more connections in the last second: " + std::to_string(mConnectionLimit) +
             " are open already";
    });
  }
  return *mRefusedOverLimit;
}

// Makes the accepted connection a socket of its own and hands it to the delegate.
void TcpListener::hand(tcp::socket peer) {
  asio::error_code ignored;
  peer.set_option(tcp::no_delay(true), ignored);  // frames are written whole; no small writes

  std::shared_ptr<TcpConnection> connection;
  {
    std::lock_guard lock(mMutex);
    if (!mDelegate || !mDelegateQueue) return;  // nobody to take it: closes with `peer`
    connection = std::make_shared<TcpConnection>(mDelegate, mDelegateQueue, mConnections);
    // Over to the connection's own thread.
    if (!connection->adopt(peer)) return;
    mDelegateQueue->async([self = self(), connection] {
      TcpSocketDelegate* delegate;
      TcpSocket* owner;
      {
        std::lock_guard lock(self->mMutex);
        delegate = self->mDelegate;
        owner = self->mOwner;
      }
      if (!delegate || !owner || !delegate->implements(Operation::socketDidAcceptNewSocket)) {
        connection->abandon();
        return;
      }
      delegate->socketDidAcceptNewSocket(*owner, handleFor(connection));
    });
  }
  connection->start();
}

void TcpListener::closeOnItsThread(Closing) {
  asio::error_code ignored;
  for (auto& acceptor : mAcceptors) acceptor->close(ignored);
}

}  // namespace lv::platform::detail
