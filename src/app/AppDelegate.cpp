#include "AppDelegate.h"

#include "WindowSharing.h"

#include <QColor>
#include <QCoreApplication>
#include <QIcon>
#include <QString>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <string>

#include "core/RenderTick.h"
#include "maintenance/FeedbackDialog.h"
#include "maintenance/Uninstaller.h"
#include "maintenance/UpdateManager.h"
#include "platform/dbus/desktop_notification.h"
#include "platform/dispatch/main_queue.h"
#include "platform/display/display_services.h"
#include "platform/display/window_list.h"
#include "platform/system/crash_reporter.h"
#include "platform/system/log.h"
#include "platform/system/state_folder.h"
#include "platform/system/system_log.h"
#include "ui/BundleResources.h"
#include "utils/application_identifier.h"
#if LUMIVANE_TEST_HOOKS
#include "CrashTestTrigger.h"
#endif

using lv::platform::logError;
using lv::platform::logProgress;
using lv::platform::systemLog;

AppDelegate::AppDelegate(std::unique_ptr<Preferences> preferences, Launch launch)
    : preferences(std::move(preferences)),
      pause(launch.pause ? std::move(launch.pause) : std::make_shared<SharingPause>()),
      startedByHand(launch.startedByHand) {}

AppDelegate::~AppDelegate() {
  pause->setObserver(nullptr);
  // Normally gone since termination; also when launch never finished or termination did not run.
  tearDownClock();
  if (remoteFrameSink) remoteFrameSink->setDelegate(nullptr);
}

// Launch and termination

void AppDelegate::applicationDidFinishLaunching() {
  // Crash reports, the screen-cast token and the update settings are the user's alone.
  lv::platform::prepareApplicationStateFolder();
  const bool crashReporting =
      preferences->boolForKey(Preferences::kEnableCrashReporting).value_or(true);
  workOutsideFaceTime = preferences->boolForKey(Preferences::kWorkOutsideFaceTime).value_or(false);
  if (crashReporting) enableCrashReporter();

  rendererState = RendererStateIdle;
  callStateListener = LVTUCallStateListener::initWithDelegate(this);
  displayList = std::make_unique<LVDisplayList>(this);
  // Where windows cannot be placed (a Wayland client), no display is outlined.
  if (lv::platform::sharedDisplayServices()->capabilities().placesWindows) {
    displayHighlighter = std::make_unique<DisplayHighlighter>(QColor(Qt::green), 3.0f);
  }
  remoteFrameSink =
      LVRemoteFrameSink::initWithFrameSize({double(kFrameWidth), double(kFrameHeight)});
  remoteFrameSink->setDelegate(this);
  setUpClock();
  zoomLevel = kInitialZoom;
  clockQueue->dispatch_sync(
      [this] { renderers.screenCaptureFrameRenderer.setZoomValue(double(zoomLevel.load())); });

  const std::string iconPath = lv::ui::bundleResourcePath("icon.png");
  if (iconPath.empty()) logError("Could not find the bundle image \"icon\"");
  statusItem = std::make_unique<StatusItem>(QIcon(QString::fromStdString(iconPath)));
  statusItem->setDelegate(this);
  statusItem->setDataSource(this);
  updateManager = std::make_unique<lv::ui::UpdateManager>();

  windowWatch = std::make_unique<QTimer>();
  windowWatch->setInterval(std::chrono::seconds(1));
  QObject::connect(windowWatch.get(), &QTimer::timeout, windowWatch.get(),
                   [this] { watchSharedWindow(); });
  windowWatch->start();

  pause->setObserver([weak = std::weak_ptr(lifetime)](bool paused) {
    lv::platform::postToMainQueue([weak, paused] {
      if (const auto self = weak.lock()) (*self)->pauseDidChange(paused);
    });
  });
  // A pause asked for before the observer was there.
  if (pause->isPaused()) pauseDidChange(true);

  if (startedByHand) {
    // A reader that was waiting for Lumivane connects within this time; then the icon shows.
    QTimer::singleShot(std::chrono::milliseconds(1500), [weak = std::weak_ptr(lifetime)] {
      if (const auto self = weak.lock()) (*self)->sayReadyUnlessSharing();
    });
  }
}

