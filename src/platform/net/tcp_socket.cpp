#include "platform/net/tcp_socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include "platform/net/detail/handler_memory.h"
#include "platform/net/detail/io_thread.h"
#include "platform/net/socket_owner.h"
#include "platform/system/log.h"
#include "platform/system/thread.h"

namespace lv::platform {

using asio::ip::tcp;
using detail::IoThreads;
using Operation = TcpSocketDelegate::Operation;
using WriteSegment = TcpSocket::WriteSegment;

namespace detail {
namespace {
// One thread per reader up to eight readers, on half the cores at most: the system's copy of a
// frame into each connection is most of the work, and these copies run in parallel.
constexpr unsigned kMostIoThreads = 8;
}  // namespace

IoThreads& IoThreads::shared() {
  static IoThreads* threads = new IoThreads();  // never destroyed, see the header
  return *threads;
}

IoThreads::IoThreads() {
  // Made now, so that they are destroyed at exit only after the stop registered below.
  asio::error::get_misc_category();
  asio::error::get_netdb_category();
  asio::error::get_addrinfo_category();
  asio::system_category();
  const unsigned count = std::clamp(std::thread::hardware_concurrency() / 2, 1u, kMostIoThreads);
  for (unsigned i = 0; i < count; ++i) {
    auto thread = std::make_unique<Thread>();
    // Its reactor now, while the process has descriptors to spare, not at a socket's first use.
    asio::steady_timer reactorMadeNow(thread->context);
    thread->thread = startThread("lv-io-" + std::to_string(i + 1),
                                 [context = &thread->context] { context->run(); });
    mThreads.push_back(std::move(thread));
  }
  std::atexit([] { shared().stop(); });
}

IoThreads::Executor IoThreads::nextExecutor() {
  return mThreads[mNext.fetch_add(1) % mThreads.size()]->context.get_executor();
}

void IoThreads::drain() {
  for (auto& thread : mThreads) runSync(thread->context.get_executor(), [] {});
}

void IoThreads::stop() {
  mStopped = true;
  for (auto& thread : mThreads) thread->context.stop();
  for (auto& thread : mThreads) {
    if (thread->thread.joinable() && thread->thread.get_id() != std::this_thread::get_id()) {
      thread->thread.join();
    }
  }
}

void IoThreads::runSync(const Executor& executor, const std::function<void()>& work) {
  if (executor.running_in_this_thread()) {
    work();
    return;
  }
  if (mStopped) {
    std::lock_guard lock(mInlineWork);
    work();
    return;
  }
  std::promise<void> done;
  asio::post(executor, [&] {
    work();
    done.set_value();
  });
  PoolBlockingScope blocking;
  done.get_future().wait();
}

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

// Bytes that arrive while no read asks for them are kept up to this much (see the header).
constexpr size_t kUnreadLimit = 64 * 1024;
constexpr size_t kReceiveChunk = 64 * 1024;
// How often a listening port is looked for whose IPv6 twin is free too.
constexpr int kListenAttempts = 16;
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);
// Connections accepted at once before the other listening socket and other work get a turn.
constexpr int kAcceptBatch = 256;

struct PendingWrite {
  TcpSocket::WriteSegment single;                 // a write of one piece: nothing to allocate
  std::vector<TcpSocket::WriteSegment> segments;  // the pieces of a gather write
  size_t size = 0;
  int64_t tag = 0;
};

struct PendingRead {
  size_t length = 0;
  int64_t tag = 0;
};

SocketEndpoint endpointOf(const tcp::endpoint& endpoint) {
  SocketEndpoint result;
  result.port = endpoint.port();
  if (endpoint.address().is_v6()) {
    result.ipv6 = true;
    const auto bytes = endpoint.address().to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), result.address.begin());
  } else {
    const auto bytes = endpoint.address().to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), result.address.begin());
  }
  return result;
}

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

// Asks the kernel for the owners of accepted connections on a thread of its own, one request
// per connection, so that the I/O threads never wait for an answer. Started on first use and
// never destroyed, like the I/O threads it answers to.
class OwnerChecks {
 public:
  using Answer = std::function<void(SocketOwner)>;

  static OwnerChecks& shared() {
    static OwnerChecks* checks = new OwnerChecks();
    return *checks;
  }

  void check(const SocketEndpoint& local, const SocketEndpoint& remote, Answer answer) {
    {
      std::lock_guard lock(mMutex);
      mWaiting.push_back({local, remote, std::move(answer)});
    }
    mChanged.notify_one();
  }

 private:
  struct Check {
    SocketEndpoint local;
    SocketEndpoint remote;
    Answer answer;
  };

