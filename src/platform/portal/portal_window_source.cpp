#include "platform/portal/portal_window_source.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/dispatch/main_queue.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/portal/frame_store.h"
#include "platform/portal/pipewire_remote.h"
#include "platform/portal/portal_backend.h"
#include "platform/portal/screencast_portal.h"
#include "platform/system/log.h"
#include "platform/system/state_folder.h"

namespace lv::platform::portal {
namespace {

// The portal gives a window's stream no title.
constexpr char kWindowTitle[] = "Window";

using Chosen = std::function<void(std::optional<ShareableWindow>)>;

// The chosen window: its session, its stream and the pictures that the stream brings.
struct SharedWindow {
  ShareableWindow window;
  uint64_t generation = 0;
  std::shared_ptr<FrameStore> store = std::make_shared<FrameStore>();
  std::unique_ptr<ScreenCastSession> session;
  std::unique_ptr<PipeWireRemote> remote;
  std::unique_ptr<NodeStream> stream;
  int attached = 0;
  bool ended = false;
};

// A session on its way: the chooser, or the restore of the last launch's choice.
struct PendingChoice {
  uint64_t generation = 0;
  std::unique_ptr<ScreenCastSession> session;
  Chosen done;
  bool onMainQueue = true;  // else `done` runs on the window queue (a caller waits for it)
  std::string identity;     // restoring: the identity the window keeps
};

void deliver(const Chosen& done, bool onMainQueue, std::optional<ShareableWindow> window) {
  if (!done) return;
  if (onMainQueue) {
    postToMainQueue([done, window] { done(window); });
  } else {
    done(std::move(window));
  }
}

struct Core : std::enable_shared_from_this<Core> {
  explicit Core(PortalWindowStores s) : stores(std::move(s)) {}

  SerialQueue* queue = nullptr;
  PortalWindowStores stores;

  // Queue only.
  bool stopped = false;
  uint64_t generation = 0;
  WindowID nextWindow = 0;
  std::optional<PendingChoice> pending;
  std::unique_ptr<SharedWindow> shared;

  // What readers on other threads see.
  mutable std::mutex mutex;
  std::optional<ShareableWindow> listed;  // while its stream has not ended
  std::shared_ptr<FrameStore> listedStore;

  template <typename Work>
  void post(Work work) {
    queue->async([weak = weak_from_this(), work = std::move(work)]() mutable {
      if (auto self = weak.lock(); self && !self->stopped) work(*self);
    });
  }

  // Starts a session with the window chooser, or restoring `token` without it.
  void begin(std::optional<std::string> token, std::string identity, Chosen done,
             bool onMainQueue) {
    if (pending) {
      logError("Window sharing: another choice of a window began; the earlier one is dropped");
      answer(std::nullopt);
    }
    const uint64_t current = ++generation;
    std::weak_ptr<Core> weak = weak_from_this();
    SerialQueue* target = queue;
    auto relay = [weak, target](auto work) {
      target->async([weak, work = std::move(work)]() mutable {
        if (auto self = weak.lock(); self && !self->stopped) work(*self);
      });
    };
    SessionRequest request{token, kSourceWindow, false};
    std::string reason;
    auto session = ScreenCastSession::begin(
        std::move(request),
        [relay, current](ScreenCastGrant grant) {
          auto held = std::make_shared<ScreenCastGrant>(std::move(grant));
          relay([current, held](Core& core) { core.started(current, std::move(*held)); });
        },
        [relay, current](SessionEnd end, const std::string& why) {
          relay([current, end, why](Core& core) { core.ended(current, end, why); });
        },
        &reason);
    if (!session) {
      logError("Window sharing: " + reason + "; no window is shared");
      deliver(done, onMainQueue, std::nullopt);
      return;
    }
    pending = PendingChoice{current, std::move(session), std::move(done), onMainQueue,
                            std::move(identity)};
  }

  // Answers the choice under way; its session goes with it unless it became the window's.
  void answer(std::optional<ShareableWindow> window) {
    if (!pending) return;
    Chosen done = std::move(pending->done);
    const bool onMainQueue = pending->onMainQueue;
    pending.reset();
    deliver(done, onMainQueue, std::move(window));
  }