void AppDelegate::applicationWillTerminate() {
  pause->setObserver(nullptr);
  windowWatch.reset();
  tearDownClock();

  displayHighlighter.reset();
  callStateListener.reset();
  if (remoteFrameSink) remoteFrameSink->setDelegate(nullptr);
  remoteFrameSink.reset();  // closes every connection
  updateManager.reset();
  feedbackDialog.reset();

  logProgress("Assistant stopped...");

  lv::platform::postToMainQueue([weak = std::weak_ptr(lifetime)] {
    const auto self = weak.lock();
    if (!self) return;
    if (auto& item = (*self)->statusItem) {
      item->hide();
      item.reset();
    }
  });
}

void AppDelegate::applicationWillTerminateAsQtEnds() {
  tearDownClock();
  // What the clock queue ran, it no longer runs: the capture and the idle picture end here,
  // before the connections to the X server they use.
  renderers.screenCaptureFrameRenderer.stop();
  renderers.idleFrameRenderer.finishRefreshes();
  displayList.reset();
  callStateListener.reset();
  if (remoteFrameSink) remoteFrameSink->setDelegate(nullptr);
  remoteFrameSink.reset();  // closes every connection

  logProgress("Assistant stopped...");
}

// Crash reports

void AppDelegate::enableCrashReporter() {
  // A report left by an earlier run is dealt with before the reporter is enabled for this one.
  // Failing to enable it is logged and the launch continues.
  const lv::platform::CrashReporter reporter;
  if (reporter.hasPendingReport()) {
    logProgress("Pending crash reporter...");
    handleCrashReport();
  } else {
    logProgress("No pending crash reporter...");
  }
  std::string error;
  if (reporter.enable(&error)) {
    systemLog("Enabled crash reporter");
  } else {
    systemLog("Warning: Could not enable crash reporter");
    logError("The crash reporter could not be enabled: " + error);
  }
#if LUMIVANE_TEST_HOOKS
  armCrashTestTrigger();
#endif
}

void AppDelegate::handleCrashReport() {
  const lv::platform::CrashReporter reporter;
  std::string error;
  const std::optional<std::string> data = reporter.loadPendingReportData(&error);
  if (!data) {
    systemLog("Could not load crash report: " + error);
    // A report that cannot be loaded, or parsed further down, is purged, so that the next launch
    // does not find the same one pending and fail on it again.
    reporter.purgePendingReport();
    return;
  }
  const std::optional<lv::platform::CrashReport> report =
      lv::platform::CrashReport::parse(*data, &error);
  if (!report) {
    systemLog("Could not parse crash report");
    reporter.purgePendingReport();
    return;
  }
  systemLog("Crashed on " + report->timestamp());
  systemLog("Crashed with signal " + report->signalName() + " [code " + report->signalCode() +
            ", address=" + std::to_string(report->faultAddress()) + "]");
}

// The clock

void AppDelegate::setUpClock() {
  clockQueue = std::make_unique<safe_dispatch_queue_t>(kApplicationIdentifier + ".app.clockqueue");
  clockDriver = std::make_unique<LVClockDriver>(
      kFrameRate, clockQueue->queue(), [this] { driveClockAndRenderWithFrameRate(kFrameRate); },
      [this] { return repeatUnchangedIdleFrame(); });
}

// The clock's pause flag is the only record of whether frames are being shared; no second flag has
// to be kept in step. Without a driver, before launch or after teardown, the answer is false.
bool AppDelegate::isSharing() const { return clockDriver && !clockDriver->mPaused; }

void AppDelegate::tearDownClock() {
  // The driver goes before the queue it ticks on, so that no tick is added while the queue is
  // being emptied.
  clockDriver.reset();
  clockQueue.reset();  // returns once every queued tick and renderer task has run
}

