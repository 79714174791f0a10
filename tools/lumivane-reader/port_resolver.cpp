/*
 * Looks up a frame server's port by asking over the session bus and waiting for an answer.
 * resolvePort registers an observer, then posts requests from the calling thread, while the
 * observer's callback checks replies with portFromReply and hands over the first usable port. The
 * two sides share that port under one mutex, and a condition variable ends the wait early.
 */
#include "port_resolver.h"

#include <condition_variable>
#include <mutex>

#include "LVRemoteFrame/LVPortWriter.h"
#include "platform/dbus/distributed_notification_center.h"
#include "platform/dispatch/thread_executor.h"

namespace lv::reader {

using Clock = std::chrono::steady_clock;
using lv::platform::DistributedNotificationCenter;

std::optional<uint16_t> portFromReply(const std::string& object) {
  if (object.empty() || object.size() > 5 ||
      object.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  // At most five digits get here, so stoul cannot throw; "99999" converts and is then refused by
  // the range check.
  const unsigned long port = std::stoul(object);
  if (port == 0 || port > 65535) return std::nullopt;
  return uint16_t(port);
}

std::optional<uint16_t> resolvePort(const std::string& streamName,
                                    std::chrono::milliseconds timeout,
                                    const std::function<bool()>& shouldStop, std::string* error) {
  // Without a bus no reply can come, so this fails at once instead of using up the timeout.
  auto& center = DistributedNotificationCenter::defaultCenter();
  if (!center.isConnected()) {
    *error = "there is no D-Bus session bus to ask for the port";
    return std::nullopt;
  }
  std::mutex mutex;
  std::condition_variable replied;
  std::optional<uint16_t> port;
  // Declared after the mutex, condition variable and port that its callbacks use, so it is
  // destroyed before them.
  lv::platform::ThreadExecutor executor;
  // Observing starts before the first request is posted; a quick reply would otherwise be missed.
  auto observer = center.addObserver(LVPortWriter::replyNotificationName(streamName), executor,
                                     [&](const std::optional<std::string>& object) {
                                       const auto named =
                                           object ? portFromReply(*object) : std::nullopt;
                                       if (!named) return;  // not a port: wait for a better reply
                                       std::lock_guard lock(mutex);
                                       // The first valid reply wins; answers to repeated requests
                                       // do not change it.
                                       if (!port) port = named;
                                       replied.notify_all();
                                     });

  const auto deadline = Clock::now() + timeout;
  // Due immediately, so the first pass of the loop posts a request. With a zero timeout the loop
  // body does not run and nothing is posted.
  auto nextRequest = Clock::now();
  std::unique_lock lock(mutex);
  while (!port && Clock::now() < deadline && !shouldStop()) {
    if (Clock::now() >= nextRequest) {
      // The mutex is released while posting so that the callback can store a reply meanwhile.
      lock.unlock();
      center.postNotification(LVPortWriter::requestNotificationName(streamName), std::nullopt);
      lock.lock();
      nextRequest = Clock::now() + std::chrono::seconds(1);
    }
    // Sleeps at most 100 ms so that shouldStop is polled about ten times a second, even when the
    // next request is a full second away.
    replied.wait_until(
        lock, std::min({deadline, nextRequest, Clock::now() + std::chrono::milliseconds(100)}));
  }
  const auto found = port;
  // A callback waiting for the mutex can go on before the observer is removed.
  lock.unlock();
  center.removeObserver(observer);
  // A requested stop also returns nothing, but leaves the error text untouched.
  if (!found && !shouldStop()) {
    *error = "no frame server answered for " + streamName + " in time";
  }
  return found;
}

}  // namespace lv::reader
