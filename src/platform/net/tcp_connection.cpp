#include "platform/net/detail/tcp_connection.h"

#include <unistd.h>

#include <algorithm>

#include "platform/net/detail/owner_checks.h"

namespace lv::platform::detail {

using asio::ip::tcp;
using WriteSegment = TcpSocket::WriteSegment;

namespace {
// Bytes that arrive while no read asks for them are kept up to this much (see tcp_socket.h).
constexpr size_t kUnreadLimit = 64 * 1024;
constexpr size_t kReceiveChunk = 64 * 1024;
}  // namespace

TcpConnection::TcpConnection(TcpSocketDelegate* delegate, SerialQueue* delegateQueue,
                             std::shared_ptr<ConnectionCount> count)
    : Impl(delegate, delegateQueue), mCountedIn(std::move(count)) {
  mCountedIn->open.fetch_add(1);
}

TcpConnection::~TcpConnection() { leaveConnectionCount(); }

std::shared_ptr<TcpConnection> TcpConnection::self() {
  return std::static_pointer_cast<TcpConnection>(shared_from_this());
}

bool TcpConnection::adopt(tcp::socket& peer) {
  asio::error_code error;
  const auto protocol = peer.local_endpoint(error).protocol();
  if (error) return false;
  const int fd = peer.release(error);
  if (error) return false;
  mConnection.emplace(mExecutor, protocol, fd);
  asio::error_code endsError;
  mOwnEnd = endpointOf(mConnection->local_endpoint(endsError));
  mPeerEnd = endpointOf(mConnection->remote_endpoint(endsError));
  return true;
}

void TcpConnection::start() {
  asio::post(mExecutor, [self = self()] { self->receive(); });
}

// --- any thread ---------------------------------------------------------------------------------

void TcpConnection::read(size_t length, int64_t tag) {
  {
    std::lock_guard lock(mMutex);
    if (mEnded) return;
    mReads.push_back({length, tag});
  }
  asio::post(mExecutor, [self = self()] { self->serveReads(); });
}

void TcpConnection::write(std::vector<WriteSegment> segments, int64_t tag) {
  PendingWrite pending;
  for (const auto& segment : segments) pending.size += segment.size;
  if (segments.size() == 1) {
    pending.single = std::move(segments.front());
  } else {
    pending.segments = std::move(segments);
  }
  pending.tag = tag;
  queueWrite(std::move(pending));
}

void TcpConnection::write(WriteSegment segment, int64_t tag) {
  PendingWrite pending;
  pending.size = segment.size;
  pending.single = std::move(segment);
  pending.tag = tag;
  queueWrite(std::move(pending));
}

void TcpConnection::queueWrite(PendingWrite pending) {
  {
    std::lock_guard lock(mMutex);
    if (mEnded) return;
    mWrites.push_back(std::move(pending));
    if (mWriting) return;
    mWriting = true;
  }
  asio::post(mExecutor, asio::bind_allocator(HandlerAllocator<int>(mPostMemory),
                                             [self = self()] { self->writeNext(); }));
}

size_t TcpConnection::pendingWriteCount() const {
  std::lock_guard lock(mMutex);
  return mWrites.size();
}

void TcpConnection::setWriteCompletionHandler(TcpSocket::WriteCompletionHandler handler) {
  std::lock_guard lock(mMutex);
  mWriteCompletion =
      handler ? std::make_shared<const TcpSocket::WriteCompletionHandler>(std::move(handler))
              : nullptr;
}

void TcpConnection::setStallLimit(std::chrono::milliseconds limit) {
  std::lock_guard lock(mMutex);
  mStallLimit = limit;
}

// --- the connection's thread --------------------------------------------------------------------

// Keeps reading, so that the end of the connection is seen even when nobody asks for data.
void TcpConnection::receive() {
  if (!mScratch) mScratch = std::make_unique<uint8_t[]>(kReceiveChunk);
  mConnection->async_read_some(
      asio::buffer(mScratch.get(), kReceiveChunk),
      asio::bind_executor(mExecutor, [self = self()](const asio::error_code& error, size_t count) {
        self->received(error, count);
      }));
}

void TcpConnection::received(const asio::error_code& error, size_t count) {
  if (error == asio::error::operation_aborted) return;
  if (error == asio::error::eof) {
    peerStoppedSending();
    return;
  }
  if (error) {
    end(error);
    return;
  }
  {
    std::lock_guard lock(mMutex);
    if (mEnded) return;
    size_t wanted = kUnreadLimit;
    for (const auto& read : mReads) wanted += read.length;
    const size_t kept = std::min(count, wanted - std::min(wanted, mInbox.size()));
    mInbox.insert(mInbox.end(), mScratch.get(), mScratch.get() + kept);
  }
  serveReads();
  receive();
}

// The peer shut down its sending side: nothing more will come, but it may still read. Whether
// its process still holds its end or has closed it (the kernel keeps the two apart), is asked
// now and every second after, until a write or that answer ends the connection.
void TcpConnection::peerStoppedSending() {
  {
    std::lock_guard lock(mMutex);
    if (mEnded) return;
    mReads.clear();  // reads that can never be served
  }
  askWhetherThePeerIsThere();
}

void TcpConnection::askWhetherThePeerIsThere() {
  OwnerChecks::shared().check(mPeerEnd, mOwnEnd, [self = self()](SocketOwner owner) mutable {
    const IoThreads::Executor executor = self->mExecutor;
    asio::post(executor, [self = std::move(self), owner] { self->peerAnswered(owner); });
  });
}

void TcpConnection::peerAnswered(SocketOwner owner) {
  if (hasEnded()) return;
  if (owner.state != SocketOwner::State::halfClosed || owner.uid != geteuid()) {
    end({});  // gone: an orderly close of the peer
    return;
  }
  if (!mPeerWatch) mPeerWatch.emplace(mExecutor);
  mPeerWatch->expires_after(std::chrono::seconds(1));
  mPeerWatch->async_wait(
      asio::bind_executor(mExecutor, [self = self()](const asio::error_code& error) {
        if (!error && !self->hasEnded()) self->askWhetherThePeerIsThere();
      }));
}

void TcpConnection::serveReads() {
  for (;;) {
    std::vector<uint8_t> data;
    int64_t tag;
    {
      std::lock_guard lock(mMutex);
      if (mEnded || mReads.empty() || mInbox.size() < mReads.front().length) return;
      const size_t length = mReads.front().length;
      tag = mReads.front().tag;
      mReads.pop_front();
      data.assign(mInbox.begin(), mInbox.begin() + std::ptrdiff_t(length));
      mInbox.erase(mInbox.begin(), mInbox.begin() + std::ptrdiff_t(length));
    }
    deliver(Operation::socketDidReadData,
            [data = std::move(data), tag](TcpSocketDelegate& delegate, TcpSocket& socket) mutable {
              delegate.socketDidReadData(socket, std::move(data), tag);
            });
  }
}

void TcpConnection::writeNext() {
  PendingWrite next;
  {
    std::lock_guard lock(mMutex);
    if (mEnded || mWrites.empty() || !mConnection) {
      mWrites.clear();
      mWriting = false;
      return;
    }
    next = mWrites.front();  // shares the owners; the front entry stays until it is written
  }
  // All that is left at each step: Asio's own conditions hand the system at most 64 KiB per
  // call, which costs a frame dozens of system calls and wake-ups of the reader.
  const size_t size = next.size;
  mWriteProgress = Clock::now();
  const auto everythingLeft = [this, size](const asio::error_code& error,
                                           size_t written) -> size_t {
    if (written != mWrittenSoFar) mWriteProgress = Clock::now();
    mWrittenSoFar = written;
    return error ? 0 : size - written;
  };
  mWrittenSoFar = 0;
  watchForStall();
  // The buffers only point into the segments: the handler keeps their owners, so that the
  // bytes outlive the operation even when an end discards the pending write meanwhile.
  const bool gathered = !next.segments.empty();
  mGather.clear();
  for (const auto& segment : next.segments) mGather.emplace_back(segment.bytes, segment.size);
  const asio::const_buffer single(next.single.bytes, next.single.size);
  auto done = asio::bind_executor(
      mExecutor,
      asio::bind_allocator(
          HandlerAllocator<int>(mWriteMemory),
          [self = self(), owner = std::move(next.single.owner), owners = std::move(next.segments)](
              const asio::error_code& error, size_t) { self->written(error); }));
  if (gathered) {
    asio::async_write(*mConnection, mGather, everythingLeft, std::move(done));
  } else {
    // One piece (a frame): a plain buffer, which the operation keeps without a copy.
    asio::async_write(*mConnection, single, everythingLeft, std::move(done));
  }
}

void TcpConnection::written(const asio::error_code& error) {
  if (error == asio::error::operation_aborted) return;
  if (error) {
    end(error);
    return;
  }
  int64_t tag;
  std::shared_ptr<const TcpSocket::WriteCompletionHandler> completion;
  {
    std::lock_guard lock(mMutex);
    if (mEnded) return;
    tag = mWrites.front().tag;
    mWrites.pop_front();
    completion = mWriteCompletion;
  }
  if (completion) {
    if (std::optional<TcpSocket::NextWrite> next = (*completion)(tag)) {
      PendingWrite pending;
      pending.size = next->segment.size;
      pending.single = std::move(next->segment);
      pending.tag = next->tag;
      std::lock_guard lock(mMutex);
      if (!mEnded) mWrites.push_back(std::move(pending));
    }
  } else {
    deliver(Operation::socketDidWriteData, [tag](TcpSocketDelegate& delegate, TcpSocket& socket) {
      delegate.socketDidWriteData(socket, tag);
    });
  }
  writeNext();
}

// While a write is under way, ends the connection once it has made no progress for the stall
// limit.
void TcpConnection::watchForStall() {
  std::chrono::milliseconds limit;
  {
    std::lock_guard lock(mMutex);
    limit = mStallLimit;
  }
  if (limit.count() <= 0 || mStallWatched) return;
  if (!mStallTimer) mStallTimer.emplace(mExecutor);
  mStallWatched = true;
  mStallTimer->expires_at(mWriteProgress + limit);
  mStallTimer->async_wait(
      asio::bind_executor(mExecutor, [self = self(), limit](const asio::error_code& error) {
        self->mStallWatched = false;
        if (error || self->hasEnded()) return;
        bool writing;
        {
          std::lock_guard lock(self->mMutex);
          writing = self->mWriting;
        }
        if (!writing) return;
        if (Clock::now() - self->mWriteProgress >= limit) {
          self->end(std::make_error_code(std::errc::timed_out), Closing::abortive);
        } else {
          self->watchForStall();
        }
      }));
}

void TcpConnection::discardPendingLocked() {
  mWrites.clear();
  mWriting = false;
  mReads.clear();
  mInbox = {};
}

// An abortive close also drops what the system still holds to send, so that the peer learns of
// the end at once instead of after the rest of a frame.
void TcpConnection::closeOnItsThread(Closing closing) {
  asio::error_code ignored;
  if (mConnection) {
    if (closing == Closing::abortive) {
      mConnection->set_option(asio::socket_base::linger(true, 0), ignored);
    } else {
      mConnection->shutdown(tcp::socket::shutdown_both, ignored);
    }
    mConnection->close(ignored);
  }
  if (mStallTimer) mStallTimer->cancel();
  if (mPeerWatch) mPeerWatch->cancel();
  leaveConnectionCount();
}

void TcpConnection::leaveConnectionCount() {
  if (mCountedIn) mCountedIn->open.fetch_sub(1);
  mCountedIn.reset();
}

}  // namespace lv::platform::detail