void AppDelegate::driveClockAndRenderWithFrameRate(uint32_t /*frameRate*/) {
  // Paused: the idle picture, whatever the call state and the preference.
  const bool paused = pause->isPaused();
  // A shared window that has closed gives way to the main display before this tick's frame.
  const LVCaptureTarget target = renderers.screenCaptureFrameRenderer.currentTarget();
  if (target.isWindow() && renderers.screenCaptureFrameRenderer.targetHasEnded()) {
    fallBackFromSharedWindow(target.id);
  }
  lv::renderTick(paused ? RendererStateIdle : rendererState.load(),
                 !paused && workOutsideFaceTime.load(), renderers.idleFrameRenderer,
                 renderers.screenCaptureFrameRenderer, *remoteFrameSink, tickMemory);
}

// On the clock's own thread, as the clock queue's block: outside a call, a tick whose idle
// picture the readers already have only tells them so, without a worker to wake. A shared
// window that has ended leaves it to the whole tick, which gives way to the main display.
bool AppDelegate::repeatUnchangedIdleFrame() {
  if (renderers.screenCaptureFrameRenderer.targetHasEnded()) return false;
  const bool paused = pause->isPaused();
  return lv::repeatUnchangedIdleTick(paused ? RendererStateIdle : rendererState.load(),
                                     !paused && workOutsideFaceTime.load(),
                                     renderers.idleFrameRenderer, *remoteFrameSink, tickMemory);
}

// Shared steps

void AppDelegate::switchToDisplay(uint32_t displayID) {
  renderers.screenCaptureFrameRenderer.startForDisplayID(displayID);
  {
    std::lock_guard<std::mutex> lock(sharedWindowMutex);
    sharedWindow.reset();
  }
  renderers.idleFrameRenderer.setCurrentDisplayID(displayID);
  renderers.idleFrameRenderer.setNeedsRefresh();
}

void AppDelegate::switchToWindow(const lv::platform::ShareableWindow& window) {
  {
    std::lock_guard<std::mutex> lock(sharedWindowMutex);
    sharedWindow = window;
  }
  renderers.screenCaptureFrameRenderer.startFor(LVCaptureTarget::window(window.window));
  // Watched from now on; posted after the target changed, so that it comes after any watch that
  // saw no window and stopped.
  lv::platform::postToMainQueue([weak = std::weak_ptr(lifetime)] {
    if (const auto self = weak.lock(); self && (*self)->windowWatch) (*self)->windowWatch->start();
  });
}

std::optional<lv::platform::ShareableWindow> AppDelegate::currentSharedWindow() {
  std::lock_guard<std::mutex> lock(sharedWindowMutex);
  return sharedWindow;
}

void AppDelegate::fallBackFromSharedWindow(lv::platform::WindowID window) {
  if (renderers.screenCaptureFrameRenderer.currentTarget() != LVCaptureTarget::window(window)) {
    return;  // already replaced (the tick and the watch may both have noticed)
  }
  const lv::platform::ShareableWindow gone =
      currentSharedWindow().value_or(lv::platform::ShareableWindow{window, {}, {}, {}});
  const uint32_t main = lv::platform::sharedDisplayServices()->mainDisplay();
  if (main == lv::platform::kNoDisplay) {
    logProgress("The shared window \"" + lv::app::windowSharingName(gone) +
                "\" has gone away and no display is left to share");
    renderers.screenCaptureFrameRenderer.stop();
    {
      std::lock_guard<std::mutex> lock(sharedWindowMutex);
      sharedWindow.reset();
    }
    scheduleStatusItemReload();
    return;
  }
  // A window that could not be streamed at all (of a size no stream takes, say) is still
  // there: the source said why.
  logProgress(renderers.screenCaptureFrameRenderer.endedTargetHadStarted() ||
                      !renderers.screenCaptureFrameRenderer.targetHasEnded()
                  ? lv::app::windowGoneLine(gone, main)
                  : lv::app::windowNotStreamedLine(gone, main));
  switchToDisplay(main);
  lv::platform::postToMainQueue([weak = std::weak_ptr(lifetime), main] {
    const auto self = weak.lock();
    if (!self) return;
    (*self)->rebuildAdjustFrameView(main);
    if ((*self)->statusItem) (*self)->statusItem->reloadData();
  });
}