  OwnerChecks() {
    startThread("lv-owner-check", [this] { run(); }).detach();
  }

  [[noreturn]] void run() {
    SocketOwnerLookup lookup;
    for (;;) {
      Check next;
      {
        std::unique_lock lock(mMutex);
        mChanged.wait(lock, [this] { return !mWaiting.empty(); });
        next = std::move(mWaiting.front());
        mWaiting.pop_front();
      }
      next.answer(lookup.lookUp(next.local, next.remote));
    }
  }

  std::mutex mMutex;
  std::condition_variable mChanged;
  std::deque<Check> mWaiting;
};

}  // namespace

// One kind of log line under a burst: the first at once, the others counted and summed up in at
// most one line a second. On one I/O thread.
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

// How many connections of one listening socket are open: each holds a share and gives it
// back once, when it ends.
struct ConnectionCount {
  std::atomic<size_t> open{0};
};

class TcpSocket::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(TcpSocketDelegate* delegate, SerialQueue* delegateQueue)
      : mDelegate(delegate), mDelegateQueue(delegateQueue) {}
  ~Impl() { leaveConnectionCount(); }

  // --- any thread -------------------------------------------------------------------------------

  void attach(TcpSocket* owner) {
    std::lock_guard lock(mMutex);
    mOwner = owner;
  }

  // The handle is gone: nothing is reported any more and the connection closes.
  void abandon() {
    {
      std::lock_guard lock(mMutex);
      mOwner = nullptr;
      mDelegate = nullptr;
    }
    asio::post(mExecutor, [self = shared_from_this()] { self->end({}); });
  }

  void setDelegate(TcpSocketDelegate* delegate) {
    SerialQueue* queue;
    {
      std::lock_guard lock(mMutex);
      mDelegate = delegate;
      queue = mDelegateQueue;
    }
    // A callback that has already read the old delegate may still be running: wait for it.
    if (!delegate && queue && !queue->isCurrent()) queue->syncOnQueue([] {});
  }

  void read(size_t length, int64_t tag) {
    {
      std::lock_guard lock(mMutex);
      if (mEnded) return;
      mReads.push_back({length, tag});
    }
    asio::post(mExecutor, [self = shared_from_this()] { self->serveReads(); });
  }

  void write(std::vector<WriteSegment> segments, int64_t tag) {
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

  void write(WriteSegment segment, int64_t tag) {
    PendingWrite pending;
    pending.size = segment.size;
    pending.single = std::move(segment);
    pending.tag = tag;
    queueWrite(std::move(pending));
  }

  void queueWrite(PendingWrite pending) {
    {
      std::lock_guard lock(mMutex);
      if (mEnded) return;
      mWrites.push_back(std::move(pending));
      if (mWriting) return;
      mWriting = true;
    }
    asio::post(mExecutor, asio::bind_allocator(detail::HandlerAllocator<int>(mPostMemory),
                                               [self = shared_from_this()] { self->writeNext(); }));
  }

  size_t pendingWriteCount() const {
    std::lock_guard lock(mMutex);
    return mWrites.size();
  }

  void setWriteCompletionHandler(std::function<void(int64_t)> handler) {
    std::lock_guard lock(mMutex);
    mWriteCompletion =
        handler ? std::make_shared<const std::function<void(int64_t)>>(std::move(handler))
                : nullptr;
  }

  void setStallLimit(std::chrono::milliseconds limit) {
    std::lock_guard lock(mMutex);
    mStallLimit = limit;
  }

  void setConnectionLimit(size_t count) { mConnectionLimit = count; }

  void disconnect() {
    IoThreads::shared().runSync(mExecutor, [this] { end({}, Closing::abortive); });
  }

  bool listen(uint16_t port, std::error_code& error) {
    bool listening = false;
    IoThreads::shared().runSync(mExecutor, [&] { listening = listenOnItsThread(port, error); });
    return listening;
  }

  uint16_t localPort() const { return mPort.load(); }

 private:
  // --- the socket's thread
  // -------------------------------------------------------------------------------

  bool listenOnItsThread(uint16_t port, std::error_code& error) {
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

  void acceptNext(tcp::acceptor& acceptor) {
    acceptor.async_accept(asio::bind_executor(
        mExecutor,
        [self = shared_from_this(), &acceptor](const asio::error_code& error, tcp::socket peer) {
          self->accepted(acceptor, error, std::move(peer));
        }));
  }

  void accepted(tcp::acceptor& acceptor, const asio::error_code& error, tcp::socket peer) {
    if (error == asio::error::operation_aborted || hasEnded()) return;
    if (error) {
      if (!isPassingAcceptFailure(error)) {
        end(error);
        return;
      }
      logError("Could not accept a connection (" + error.message() + "), trying again");
      auto timer = std::make_shared<asio::steady_timer>(mExecutor, kAcceptRetryDelay);
      timer->async_wait(asio::bind_executor(
          mExecutor, [self = shared_from_this(), &acceptor, timer](const asio::error_code&) {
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
  void checkOwner(tcp::socket peer) {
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
        [self = shared_from_this(), connection, remote](SocketOwner owner) mutable {
          const IoThreads::Executor executor = self->mExecutor;
          asio::post(executor, [self = std::move(self), connection = std::move(connection), remote,
                                owner]() mutable {
            self->ownerKnown(std::move(*connection), remote, owner);
          });
        });
  }

  void ownerKnown(tcp::socket peer, const tcp::endpoint& remote, SocketOwner owner) {
    asio::error_code ignored;
    const uid_t user = geteuid();
    const bool held = owner.state == SocketOwner::State::connected ||
                      owner.state == SocketOwner::State::halfClosed;
    if (hasEnded() || !held) {
      // Closed before we could know whose it was: as if it had never come.
      peer.close(ignored);
    } else if (owner.uid != user) {
      refusedOtherUsers().log("Refused a connection from " + describe(remote) +
                              ": it belongs to user " + std::to_string(owner.uid) +
                              ", not to user " + std::to_string(user));
      peer.close(ignored);
    } else if (mConnectionLimit > 0 && mConnections->open.load() >= mConnectionLimit) {
      refusedOverLimit().log("Refused a connection from " + describe(remote) + ": " +
                             std::to_string(mConnectionLimit) + " are open already");
      peer.close(ignored);
    } else {
      hand(std::move(peer));
    }
  }

  ThrottledLine& refusedOtherUsers() {
    if (!mRefusedOtherUsers) {
      mRefusedOtherUsers = std::make_unique<ThrottledLine>(mExecutor, [](size_t count) {
        return "Refused " + std::to_string(count) +
               " more connections of other users in the last second";
      });
    }
    return *mRefusedOtherUsers;
  }

  ThrottledLine& refusedOverLimit() {
    if (!mRefusedOverLimit) {
      mRefusedOverLimit = std::make_unique<ThrottledLine>(mExecutor, [this](size_t count) {
        return "Refused " + std::to_string(count) +
               " more connections in the last second: " + std::to_string(mConnectionLimit) +
               " are open already";
      });
    }
    return *mRefusedOverLimit;
  }

  void leaveConnectionCount() {
    if (mCountedIn) mCountedIn->open.fetch_sub(1);
    mCountedIn.reset();
  }

  // Makes the accepted connection a socket of its own and hands it to the delegate.
  void hand(tcp::socket peer) {
    asio::error_code ignored;
    peer.set_option(tcp::no_delay(true), ignored);  // frames are written whole; no small writes

    std::shared_ptr<Impl> connection;
    {
      std::lock_guard lock(mMutex);
      if (!mDelegate || !mDelegateQueue) return;  // nobody to take it: closes with `peer`
      connection = std::make_shared<Impl>(mDelegate, mDelegateQueue);
      mConnections->open.fetch_add(1);
      connection->mCountedIn = mConnections;
      // Over to the connection's own thread.
      asio::error_code error;
      const auto protocol = peer.local_endpoint(error).protocol();
      if (error) return;
      const int fd = peer.release(error);
      if (error) return;
      connection->mConnection.emplace(connection->mExecutor, protocol, fd);
      asio::error_code endsError;
      connection->mOwnEnd = endpointOf(connection->mConnection->local_endpoint(endsError));
      connection->mPeerEnd = endpointOf(connection->mConnection->remote_endpoint(endsError));
      mDelegateQueue->async([self = shared_from_this(), connection] {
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
        delegate->socketDidAcceptNewSocket(*owner,
                                           std::unique_ptr<TcpSocket>(new TcpSocket(connection)));
      });
    }
    asio::post(connection->mExecutor, [connection] { connection->receive(); });
  }

  // Keeps reading, so that the end of the connection is seen even when nobody asks for data.
  void receive() {
    if (!mScratch) mScratch = std::make_unique<uint8_t[]>(kReceiveChunk);
    mConnection->async_read_some(
        asio::buffer(mScratch.get(), kReceiveChunk),
        asio::bind_executor(
            mExecutor, [self = shared_from_this()](const asio::error_code& error, size_t count) {
              self->received(error, count);
            }));
  }

  void received(const asio::error_code& error, size_t count) {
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
  void peerStoppedSending() {
    {
      std::lock_guard lock(mMutex);
      if (mEnded) return;
      mReads.clear();  // reads that can never be served
    }
    askWhetherThePeerIsThere();
  }

  void askWhetherThePeerIsThere() {
    OwnerChecks::shared().check(
        mPeerEnd, mOwnEnd, [self = shared_from_this()](SocketOwner owner) mutable {
          const IoThreads::Executor executor = self->mExecutor;
          asio::post(executor, [self = std::move(self), owner] { self->peerAnswered(owner); });
        });
  }

  void peerAnswered(SocketOwner owner) {
    if (hasEnded()) return;
    if (owner.state != SocketOwner::State::halfClosed || owner.uid != geteuid()) {
      end({});  // gone: an orderly close of the peer
      return;
    }
    if (!mPeerWatch) mPeerWatch.emplace(mExecutor);
    mPeerWatch->expires_after(std::chrono::seconds(1));
    mPeerWatch->async_wait(
        asio::bind_executor(mExecutor, [self = shared_from_this()](const asio::error_code& error) {
          if (!error && !self->hasEnded()) self->askWhetherThePeerIsThere();
        }));
  }

  void serveReads() {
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
      deliver(
          Operation::socketDidReadData,
          [data = std::move(data), tag](TcpSocketDelegate& delegate, TcpSocket& socket) mutable {
            delegate.socketDidReadData(socket, std::move(data), tag);
          });
    }
  }

  void writeNext() {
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
        asio::bind_allocator(detail::HandlerAllocator<int>(mWriteMemory),
                             [self = shared_from_this(), owner = std::move(next.single.owner),
                              owners = std::move(next.segments)](
                                 const asio::error_code& error, size_t) { self->written(error); }));
    if (gathered) {
      asio::async_write(*mConnection, mGather, everythingLeft, std::move(done));
    } else {
      // One piece (a frame): a plain buffer, which the operation keeps without a copy.
      asio::async_write(*mConnection, single, everythingLeft, std::move(done));
    }
  }

  void written(const asio::error_code& error) {
    if (error == asio::error::operation_aborted) return;
    if (error) {
      end(error);
      return;
    }
    int64_t tag;
    std::shared_ptr<const std::function<void(int64_t)>> completion;
    {
      std::lock_guard lock(mMutex);
      if (mEnded) return;
      tag = mWrites.front().tag;
      mWrites.pop_front();
      completion = mWriteCompletion;
    }
    if (completion) {
      (*completion)(tag);
    } else {
      deliver(Operation::socketDidWriteData, [tag](TcpSocketDelegate& delegate, TcpSocket& socket) {
        delegate.socketDidWriteData(socket, tag);
      });
    }
    writeNext();
  }

  // While a write is under way, ends the connection once it has made no progress for the
  // stall limit.
  void watchForStall() {
    std::chrono::milliseconds limit;
    {
      std::lock_guard lock(mMutex);
      limit = mStallLimit;
    }
    if (limit.count() <= 0 || mStallWatched) return;
    if (!mStallTimer) mStallTimer.emplace(mExecutor);
    mStallWatched = true;
    mStallTimer->expires_at(mWriteProgress + limit);
    mStallTimer->async_wait(asio::bind_executor(
        mExecutor, [self = shared_from_this(), limit](const asio::error_code& error) {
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

  enum class Closing { orderly, abortive };

  // Ends the connection or listening once: discards what is pending, closes, reports. An
  // abortive close also drops what the system still holds to send, so that the peer learns of
  // the end at once instead of after the rest of a frame.
  void end(std::error_code error, Closing closing = Closing::orderly) {
    {
      std::lock_guard lock(mMutex);
      if (mEnded) return;
      mEnded = true;
      mWrites.clear();
      mWriting = false;
      mReads.clear();
      mInbox = {};
    }
    asio::error_code ignored;
    if (mConnection) {
      if (closing == Closing::abortive) {
        mConnection->set_option(asio::socket_base::linger(true, 0), ignored);
      } else {
        mConnection->shutdown(tcp::socket::shutdown_both, ignored);
      }
      mConnection->close(ignored);
    }
    for (auto& acceptor : mAcceptors) acceptor->close(ignored);
    if (mStallTimer) mStallTimer->cancel();
    if (mPeerWatch) mPeerWatch->cancel();
    leaveConnectionCount();
    deliver(Operation::socketDidDisconnect,
            [error](TcpSocketDelegate& delegate, TcpSocket& socket) {
              delegate.socketDidDisconnect(socket, error);
            });
  }

  bool hasEnded() const {
    std::lock_guard lock(mMutex);
    return mEnded;
  }

  // Posts one callback to the delegate queue. Whether there is a delegate, and which, is decided
  // when the callback runs; posting only while a delegate is set keeps the queue from being used
  // once the owner has let go of it.
  template <typename Call>
  void deliver(Operation operation, Call call) {
    std::lock_guard lock(mMutex);
    if (!mDelegate || !mDelegateQueue) return;
    mDelegateQueue->async([self = shared_from_this(), operation, call = std::move(call)]() mutable {
      TcpSocketDelegate* delegate;
      TcpSocket* owner;
      {
        std::lock_guard lock(self->mMutex);
        delegate = self->mDelegate;
        owner = self->mOwner;
      }
      if (!delegate || !owner || !delegate->implements(operation)) return;
      call(*delegate, *owner);
    });
  }

  // Guarded by mMutex.
  mutable std::mutex mMutex;
  TcpSocketDelegate* mDelegate;
  SerialQueue* mDelegateQueue;
  TcpSocket* mOwner = nullptr;
  std::deque<PendingWrite> mWrites;
  bool mWriting = false;  // a write is under way on the socket's thread
  std::deque<PendingRead> mReads;
  std::vector<uint8_t> mInbox;  // received, not yet read
  bool mEnded = false;
  std::shared_ptr<const std::function<void(int64_t)>> mWriteCompletion;
  std::chrono::milliseconds mStallLimit{0};

  // Handlers of this socket run here, one at a time, on the thread given to it.
  const IoThreads::Executor mExecutor = IoThreads::shared().nextExecutor();

  // On the socket's thread only.
  std::optional<tcp::socket> mConnection;
  std::vector<std::unique_ptr<tcp::acceptor>> mAcceptors;
  std::unique_ptr<uint8_t[]> mScratch;
  std::vector<asio::const_buffer> mGather;  // the write under way
  detail::HandlerMemory mPostMemory;        // for the start of a write
  detail::HandlerMemory mWriteMemory;       // for the write under way
  size_t mWrittenSoFar = 0;                 // of the write under way
  Clock::time_point mWriteProgress;         // when it last moved
  std::optional<asio::steady_timer> mStallTimer;
  std::optional<asio::steady_timer> mPeerWatch;  // while the peer only reads
  SocketEndpoint mOwnEnd;                        // of a connection
  SocketEndpoint mPeerEnd;
  bool mStallWatched = false;
  std::unique_ptr<ThrottledLine> mRefusedOtherUsers;
  std::unique_ptr<ThrottledLine> mRefusedOverLimit;
  // A listening socket's connections; set before listening starts.
  std::atomic<size_t> mConnectionLimit{0};
  const std::shared_ptr<ConnectionCount> mConnections = std::make_shared<ConnectionCount>();
  // An accepted connection's place in its listening socket's count, given back when it ends.
  std::shared_ptr<ConnectionCount> mCountedIn;

  std::atomic<uint16_t> mPort{0};
};

TcpSocket::TcpSocket(std::shared_ptr<Impl> impl) : mImpl(std::move(impl)) { mImpl->attach(this); }

std::unique_ptr<TcpSocket> TcpSocket::create(TcpSocketDelegate* delegate,
                                             SerialQueue& delegateQueue) {
  return std::unique_ptr<TcpSocket>(
      new TcpSocket(std::make_shared<Impl>(delegate, &delegateQueue)));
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
  const uint8_t* start = bytes.get();
  mImpl->write(WriteSegment{std::move(bytes), start, size}, tag);
}

void TcpSocket::writeData(WriteSegment segment, int64_t tag) {
  mImpl->write(std::move(segment), tag);
}

size_t TcpSocket::pendingWriteCount() const { return mImpl->pendingWriteCount(); }

void TcpSocket::setWriteCompletionHandler(std::function<void(int64_t tag)> handler) {
  mImpl->setWriteCompletionHandler(std::move(handler));
}

void TcpSocket::setStallLimit(std::chrono::milliseconds limit) { mImpl->setStallLimit(limit); }

void TcpSocket::setConnectionLimit(size_t count) { mImpl->setConnectionLimit(count); }

void TcpSocket::setDelegateSynchronously(TcpSocketDelegate* delegate) {
  mImpl->setDelegate(delegate);
}

void TcpSocket::disconnect() { mImpl->disconnect(); }

void startNetworkThreads() { detail::IoThreads::shared(); }

void stopNetworkThreads() { detail::IoThreads::shared().stop(); }

}  // namespace lv::platform
