#pragma once

// Inside the TCP layer only: what every socket has, listening or connected: its delegate and
// the queue the delegate is told on, its I/O thread, and its one end. The listener
// (tcp_listener.h) and the connection (tcp_connection.h) each add their own job; an operation
// that is not theirs does nothing.

#include <asio.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/dispatch/serial_queue.h"
#include "platform/net/detail/io_thread.h"
#include "platform/net/tcp_socket.h"

namespace lv::platform {

class TcpSocket::Impl : public std::enable_shared_from_this<Impl> {
 public:
  using Operation = TcpSocketDelegate::Operation;

  Impl(TcpSocketDelegate* delegate, SerialQueue* delegateQueue)
      : mDelegate(delegate), mDelegateQueue(delegateQueue) {}
  virtual ~Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // --- any thread -------------------------------------------------------------------------------

  void attach(TcpSocket* owner);
  // The handle is gone: nothing is reported any more and the socket closes.
  void abandon();
  void setDelegate(TcpSocketDelegate* delegate);
  void disconnect();

  // A connection's.
  virtual void read(size_t /*length*/, int64_t /*tag*/) {}
  virtual void write(std::vector<TcpSocket::WriteSegment> /*segments*/, int64_t /*tag*/) {}
  virtual void write(TcpSocket::WriteSegment /*segment*/, int64_t /*tag*/) {}
  virtual size_t pendingWriteCount() const { return 0; }
  virtual void setWriteCompletionHandler(TcpSocket::WriteCompletionHandler /*handler*/) {}
  virtual void setStallLimit(std::chrono::milliseconds /*limit*/) {}
  // A listener's.
  virtual bool listen(uint16_t /*port*/, std::error_code& error) {
    error = std::make_error_code(std::errc::operation_not_supported);
    return false;
  }
  virtual uint16_t localPort() const { return 0; }
  virtual void setConnectionLimit(size_t /*count*/) {}

 protected:
  enum class Closing { orderly, abortive };

  // Ends the socket once: discards what is pending, closes, reports. On the socket's thread.
  void end(std::error_code error, Closing closing = Closing::orderly);
  bool hasEnded() const;

  // With mMutex held, as the end begins: what is pending goes.
  virtual void discardPendingLocked() {}
  // On the socket's thread, once, after discardPendingLocked.
  virtual void closeOnItsThread(Closing closing) = 0;

  // The handle the delegate is given for an accepted connection.
  static std::unique_ptr<TcpSocket> handleFor(std::shared_ptr<Impl> impl);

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
  bool mEnded = false;

  // Handlers of this socket run here, one at a time, on the thread given to it.
  const detail::IoThreads::Executor mExecutor = detail::IoThreads::shared().nextExecutor();
};

}  // namespace lv::platform
