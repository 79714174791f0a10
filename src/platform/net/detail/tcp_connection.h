#pragma once

// Inside the TCP layer only: one accepted connection's I/O. Reads served in order from what has
// arrived, writes sent whole one after another (no copy, a stalled one ends the connection),
// and a peer that only stops sending watched until it is gone.

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/net/detail/handler_memory.h"
#include "platform/net/detail/tcp_socket_impl.h"
#include "platform/net/socket_owner.h"

namespace lv::platform::detail {

// How many connections of one listening socket are open: each holds a share and gives it
// back once, when it ends.
struct ConnectionCount {
  std::atomic<size_t> open{0};
};

class TcpConnection final : public TcpSocket::Impl {
 public:
  // Counted in `count` from now until it ends.
  TcpConnection(TcpSocketDelegate* delegate, SerialQueue* delegateQueue,
                std::shared_ptr<ConnectionCount> count);
  ~TcpConnection() override;

  // Takes the accepted socket over to this connection's own thread; false when it is gone.
  bool adopt(asio::ip::tcp::socket& peer);
  // Starts reading, so that the end of the connection is seen even when nobody asks for data.
  void start();

  void read(size_t length, int64_t tag) override;
  void write(std::vector<TcpSocket::WriteSegment> segments, int64_t tag) override;
  void write(TcpSocket::WriteSegment segment, int64_t tag) override;
  size_t pendingWriteCount() const override;
  void setWriteCompletionHandler(TcpSocket::WriteCompletionHandler handler) override;
  void setStallLimit(std::chrono::milliseconds limit) override;

 private:
  using Clock = std::chrono::steady_clock;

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

  std::shared_ptr<TcpConnection> self();

  void discardPendingLocked() override;
  void closeOnItsThread(Closing closing) override;
  void leaveConnectionCount();

  // --- the connection's thread ------------------------------------------------------------------
  void receive();
  void received(const asio::error_code& error, size_t count);
  void peerStoppedSending();
  void askWhetherThePeerIsThere();
  void peerAnswered(SocketOwner owner);
  void serveReads();
  void queueWrite(PendingWrite pending);
  void writeNext();
  void written(const asio::error_code& error);
  void watchForStall();

  // Guarded by mMutex.
  std::deque<PendingWrite> mWrites;
  bool mWriting = false;  // a write is under way on the connection's thread
  std::deque<PendingRead> mReads;
  std::vector<uint8_t> mInbox;  // received, not yet read
  std::shared_ptr<const TcpSocket::WriteCompletionHandler> mWriteCompletion;
  std::chrono::milliseconds mStallLimit{0};

  // On the connection's thread only.
  std::optional<asio::ip::tcp::socket> mConnection;
  std::unique_ptr<uint8_t[]> mScratch;
  std::vector<asio::const_buffer> mGather;  // the write under way
  HandlerMemory mPostMemory;                // for the start of a write
  HandlerMemory mWriteMemory;               // for the write under way
  size_t mWrittenSoFar = 0;                 // of the write under way
  Clock::time_point mWriteProgress;         // when it last moved
  std::optional<asio::steady_timer> mStallTimer;
  std::optional<asio::steady_timer> mPeerWatch;  // while the peer only reads
  SocketEndpoint mOwnEnd;
  SocketEndpoint mPeerEnd;
  bool mStallWatched = false;

  // Its place in its listening socket's count, given back when it ends.
  std::shared_ptr<ConnectionCount> mCountedIn;
};

}  // namespace lv::platform::detail