void AppDelegate::watchSharedWindow() {
  if (!clockQueue) return;
  const LVCaptureTarget target = renderers.screenCaptureFrameRenderer.currentTarget();
  if (!target.isWindow()) {
    // No window to watch: no wake-up each second (switchToWindow starts it again).
    windowWatch->stop();
    return;
  }
  const std::optional<lv::platform::ShareableWindow> listed =
      lv::app::stillListed(windowSource->shareableWindows(), target.id);
  if (!listed) {
    clockQueue->dispatch_async([this, id = target.id] { fallBackFromSharedWindow(id); });
    return;
  }
  bool renamed = false;
  {
    std::lock_guard<std::mutex> lock(sharedWindowMutex);
    if (sharedWindow && sharedWindow->window == listed->window &&
        sharedWindow->title != listed->title) {
      sharedWindow->title = listed->title;
      renamed = true;
    }
  }
  if (renamed && statusItem) statusItem->refreshSharing();
}

void AppDelegate::rebuildAdjustFrameView(uint32_t displayID) {
  // The old view is destroyed here, so a pointer that adjustFrameViewForStatusItem gave out
  // earlier is no longer valid. That is why each caller has the status item reload afterwards. If
  // no screenshot can be taken, the new view gets an empty image.
  adjustFrameView.reset();
  const std::optional<lv::platform::Image> screenshot = fetchScreenshotForDisplay(displayID);
  auto view = std::make_unique<AdjustFrameView>(
      lv::platform::Size{double(kFrameWidth), double(kFrameHeight)},
      screenshot.value_or(lv::platform::Image()));
  view->setMaxZoom(100);
  view->setMinZoom(70);
  view->setZoom(double(zoomLevel.load()), true);
  // Set last, so that the starting zoom above cannot come back to this object as a zoom the user
  // asked for.
  view->setDelegate(this);
  adjustFrameView = std::move(view);
}

void AppDelegate::scheduleStatusItemReload() {
  lv::platform::postToMainQueue([weak = std::weak_ptr(lifetime)] {
    const auto self = weak.lock();
    if (self && (*self)->statusItem) (*self)->statusItem->reloadData();
  });
}

void AppDelegate::scheduleStatusRefresh() {
  lv::platform::postToMainQueue([weak = std::weak_ptr(lifetime)] {
    const auto self = weak.lock();
    if (self && (*self)->statusItem) (*self)->statusItem->refreshSharing();
  });
}

void AppDelegate::pauseDidChange(bool paused) {
  logProgress(paused ? "Sharing paused: the idle picture goes out" : "Sharing resumed");
  // The idle picture shows the desktop as it is when the pause begins.
  if (paused && isSharing()) renderers.idleFrameRenderer.setNeedsRefresh();
  if (statusItem) statusItem->refreshSharing();
}

void AppDelegate::sayReadyUnlessSharing() {
  if (isSharing()) return;
  const std::string summary = "Lumivane is ready";
  const std::string body =
      "To use it in a call, choose \"Lumivane\" as the camera. The picture goes live while a "
      "call uses the camera; Lumivane's icon is in the tray then.";
  logProgress(summary + ". " + body);
  lv::platform::showDesktopNotice({"Lumivane", kApplicationIdentifier + ".Lumivane", summary, body},
                                  [](const std::string& problem) {
                                    if (!problem.empty())
                                      logProgress("No desktop notification: " + problem);
                                  });
}

