/*
 * Answers questions about the displays of an X server (which there are, where they lie, how large
 * they are, what their EDID says) and tells observers when that changes. The queries keep no
 * display list of their own: they ask the shared connection at the time of the call and return an
 * empty or zero result when it has no answer. Changes take another path: one thread turns X events
 * into timestamps under a mutex, and a second waits for the burst to settle before it notifies the
 * observers. The watching starts once the object is built, and stopping ends both threads before
 * the connection is destroyed.
 */
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/dispatch/main_queue.h"
#include "platform/display/display_services.h"
#include "platform/display/screen_change_observers.h"
#include "platform/system/log.h"
#include "platform/system/thread.h"
#include "platform/x11/edid.h"
#include "platform/x11/x11_backend.h"
#include "platform/x11/x11_connection.h"

namespace lv::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Changes arrive in bursts (one xrandr call makes several events): one notification once the
// server has been quiet this long, or at the latest after kLongestBurst.
constexpr auto kQuietPeriod = std::chrono::milliseconds(150);
constexpr auto kLongestBurst = std::chrono::milliseconds(1000);

class X11DisplayServices final : public DisplayServices {
 public:
  explicit X11DisplayServices(std::unique_ptr<x11::Connection> connection)
      : mConnection(std::move(connection)) {}

  // A second stop after an explicit one does no harm to the threads: those already joined are no
  // longer joinable and are skipped.
  ~X11DisplayServices() override { stopServing(); }

  void stopServing() override {
    {
      // Set under the mutex, so that the coalescing thread cannot miss the wake-up between testing
      // its condition and going to sleep. It also comes before the shutdown, so that the event
      // thread takes the end of its connection for an intended one and logs no loss.
      std::lock_guard lock(mChangeMutex);
      mStopping = true;
    }
    mChangeWake.notify_all();
    mConnection->shutdown();
    // The event thread leaves its loop only when waiting for an event yields null, so the
    // connection has to be shut down before this join. Neither thread may call this method, as a
    // thread cannot join itself.
    if (mEventThread.joinable()) mEventThread.join();
    if (mCoalescingThread.joinable()) mCoalescingThread.join();
  }

  void startWatching() {
    xcb_connection_t* c = mConnection->get();
    xcb_randr_select_input(c, mConnection->root(),
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    // Structure events on the root window bring ConfigureNotify when the root itself changes its
    // size.
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, mConnection->root(), XCB_CW_EVENT_MASK, &mask);
    // Waiting for events does not send buffered requests, so without the flush the selections
    // could stay in the buffer and no change would arrive.
    xcb_flush(c);
    mEventThread = startThread("lv-x-events", [this] { readEvents(); });
    mCoalescingThread = startThread("lv-x-changes", [this] { coalesceChanges(); });
  }

  // False means that the monitors could not be read; `displays` is empty then. Stopping at
  // maxCount still counts as success, even with a maxCount of 0.
  bool activeDisplays(uint32_t maxCount, std::vector<DisplayID>& displays) override {
    displays.clear();
    const auto monitors = mConnection->monitors();
    if (!monitors) return false;
    for (const x11::Monitor& monitor : *monitors) {
      if (displays.size() >= maxCount) break;
      displays.push_back(monitor.name);
    }
    return true;
  }

  DisplayID mainDisplay() override {
    const auto monitors = mConnection->monitors();
    if (!monitors) return kNoDisplay;
    const x11::Monitor* main = x11::mainMonitor(*monitors);
    return main ? main->name : kNoDisplay;
  }

  Rect displayBounds(DisplayID display) override {
    const auto monitors = mConnection->monitors();
    if (!monitors) return {};
    const x11::Monitor* main = x11::mainMonitor(*monitors);
    const x11::Monitor* monitor = x11::findMonitor(*monitors, display);
    if (!main || !monitor) return {};
    return boundsOf(*monitor, *main);
  }

  // In root coordinates, unlike displayBounds: this position is the offset that boundsOf
  // subtracts.
  Rect mainDisplayRootBounds() override {
    const auto monitors = mConnection->monitors();
    if (!monitors) return {};
    const x11::Monitor* main = x11::mainMonitor(*monitors);
    if (!main) return {};
    return makeRect(main->x, main->y, main->width, main->height);
  }

