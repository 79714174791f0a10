/*
 * Answers questions about displays, windows and pictures from the state of one shared session
 * backend. The service classes keep no display list of their own: each query asks the backend
 * again, so two queries in a row can see different sets of displays. Pictures take a separate
 * path: a stream attaches to its display's frame store when it is made, pulls from it for each
 * frame and detaches when destroyed. Services and streams hold the backend by shared pointer, so a
 * stream can outlive the service that made it.
 */
#include <algorithm>
#include <mutex>

#include "platform/portal/desktop_background.h"
#include "platform/portal/portal_backend.h"
#include "platform/portal/portal_session_backend.h"
#include "platform/system/log.h"

namespace lv::platform::portal {
namespace {

// The one session of the process, shared by its three services and ended with the last.
std::shared_ptr<PortalSessionBackend> sharedBackend() {
  // Held through the start as well as the lookup, so that two first callers on different threads
  // cannot each start a session.
  static std::mutex mutex;
  // Weak, so that this static does not keep the session alive. Once the last service and stream
  // let go, lock() gives null and the next call starts a new session.
  static std::weak_ptr<PortalSessionBackend> shared;
  std::lock_guard lock(mutex);
  std::shared_ptr<PortalSessionBackend> backend = shared.lock();
  if (!backend) {
    backend = PortalSessionBackend::start(RestoreTokenStore());
    shared = backend;
  }
  return backend;
}

class PortalDisplayServices final : public DisplayServices {
 public:
  explicit PortalDisplayServices(std::shared_ptr<PortalSessionBackend> backend)
      : mBackend(std::move(backend)) {}

  // Gives at most `maxCount` ids in the backend's order: with three displays and a `maxCount` of
  // 2, the first two. No displays is still a success, with an empty list.
  bool activeDisplays(uint32_t maxCount, std::vector<DisplayID>& displays) override {
    displays.clear();
    for (const PortalDisplay& display : mBackend->displays()) {
      if (displays.size() >= maxCount) break;
      displays.push_back(display.id);
    }
    return true;
  }

  DisplayID mainDisplay() override {
    // One copy of the list serves both the search and the comparison with end(), so the iterators
    // stay valid while the session changes.
    const auto displays = mBackend->displays();
    const auto main = std::find_if(displays.begin(), displays.end(),
                                   [](const PortalDisplay& d) { return d.isMain; });
    return main != displays.end() ? main->id : kNoDisplay;
  }

  // An unknown display gives an empty Rect rather than an error, as the size queries give an empty
  // Size.
  Rect displayBounds(DisplayID display) override {
    const auto found = mBackend->display(display);
    return found ? found->bounds : Rect{};
  }

  Rect mainDisplayRootBounds() override {
    for (const PortalDisplay& display : mBackend->displays()) {
      if (display.isMain) return display.rootBounds;
    }
    return {};
  }

  Size displayPixelSize(DisplayID display) override {
    const auto found = mBackend->display(display);
    return found ? found->pixelSize : Size{};
  }

  bool displayIsBuiltin(DisplayID display) override {
    const auto found = mBackend->display(display);
    return found && found->isBuiltin;
  }

  // Wayland clients see no EDID. A display the compositor names gets a display service of its
  // own, found through its serial number, which carries that name.
  uint32_t displayVendorNumber(DisplayID) override { return 0; }
  uint32_t displayModelNumber(DisplayID) override { return 0; }
  // The display's own id serves as its serial number. It is nonzero only for a display with a
  // name, the same condition under which displayServices() lists an entry, so a caller matching
  // the two numbers finds the name.
  uint32_t displaySerialNumber(DisplayID display) override {
    const auto found = mBackend->display(display);
    return found && !found->name.empty() ? display : 0;
  }

  std::vector<DisplayServiceInfo> displayServices() override {
    std::vector<DisplayServiceInfo> services;
    for (const PortalDisplay& display : mBackend->displays()) {
      if (display.name.empty()) continue;
      DisplayServiceInfo info;
      info.outputName = display.label;
      // Must stay the same id that displaySerialNumber() returns, or the name is no longer found.
      info.serialNumber = int32_t(display.id);
      info.productNames["en_US"] = display.name;
      services.push_back(std::move(info));
    }
    return services;
  }

  std::vector<ScreenInfo> screens() override {
    std::vector<ScreenInfo> result;
    const auto displays = mBackend->displays();
    const auto main = std::find_if(displays.begin(), displays.end(),
                                   [](const PortalDisplay& d) { return d.isMain; });
    // Each frame is worked out from the main display's height, so without a main display there are
    // no screens at all, even if other displays exist.
    if (main == displays.end()) return result;
    for (const PortalDisplay& display : displays) {
      result.push_back(ScreenInfo{
          display.id, windowFrameForDisplayBounds(display.bounds, main->bounds.size.height)});
    }
    return result;
  }

  // The main screen's frame starts at the origin wherever its bounds lie: bounds of 1920 by 1080
  // at x 1280 give a frame of 1920 by 1080 at 0, 0.
  std::optional<ScreenInfo> mainScreen() override {
    for (const PortalDisplay& display : mBackend->displays()) {
      if (display.isMain) {
        return ScreenInfo{display.id,
                          makeRect(0, 0, display.bounds.size.width, display.bounds.size.height)};
      }
    }
    return std::nullopt;
  }

