#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/dispatch/serial_queue.h"

// An asynchronous TCP socket whose every callback arrives on one serial queue, the delegate
// queue. A listening socket hands each connection it accepts over as a new socket with the same
// delegate and queue. Only connections of processes of the same user are accepted: the owner of
// the peer's socket is asked of the kernel by the connection's pair of ends, off the I/O threads.
// A connection of another user is closed at once and logged (the first, then at most a line a
// second); one whose owner cannot be told, or that its peer has closed already, is closed
// quietly. Neither is handed over. A peer that shuts down its sending side still receives what
// is written: the connection ends when a write fails or the peer is gone altogether.
// Operations never time out, but for a write stalled beyond the limit one may set.

namespace lv::platform {

class TcpSocket;

// Every operation is optional: the socket asks implements() before each call.
class TcpSocketDelegate {
 public:
  enum class Operation {
    socketDidAcceptNewSocket,
    socketDidReadData,
    socketDidWriteData,
    socketDidDisconnect,
  };

  virtual ~TcpSocketDelegate() = default;
  virtual bool implements(Operation operation) const = 0;

  // The new socket is connected; it lives as long as the receiver keeps it. Not kept, or not
  // implemented, the connection is closed.
  virtual void socketDidAcceptNewSocket(TcpSocket& /*socket*/,
                                        std::unique_ptr<TcpSocket> /*newSocket*/) {}
  // Exactly the length asked for.
  virtual void socketDidReadData(TcpSocket& /*socket*/, std::vector<uint8_t> /*data*/,
                                 int64_t /*tag*/) {}
  // All bytes of the write were handed to the system.
  virtual void socketDidWriteData(TcpSocket& /*socket*/, int64_t /*tag*/) {}
  // Once per socket, when its connection (or listening) has ended for whatever reason; reads
  // and writes still pending then are discarded without callbacks. No error for a socket
  // closed by disconnect() or by an orderly close of the peer. The receiver may destroy the
  // socket in this call.
  virtual void socketDidDisconnect(TcpSocket& /*socket*/, std::error_code /*error*/) {}
};

class TcpSocket {
 public:
  // Unconnected, until acceptOnLoopback.
  static std::unique_ptr<TcpSocket> create(TcpSocketDelegate* delegate, SerialQueue& delegateQueue);

  // Closes the connection without a callback. Destroy a socket on its delegate queue, or after
  // setting its delegate to nullptr.
  ~TcpSocket();
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Listens on 127.0.0.1 and ::1 on the same port (0: one the system chooses), answering at
  // once. Where the machine has no IPv6 loopback, IPv4 alone is used.
  bool acceptOnLoopback(uint16_t port, std::error_code& error);
  uint16_t localPort() const;

  // Reads exactly `length` bytes; one socketDidReadData once they have all arrived, none if the
  // connection ends first. Reads are served in order. Up to 64 KiB that arrive while no read asks
  // for them are kept for later reads; beyond that they are discarded, so that a peer that talks
  // without being read costs no memory.
  void readDataToLength(size_t length, int64_t tag);

  // One piece of a gather write: `size` bytes at `bytes`, which `owner` keeps valid.
  struct WriteSegment {
    std::shared_ptr<const void> owner;
    const uint8_t* bytes = nullptr;
    size_t size = 0;
  };

  // Queues a write of the segments one after another, as one write: the socket keeps their
  // owners until the write has finished or been discarded, and copies nothing. Writes go out
  // whole, one after another, in order. A failing write ends the connection; it shows only as
  // the disconnect callback.
  void writeData(std::vector<WriteSegment> segments, int64_t tag);
  // The same for one piece, or one block of `size` bytes.
  void writeData(WriteSegment segment, int64_t tag);
  void writeData(std::shared_ptr<const uint8_t[]> bytes, size_t size, int64_t tag);

  // Writes queued and not yet completed (the one being written included).
  size_t pendingWriteCount() const;

  // A write for the socket to queue itself, as writeData would.
  struct NextWrite {
    WriteSegment segment;
    int64_t tag = 0;
  };
  // Called on the socket's I/O thread each time a write has been handed to the system whole,
  // in place of socketDidWriteData: a write costs no trip through the delegate queue. What it
  // returns is queued next, so that the next write needs no call back into the socket. Set it
  // before the first write.
  using WriteCompletionHandler = std::function<std::optional<NextWrite>(int64_t tag)>;
  void setWriteCompletionHandler(WriteCompletionHandler handler);

  // A write that makes no progress for `limit` (a reader that takes no byte) ends the
  // connection; its disconnect callback carries std::errc::timed_out. No limit by default.
  void setStallLimit(std::chrono::milliseconds limit);

  // For a listening socket: at most `count` of its connections at a time. Beyond that a new
  // connection is closed at once and logged (the first, then at most a line a second).
  void setConnectionLimit(size_t count);

  // One object kept with the connection for the owner; the socket never looks at it.
  void setUserData(std::any userData) { mUserData = std::move(userData); }
  const std::any& userData() const { return mUserData; }

  // Once it returns, no callback reaches the old delegate: a callback running on the delegate
  // queue has finished (unless the caller is that callback).
  void setDelegateSynchronously(TcpSocketDelegate* delegate);

  // Closes at once, discarding pending reads and writes; the disconnect callback follows if a
  // delegate is set.
  void disconnect();

  class Impl;

 private:
  explicit TcpSocket(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> mImpl;
  std::any mUserData;
};

// The I/O threads that serve every socket, for the program's entry point: started here (or at
// the first socket), stopped once no socket is served any more.
void startNetworkThreads();
void stopNetworkThreads();

}  // namespace lv::platform