  Size displayPixelSize(DisplayID display) override {
    const auto monitor = mConnection->monitor(display);
    if (!monitor) return {};
    return Size{double(monitor->width), double(monitor->height)};
  }

  bool displayIsBuiltin(DisplayID display) override {
    const std::optional<xcb_randr_output_t> output = firstOutput(display);
    return output && isBuiltinOutputName(mConnection->outputName(*output));
  }

  // This and the next two give 0 when the display has no output or its output yields no identity.
  uint32_t displayVendorNumber(DisplayID display) override {
    const auto identity = identityOf(display);
    return identity ? identity->manufacturerID : 0;
  }
  uint32_t displayModelNumber(DisplayID display) override {
    const auto identity = identityOf(display);
    return identity ? identity->productCode : 0;
  }
  uint32_t displaySerialNumber(DisplayID display) override {
    const auto identity = identityOf(display);
    return identity ? identity->serialNumber : 0;
  }

  std::vector<DisplayServiceInfo> displayServices() override {
    std::vector<DisplayServiceInfo> services;
    const auto outputs = mConnection->outputs();
    if (!outputs) return services;
    for (xcb_randr_output_t output : *outputs) {
      const auto identity = identityOfOutput(output);
      if (!identity) continue;
      DisplayServiceInfo info;
      info.outputName = mConnection->outputName(output);
      info.vendorID = int32_t(identity->manufacturerID);
      info.productID = int32_t(identity->productCode);
      // A serial number of 0 counts as none, and the field is left as it was constructed.
      if (identity->serialNumber != 0) info.serialNumber = int32_t(identity->serialNumber);
      if (identity->monitorName) info.productNames["en_US"] = *identity->monitorName;
      services.push_back(std::move(info));
    }
    return services;
  }

  std::vector<ScreenInfo> screens() override {
    std::vector<ScreenInfo> result;
    const auto monitors = mConnection->monitors();
    if (!monitors) return result;
    const x11::Monitor* main = x11::mainMonitor(*monitors);
    for (const x11::Monitor& monitor : *monitors) {
      result.push_back(ScreenInfo{
          monitor.name, windowFrameForDisplayBounds(boundsOf(monitor, *main), main->height)});
    }
    return result;
  }

  std::optional<ScreenInfo> mainScreen() override {
    const auto monitors = mConnection->monitors();
    if (!monitors) return std::nullopt;
    const x11::Monitor* main = x11::mainMonitor(*monitors);
    if (!main) return std::nullopt;
    return ScreenInfo{main->name, makeRect(0, 0, main->width, main->height)};
  }

  ScreenChangeObserverToken addScreenChangeObserver(std::function<void()> observer) override {
    return mObservers.add(std::move(observer));
  }

  void removeScreenChangeObserver(ScreenChangeObserverToken token) override {
    mObservers.remove(token);
  }

 private:
  // Puts the main display's top-left corner at 0,0. With the main display at x 1920 and another at
  // x 0, the other one gets x -1920, so negative positions are normal.
  static Rect boundsOf(const x11::Monitor& monitor, const x11::Monitor& main) {
    return makeRect(monitor.x - main.x, monitor.y - main.y, monitor.width, monitor.height);
  }

  // A monitor can be made of several outputs; the first one stands for it, both for the identity
  // and for the built-in test.
  std::optional<xcb_randr_output_t> firstOutput(DisplayID display) {
    const auto monitor = mConnection->monitor(display);
    if (!monitor || monitor->outputs.empty()) return std::nullopt;
    return monitor->outputs.front();
  }

  std::optional<EdidIdentity> identityOf(DisplayID display) {
    const std::optional<xcb_randr_output_t> output = firstOutput(display);
    if (!output) return std::nullopt;
    return identityOfOutput(*output);
  }

  std::optional<EdidIdentity> identityOfOutput(xcb_randr_output_t output) {
    const auto edid = mConnection->outputEdid(output);
    if (!edid) return std::nullopt;
    EdidReading reading = readEdid(edid->data(), edid->size());
    // A problem does not rule out an identity: the reading can carry both, and then it is logged
    // and the identity still used.
    if (!reading.problem.empty()) reportOnce(mConnection->outputName(output), reading);
    return reading.identity;
  }

