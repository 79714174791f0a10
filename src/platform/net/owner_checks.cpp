/*
 * Looks up the owners of sockets on one thread of its own, so that callers do not wait for the
 * lookup. check() queues both endpoints with the answer to call; the thread takes them in order of
 * arrival, and each answer runs on that thread, holding up the checks behind it until it returns.
 */
#include "platform/net/detail/owner_checks.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/system/thread.h"

namespace lv::platform::detail {

// An IPv4 address fills just the first four bytes of the result; ipv6 tells the two cases apart.
SocketEndpoint endpointOf(const asio::ip::tcp::endpoint& endpoint) {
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

class OwnerChecks::Thread {
 public:
  Thread() {
    startThread("lv-owner-check", [this] { run(); }).detach();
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
      // Runs with mMutex released: others can queue checks during a slow lookup, and an answer may
      // itself call check() without a deadlock.
      next.answer(lookup.lookUp(next.local, next.remote));
    }
  }

  std::mutex mMutex;
  std::condition_variable mChanged;
  std::deque<Check> mWaiting;
};

OwnerChecks& OwnerChecks::shared() {
  static OwnerChecks* checks = new OwnerChecks();  // never destroyed, as its thread never ends
  return *checks;
}

OwnerChecks::OwnerChecks() : mThread(new Thread()) {}

void OwnerChecks::check(const SocketEndpoint& local, const SocketEndpoint& remote, Answer answer) {
  mThread->check(local, remote, std::move(answer));
}

}  // namespace lv::platform::detail
