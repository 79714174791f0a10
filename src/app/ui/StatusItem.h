#pragma once

#include <QIcon>
#include <QPointer>
#include <cstddef>
#include <memory>
#include <string>

class QAction;
class QMenu;
class QObject;
class QSystemTrayIcon;
class QWidget;
class StatusItem;

// What goes out, as the icon and its tooltip show it.
struct StatusItemSharing {
  enum class State { idle, live, paused };
  State state = State::idle;
  // live: the display that goes out, or the title of the window shared instead (empty: not
  // known)
  std::string displayName;
  bool nothingShared = false;  // idle: live frames are wanted, but no display can be captured
};

// Supplies everything the status item shows. Every operation is required.
class StatusItemDataSource {
 public:
  virtual ~StatusItemDataSource() = default;

  virtual std::size_t numberOfDisplaysInStatusItem(StatusItem& statusItem) = 0;
  virtual std::string statusItemTitleForDisplayAtIndex(StatusItem& statusItem,
                                                       std::size_t index) = 0;
  virtual bool statusItemShouldMarkAsSelectedForDisplayAtIndex(StatusItem& statusItem,
                                                               std::size_t index) = 0;
  // The view hosted in "Frame Adjust", or none. It stays the data source's: the menu only
  // borrows it and gives it back (unparented) when the menu is rebuilt or destroyed.
  virtual QWidget* adjustFrameViewForStatusItem(StatusItem& statusItem) = 0;
  virtual bool statusItemShouldWorkOutsideFaceTime(StatusItem& statusItem) = 0;

  // Where the system picks the displays that may be shared: the display submenu ends in
  // "Choose Displays..." and, with no display, says why in a disabled line (empty: nothing to
  // say). Asked after the displays.
  virtual bool statusItemCanChooseDisplays(StatusItem& /*statusItem*/) { return false; }
  virtual std::string statusItemDisplaysNotice(StatusItem& /*statusItem*/) { return {}; }

  // The windows that can be shared, listed below the displays under a "Windows" heading; none
  // leaves the section out. Asked after the displays, at each reload.
  virtual std::size_t numberOfWindowsInStatusItem(StatusItem& /*statusItem*/) { return 0; }
  virtual std::string statusItemTitleForWindowAtIndex(StatusItem& /*statusItem*/,
                                                      std::size_t /*index*/) {
    return {};
  }
  virtual bool statusItemShouldMarkAsSelectedForWindowAtIndex(StatusItem& /*statusItem*/,
                                                              std::size_t /*index*/) {
    return false;
  }
  // Where the system's dialog picks the window (the ScreenCast portal): the "Windows" section
  // ends in "Choose a Window...". Asked after the windows.
  virtual bool statusItemCanChooseWindows(StatusItem& /*statusItem*/) { return false; }

  // Asked at each reload and refreshSharing(); also gives "Pause Sharing" its check mark.
  virtual StatusItemSharing statusItemSharing(StatusItem& /*statusItem*/) { return {}; }
};

// Hears of the user's choices. Every operation is optional: the status item asks implements()
// before each call and drops the choice when the answer is no.
class StatusItemDelegate {
 public:
  enum class Operation {
    statusItemDidWantToSelectDisplayAtIndex,
    statusItemDidWantToSelectWindowAtIndex,
    statusItemDidWantToWorkOutsideFaceTime,
    statusItemDidWantToBeginHighlightingDisplayAtIndex,
    statusItemDidWantToFinishHighlightingDisplays,
    statusItemDidWantToCheckForUpdates,
    statusItemDidWantToContactSupport,
    statusItemDidWantToUninstall,
    statusItemDidWantToChooseDisplays,
    statusItemDidWantToChooseWindow,
    statusItemDidWantToPauseSharing,
    statusItemDidWantToQuit,
  };

  virtual ~StatusItemDelegate() = default;
  virtual bool implements(Operation operation) const = 0;

  virtual void statusItemDidWantToSelectDisplayAtIndex(StatusItem& /*statusItem*/,
                                                       std::size_t /*index*/) {}
  // The index is the window's position in the list of the last reload.
  virtual void statusItemDidWantToSelectWindowAtIndex(StatusItem& /*statusItem*/,
                                                      std::size_t /*index*/) {}
  virtual void statusItemDidWantToWorkOutsideFaceTime(StatusItem& /*statusItem*/, bool /*on*/) {}
  virtual void statusItemDidWantToBeginHighlightingDisplayAtIndex(StatusItem& /*statusItem*/,
                                                                  std::size_t /*index*/) {}
  virtual void statusItemDidWantToFinishHighlightingDisplays(StatusItem& /*statusItem*/) {}
  virtual void statusItemDidWantToCheckForUpdates(StatusItem& /*statusItem*/) {}
  virtual void statusItemDidWantToContactSupport(StatusItem& /*statusItem*/) {}
  virtual void statusItemDidWantToUninstall(StatusItem& /*statusItem*/) {}
  virtual void statusItemDidWantToChooseDisplays(StatusItem& /*statusItem*/) {}
  virtual void statusItemDidWantToChooseWindow(StatusItem& /*statusItem*/) {}
  virtual void statusItemDidWantToPauseSharing(StatusItem& /*statusItem*/, bool /*on*/) {}
  virtual void statusItemDidWantToQuit(StatusItem& /*statusItem*/) {}
};