  void started(uint64_t current, ScreenCastGrant grant) {
    if (!pending || pending->generation != current) return;
    if (grant.streams.size() != 1) {
      logError("Window sharing: the portal gave " + std::to_string(grant.streams.size()) +
               " streams for one window; the first is shared");
    }
    const PortalStream& stream = grant.streams.front();
    std::string reason;
    auto remote = PipeWireRemote::connect(
        std::move(grant.pipeWireRemote),
        [weak = weak_from_this(), target = queue, current](const std::string& why) {
          target->async([weak, current, why] {
            if (auto self = weak.lock(); self && !self->stopped) {
              self->windowEnded(current, "lost the connection to PipeWire (" + why + ")");
            }
          });
        },
        &reason);
    if (!remote) {
      logError("Window sharing: " + reason + "; no window is shared");
      answer(std::nullopt);
      return;
    }
    const bool restored = !pending->identity.empty();
    std::string identity = pending->identity;
    if (grant.restoreToken) {
      stores.token.save(*grant.restoreToken);
      if (!restored) identity = *grant.restoreToken;
      stores.identity.save(identity);
    } else {
      // Without persistence (a portal before version 4) the choice is good for this launch.
      identity.clear();
      stores.token.remove();
      stores.identity.remove();
    }

    auto window = std::make_unique<SharedWindow>();
    window->generation = current;
    window->window.window = ++nextWindow;
    window->window.title = kWindowTitle;
    window->window.identity = identity;
    window->session = std::move(pending->session);
    window->remote = std::move(remote);
    NodeStreamEvents events;
    events.ended = [weak = weak_from_this(), target = queue, current](const std::string& why) {
      target->async([weak, current, why] {
        if (auto self = weak.lock(); self && !self->stopped) self->windowEnded(current, why);
      });
    };
    // A minimised window's stream may pause: its last picture stays, and it is no end.
    window->stream = window->remote->openStream(
        stream.nodeID, "Screen cast of window " + std::to_string(window->window.window),
        window->store, grant.cursorMode == kCursorMetadata, std::move(events));
    if (!window->stream) {
      logError("Window sharing: the window's stream cannot be read; no window is shared");
      answer(std::nullopt);
      return;
    }
    endWindow();  // the window shared until now, if any: the new one takes its place
    logProgress("Window sharing: " +
                std::string(restored ? "restored the window of the last launch"
                                     : "the user chose a window") +
                " (window " + std::to_string(window->window.window) + ", PipeWire node " +
                std::to_string(stream.nodeID) +
                (stream.size ? ", " + std::to_string(stream.size->first) + "x" +
                                   std::to_string(stream.size->second)
                             : std::string()) +
                (identity.empty() ? "; the portal keeps no choice for the next launch" : "") + ")");
    {
      std::lock_guard lock(mutex);
      listed = window->window;
      listedStore = window->store;
    }
    const ShareableWindow chosen = window->window;
    shared = std::move(window);
    answer(chosen);
  }

  void ended(uint64_t current, SessionEnd end, const std::string& why) {
    if (pending && pending->generation == current) {
      // A choice that cannot be restored is forgotten; a new choice that fails leaves the
      // window shared until then as it was.
      const bool restoring = !pending->identity.empty();
      if (restoring) {
        stores.token.remove();
        stores.identity.remove();
      }
      (void)end;
      logError("Window sharing: " + why +
               (restoring || !shared ? "; no window is shared" : "; the shared window stays"));
      answer(std::nullopt);
      return;
    }
    windowEnded(current, why);
  }

  // The shared window's stream or session ended: the window was closed, or the portal or
  // PipeWire went away.
  void windowEnded(uint64_t current, const std::string& why) {
    if (!shared || shared->generation != current || shared->ended) return;
    logError("Window sharing: window " + std::to_string(shared->window.window) + ": " + why +
             "; it is no longer shared");
    endWindow();
  }

  void endWindow() {
    if (!shared) return;
    // Unlisted first: whoever sees the stream stopped finds no window any more.
    {
      std::lock_guard lock(mutex);
      listed.reset();
      listedStore.reset();
    }
    shared->ended = true;
    shared->store->end();
    shared->stream.reset();
    shared->remote.reset();
    shared->session.reset();
    shared.reset();
  }

  void setActive(WindowID id, int change) {
    if (!shared || shared->window.window != id) return;
    const bool was = shared->attached > 0;
    shared->attached += change;
    const bool now = shared->attached > 0;
    if (was != now && shared->stream) shared->stream->setActive(now);
  }

  void shutDown() {
    stopped = true;
    // A choice under way is dropped unanswered: nobody is left to hear of it.
    pending.reset();
    endWindow();
  }
};

// The newest picture of the window's frame store, at the consumer's pace.
class PortalWindowStream final : public DisplayStream {
 public:
  // `owner` keeps the source, and with it the core's queue, while the stream lives.
  PortalWindowStream(std::shared_ptr<const void> owner, std::shared_ptr<Core> core, WindowID window,
                     std::shared_ptr<FrameStore> store)
      : mOwner(std::move(owner)),
        mCore(std::move(core)),
        mWindow(window),
        mStore(std::move(store)) {
    mCore->post([window](Core& core) { core.setActive(window, +1); });
  }

  ~PortalWindowStream() override {
    mCore->post([window = mWindow](Core& core) { core.setActive(window, -1); });
  }

  void copyNewestFrame(DisplayStreamFrame& frame) override {
    mStore->pull(mPulled);
    toDisplayStreamFrame(mPulled, frame);
  }

  void invalidate() override { mStore->invalidate(); }

