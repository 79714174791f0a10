#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace lv::testing {

// A plain blocking TCP client for tests: the peer on the other end of the server under test.
// Every wait is bounded.
class LoopbackClient {
 public:
  // Connects to 127.0.0.1 (or ::1) on `port`; check isConnected(). A small `receiveBuffer`
  // (set before connecting, so that the window stays small) makes a peer that does not read
  // stall the server's writes at once.
  explicit LoopbackClient(uint16_t port, bool ipv6 = false, int receiveBuffer = 0);
  ~LoopbackClient();
  LoopbackClient(LoopbackClient&& other) noexcept;
  LoopbackClient& operator=(LoopbackClient&&) = delete;

  bool isConnected() const { return mFd >= 0; }
  bool send(const std::vector<uint8_t>& bytes);
  bool sendIdentification(int32_t value);  // 4 bytes, little-endian

  // Exactly `length` bytes, or fewer when the connection ended or `timeout` passed first.
  std::vector<uint8_t> read(size_t length,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True once the server has closed the connection (end of stream or reset), false when it is
  // still open after `timeout`. Discards what arrives meanwhile.
  bool waitForEnd(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Nothing arrives within `quiet`.
  bool staysSilent(std::chrono::milliseconds quiet);
  void shrinkReceiveBuffer();  // after connecting: less effective than the constructor's
  void close();
  void closeWithReset();  // SO_LINGER 0: the server sees a reset, not an orderly end

  int fd() const { return mFd; }

 private:
  int mFd = -1;
};

}  // namespace lv::testing