// The tray icon and its menu. It keeps no application state: it asks its data source for what
// it shows (at each reloadData) and reports every choice to its delegate. The icon is hidden at
// creation. A click on the icon pops the menu up (the application opens it itself, so that the
// hosted frame adjust view and the highlight tracking work with every tray host).
//
// Main menu, by position: 0 "Settings" (heading), 1 "Select Display" (the displays, one entry
// per display, tagged with its position; where the system picks the displays that may be
// shared, then "Choose Displays..." and, with no display, why; then, where windows can be
// shared, a separator, the disabled heading "Windows" and one entry per window, untagged, so
// that highlighting one outlines no display, and where the system picks the window "Choose a
// Window..."), 2 "Frame Adjust" (the hosted view), 3 separator,
// 4 "Live Outside Calls" (the preference "WorkOutsideFaceTime"), 5 "Pause Sharing",
// 6 separator, 7 "Check for Updates...", 8 separator, 9 "More" (version, separator,
// "Send Feedback      ", "Uninstall        ", separator, "Quit Lumivane"). Entries with neither
// an action nor a submenu are disabled.
//
// The icon and its tooltip say what goes out: "Live: <display name>" (or "Live: <window
// title>" for a shared window), "Idle picture (no call)"
// (or "Idle picture (no display shared)" in a call with nothing to capture) or "Paused", with the
// theme icons named in kIconNames (a red dot on the live one, a pause sign on the paused one);
// where the icon theme has none of them, the bundle's images.
//
// Main thread only.
class StatusItem {
 public:
  // The theme icons of the idle, live and paused states, in that order.
  static constexpr const char* kIconNames[] = {"lumivane-idle-symbolic", "lumivane-live-symbolic",
                                               "lumivane-paused-symbolic"};

  // The icon is not used: the tray shows the state's icon and, while the menu is open, the
  // bundle image "light_pressed".
  explicit StatusItem(const QIcon& icon = QIcon());
  ~StatusItem();
  StatusItem(const StatusItem&) = delete;
  StatusItem& operator=(const StatusItem&) = delete;

  // Both store the reference (not owned) and schedule reloadData() on the main queue.
  void setDelegate(StatusItemDelegate* newDelegate);
  void setDataSource(StatusItemDataSource* newDataSource);

  // Rebuilds the three submenus and refreshes "Live Outside Calls" and the sharing state from
  // the data source. Without a data source it does nothing.
  void reloadData();
  // Only the sharing state: icon, tooltip and the mark of "Pause Sharing". Leaves open menus
  // as they are.
  void refreshSharing();

  void show();
  void hide();

  // The entries' actions.
  void setSelectedDisplay(QAction* entry);
  void setSelectedWindow(std::size_t index);
  void workOutsideFaceTime(QAction* entry);
  void checkForUpdates(QObject* sender);
  void contactSupport(QObject* sender);
  void uninstall(QObject* sender);
  void chooseDisplays(QObject* sender);
  void chooseWindow(QObject* sender);
  void pauseSharing(QAction* entry);
  void quit(QObject* sender);

  // The menus' highlight and close reports; only those of the display submenu lead anywhere.
  // item is none when no entry is highlighted.
  void menuWillHighlightItem(QMenu* menu, QAction* item);
  void menuDidClose(QMenu* menu);

  // Opens the menu by the icon, as a click on the icon does.
  void popUpMenu();

  QMenu* menu() const { return mainMenu.get(); }
  QSystemTrayIcon* trayIcon() const { return statusItem.get(); }
  bool highlightingDisplays() const { return isHighlightingDisplays; }

 private:
  void buildMainMenu();
  // The windows' section of the display submenu (X11: one entry per window; a desktop whose
  // portal picks the window would add its one chooser entry here).
  void addWindowsSection(QMenu* menu, std::size_t count, bool canChoose);
  void scheduleReload();
  void retireDisplaysMenu();
  void retireFrameAdjustMenu();
  void retireMoreMenu();
  void sendFinishHighlighting();
  bool delegateImplements(StatusItemDelegate::Operation operation) const;

  std::unique_ptr<QSystemTrayIcon> statusItem;
  StatusItemDelegate* delegate = nullptr;
  StatusItemDataSource* dataSource = nullptr;
  std::unique_ptr<QMenu> mainMenu;
  // The submenus of the last reload: children of mainMenu, replaced by each reload.
  QPointer<QMenu> displaysMenu;
  QPointer<QMenu> frameAdjustMenu;
  QPointer<QMenu> moreMenu;
  bool isHighlightingDisplays = false;

  QIcon stateImages[3];  // by StatusItemSharing::State
  QIcon regularImage;    // the state's, shown while the menu is closed
  QIcon pressedImage;
  bool workOutsideFaceTimeHasAction = false;
  bool saidNoTray = false;
  // The main menu's entries that reloads change; they belong to mainMenu.
  QAction* selectDisplayEntry = nullptr;
  QAction* frameAdjustEntry = nullptr;
  QAction* workOutsideFaceTimeEntry = nullptr;
  QAction* pauseSharingEntry = nullptr;
  QAction* moreEntry = nullptr;
};
