/*
 * Splits a socket into a public handle and a shared implementation that can outlive it. Calls on
 * the handle are passed to the implementation, which keeps a pointer back to the handle for use in
 * callbacks. That pointer, the delegate and the ended flag are guarded by one mutex. Destroying
 * the handle and calling disconnect() both lead to end(), whose body runs once per socket.
 */
#include "platform/net/tcp_socket.h"

#include "platform/net/detail/tcp_listener.h"
#include "platform/net/detail/tcp_socket_impl.h"

namespace lv::platform {

using detail::IoThreads;
using Operation = TcpSocketDelegate::Operation;
using WriteSegment = TcpSocket::WriteSegment;

// --- what every socket does
// -----------------------------------------------------------------------

void TcpSocket::Impl::attach(TcpSocket* owner) {
  std::lock_guard lock(mMutex);
  mOwner = owner;
}

// Owner and delegate are cleared before the close is posted, so whatever runs afterwards finds
// neither. The posted task holds a shared pointer, which keeps the implementation alive until
// end() has run, although the handle is already gone.
void TcpSocket::Impl::abandon() {
  {
    std::lock_guard lock(mMutex);
    mOwner = nullptr;
    mDelegate = nullptr;
  }
  asio::post(mExecutor, [self = shared_from_this()] { self->end({}); });
}

void TcpSocket::Impl::setDelegate(TcpSocketDelegate* delegate) {
  SerialQueue* queue;
  {
    std::lock_guard lock(mMutex);
    mDelegate = delegate;
    // Copied so that the wait below happens without the lock: a running callback that calls
    // setDelegate itself needs this mutex and could otherwise never finish.
    queue = mDelegateQueue;
  }
  // A callback that has already read the old delegate may still be running: wait for it.
  if (!delegate && queue && !queue->isCurrent()) queue->syncOnQueue([] {});
}

void TcpSocket::Impl::disconnect() {
  IoThreads::shared().runSync(mExecutor, [this] { end({}, Closing::abortive); });
}

// The first call wins: after disconnect(), the destructor's later call returns at the flag.
// Pending work is dropped under the same lock that sets the flag, while closing and delivering
// wait until it is released.
void TcpSocket::Impl::end(std::error_code error, Closing closing) {
  {
    std::lock_guard lock(mMutex);
    if (mEnded) return;
    mEnded = true;
    discardPendingLocked();
  }
  closeOnItsThread(closing);
  deliver(Operation::socketDidDisconnect, [error](TcpSocketDelegate& delegate, TcpSocket& socket) {
    delegate.socketDidDisconnect(socket, error);
  });
}

bool TcpSocket::Impl::hasEnded() const {
  std::lock_guard lock(mMutex);
  return mEnded;
}

std::unique_ptr<TcpSocket> TcpSocket::Impl::handleFor(std::shared_ptr<Impl> impl) {
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<TcpSocket>(new TcpSocket(std::move(impl)));
}

// --- the handle
// -----------------------------------------------------------------------------------

TcpSocket::TcpSocket(std::shared_ptr<Impl> impl) : mImpl(std::move(impl)) { mImpl->attach(this); }

// An unconnected socket can only become a listening one.
std::unique_ptr<TcpSocket> TcpSocket::create(TcpSocketDelegate* delegate,
                                             SerialQueue& delegateQueue) {
  return std::unique_ptr<TcpSocket>(
      new TcpSocket(std::make_shared<detail::TcpListener>(delegate, &delegateQueue)));
}

TcpSocket::~TcpSocket() { mImpl->abandon(); }

bool TcpSocket::acceptOnLoopback(uint16_t port, std::error_code& error) {
  return mImpl->listen(port, error);
}

uint16_t TcpSocket::localPort() const { return mImpl->localPort(); }

void TcpSocket::readDataToLength(size_t length, int64_t tag) { mImpl->read(length, tag); }

void TcpSocket::writeData(std::vector<WriteSegment> segments, int64_t tag) {
  mImpl->write(std::move(segments), tag);
}

void TcpSocket::writeData(std::shared_ptr<const uint8_t[]> bytes, size_t size, int64_t tag) {
  // Read before the move below, which leaves `bytes` null.
  const uint8_t* start = bytes.get();
  mImpl->write(WriteSegment{std::move(bytes), start, size}, tag);
}

void TcpSocket::writeData(WriteSegment segment, int64_t tag) {
  mImpl->write(std::move(segment), tag);
}

size_t TcpSocket::pendingWriteCount() const { return mImpl->pendingWriteCount(); }

void TcpSocket::setWriteCompletionHandler(WriteCompletionHandler handler) {
  mImpl->setWriteCompletionHandler(std::move(handler));
}

void TcpSocket::setStallLimit(std::chrono::milliseconds limit) { mImpl->setStallLimit(limit); }

void TcpSocket::setConnectionLimit(size_t count) { mImpl->setConnectionLimit(count); }

void TcpSocket::setDelegateSynchronously(TcpSocketDelegate* delegate) {
  mImpl->setDelegate(delegate);
}

void TcpSocket::disconnect() { mImpl->disconnect(); }

}  // namespace lv::platform