LVDisplayRef AppDelegate::displayAtIndex(std::size_t index) {
  if (!displayList) return nullptr;
  const std::vector<LVDisplayRef> displays = displayList->activeDisplays();
  // The list is read afresh at each call, so an index from a menu built earlier may now lie past
  // its end, or name another display. Callers have to expect nullptr.
  return index < displays.size() ? displays[index] : nullptr;
}

std::optional<lv::platform::Image> AppDelegate::fetchScreenshotForDisplay(uint32_t displayID) {
  // The leading :: picks the free function; without it the name would find this member instead.
  return ::fetchScreenshotForDisplay(displayID, *lv::platform::sharedDisplayServices(),
                                     *lv::platform::sharedWindowList());
}

// Call state

void AppDelegate::callStateDidChange(LVTUCallStateListener& /*listener*/) {
  logProgress("CALL STATE CHANGED!!");
  if (!callStateListener) return;  // a report still queued at termination
  switch (callStateListener->callState()) {
    case 1:
      rendererState = RendererStateLive;
      break;
    case 3:
    case 6:
      // The idle picture shows the desktop as it is when the call has ended.
      if (rendererState.exchange(RendererStateIdle) != RendererStateIdle && isSharing()) {
        renderers.idleFrameRenderer.setNeedsRefresh();
      }
      break;
    default:
      break;
  }
  scheduleStatusRefresh();
}

// The frame sink

void AppDelegate::remoteFrameSinkDidStartAskingForFrames(LVRemoteFrameSink& /*sink*/) {
  logProgress("Sink started asking for frames!");
  if (!clockQueue) return;
  statusItem->show();
  const uint32_t display = lv::platform::sharedDisplayServices()->mainDisplay();
  // The window chosen last is shared again where it is open; else the main display, as at
  // every start of sharing.
  const lv::app::SharingStart start = lv::app::sharingStart(
      *windowSource, preferences->stringForKey(Preferences::kPreferredWindow).value_or(""));
  if (!start.line.empty()) logProgress(start.line);
  if (start.window) {
    clockQueue->dispatch_sync([this, display, &start] {
      if (display != lv::platform::kNoDisplay) {
        renderers.idleFrameRenderer.setCurrentDisplayID(display);
        renderers.idleFrameRenderer.setNeedsRefresh();
      }
      switchToWindow(*start.window);
    });
  } else if (display != lv::platform::kNoDisplay) {
    clockQueue->dispatch_sync([this, display] { switchToDisplay(display); });
  } else {
    logError("There is no display to share");
  }
  rebuildAdjustFrameView(display);
  statusItem->reloadData();
  clockDriver->mPaused = false;
}

void AppDelegate::remoteFrameSinkDidStopAskingForFrames(LVRemoteFrameSink& /*sink*/) {
  logProgress("Sink stopped asking for frames!");
  if (!clockQueue) return;
  clockDriver->mPaused = true;
  clockQueue->dispatch_sync([this] {
    renderers.screenCaptureFrameRenderer.stop();
    std::lock_guard<std::mutex> lock(sharedWindowMutex);
    sharedWindow.reset();
  });
  statusItem->hide();
}

// Displays

void AppDelegate::displayListChanged(LVDisplayList& list) {
  const std::vector<LVDisplayRef> displays = list.activeDisplays();
  for (const LVDisplayRef& display : displays) {
    logProgress(display->friendlyName() + " -- " + lv::platform::toString(display->frame()) +
                " -- " + (display->isMainDisplay() ? "Main" : "Other"));
  }
  fallBackToMainDisplayIfSharedDisplayIsGone(displays);
  // A change of displays can alter the desktop that the idle picture shows, even when the shared
  // display stays.
  if (isSharing()) renderers.idleFrameRenderer.setNeedsRefresh();
  scheduleStatusItemReload();
}

