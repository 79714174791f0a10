#pragma once

#include <functional>
#include <memory>
#include <mutex>

// The services of the process's display server (display services, window list, display streams):
// made once, on first use, and ended together by the program's entry point.

namespace lv::platform {

// Registers how to end one process-wide service; endProcessWideServices() runs them, the latest
// registered first.
void onEndOfProcessWideServices(std::function<void()> end);
void endProcessWideServices();

// The process-wide service on the default display: what `connect` makes, or an `Unavailable`
// stand-in where no display server answers, and again once the program has ended the services. The
// holder is never destroyed: components hold it from anywhere, also while the process exits.
template <typename Service, typename Unavailable, typename Connect>
std::shared_ptr<Service> processWideService(Connect connect) {
  struct Holder {
    std::mutex mutex;
    std::shared_ptr<Service> service;
  };
  static Holder* const shared = [&] {
    auto* holder = new Holder;
    holder->service = connect();
    if (!holder->service) holder->service = std::make_shared<Unavailable>();
    onEndOfProcessWideServices([holder] {
      std::shared_ptr<Service> ended = std::make_shared<Unavailable>();
      {
        std::lock_guard lock(holder->mutex);
        std::swap(ended, holder->service);
      }
      // `ended` goes here, with its connection, unless a component still holds it; what it
      // runs in the background ends now in any case.
      if constexpr (requires { ended->stopServing(); }) ended->stopServing();
    });
    return holder;
  }();
  std::lock_guard lock(shared->mutex);
  return shared->service;
}

}  // namespace lv::platform
