#include "platform/net/detail/io_thread.h"

#include <algorithm>
#include <cstdlib>
#include <future>
#include <string>

#include "platform/dispatch/serial_queue.h"
#include "platform/net/tcp_socket.h"
#include "platform/system/thread.h"

namespace lv::platform {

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

void startNetworkThreads() { detail::IoThreads::shared(); }

void stopNetworkThreads() { detail::IoThreads::shared().stop(); }

}  // namespace lv::platform
