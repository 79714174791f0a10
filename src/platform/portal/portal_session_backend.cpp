/*
 * Runs the screen-cast session on one serial queue and turns its streams into displays that other
 * threads can read. A granted session goes through beginSession(), started() and openNodeStream();
 * reports from the portal, PipeWire and the timer thread are posted back to the queue with the
 * generation they belong to, and a report from an earlier generation is dropped. Readers and
 * consumers share the displays, the problem text, the frame stores and the attach counts with the
 * queue under one mutex. Losing PipeWire starts the session again with growing delays while a
 * restore token is stored; otherwise an ended session waits for chooseAgain().
 */
#include "platform/portal/portal_session_backend.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/dispatch/serial_queue.h"
#include "platform/portal/pipewire_remote.h"
#include "platform/system/log.h"
#include "platform/system/thread.h"

namespace lv::platform::portal {
namespace {

using Clock = std::chrono::steady_clock;

// The outputs' names, asked right after the chooser closes: KWin 5.27 was seen to take 0.9 s
// then (it is setting up the stream), and a display without its name gets another identifier.
constexpr auto kOutputsTimeout = std::chrono::seconds(5);
constexpr auto kFirstRetry = std::chrono::seconds(1);
// Caps the doubling in scheduleRetry(), whose sixth delay would otherwise be 32 s.
constexpr auto kLongestRetry = std::chrono::seconds(30);
// Counted from the moment a stream is activated, not from when it is opened.
constexpr auto kNegotiationPatience = std::chrono::seconds(5);
// A stream pauses for a moment when its format changes; one that stays paused has stopped.
constexpr auto kPausePatience = std::chrono::seconds(3);
constexpr auto kClosePatience = std::chrono::milliseconds(500);

// Matches at the start of the name only, so "eDP-1" is built in while "DP-1" is not. The
// comparison is case-sensitive.
bool isBuiltinConnector(const std::string& name) {
  for (const char* prefix : {"eDP", "LVDS", "DSI"}) {
    if (name.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// Prefers the description, then make and model, then the connector name. With make "Acme" and
// model "X1" it gives "Acme X1"; with the make empty it gives "X1", without a leading space.
std::string nameOf(const WaylandOutput& output) {
  if (!output.description.empty()) return output.description;
  std::string makeAndModel = output.make;
  if (!output.model.empty()) makeAndModel += (makeAndModel.empty() ? "" : " ") + output.model;
  // Two placeholder words say less than the connector name, so they fall through to it.
  if (!makeAndModel.empty() && makeAndModel != "unknown unknown") return makeAndModel;
  return output.name;
}

}  // namespace

// Hashes the key alone, so the same key gives the same identifier in every run as long as nothing
// in `taken` clashes with it.
DisplayID displayIDForKey(const std::string& key, const std::vector<DisplayID>& taken) {
  uint32_t hash = 2166136261u;  // FNV-1a
  for (unsigned char c : key) {
    // The byte goes in before the multiplication, as FNV-1a requires; the unsigned product wraps
    // at 32 bits.
    hash ^= c;
    hash *= 16777619u;
  }
  // A reserved or taken value moves on to the next free number: with 7 and 8 taken, a key that
  // hashes to 7 gets 9. Between clashing keys the order of the calls therefore decides who keeps
  // the hash.
  DisplayID id = hash;
  while (id == kNoDisplay || std::find(taken.begin(), taken.end(), id) != taken.end()) ++id;
  return id;
}

std::vector<PortalDisplay> layOutDisplays(const std::vector<PortalStream>& streams,
                                          const std::vector<WaylandOutput>& outputs,
                                          std::vector<std::string>* problems) {
  // Points into the caller's streams, which must stay in place until the layout is done.
  struct Shown {
    const PortalStream* stream;
    int x, y, width, height;
  };
  std::vector<Shown> shown;
  int nextX = 0;
  for (const PortalStream& stream : streams) {
    // The scale and the bounds are computed from this size later on, so a missing, zero or
    // negative side cannot be let through.
    if (!stream.size || stream.size->first <= 0 || stream.size->second <= 0) {
      problems->push_back("the portal gave stream " + std::to_string(stream.nodeID) +
                          " no size; it is left out");
      continue;
    }
    if (stream.size->first > kLargestStreamSide || stream.size->second > kLargestStreamSide) {
      problems->push_back("the portal gave stream " + std::to_string(stream.nodeID) + " the size " +
                          std::to_string(stream.size->first) + "x" +
                          std::to_string(stream.size->second) + ", larger than can be captured (" +
                          std::to_string(kLargestStreamSide) + "x" +
                          std::to_string(kLargestStreamSide) + " at most); it is left out");
      continue;
    }
    // A stream without a place goes to the right of the others.
    const auto [x, y] = stream.position.value_or(std::pair{nextX, 0});
    // Keeps the right edge of the furthest stream so far: after one at x 0 that is 1920 wide, a
    // stream without a place lands at (1920, 0). The maximum keeps a stream further left from
    // pulling the edge back.
    nextX = std::max(nextX, x + stream.size->first);
    shown.push_back(Shown{&stream, x, y, stream.size->first, stream.size->second});
  }
  std::vector<PortalDisplay> displays;
  if (shown.empty()) return displays;
  const auto atOrigin =
      std::find_if(shown.begin(), shown.end(), [](const Shown& s) { return s.x == 0 && s.y == 0; });
  // A reference into `shown`, compared by address below, so `shown` must not grow from here on.
  // With no stream at (0, 0), as with streams at (100, 50) and (2020, 50), the first is the main
  // display and the second gets bounds at (1920, 0).
  const Shown& main = atOrigin != shown.end() ? *atOrigin : shown.front();

  std::vector<DisplayID> taken;
  for (const Shown& s : shown) {
    const WaylandOutput* output = nullptr;
    for (const WaylandOutput& candidate : outputs) {
      // Position is what ties a stream to its output. Where several outputs lie at the same place,
      // the last of them is taken.
      if (candidate.x == s.x && candidate.y == s.y) output = &candidate;
    }
    // One stream and one output must belong together, even where their positions disagree or the
    // portal gave none.
    if (!output && shown.size() == 1 && outputs.size() == 1) output = &outputs.front();

    // The prefixes keep the three kinds of key apart, so that a stream identifier spelled like a
    // connector cannot produce the same key. The last kind reads, for example,
    // "place:1920,0:2560x1440" and changes when the display is moved or resized.
    std::string key;
    if (output && !output->name.empty()) {
      key = "output:" + output->name;
    } else if (!s.stream->id.empty()) {
      key = "stream:" + s.stream->id;
    } else {
      key = "place:" + std::to_string(s.x) + "," + std::to_string(s.y) + ":" +
            std::to_string(s.width) + "x" + std::to_string(s.height);
    }
    PortalDisplay display;
    display.id = displayIDForKey(key, taken);
    // Recorded before the next stream is handled, so that two streams with the same key still get
    // different identifiers.
    taken.push_back(display.id);
    display.nodeID = s.stream->nodeID;
    display.rootBounds = makeRect(s.x, s.y, s.width, s.height);
    display.bounds = makeRect(s.x - main.x, s.y - main.y, s.width, s.height);
    display.pixelSize = Size{double(s.width), double(s.height)};
    display.isMain = &s == &main;
    if (output) {
      display.name = nameOf(*output);
      display.isBuiltin = isBuiltinConnector(output->name);
    }
    display.label = "display " + std::to_string(display.id) +
                    (output && !output->name.empty() ? " (" + output->name + ")" : "");
    displays.push_back(std::move(display));
  }
  return displays;
}

// Holds the state that posted work reaches through weak pointers. Fields marked as queue only are
// touched without a lock, so code on other threads must go through post() to reach them.
struct PortalSessionBackend::Core : std::enable_shared_from_this<Core> {
  SerialQueue* queue = nullptr;
  RestoreTokenStore tokens;
  ScreenChangeObservers observers;

  mutable std::mutex mutex;  // guards what readers on other threads see
  std::vector<PortalDisplay> displays;
  std::string problem;
  // Entries stay when a session ends, so a consumer's store is filled again once a display with
  // the same identifier returns.
  std::map<DisplayID, std::shared_ptr<FrameStore>> stores;
  // How many consumers hold each display. It outlives sessions, which is how a new stream learns
  // that someone is already waiting for it.
  std::map<DisplayID, int> attached;

  // Queue only.
  bool stopped = false;
  // Names the session of the moment. Callbacks carry the value they were created with, and a
  // mismatch means that their session has been replaced or ended.
  uint64_t generation = 0;
  std::unique_ptr<ScreenCastSession> session;
  std::unique_ptr<PipeWireRemote> remote;
  std::map<DisplayID, std::unique_ptr<NodeStream>> nodeStreams;
  uint32_t cursorMode = 0;
  // Limits the fallback after a refused token to one attempt; chooseAgain() allows another.
  bool triedWithoutToken = false;
  // True from the loss of PipeWire until a session is running again; failed attempts meanwhile
  // schedule the next one instead of being reported.
  bool retrying = false;
  int retries = 0;

  std::set<DisplayID> negotiated;  // whose streams have a format
  std::set<DisplayID> paused;      // whose streams the producer paused

  // Work for later, posted to the queue when due.
  std::thread timer;
  std::mutex timerMutex;
  std::condition_variable timerWake;
  // Unsorted; runTimer() searches for the earliest entry each time it wakes.
  std::vector<std::pair<Clock::time_point, std::function<void(Core&)>>> timers;
  bool timerStopping = false;

  explicit Core(RestoreTokenStore store) : tokens(std::move(store)) {}

  template <typename Work>
  void post(Work work) {
    // The weak pointer keeps waiting work from prolonging the core's life, and `stopped` is
    // checked when the work runs, not when it is posted.
    queue->async([weak = weak_from_this(), work = std::move(work)]() mutable {
      if (auto self = weak.lock(); self && !self->stopped) work(*self);
    });
  }

  // Takes the mutex itself, so it must not be called with the mutex held. It creates the store on
  // first use, whether or not a display with this identifier exists yet.
  std::shared_ptr<FrameStore> storeFor(DisplayID id) {
    std::lock_guard lock(mutex);
    auto& store = stores[id];
    if (!store) store = std::make_shared<FrameStore>();
    return store;
  }

  void setProblem(std::string text) {
    std::lock_guard lock(mutex);
    problem = std::move(text);
  }

  void beginSession(bool withToken) {
    bool hadDisplays;
    {
      std::lock_guard lock(mutex);
      // Read before endSession() empties the list, since afterwards nobody could tell whether
      // something had been shown.
      hadDisplays = !displays.empty();
    }
    endSession();
    // What was shared is no longer, from now on: those who show it are told at once.
    if (hadDisplays) observers.postNotification();
    // Advanced once more after endSession(), and captured by the callbacks below before the new
    // session can report anything.
    const uint64_t current = ++generation;
    const std::optional<std::string> token = withToken ? tokens.load() : std::nullopt;
    // Repeated attempts stay silent here, so that a long outage does not fill the log.
    if (!retrying) {
      logProgress(std::string("Screen cast: asking the desktop portal for the displays to share") +
                  (token ? " (with the restore token of the last session)"
                         : "; the system asks which displays may be shared"));
    }
    std::string reason;
    std::weak_ptr<Core> weak = weak_from_this();
    SerialQueue* target = queue;
    auto relay = [weak, target](auto work) {
      target->async([weak, work = std::move(work)]() mutable {
        if (auto self = weak.lock(); self && !self->stopped) work(*self);
      });
    };
    session = ScreenCastSession::begin(
        SessionRequest{token},
        [relay, current](ScreenCastGrant grant) {
          // Held by a shared pointer, so that the relayed closure stays copyable whatever the
          // grant contains.
          auto shared = std::make_shared<ScreenCastGrant>(std::move(grant));
          relay([current, shared](Core& core) { core.started(current, std::move(*shared)); });
        },
        [relay, current](SessionEnd end, const std::string& why) {
          relay([current, end, why](Core& core) { core.ended(current, end, why); });
        },
        &reason);
    if (!session) {
      logError("Screen cast: " + reason + "; no display is shared");
      setProblem(reason);
      observers.postNotification();
    }
  }

  // Turns a grant into running streams: stores the token, lays out the displays, connects to
  // PipeWire, publishes the list and opens one stream per display. It blocks the queue while the
  // outputs are asked for.
  void started(uint64_t current, ScreenCastGrant grant) {
    if (current != generation) return;
    // The stored token follows the latest grant. A grant without one removes the old token, so a
    // later start does not present a token from an earlier session.
    if (grant.restoreToken) {
      tokens.save(*grant.restoreToken);
    } else {
      tokens.remove();
    }
    std::vector<std::string> problems;
    std::vector<PortalDisplay> laidOut =
        layOutDisplays(grant.streams, waylandOutputs(kOutputsTimeout), &problems);
    for (const std::string& line : problems) logError("Screen cast: " + line);
    if (laidOut.empty()) {
      logError("Screen cast: the portal started a screen cast without a display to show (" +
               std::to_string(grant.streams.size()) + " streams); no display is shared");
      endSession();
      setProblem("the desktop portal shares no display");
      observers.postNotification();
      return;
    }
    std::string reason;
    remote = PipeWireRemote::connect(
        std::move(grant.pipeWireRemote),
        [weak = weak_from_this(), target = queue, current](const std::string& why) {
          target->async([weak, current, why] {
            if (auto self = weak.lock(); self && !self->stopped) self->pipeWireLost(current, why);
          });
        },
        &reason);
    // No session can go on without PipeWire, so a failed connection takes the same path as a lost
    // one, including the retry.
    if (!remote) {
      logError("Screen cast: " + reason);
      pipeWireLost(current, reason);
      return;
    }
    // Set before the streams are opened, because openNodeStream() reads it. The retrying ends only
    // here, once both the portal and PipeWire have answered.
    cursorMode = grant.cursorMode;
    retrying = false;
    retries = 0;
    {
      std::lock_guard lock(mutex);
      displays = laidOut;
      problem.clear();
    }
    std::string list;
    for (const PortalDisplay& display : laidOut) {
      openNodeStream(current, display);
      if (!list.empty()) list += ", ";
      list += display.label + " at " + toString(display.bounds) + (display.isMain ? " (main)" : "");
    }
    logProgress("Screen cast: sharing " + std::to_string(laidOut.size()) + " display" +
                (laidOut.size() == 1 ? "" : "s") + ": " + list);
    observers.postNotification();
  }

  // The event callbacks only hop to the queue, with the generation and the identifier as their
  // address. The store comes from storeFor(), so consumers attached during an earlier session
  // receive the new stream's pictures in the store they already hold.
  void openNodeStream(uint64_t current, const PortalDisplay& display) {
    std::weak_ptr<Core> weak = weak_from_this();
    SerialQueue* target = queue;
    const DisplayID id = display.id;
    NodeStreamEvents events;
    events.sizeNegotiated = [weak, target, current, id](int width, int height) {
      target->async([weak, current, id, width, height] {
        if (auto self = weak.lock(); self && !self->stopped)
          self->sized(current, id, width, height);
      });
    };
    events.ended = [weak, target, current, id](const std::string& why) {
      target->async([weak, current, id, why] {
        if (auto self = weak.lock(); self && !self->stopped) self->streamEnded(current, id, why);
      });
    };
    events.runningChanged = [weak, target, current, id](bool running) {
      target->async([weak, current, id, running] {
        if (auto self = weak.lock(); self && !self->stopped)
          self->runningChanged(current, id, running);
      });
    };
    auto stream =
        remote->openStream(display.nodeID, "Screen cast of " + display.label, storeFor(id),
                           cursorMode == kCursorMetadata, std::move(events));
    if (!stream) return;
    bool active;
    {
      std::lock_guard lock(mutex);
      // Consumers may have attached before this stream existed; their activate() found nothing
      // then, so it is made up for here.
      active = attached[id] > 0;
    }
    // In the map before activate(), which looks the stream up there.
    nodeStreams[id] = std::move(stream);
    if (active) activate(id);
  }

  void sized(uint64_t current, DisplayID id, int width, int height) {
    if (current != generation) return;
    // Recorded even when the size is unchanged, since this is what silences the warning of
    // watchNegotiation().
    negotiated.insert(id);
    bool changed = false;
    {
      std::lock_guard lock(mutex);
      for (PortalDisplay& display : displays) {
        if (display.id != id) continue;
        const Size size{double(width), double(height)};
        // A stream that delivers the size already listed needs no notification.
        if (display.pixelSize == size) break;
        // The display keeps its points per pixel when its mode changes.
        const double scaleX = display.bounds.size.width / display.pixelSize.width;
        const double scaleY = display.bounds.size.height / display.pixelSize.height;
        display.pixelSize = size;
        display.bounds.size = Size{width * scaleX, height * scaleY};
        display.rootBounds.size = display.bounds.size;
        changed = true;
      }
    }
    if (changed) observers.postNotification();
  }

  // The timer is not cancelled on resuming. Erasing the identifier is enough, because the timer
  // acts only on a display still in `paused`.
  void runningChanged(uint64_t current, DisplayID id, bool running) {
    if (current != generation) return;
    if (running) {
      paused.erase(id);
      return;
    }
    paused.insert(id);
    after(kPausePatience, [current, id](Core& core) {
      if (core.generation != current || !core.paused.count(id)) return;
      core.streamEnded(
          current, id,
          "the desktop paused its stream (for " + std::to_string(kPausePatience.count()) + " s)");
    });
  }

  // Removes one display while others remain. When the last one goes it first finds out whether
  // PipeWire itself is gone, which leads to a retry rather than to the end of sharing.
  void streamEnded(uint64_t current, DisplayID id, const std::string& why) {
    if (current != generation) return;
    paused.erase(id);
    std::string label = "display " + std::to_string(id);
    bool last;
    {
      std::lock_guard lock(mutex);
      const auto found = std::find_if(displays.begin(), displays.end(),
                                      [id](const PortalDisplay& d) { return d.id == id; });
      // A second report for the same display ends here, for instance when a pause and an end are
      // both reported.
      if (found == displays.end()) return;
      label = found->label;
      // The answer is kept so that the lock is free while the daemon is asked, which may take a
      // while; only the queue changes the list, so it stays true.
      last = displays.size() == 1;
    }
    // Streams end with the daemon too: that is no choice of the user's.
    if (last && remote && !remote->answers(1000)) {
      pipeWireLost(current, "the daemon does not answer");
      return;
    }
    // The stream goes before its store is cleared, so that it does not fill the store again.
    nodeStreams.erase(id);
    storeFor(id)->clear();
    {
      std::lock_guard lock(mutex);
      std::erase_if(displays, [id](const PortalDisplay& d) { return d.id == id; });
    }
    observers.postNotification();
    if (!last) {
      logError("Screen cast: " + label + ": " + why + "; it is no longer shared");
      return;
    }
    // Nothing of the session is left: it ends, and only the user can start another. A portal
    // that closed the session says so a moment after the compositor removed its streams; its
    // word is the line, where it comes.
    after(kClosePatience, [current, label, why](Core& core) {
      // If ended() ran in the meantime, its endSession() has advanced the generation and the end
      // is not logged twice.
      if (core.generation != current) return;
      logError("Screen cast: " + label + ": " + why +
               "; no display is shared (\"Select Display\" offers to choose again)");
      core.endSession();
      core.setProblem("");
    });
  }

  // Sorts the ends into those that retry, those that ask once more without a token and those that
  // wait for the user. The session is torn down before the choice, so each branch starts from an
  // empty state.
  void ended(uint64_t current, SessionEnd end, const std::string& why) {
    if (current != generation) return;
    // The compositor closes its sessions when PipeWire goes away: that is no choice of the
    // user's, and the session is started again.
    if (end == SessionEnd::closed && remote && !remote->answers(1000)) {
      pipeWireLost(current, "the daemon does not answer");
      return;
    }
    endSession();
    std::string line = "Screen cast: " + why;
    switch (end) {
      case SessionEnd::tokenRefused:
        // A refused token would be refused again, so it goes before the session is started without
        // one. A second refusal is handled as a failure.
        tokens.remove();
        if (!triedWithoutToken) {
          triedWithoutToken = true;
          logError(line + "; asking again without the restore token");
          beginSession(false);
          return;
        }
        [[fallthrough]];
      case SessionEnd::failed:
        // During an outage a failed attempt is expected; it leads to the next delay and neither
        // logs nor notifies.
        if (retrying) {
          scheduleRetry();
          return;
        }
        logError(line + "; no display is shared");
        setProblem(why);
        break;
      case SessionEnd::cancelled:
        // Cancelling withdraws the earlier choice too, and the empty problem text marks it as no
        // error.
        tokens.remove();
        logError(line + "; no display is shared (\"Select Display\" offers to choose again)");
        setProblem("");
        break;
      case SessionEnd::closed:
      case SessionEnd::portalGone:
        if (retrying) {
          scheduleRetry();
          return;
        }
        logError(line + "; no display is shared (\"Select Display\" offers to choose again)");
        setProblem("");
        break;
    }
    observers.postNotification();
  }

  // Also reached from started(), streamEnded() and ended(), where the generation is still the
  // current one; endSession() then turns away further reports of the same loss.
  void pipeWireLost(uint64_t current, const std::string& why) {
    if (current != generation) return;
    endSession();
    observers.postNotification();
    // Without a token a new session would open the chooser unasked, so the retry is left out.
    if (!tokens.load()) {
      logError("Screen cast: lost the connection to PipeWire (" + why +
               "); no display is shared (\"Select Display\" offers to choose again)");
      return;
    }
    logError("Screen cast: lost the connection to PipeWire (" + why +
             "); starting a new session with the restore token");
    retrying = true;
    retries = 0;
    scheduleRetry();
  }

  void scheduleRetry() {
    // The delays run 1, 2, 4, 8 and 16 s, then stay at 30 s. Limiting the exponent to 5 keeps the
    // shift from overflowing however long the outage lasts.
    const auto delay =
        std::min<Clock::duration>(kFirstRetry * (1 << std::min(retries, 5)), kLongestRetry);
    ++retries;
    const uint64_t current = generation;
    // A session begun meanwhile, for instance by chooseAgain(), has another generation, so this
    // attempt does not replace it.
    after(delay, [current](Core& core) {
      if (core.retrying && core.generation == current) core.beginSession(true);
    });
  }

  // A stream that PipeWire cannot give a format (it offers only formats we do not read) shows
  // nothing at all: said once, so that the empty picture has a reason.
  void watchNegotiation(DisplayID id) {
    const uint64_t current = generation;
    after(kNegotiationPatience, [current, id](Core& core) {
      // Nothing to say if the session changed, a format was agreed or the stream has gone.
      if (core.generation != current || core.negotiated.count(id) || !core.nodeStreams.count(id)) {
        return;
      }
      logError("Screen cast: the stream of display " + std::to_string(id) +
               " has agreed on no format with Lumivane in " +
               std::to_string(kNegotiationPatience.count()) +
               " s: it may offer only formats that Lumivane does not read (it reads BGRx, BGRA, "
               "RGBx and RGBA); no picture from it");
    });
  }

  // Runs `work` on the queue no sooner than `delay` from now. The thread starts with the first
  // timer and uses the core by plain pointer, so it must be joined before the core is destroyed.
  void after(Clock::duration delay, std::function<void(Core&)> work) {
    {
      std::lock_guard lock(timerMutex);
      if (timerStopping) return;
      timers.emplace_back(Clock::now() + delay, std::move(work));
      if (!timer.joinable()) timer = startThread("lv-portal-timer", [this] { runTimer(); });
    }
    timerWake.notify_all();
  }

  void runTimer() {
    std::unique_lock lock(timerMutex);
    while (!timerStopping) {
      if (timers.empty()) {
        // A wake-up without a reason does no harm: the loop checks the stop flag and the list
        // again.
        timerWake.wait(lock);
        continue;
      }
      const auto earliest =
          std::min_element(timers.begin(), timers.end(),
                           [](const auto& a, const auto& b) { return a.first < b.first; });
      if (const Clock::time_point due = earliest->first; Clock::now() < due) {
        timerWake.wait_until(lock, due);  // the list may change meanwhile
        continue;
      }
      // Taken out and erased before unlocking, because after() may add to the list then and
      // invalidate the iterator.
      auto work = std::move(earliest->second);
      timers.erase(earliest);
      lock.unlock();
      post(std::move(work));
      lock.lock();
    }
  }

  void activate(DisplayID id) {
    const auto found = nodeStreams.find(id);
    // Not an error: a consumer may attach before the session has started, and openNodeStream()
    // activates the stream later.
    if (found == nodeStreams.end()) return;
    found->second->setActive(true);
    if (!negotiated.count(id)) watchNegotiation(id);
  }

  // Leaves the core ready for another session and may be called when none is running. The streams
  // go first, then the connection they were opened on, then the session that granted it.
  void endSession() {
    ++generation;  // what the old session still reports is dropped
    nodeStreams.clear();
    negotiated.clear();
    paused.clear();
    remote.reset();
    session.reset();
    std::lock_guard lock(mutex);
    displays.clear();
    // Cleared but kept, because consumers go on holding them into the next session.
    for (auto& [id, store] : stores) store->clear();
  }

  void shutDown() {
    // Set on the queue, so work already waiting there finds it and does nothing.
    stopped = true;
    {
      std::lock_guard lock(timerMutex);
      timerStopping = true;
    }
    timerWake.notify_all();
    // Takes and releases the mutex itself, so the lock below has to come after it.
    endSession();
    std::lock_guard lock(mutex);
    // Unlike the clearing between sessions, this is final: no further session will fill these
    // stores.
    for (auto& [id, store] : stores) store->end();
  }
};

std::shared_ptr<PortalSessionBackend> PortalSessionBackend::start(RestoreTokenStore tokens) {
  auto core = std::make_shared<Core>(std::move(tokens));
  auto backend = std::shared_ptr<PortalSessionBackend>(new PortalSessionBackend(core));
  // Posted only now, because the queue is created in the constructor. The caller gets the backend
  // before any display is known and learns of them through the observers.
  core->post([](Core& self) { self.beginSession(true); });
  return backend;
}

PortalSessionBackend::PortalSessionBackend(std::shared_ptr<Core> core) : mCore(std::move(core)) {
  // The queue lives beside the core, so that the core never ends on its own queue.
  mCore->queue = new SerialQueue("org.lumivane.portal");
}

PortalSessionBackend::~PortalSessionBackend() {
  std::unique_ptr<SerialQueue> queue(mCore->queue);
  // Waits for the shutdown on the queue, where the session's fields may be touched.
  queue->syncOnQueue([core = mCore] { core->shutDown(); });
  // The timer thread may still be posting, so it has to finish while the queue exists.
  if (mCore->timer.joinable()) mCore->timer.join();
  queue.reset();  // what was posted before the shutdown has run
  mCore->queue = nullptr;
}

std::vector<PortalDisplay> PortalSessionBackend::displays() const {
  std::lock_guard lock(mCore->mutex);
  // A copy, which the caller can read without the lock while the queue replaces the list.
  return mCore->displays;
}

std::optional<PortalDisplay> PortalSessionBackend::display(DisplayID id) const {
  std::lock_guard lock(mCore->mutex);
  for (const PortalDisplay& display : mCore->displays) {
    if (display.id == id) return display;
  }
  return std::nullopt;
}

std::string PortalSessionBackend::problem() const {
  std::lock_guard lock(mCore->mutex);
  return mCore->problem;
}

void PortalSessionBackend::chooseAgain() {
  mCore->post([](Core& core) {
    // Clears what earlier attempts left, so that a failure of the new choice is reported instead
    // of retried, and the token is removed so that the chooser appears.
    core.retrying = false;
    core.triedWithoutToken = false;
    core.tokens.remove();
    core.beginSession(false);
  });
}

ScreenChangeObservers& PortalSessionBackend::observers() { return mCore->observers; }

std::shared_ptr<FrameStore> PortalSessionBackend::attach(DisplayID display) {
  std::shared_ptr<FrameStore> store = mCore->storeFor(display);
  {
    std::lock_guard lock(mCore->mutex);
    // Counted at once on the caller's thread, so a stream opened before the posted work runs
    // already starts active.
    ++mCore->attached[display];
  }
  mCore->post([display](Core& core) { core.activate(display); });
  return store;
}

void PortalSessionBackend::detach(DisplayID display) {
  {
    std::lock_guard lock(mCore->mutex);
    // With two consumers attached, the first detach leaves the count at 1 and the stream running;
    // the last one posts the stop.
    if (--mCore->attached[display] > 0) return;
  }
  mCore->post([display](Core& core) {
    {
      std::lock_guard lock(core.mutex);
      if (core.attached[display] > 0) return;  // attached again meanwhile
    }
    if (auto found = core.nodeStreams.find(display); found != core.nodeStreams.end()) {
      found->second->setActive(false);
    }
    // Forgets a pause reported before the detach, whose timer would otherwise end a display that
    // nobody is watching.
    core.paused.erase(display);
    // The next consumer then does not begin with a picture from before the stop.
    core.storeFor(display)->clear();
  });
}

}  // namespace lv::platform::portal