  // Observers are registered with the shared backend, not with this object, so they are not
  // removed when this service is destroyed. The caller gives the token back for that.
  ScreenChangeObserverToken addScreenChangeObserver(std::function<void()> observer) override {
    return mBackend->observers().add(std::move(observer));
  }
  void removeScreenChangeObserver(ScreenChangeObserverToken token) override {
    mBackend->observers().remove(token);
  }

  DisplayCapabilities capabilities() override {
    DisplayCapabilities capabilities;
    capabilities.placesWindows = false;
    capabilities.choosesDisplays = true;
    return capabilities;
  }

  std::string unavailableReason() override { return mBackend->problem(); }

  void chooseDisplays() override { mBackend->chooseAgain(); }

 private:
  const std::shared_ptr<PortalSessionBackend> mBackend;
};

// No window list on Wayland: no windows, and a picture of any rectangle is the desktop
// background, which shows no application window.
class PortalWindowList final : public WindowList {
 public:
  explicit PortalWindowList(std::shared_ptr<PortalSessionBackend> backend)
      : mBackend(std::move(backend)) {}

  std::vector<WindowID> windows(uint32_t) override { return {}; }

  // Gives one entry per id asked for, in the same order and with an empty description, so that
  // callers can pair the results with their request.
  std::vector<WindowDescription> describe(const std::vector<WindowID>& windows) override {
    std::vector<WindowDescription> descriptions;
    for (WindowID window : windows) descriptions.push_back({window, {}});
    return descriptions;
  }

  std::optional<Image> imageOfWindows(const Rect& rect, const std::vector<WindowID>&) override {
    if (rect.isEmpty()) return std::nullopt;
    // Starts from the rectangle itself, so the desktop always contains it, also with no displays
    // or where it reaches past them. A rectangle inside displays of 1920 by 1080 at 0, 0 and 1280
    // by 1024 at 1920, 0 gives a desktop of 3200 by 1080.
    Rect desktop = rect;
    const auto displays = mBackend->displays();
    for (const PortalDisplay& display : displays) desktop = unionOf(desktop, display.bounds);
    return mBackground.picture(rect, desktop);
  }

 private:
  // The smallest rectangle around both, including any gap between them.
  static Rect unionOf(const Rect& a, const Rect& b) {
    const double x0 = std::min(a.minX(), b.minX()), y0 = std::min(a.minY(), b.minY());
    const double x1 = std::max(a.maxX(), b.maxX()), y1 = std::max(a.maxY(), b.maxY());
    return makeRect(x0, y0, x1 - x0, y1 - y0);
  }

  const std::shared_ptr<PortalSessionBackend> mBackend;
  DesktopBackground mBackground;
};

// The stream handed to the capture: the newest picture of the display's frame store, at the
// consumer's pace. The store lives with the backend, so that the stream goes on where its
// display comes back in a new session.
class PortalDisplayStream final : public DisplayStream {
 public:
  // `backend` has been moved from by the time the store is attached, so the attach goes through
  // mBackend. That works because members are initialized in the order they are declared: mBackend
  // must stay above mStore.
  PortalDisplayStream(std::shared_ptr<PortalSessionBackend> backend, DisplayID display)
      : mBackend(std::move(backend)), mDisplay(display), mStore(mBackend->attach(display)) {}

  // Balances the attach in the constructor. The body runs before the members are destroyed, so the
  // backend is still there to be called.
  ~PortalDisplayStream() override { mBackend->detach(mDisplay); }

  void copyNewestFrame(DisplayStreamFrame& frame) override {
    mStore->pull(mPulled);
    toDisplayStreamFrame(mPulled, frame);
  }

  void invalidate() override { mStore->invalidate(); }

 private:
  const std::shared_ptr<PortalSessionBackend> mBackend;
  const DisplayID mDisplay;
  const std::shared_ptr<FrameStore> mStore;
  // Kept from one call of copyNewestFrame() to the next and not guarded by a lock here, so calls
  // on one stream must not overlap.
  PulledFrame mPulled;
};

class PortalDisplayStreamSource final : public DisplayStreamSource {
 public:
  explicit PortalDisplayStreamSource(std::shared_ptr<PortalSessionBackend> backend)
      : mBackend(std::move(backend)) {}

  Size displayPixelSize(DisplayID display) override {
    const auto found = mBackend->display(display);
    return found ? found->pixelSize : Size{};
  }

  // The pointer is in the pictures or drawn into them as the session was started: the
  // portal asks for it once, for the whole session.
  std::unique_ptr<DisplayStream> createDisplayStream(DisplayID display,
                                                     const DisplayStreamProperties&) override {
    // Checked before the stream is made, because its constructor attaches to the display without
    // asking whether it exists.
    if (!mBackend->display(display)) {
      logError("Display stream for display " + std::to_string(display) + ": no such display");
      return nullptr;
    }
    return std::make_unique<PortalDisplayStream>(mBackend, display);
  }

 private:
  const std::shared_ptr<PortalSessionBackend> mBackend;
};

}  // namespace

// Each call makes a new service object, while the backend behind it is shared. The first call of
// any of these functions may have to start the session before it returns.
std::shared_ptr<DisplayServices> connectDisplayServices() {
  return std::make_shared<PortalDisplayServices>(sharedBackend());
}

std::shared_ptr<WindowList> connectWindowList() {
  return std::make_shared<PortalWindowList>(sharedBackend());
}

std::shared_ptr<DisplayStreamSource> connectDisplayStreamSource() {
  return std::make_shared<PortalDisplayStreamSource>(sharedBackend());
}

}  // namespace lv::platform::portal