  // Each problem of an output's EDID is logged once, not at every lookup.
  void reportOnce(const std::string& outputName, const EdidReading& reading) {
    const std::string line = "Output " + outputName + ": " + reading.problem +
                             (reading.identity ? "" : "; ignoring its EDID");
    std::lock_guard lock(mReportedMutex);
    // The whole line is the key, so a different problem on the same output is logged as well.
    if (mReported.insert(line).second) logError(line);
  }

  void readEvents() {
    xcb_connection_t* c = mConnection->get();
    const uint8_t randr = mConnection->randrFirstEvent();
    while (xcb_generic_event_t* raw = xcb_wait_for_event(c)) {
      x11::Reply<xcb_generic_event_t> event(raw);
      // The top bit only marks events sent by another client with SendEvent; without it the type
      // compares equal either way.
      const uint8_t type = event->response_type & 0x7f;
      if (event->response_type == 0) {
        // The error of a request sent without waiting for its answer.
        mConnection->reportError(*reinterpret_cast<const xcb_generic_error_t*>(event.get()));
      } else if (type == randr + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                 type == randr + XCB_RANDR_NOTIFY) {
        noteChange();
      } else if (type == XCB_CONFIGURE_NOTIFY) {
        auto* configure = reinterpret_cast<xcb_configure_notify_event_t*>(event.get());
        if (configure->window == mConnection->root()) noteChange();
      }
    }
    std::lock_guard lock(mChangeMutex);
    // Reached when no more events can come. The coalescing thread keeps running and still delivers
    // a change already noted.
    if (!mStopping) {
      logError("Lost the connection to the X server \"" + mConnection->displayName() +
               "\"; display changes are no longer reported");
    }
  }

  void noteChange() {
    {
      std::lock_guard lock(mChangeMutex);
      const auto now = Clock::now();
      // Only the first change of a burst sets this, which fixes the latest moment for the
      // notification; later ones move mLastChange alone.
      if (!mChangePending) mFirstChange = now;
      mLastChange = now;
      mChangePending = true;
    }
    mChangeWake.notify_all();
  }

  void coalesceChanges() {
    std::unique_lock lock(mChangeMutex);
    for (;;) {
      mChangeWake.wait(lock, [this] { return mStopping || mChangePending; });
      if (mStopping) return;
      for (;;) {
        // Worked out anew after each wake-up, since a further change moves it. Changes at 0, 100
        // and 200 ms give 350 ms; if they go on every 100 ms, the one at 900 would give 1050, and
        // the limit of 1000 holds.
        const auto deadline = std::min(mLastChange + kQuietPeriod, mFirstChange + kLongestBurst);
        if (mStopping || Clock::now() >= deadline) break;
        mChangeWake.wait_until(lock, deadline);
      }
      if (mStopping) return;
      // Cleared before the mutex is released, so that a change arriving during the notification
      // starts a new burst instead of being lost. With the mutex free, the event thread need not
      // wait for the notification to finish.
      mChangePending = false;
      lock.unlock();
      mObservers.postNotification();
      lock.lock();
    }
  }

  // Declared first and so destroyed last, after the members below.
  const std::unique_ptr<x11::Connection> mConnection;

  ScreenChangeObservers mObservers;

  std::mutex mReportedMutex;
  std::set<std::string> mReported;

  // Guards the two flags and the two times below; mFirstChange and mLastChange count only while
  // mChangePending is set.
  std::mutex mChangeMutex;
  std::condition_variable mChangeWake;
  bool mChangePending = false;
  bool mStopping = false;
  Clock::time_point mFirstChange;
  Clock::time_point mLastChange;
  std::thread mEventThread;
  std::thread mCoalescingThread;
};

}  // namespace

namespace x11 {

std::shared_ptr<DisplayServices> connectDisplayServices(const std::string& displayName) {
  std::unique_ptr<Connection> connection = Connection::open(displayName);
  if (!connection) return nullptr;
  auto services = std::make_shared<X11DisplayServices>(std::move(connection));
  // The threads use the object through `this`, so they start only once it is fully constructed.
  services->startWatching();
  return services;
}

}  // namespace x11
}  // namespace lv::platform