void AppDelegate::fallBackToMainDisplayIfSharedDisplayIsGone(
    const std::vector<LVDisplayRef>& displays) {
  if (!clockQueue) return;
  // A shared window stays shared while it is open, whichever displays come and go.
  if (renderers.screenCaptureFrameRenderer.currentTarget().isWindow()) return;
  const uint32_t shared = renderers.screenCaptureFrameRenderer.currentDisplayID();
  // Sharing began while there was no display (the system's chooser was still open): the first
  // display that comes is shared.
  if (shared == lv::platform::kNoDisplay && !isSharing()) return;
  const bool present = std::any_of(displays.begin(), displays.end(),
                                   [shared](const auto& d) { return d->displayID() == shared; });
  if (present) return;
  const uint32_t main = lv::platform::sharedDisplayServices()->mainDisplay();
  if (main == lv::platform::kNoDisplay) {
    if (shared == lv::platform::kNoDisplay) return;
    // Nothing is left to capture (the screen cast was stopped from the desktop, say): the
    // capture ends, and the tick sends the idle picture instead of the last live one.
    logProgress("The shared display " + std::to_string(shared) +
                " has gone away and no display is left to share");
    clockQueue->dispatch_async([this, weak = std::weak_ptr(lifetime)] {
      renderers.screenCaptureFrameRenderer.stop();
      lv::platform::postToMainQueue([weak] {
        const auto self = weak.lock();
        if (self && (*self)->statusItem) (*self)->statusItem->reloadData();
      });
    });
    return;
  }
  if (shared == lv::platform::kNoDisplay) {
    logProgress("A display can be shared now; sharing the main display " + std::to_string(main));
  } else {
    logProgress("The shared display " + std::to_string(shared) +
                " has gone away; sharing the main display " + std::to_string(main));
  }
  clockQueue->dispatch_async([this, main, weak = std::weak_ptr(lifetime)] {
    switchToDisplay(main);
    lv::platform::postToMainQueue([weak, main] {
      const auto self = weak.lock();
      if (!self) return;
      (*self)->rebuildAdjustFrameView(main);
      if ((*self)->statusItem) (*self)->statusItem->reloadData();
    });
  });
}

// Status item: choices

void AppDelegate::statusItemDidWantToSelectDisplayAtIndex(StatusItem& /*item*/, std::size_t index) {
  logProgress("Did want to select display at index : " + std::to_string(index));
  const LVDisplayRef display = displayAtIndex(index);
  if (!display || !clockQueue) return;
  const uint32_t displayID = display->displayID();
  preferences->setIntegerForKey(Preferences::kPreferredDisplay, displayID);
  preferences->removeKey(Preferences::kPreferredWindow);
  preferences->synchronize();
  // The reload follows the switch, so that the check mark shows the display now captured.
  clockQueue->dispatch_async([this, displayID] {
    switchToDisplay(displayID);
    scheduleStatusItemReload();
  });
  rebuildAdjustFrameView(displayID);
  scheduleStatusItemReload();
}

void AppDelegate::statusItemDidWantToSelectWindowAtIndex(StatusItem& /*item*/, std::size_t index) {
  logProgress("Did want to select window at index : " + std::to_string(index));
  if (index >= menuWindows.size() || !clockQueue) return;
  const lv::platform::ShareableWindow chosen = menuWindows[index];
  // It may have closed while the menu was open.
  const std::optional<lv::platform::ShareableWindow> window =
      lv::app::stillListed(windowSource->shareableWindows(), chosen.window);
  if (!window) {
    logProgress("The window \"" + lv::app::windowSharingName(chosen) +
                "\" has closed: it cannot be shared");
    scheduleStatusItemReload();
    return;
  }
  shareChosenWindow(*window);
}

void AppDelegate::shareChosenWindow(const lv::platform::ShareableWindow& window) {
  if (!clockQueue) return;
  // A window that nothing finds again after a restart is not remembered: the next launch
  // shares the main display.
  if (window.identity.empty()) {
    preferences->removeKey(Preferences::kPreferredWindow);
  } else {
    preferences->setStringForKey(Preferences::kPreferredWindow, window.identity);
  }
  preferences->synchronize();
  clockQueue->dispatch_async([this, window] {
    switchToWindow(window);
    scheduleStatusItemReload();
  });
  scheduleStatusItemReload();
}

