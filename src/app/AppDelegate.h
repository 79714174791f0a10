#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "LVCallState/LVTUCallStateListener.h"
#include "LVDisplayList/LVDisplayList.h"
#include "LVFrameRenderer/LVIdleFrameRenderer.h"
#include "LVFrameRenderer/LVScreenCaptureFrameRenderer.h"
#include "LVRemoteFrame/LVRemoteFrameSink.h"
#include "Preferences.h"
#include "SharingPause.h"
#include "core/RenderTick.h"
#include "core/RendererState.h"
#include "maintenance/Uninstaller.h"
#include "platform/display/window_stream.h"
#include "platform/graphics/image.h"
#include "ui/AdjustFrameView.h"
#include "ui/DisplayHighlighter.h"
#include "ui/StatusItem.h"
#include "utils/LVClockDriver.h"
#include "utils/safe_dispatch_queue.h"

class QTimer;

namespace lv::ui {
class FeedbackDialog;
class UpdateManager;
}  // namespace lv::ui

// The owner of every long-lived component and the delegate of them all: builds the system when
// launching has finished, runs the render tick on the clock queue, reacts to calls, peers,
// displays and menu choices on the main thread, and tears the frame pipeline down at
// termination.
class AppDelegate final : public StatusItemDelegate,
                          public StatusItemDataSource,
                          public LVDisplayListDelegate,
                          public LVTUCallStateListenerDelegate,
                          public LVRemoteFrameSinkDelegate,
                          public AdjustFrameViewDelegate {
 public:
  static constexpr unsigned kFrameWidth = 1280;
  static constexpr unsigned kFrameHeight = 720;
  static constexpr unsigned kFrameRate = 15;
  static constexpr unsigned kInitialZoom = 95;

  // How the program was started.
  struct Launch {
    // Shared with whoever else may pause (the session bus); one of its own when none.
    std::shared_ptr<SharingPause> pause;
    // From the desktop's menu or a terminal, not with the session: says once that it is ready.
    bool startedByHand = true;
  };

  // The renderers are made here; nothing else until launching has finished.
  AppDelegate(std::unique_ptr<Preferences> preferences, Launch launch);
  ~AppDelegate() override;
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  void applicationDidFinishLaunching();
  void applicationWillTerminate();
  // The end when Qt itself is ending the process (its X connection broke, and it calls exit()
  // from inside its event loop): the frame pipeline, the readers' connections and the displays
  // end as in applicationWillTerminate(); the icon, menus, views and dialogs are left as they
  // are, since nothing of Qt may be touched once it is going down. The delegate is then never
  // destroyed: the process ends with it.
  void applicationWillTerminateAsQtEnds();

  // The render tick, on the clock queue.
  void driveClockAndRenderWithFrameRate(uint32_t frameRate);
  // The tick of an unchanged idle picture, tried first on the clock's own thread (never
  // waiting); false when the render tick is due instead.
  bool repeatUnchangedIdleFrame();

  // Crash reports (armed at launch when "enableCrashReporting" allows it).
  void enableCrashReporter();
  void handleCrashReport();

  // The desktop of the display without application windows; none when it cannot be made.
  std::optional<lv::platform::Image> fetchScreenshotForDisplay(uint32_t displayID);

  // LVTUCallStateListenerDelegate
  bool implements(LVTUCallStateListenerDelegate::Operation) const override { return true; }
  void callStateDidChange(LVTUCallStateListener& listener) override;

  // LVRemoteFrameSinkDelegate
  bool implements(LVRemoteFrameSinkDelegate::Operation) const override { return true; }
  void remoteFrameSinkDidStartAskingForFrames(LVRemoteFrameSink& sink) override;
  void remoteFrameSinkDidStopAskingForFrames(LVRemoteFrameSink& sink) override;

  // LVDisplayListDelegate
  bool implements(LVDisplayListDelegate::Operation) const override { return true; }
  void displayListChanged(LVDisplayList& list) override;

  // StatusItemDelegate
  bool implements(StatusItemDelegate::Operation) const override { return true; }
  void statusItemDidWantToSelectDisplayAtIndex(StatusItem& item, std::size_t index) override;
  void statusItemDidWantToSelectWindowAtIndex(StatusItem& item, std::size_t index) override;
  void statusItemDidWantToWorkOutsideFaceTime(StatusItem& item, bool on) override;
  void statusItemDidWantToBeginHighlightingDisplayAtIndex(StatusItem& item,
                                                          std::size_t index) override;
  void statusItemDidWantToFinishHighlightingDisplays(StatusItem& item) override;
  void statusItemDidWantToCheckForUpdates(StatusItem& item) override;
  void statusItemDidWantToContactSupport(StatusItem& item) override;
  void statusItemDidWantToUninstall(StatusItem& item) override;
  void statusItemDidWantToChooseDisplays(StatusItem& item) override;
  void statusItemDidWantToChooseWindow(StatusItem& item) override;
  void statusItemDidWantToPauseSharing(StatusItem& item, bool on) override;
  void statusItemDidWantToQuit(StatusItem& item) override;

  // StatusItemDataSource
  std::size_t numberOfDisplaysInStatusItem(StatusItem& item) override;
  std::string statusItemTitleForDisplayAtIndex(StatusItem& item, std::size_t index) override;
  bool statusItemShouldMarkAsSelectedForDisplayAtIndex(StatusItem& item,
                                                       std::size_t index) override;
  std::size_t numberOfWindowsInStatusItem(StatusItem& item) override;
  std::string statusItemTitleForWindowAtIndex(StatusItem& item, std::size_t index) override;
  bool statusItemShouldMarkAsSelectedForWindowAtIndex(StatusItem& item, std::size_t index) override;
  QWidget* adjustFrameViewForStatusItem(StatusItem& item) override;
  bool statusItemShouldWorkOutsideFaceTime(StatusItem& item) override;
  bool statusItemCanChooseDisplays(StatusItem& item) override;
  bool statusItemCanChooseWindows(StatusItem& item) override;
  std::string statusItemDisplaysNotice(StatusItem& item) override;
  StatusItemSharing statusItemSharing(StatusItem& item) override;

  // AdjustFrameViewDelegate
  bool implements(AdjustFrameViewDelegate::Operation) const override { return true; }
  void userDidWantToZoomAdjustFrameViewToPercent(AdjustFrameView& view, double percent) override;

 private:
  using IdleRenderer = LVIdleFrameRenderer<kFrameWidth, kFrameHeight>;
  using LiveRenderer = LVScreenCaptureFrameRenderer<kFrameWidth, kFrameHeight>;

  void setUpClock();
  void tearDownClock();
  // A reader is asking for frames: the clock runs.
  bool isSharing() const;
  // On the clock queue: capture and idle picture move to the display.
  void switchToDisplay(uint32_t displayID);
  // On the clock queue: the capture moves to the window; the idle picture stays the desktop of
  // the display it showed.
  void switchToWindow(const lv::platform::ShareableWindow& window);
  // On the main thread: the chosen window is remembered and shared from the next tick on.
  void shareChosenWindow(const lv::platform::ShareableWindow& window);
  // On the clock queue: when `window` is still the one captured, the main display takes its
  // place, with one line (it has closed, or is no longer listed).
  void fallBackFromSharedWindow(lv::platform::WindowID window);
  // On the main thread, each second: a shared window that is no longer listed gives way to the
  // main display; one whose title changed shows the new title in the tooltip.
  void watchSharedWindow();
  std::optional<lv::platform::ShareableWindow> currentSharedWindow();
  void rebuildAdjustFrameView(uint32_t displayID);
  void scheduleStatusItemReload();
  // The icon and tooltip follow what goes out: the call state, the preference, the pause.
  void scheduleStatusRefresh();
  void pauseDidChange(bool paused);
  // Once, at a start by hand with no reader: that it is ready and how to use it in a call.
  void sayReadyUnlessSharing();
  // While sharing, a captured display that has gone away gives way to the main display.
  void fallBackToMainDisplayIfSharedDisplayIsGone(const std::vector<LVDisplayRef>& displays);
  LVDisplayRef displayAtIndex(std::size_t index);

  const std::unique_ptr<Preferences> preferences;

  std::unique_ptr<StatusItem> statusItem;
  std::unique_ptr<LVDisplayList> displayList;
  std::unique_ptr<DisplayHighlighter> displayHighlighter;
  std::unique_ptr<AdjustFrameView> adjustFrameView;
  const std::shared_ptr<lv::platform::WindowStreamSource> windowSource =
      lv::platform::sharedWindowStreamSource();
  // The windows of the last reload of the menu, by position (main thread).
  std::vector<lv::platform::ShareableWindow> menuWindows;
  std::string saidWindowsUnavailable;  // the reason last logged, so that each is said once
  std::unique_ptr<QTimer> windowWatch;
  std::mutex sharedWindowMutex;
  std::optional<lv::platform::ShareableWindow> sharedWindow;  // the window captured, if any
  std::atomic<bool> workOutsideFaceTime{false};
  const std::shared_ptr<SharingPause> pause;
  const bool startedByHand;
  std::atomic<unsigned int> zoomLevel{kInitialZoom};
  std::unique_ptr<safe_dispatch_queue_t> clockQueue;
  std::unique_ptr<LVClockDriver> clockDriver;
  lv::RenderTickMemory tickMemory;  // the clock queue's
  struct {
    IdleRenderer idleFrameRenderer;
    LiveRenderer screenCaptureFrameRenderer;
  } renderers;
  std::atomic<RendererState> rendererState{RendererStateIdle};
  std::shared_ptr<LVTUCallStateListener> callStateListener;
  std::shared_ptr<LVRemoteFrameSink> remoteFrameSink;
  std::unique_ptr<lv::ui::UpdateManager> updateManager;
  std::unique_ptr<lv::ui::FeedbackDialog> feedbackDialog;
  lv::ui::Uninstaller uninstaller;

  // Queued main-queue work holds this weakly, so that it does nothing once the delegate is gone.
  std::shared_ptr<AppDelegate*> lifetime = std::make_shared<AppDelegate*>(this);
};
