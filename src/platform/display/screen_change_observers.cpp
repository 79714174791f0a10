/*
 * Keeps callbacks under increasing tokens and runs them on the main queue. Posting queues a
 * closure with only a weak reference to the state. notify() then calls the observers one by one
 * without the lock, noting the thread in `calling`; remove() waits on `idle` until that note is
 * gone.
 */
#include "platform/display/screen_change_observers.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/main_queue.h"

namespace lv::platform {

struct ScreenChangeObservers::State {
  std::mutex mutex;
  std::condition_variable idle;
  std::map<ScreenChangeObserverToken, std::function<void()>> observers;
  std::map<ScreenChangeObserverToken, std::thread::id> calling;
  ScreenChangeObserverToken nextToken = 1;

  void notify() {
    std::vector<ScreenChangeObserverToken> tokens;
    {
      std::lock_guard lock(mutex);
      // Only tokens are taken, so an observer added during the round is first called in the next
      // one.
      for (const auto& [token, observer] : observers) tokens.push_back(token);
    }
    for (ScreenChangeObserverToken token : tokens) {
      std::function<void()> observer;
      {
        std::lock_guard lock(mutex);
        auto found = observers.find(token);
        if (found == observers.end()) continue;  // removed by an earlier observer
        // A copy, so that the function outlives its map entry when the observer removes itself
        // during the call.
        observer = found->second;
        calling[token] = std::this_thread::get_id();
      }
      observer();
      {
        std::lock_guard lock(mutex);
        calling.erase(token);
      }
      idle.notify_all();
    }
  }
};

ScreenChangeObservers::ScreenChangeObservers() : mState(std::make_shared<State>()) {}
ScreenChangeObservers::~ScreenChangeObservers() = default;

ScreenChangeObserverToken ScreenChangeObservers::add(std::function<void()> observer) {
  std::lock_guard lock(mState->mutex);
  const ScreenChangeObserverToken token = mState->nextToken++;
  mState->observers.emplace(token, std::move(observer));
  return token;
}

void ScreenChangeObservers::remove(ScreenChangeObserverToken token) {
  std::unique_lock lock(mState->mutex);
  mState->observers.erase(token);
  // An observer removing itself finds its own thread noted and passes at once; waiting for its own
  // call to end would deadlock.
  mState->idle.wait(lock, [&] {
    auto calling = mState->calling.find(token);
    return calling == mState->calling.end() || calling->second == std::this_thread::get_id();
  });
}

void ScreenChangeObservers::postNotification() {
  {
    std::lock_guard lock(mState->mutex);
    if (mState->observers.empty()) return;
  }
  postToMainQueue([weak = std::weak_ptr<State>(mState)] {
    if (auto state = weak.lock()) state->notify();
  });
}

}  // namespace lv::platform
