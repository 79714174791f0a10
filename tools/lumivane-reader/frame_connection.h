#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

namespace lv::reader {

// Where the bytes of one frame go as they arrive, so that an output can take them straight into
// memory of its own.
class FrameDestination {
 public:
  virtual ~FrameDestination() = default;
  // Lets `receive` put up to `size` bytes at `offset` of the frame; returns what it returned.
  virtual ssize_t receiveAt(size_t offset, size_t size,
                            const std::function<ssize_t(uint8_t* at, size_t size)>& receive) = 0;
};

// The reader's end of one connection to the frame server on the local machine.
class FrameConnection {
 public:
  // Tries 127.0.0.1, then ::1.
  static std::unique_ptr<FrameConnection> connectToLocalPort(uint16_t port, std::string* error);
  ~FrameConnection();

  // The 4-byte little-endian identification value, first thing on the connection.
  bool sendIdentification(int32_t value, std::string* error);

  enum class Result { frame, ended, cut, stopped, failed };
  // Reads one whole frame of `size` bytes. Gives up with `stopped` once `deadline` has passed or
  // `shouldStop` says so; `ended` when the server closed the connection between two frames, `cut`
  // (with the reason in `error`) when it closed it in the middle of one.
  Result readFrame(uint8_t* frame, size_t size,
                   std::optional<std::chrono::steady_clock::time_point> deadline,
                   const std::function<bool()>& shouldStop, std::string* error);
  Result readFrame(FrameDestination& destination, size_t size,
                   std::optional<std::chrono::steady_clock::time_point> deadline,
                   const std::function<bool()>& shouldStop, std::string* error);

 private:
  explicit FrameConnection(int fd) : mFd(fd) {}
  int mFd;
};

}  // namespace lv::reader