void AppDelegate::statusItemDidWantToChooseWindow(StatusItem& /*item*/) {
  logProgress("Did want to choose a window to share...");
  // The answer comes later, from the system's dialog; cancelled or refused, the source has said
  // why and what is shared stays.
  windowSource->chooseWindow(
      [weak = std::weak_ptr(lifetime)](std::optional<lv::platform::ShareableWindow> window) {
        const auto self = weak.lock();
        if (!self || !window) return;
        (*self)->shareChosenWindow(*window);
      });
}

void AppDelegate::statusItemDidWantToWorkOutsideFaceTime(StatusItem& /*item*/, bool on) {
  preferences->setBoolForKey(Preferences::kWorkOutsideFaceTime, on);
  workOutsideFaceTime = on;
  preferences->synchronize();
  scheduleStatusRefresh();
}

void AppDelegate::statusItemDidWantToBeginHighlightingDisplayAtIndex(StatusItem& /*item*/,
                                                                     std::size_t index) {
  logProgress("Did want to highlight display at index : " + std::to_string(index));
  const LVDisplayRef display = displayAtIndex(index);
  // Does nothing for an index that is out of date, or where launch made no highlighter because
  // windows cannot be placed.
  if (display && displayHighlighter) displayHighlighter->beginHighlightingDisplay(display.get());
}

void AppDelegate::statusItemDidWantToFinishHighlightingDisplays(StatusItem& /*item*/) {
  logProgress("Did want to finish highlighting displays...");
  if (displayHighlighter) displayHighlighter->stopHighlightingDisplays();
}

// Each of the three brings its dialog to the front itself: Lumivane has no window of its own
// that would.

void AppDelegate::statusItemDidWantToCheckForUpdates(StatusItem& /*item*/) {
  logProgress("Did want to check for updates...");
  if (updateManager) updateManager->checkForUpdate();
}

void AppDelegate::statusItemDidWantToContactSupport(StatusItem& /*item*/) {
  logProgress("Did want to contact support...");
  // One dialog for the program's life, so that what the user typed survives closing it.
  if (!feedbackDialog) feedbackDialog = std::make_unique<lv::ui::FeedbackDialog>();
  feedbackDialog->present();
}

void AppDelegate::statusItemDidWantToChooseDisplays(StatusItem& /*item*/) {
  logProgress("Did want to choose the displays to share...");
  lv::platform::sharedDisplayServices()->chooseDisplays();
}

void AppDelegate::statusItemDidWantToPauseSharing(StatusItem& /*item*/, bool on) {
  logProgress(on ? "Did want to pause sharing..." : "Did want to resume sharing...");
  pause->setPaused(on);
}

void AppDelegate::statusItemDidWantToQuit(StatusItem& /*item*/) {
  logProgress("Did want to quit...");
  QCoreApplication::quit();
}

void AppDelegate::statusItemDidWantToUninstall(StatusItem& /*item*/) {
  logProgress("Did want to uninstall...");
  // Its files are gone: it ends the usual way, as for a signal.
  if (uninstaller.run()) QCoreApplication::quit();
}

// Status item: data source

std::size_t AppDelegate::numberOfDisplaysInStatusItem(StatusItem& /*item*/) {
  return displayList ? displayList->activeDisplays().size() : 0;
}

std::string AppDelegate::statusItemTitleForDisplayAtIndex(StatusItem& /*item*/, std::size_t index) {
  const LVDisplayRef display = displayAtIndex(index);
  return display ? display->friendlyName() : std::string();
}

bool AppDelegate::statusItemShouldMarkAsSelectedForDisplayAtIndex(StatusItem& /*item*/,
                                                                  std::size_t index) {
  const LVDisplayRef display = displayAtIndex(index);
  // The mark follows the display the renderer is capturing, not the stored preference, so it is
  // also right after a fall back to the main display.
  return display && display->displayID() == renderers.screenCaptureFrameRenderer.currentDisplayID();
}

