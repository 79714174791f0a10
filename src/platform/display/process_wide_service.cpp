/*
 * Keeps a list of callbacks that end services, guarded by a mutex, and runs them latest first.
 */
#include "platform/display/process_wide_service.h"

#include <vector>

namespace lv::platform {

namespace {

struct EndOfServices {
  std::mutex mutex;
  std::vector<std::function<void()>> ends;
};

EndOfServices& endOfServices() {
  static auto* const registry = new EndOfServices;  // never destroyed, as the services
  return *registry;
}

}  // namespace

void onEndOfProcessWideServices(std::function<void()> end) {
  std::lock_guard lock(endOfServices().mutex);
  endOfServices().ends.push_back(std::move(end));
}

void endProcessWideServices() {
  std::vector<std::function<void()>> ends;
  {
    std::lock_guard lock(endOfServices().mutex);
    // Taken out under the lock but run without it, so that a callback may register another without
    // deadlock; a second call runs none again.
    ends.swap(endOfServices().ends);
  }
  for (auto end = ends.rbegin(); end != ends.rend(); ++end) (*end)();
}

}  // namespace lv::platform
