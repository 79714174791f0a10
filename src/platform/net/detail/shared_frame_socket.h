#pragma once

// Inside the shared-memory server only: its Unix socket. Listening, taking in readers with
// their user asked of the kernel (SO_PEERCRED), and sending and receiving one packet at a time,
// a memory file's descriptor along with it where there is one.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace lv::platform::detail {

// A sequenced-packet socket listening on `path` (an old one left there is taken over), not
// blocking; -1 with the reason in `why`.
int listenForSharedFrames(const std::string& path, std::string* why);

struct SharedFramePeer {
  int fd = -1;  // not blocking
  uid_t uid = 0;
};
// The next reader waiting on the listening socket, with its user; none when none waits. One
// whose user cannot be told is closed and passed over.
std::optional<SharedFramePeer> acceptSharedFramePeer(int listening);

enum class SendResult { sent, full, failed };
// Never waits: `full` when the reader's side has no room now.
SendResult sendPacket(int fd, const void* bytes, size_t size, int descriptor = -1);

struct ReceivedPacket {
  enum class Kind {
    message,     // `size` bytes
    none,        // nothing waits
    closed,      // the reader closed its end
    failed,      // `error`
    unexpected,  // descriptors (closed here) or more than fits: what readers never send
  };
  Kind kind = Kind::none;
  size_t size = 0;
  int error = 0;
};
// Never waits.
ReceivedPacket receivePacket(int fd, void* bytes, size_t capacity);

// One line at once, then at most one a second that counts what happened meanwhile.
class ThrottledRefusals {
 public:
  explicit ThrottledRefusals(std::string what) : mWhat(std::move(what)) {}
  void note(const std::string& detail);
  // Says what was counted since the last line, once a second has passed.
  void flush();
  bool pending() const { return mUnsaid > 0; }  // something to say at a flush

 private:
  using Clock = std::chrono::steady_clock;
  void say(const std::string& detail);
  const std::string mWhat;
  size_t mUnsaid = 0;
  std::optional<Clock::time_point> mLastSaid;
};

}  // namespace lv::platform::detail