std::size_t AppDelegate::numberOfWindowsInStatusItem(StatusItem& /*item*/) {
  menuWindows = windowSource->shareableWindows();
  if (menuWindows.empty()) {
    // Said once, not at every reload of the menu.
    const std::string reason = windowSource->unavailableReason();
    if (!reason.empty() && reason != saidWindowsUnavailable) {
      logProgress("The menu lists no window (" + reason + ")");
    }
    saidWindowsUnavailable = reason;
  }
  return menuWindows.size();
}

std::string AppDelegate::statusItemTitleForWindowAtIndex(StatusItem& /*item*/, std::size_t index) {
  return index < menuWindows.size() ? lv::app::windowMenuTitle(menuWindows[index]) : std::string();
}

bool AppDelegate::statusItemShouldMarkAsSelectedForWindowAtIndex(StatusItem& /*item*/,
                                                                 std::size_t index) {
  return index < menuWindows.size() && renderers.screenCaptureFrameRenderer.currentTarget() ==
                                           LVCaptureTarget::window(menuWindows[index].window);
}

QWidget* AppDelegate::adjustFrameViewForStatusItem(StatusItem& /*item*/) {
  return adjustFrameView.get();
}

bool AppDelegate::statusItemCanChooseWindows(StatusItem& /*item*/) {
  return windowSource->choosesWindows();
}

bool AppDelegate::statusItemCanChooseDisplays(StatusItem& /*item*/) {
  return lv::platform::sharedDisplayServices()->capabilities().choosesDisplays;
}

std::string AppDelegate::statusItemDisplaysNotice(StatusItem& /*item*/) {
  return lv::platform::sharedDisplayServices()->unavailableReason();
}

bool AppDelegate::statusItemShouldWorkOutsideFaceTime(StatusItem& /*item*/) {
  return preferences->boolForKey(Preferences::kWorkOutsideFaceTime).value_or(false);
}

StatusItemSharing AppDelegate::statusItemSharing(StatusItem& /*item*/) {
  if (pause->isPaused()) return {StatusItemSharing::State::paused, {}};
  if (rendererState.load() == RendererStateIdle && !workOutsideFaceTime.load()) {
    return {StatusItemSharing::State::idle, {}};
  }
  const uint32_t shared = renderers.screenCaptureFrameRenderer.currentDisplayID();
  std::string name;
  const std::vector<LVDisplayRef> displays =
      displayList ? displayList->activeDisplays() : std::vector<LVDisplayRef>{};
  // Nothing to capture (none listed: the portal refused, or the screen cast was stopped): the
  // idle picture goes out in a call too.
  if (const std::optional<lv::platform::ShareableWindow> window = currentSharedWindow();
      window && renderers.screenCaptureFrameRenderer.currentTarget().isWindow()) {
    return {StatusItemSharing::State::live, lv::app::windowSharingName(*window)};
  }
  if (displays.empty()) return {StatusItemSharing::State::idle, {}, true};
  for (const LVDisplayRef& display : displays) {
    if (display->displayID() == shared) name = display->friendlyName();
  }
  return {StatusItemSharing::State::live, name};
}

// Zoom

void AppDelegate::userDidWantToZoomAdjustFrameViewToPercent(AdjustFrameView& /*view*/,
                                                            double percent) {
  // The fraction is cut off, so 85.7 is kept as 85 for the next rebuilt view, while the current
  // view and the renderer get 85.7. Zero and below are kept as 0, since converting a negative
  // double to unsigned is undefined.
  zoomLevel = percent > 0 ? static_cast<unsigned int>(percent) : 0u;
  if (adjustFrameView) adjustFrameView->setZoom(percent, false);
  renderers.screenCaptureFrameRenderer.setZoomValue(percent);
}