 private:
  const std::shared_ptr<const void> mOwner;
  const std::shared_ptr<Core> mCore;
  const WindowID mWindow;
  const std::shared_ptr<FrameStore> mStore;
  PulledFrame mPulled;
};

class PortalWindowSource final : public WindowStreamSource,
                                 public std::enable_shared_from_this<PortalWindowSource> {
 public:
  PortalWindowSource(PortalWindowStores stores, std::chrono::milliseconds restorePatience)
      : mCore(std::make_shared<Core>(std::move(stores))), mRestorePatience(restorePatience) {
    // The queue lives beside the core, so that the core never ends on its own queue.
    mCore->queue = new SerialQueue("org.lumivane.portal-window");
  }

  ~PortalWindowSource() override {
    std::unique_ptr<SerialQueue> queue(mCore->queue);
    queue->syncOnQueue([core = mCore] { core->shutDown(); });
    queue.reset();
    mCore->queue = nullptr;
  }

  std::vector<ShareableWindow> shareableWindows() override {
    std::lock_guard lock(mCore->mutex);
    if (!mCore->listed) return {};
    return {*mCore->listed};
  }

  std::string unavailableReason() override { return {}; }

  bool choosesWindows() override { return true; }

  void chooseWindow(std::function<void(std::optional<ShareableWindow>)> chosen) override {
    logProgress("Window sharing: asking the desktop portal which window to share");
    mCore->post([chosen = std::move(chosen)](Core& core) mutable {
      core.begin(std::nullopt, {}, std::move(chosen), true);
    });
  }

  std::optional<ShareableWindow> findWindow(const std::string& identity) override {
    if (identity.empty()) return std::nullopt;
    {
      std::lock_guard lock(mCore->mutex);
      if (mCore->listed && mCore->listed->identity == identity) return mCore->listed;
    }
    const std::optional<std::string> kept = mCore->stores.identity.load();
    const std::optional<std::string> token = mCore->stores.token.load();
    if (!kept || *kept != identity || !token) {
      logError(
          "Window sharing: the window to share is not the one the portal keeps a choice "
          "for; no window is restored");
      return std::nullopt;
    }
    struct Wait {
      std::mutex mutex;
      std::condition_variable done;
      std::optional<std::optional<ShareableWindow>> result;
    };
    auto wait = std::make_shared<Wait>();
    // The answer comes through the main queue for chooseWindow(); here it is taken at once.
    // Told on the window queue: the caller may be the main queue.
    auto finished = [wait](std::optional<ShareableWindow> window) {
      std::lock_guard lock(wait->mutex);
      wait->result = std::move(window);
      wait->done.notify_all();
    };
    logProgress("Window sharing: restoring the window of the last launch through the portal");
    mCore->post(
        [token, identity, finished](Core& core) { core.begin(token, identity, finished, false); });
    PoolBlockingScope blocking;
    std::unique_lock lock(wait->mutex);
    if (wait->done.wait_for(lock, mRestorePatience, [&] { return wait->result.has_value(); })) {
      return *wait->result;
    }
    lock.unlock();
    // A portal that cannot restore the choice shows its chooser: it is closed, and the main
    // display is shared as with any window that is gone.
    mCore->queue->syncOnQueue([core = mCore] {
      if (core->pending && !core->pending->identity.empty()) {
        core->pending->session.reset();
        core->pending->done = nullptr;
        core->pending.reset();
        core->stores.token.remove();
        core->stores.identity.remove();
      }
    });
    lock.lock();
    if (wait->result) return *wait->result;  // it came meanwhile
    logError(
        "Window sharing: the desktop portal did not restore the window of the last launch "
        "within " +
        std::to_string(mRestorePatience.count() / 1000) +
        " s (it may be asking again); its chooser is closed and no window is restored");
    return std::nullopt;
  }

  std::unique_ptr<DisplayStream> createWindowStream(WindowID window,
                                                    const DisplayStreamProperties&) override {
    std::shared_ptr<FrameStore> store;
    {
      std::lock_guard lock(mCore->mutex);
      if (mCore->listed && mCore->listed->window == window) store = mCore->listedStore;
    }
    if (!store) {
      logError("Window stream for window " + std::to_string(window) +
               ": it is not shared (closed, or never chosen)");
      return nullptr;
    }
    return std::make_unique<PortalWindowStream>(shared_from_this(), mCore, window,
                                                std::move(store));
  }

 private:
  const std::shared_ptr<Core> mCore;
  const std::chrono::milliseconds mRestorePatience;
};

}  // namespace

PortalWindowStores defaultWindowStores() {
  return PortalWindowStores{
      RestoreTokenStore(applicationStateFolder() / "ScreenCastWindowRestoreToken"),
      RestoreTokenStore(applicationStateFolder() / "ScreenCastWindowIdentity")};
}

std::shared_ptr<WindowStreamSource> makePortalWindowSource(
    PortalWindowStores stores, std::chrono::milliseconds restorePatience) {
  return std::make_shared<PortalWindowSource>(std::move(stores), restorePatience);
}

}  // namespace lv::platform::portal

namespace lv::platform::portal {

std::shared_ptr<WindowStreamSource> connectWindowStreamSource() {
  return makePortalWindowSource(defaultWindowStores());
}

}  // namespace lv::platform::portal
