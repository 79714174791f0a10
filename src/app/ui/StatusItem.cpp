#include "ui/StatusItem.h"

#include <QAction>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QScreen>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QWidgetAction>
#include <filesystem>
#include <functional>
#include <vector>

#include "platform/system/log.h"
#include "ui/BundleResources.h"

namespace {

// A menu that reports every change of its highlighted entry, also the change to none, which
// QMenu's hovered() signal leaves out. Changes while the menu is hidden (Qt clears the entry as
// it closes) are not reported: closing is reported by aboutToHide().
class HighlightTrackingMenu final : public QMenu {
 public:
  explicit HighlightTrackingMenu(QWidget* parent = nullptr) : QMenu(parent) {
    connect(this, &QMenu::hovered, this, [this] { noteHighlight(); });
  }

  std::function<void(QAction*)> onHighlightChange;

 protected:
  bool event(QEvent* event) override {
    // Some events end the menu (a deferred deletion); nothing of it may be touched after those.
    const QPointer<HighlightTrackingMenu> alive(this);
    const bool handled = QMenu::event(event);
    if (!alive) return handled;
    if (event->type() == QEvent::MouseMove && activeAction() &&
        !rect().contains(static_cast<QMouseEvent*>(event)->position().toPoint())) {
      // Qt leaves a submenu's entry highlighted while the pointer is over the parent menu or
      // outside every menu; the pointer no longer rests on that entry.
      setActiveAction(nullptr);
    }
    noteHighlight();
    return handled;
  }

 private:
  void noteHighlight() {
    if (!isVisible()) {
      mReported = nullptr;
      return;
    }
    QAction* current = activeAction();
    if (current == mReported) return;
    mReported = current;
    if (onHighlightChange) onHighlightChange(current);
  }

  QPointer<QAction> mReported;
};

// Holds the data source's view inside the frame adjust entry without owning it: Qt deletes a
// menu's widgets with the menu, and the view belongs to the data source.
class HostedViewContainer final : public QWidget {
 public:
  explicit HostedViewContainer(QWidget* view) : mView(view) {
    view->setParent(this);
    view->move(0, 0);
    view->show();
    setFixedSize(view->size());
  }
  ~HostedViewContainer() override { release(); }

  void release() {
    if (mView && mView->parentWidget() == this) {
      mView->hide();
      mView->setParent(nullptr);
    }
    mView = nullptr;
  }

 private:
  QPointer<QWidget> mView;
};

std::size_t tagOf(const QAction* entry) { return entry->data().toULongLong(); }

// Qt's styles draw an empty box beside a checkable entry that is off, where an entry that is off
// should show nothing: only an entry that is on is checkable.
void setEntryState(QAction* entry, bool on) {
  entry->setCheckable(on);
  entry->setChecked(on);
}

// The state an entry had before Qt toggled it on a click; triggered() comes after the toggle.
bool stateBeforeToggle(const QAction* entry) { return entry->isCheckable(); }

// The bundle's icon theme folder joins the places Qt looks for icon themes, last, so that the
// desktop's own folders come first (an installed Lumivane's icons are there too).
void addBundleIconThemes() {
  const std::string index = lv::ui::bundleResourcePath("icons/hicolor/index.theme");
  if (index.empty()) return;
  const QString folder =
      QString::fromStdString(std::filesystem::path(index).parent_path().parent_path().string());
  QStringList paths = QIcon::themeSearchPaths();
  if (!paths.contains(folder)) QIcon::setThemeSearchPaths(paths << folder);
  // Outside a desktop (no platform theme) Qt names no theme, and looks nowhere.
  if (QIcon::themeName().isEmpty()) QIcon::setThemeName(QStringLiteral("hicolor"));
}

QIcon loadBundleImage(const char* name) {
  const std::string path = lv::ui::bundleResourcePath(std::string(name) + ".png");
  QIcon image(QString::fromStdString(path));
  if (path.empty() || image.isNull()) {
    lv::platform::logError(std::string("Could not load the image \"") + name + "\"");
  }
  return image;
}

// A title shown as given: '&' would otherwise mark a mnemonic and vanish.
QString literalTitle(const std::string& title) {
  return QString::fromStdString(title).replace(QLatin1Char('&'), QLatin1String("&&"));
}

void retireMenu(QPointer<QMenu>& menu, QAction* entry) {
  if (!menu) return;
  if (entry->menu() == menu) entry->setMenu(static_cast<QMenu*>(nullptr));
  menu->hide();
  // Later: a reload may run inside one of this menu's own handlers.
  menu->deleteLater();
  menu = nullptr;
}

}  // namespace

StatusItem::StatusItem(const QIcon& /*icon*/) {
  statusItem = std::make_unique<QSystemTrayIcon>();
  addBundleIconThemes();
  const QIcon fallback = loadBundleImage("light_regular");
  for (int state = 0; state < 3; ++state) {
    stateImages[state] = QIcon::fromTheme(QString::fromLatin1(kIconNames[state]));
    if (stateImages[state].isNull()) {
      lv::platform::logError(std::string("Could not find the icon \"") + kIconNames[state] +
                             "\" in the icon theme");
      stateImages[state] = fallback;
    }
  }
  regularImage = stateImages[0];
  pressedImage = loadBundleImage("light_pressed");
  statusItem->setIcon(regularImage);
  statusItem->setToolTip(QStringLiteral("Idle picture (no call)"));
  QObject::connect(statusItem.get(), &QSystemTrayIcon::activated, statusItem.get(),
                   [this](QSystemTrayIcon::ActivationReason reason) {
                     if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context) {
                       popUpMenu();
                     }
                   });
  buildMainMenu();
}

StatusItem::~StatusItem() {
  // The hosted view goes back to its owner before the menus are deleted with mainMenu.
  retireFrameAdjustMenu();
  mainMenu.reset();
  statusItem.reset();
}

void StatusItem::buildMainMenu() {
  auto* menu = new HighlightTrackingMenu();
  mainMenu.reset(menu);
  menu->setTitle(QString());
  menu->onHighlightChange = [this](QAction* item) { menuWillHighlightItem(mainMenu.get(), item); };
  QObject::connect(menu, &QMenu::aboutToHide, menu, [this] {
    statusItem->setIcon(regularImage);
    menuDidClose(mainMenu.get());
  });

  auto disabledEntry = [menu](const char* title) {
    QAction* entry = menu->addAction(QString::fromUtf8(title));
    entry->setEnabled(false);
    return entry;
  };
  disabledEntry("Settings");
  selectDisplayEntry = disabledEntry("Select Display");
  frameAdjustEntry = disabledEntry("Frame Adjust");
  menu->addSeparator();
  QAction* workOutside = disabledEntry("Live Outside Calls");
  workOutsideFaceTimeEntry = workOutside;
  QObject::connect(workOutside, &QAction::triggered, workOutside, [this, workOutside] {
    // Qt may have flipped the check mark already; workOutsideFaceTime() flips it itself.
    setEntryState(workOutside, stateBeforeToggle(workOutside));
    if (!workOutsideFaceTimeHasAction) return;
    workOutsideFaceTime(workOutside);
  });
  QAction* pause = disabledEntry("Pause Sharing");
  pauseSharingEntry = pause;
  QObject::connect(pause, &QAction::triggered, pause, [this, pause] {
    setEntryState(pause, stateBeforeToggle(pause));
    if (dataSource) pauseSharing(pause);
  });
  menu->addSeparator();
  QAction* updates = menu->addAction(QStringLiteral("Check for Updates..."));
  QObject::connect(updates, &QAction::triggered, updates,
                   [this, updates] { checkForUpdates(updates); });
  menu->addSeparator();
  moreEntry = disabledEntry("More");
}

void StatusItem::setDelegate(StatusItemDelegate* newDelegate) {
  delegate = newDelegate;
  scheduleReload();
}

void StatusItem::setDataSource(StatusItemDataSource* newDataSource) {
  dataSource = newDataSource;
  scheduleReload();
}

void StatusItem::scheduleReload() {
  // Queued on the main thread's event loop, the main queue, with the menu as context: a reload
  // still queued when the status item goes is dropped with its menu.
  QMetaObject::invokeMethod(
      mainMenu.get(), [this] { reloadData(); }, Qt::QueuedConnection);
}

void StatusItem::reloadData() {
  if (!dataSource) return;

  // Displays. The old submenu goes first, also when no display is left, so that no entry for a
  // display that is gone stays reachable.
  retireDisplaysMenu();
  const std::size_t count = dataSource->numberOfDisplaysInStatusItem(*this);
  std::vector<std::string> titles;
  std::vector<bool> marks;
  for (std::size_t i = 0; i < count; ++i) {
    titles.push_back(dataSource->statusItemTitleForDisplayAtIndex(*this, i));
    marks.push_back(dataSource->statusItemShouldMarkAsSelectedForDisplayAtIndex(*this, i));
  }
  const bool canChoose = dataSource->statusItemCanChooseDisplays(*this);
  const std::string notice = count == 0 ? dataSource->statusItemDisplaysNotice(*this) : "";
  const std::size_t windowCount = dataSource->numberOfWindowsInStatusItem(*this);
  const bool canChooseWindows = dataSource->statusItemCanChooseWindows(*this);
  if (count > 0 || canChoose || !notice.empty() || windowCount > 0 || canChooseWindows) {
    auto* menu = new HighlightTrackingMenu(mainMenu.get());
    for (std::size_t i = 0; i < count; ++i) {
      auto* entry = new QAction(literalTitle(titles[i]), menu);
      entry->setData(QVariant::fromValue<qulonglong>(i));
      menu->addAction(entry);
      const bool marked = marks[i];
      setEntryState(entry, marked);
      QObject::connect(entry, &QAction::triggered, entry, [this, entry, marked] {
        // The check mark moves at the next reload, not when Qt toggles it on a click.
        setEntryState(entry, marked);
        setSelectedDisplay(entry);
      });
    }
    if (!notice.empty()) menu->addAction(literalTitle(notice))->setEnabled(false);
    if (canChoose) {
      if (count > 0) menu->addSeparator();
      QAction* choose = menu->addAction(QStringLiteral("Choose Displays..."));
      QObject::connect(choose, &QAction::triggered, choose,
                       [this, choose] { chooseDisplays(choose); });
    }
    addWindowsSection(menu, windowCount, canChooseWindows);
    QMenu* self = menu;
    menu->onHighlightChange = [this, self](QAction* item) { menuWillHighlightItem(self, item); };
    QObject::connect(menu, &QMenu::aboutToHide, menu, [this, self] { menuDidClose(self); });
    displaysMenu = menu;
    selectDisplayEntry->setMenu(menu);
    selectDisplayEntry->setEnabled(true);
  } else {
    selectDisplayEntry->setEnabled(false);
  }

  // Frame adjust.
  retireFrameAdjustMenu();
  {
    auto* menu = new QMenu(mainMenu.get());
    if (QWidget* view = dataSource->adjustFrameViewForStatusItem(*this)) {
      auto* entry = new QWidgetAction(menu);
      entry->setDefaultWidget(new HostedViewContainer(view));
      menu->addAction(entry);
    } else {
      QAction* entry = menu->addAction(QString());
      entry->setEnabled(false);
    }
    frameAdjustMenu = menu;
    frameAdjustEntry->setMenu(menu);
    frameAdjustEntry->setEnabled(true);
  }

  // Live Outside Calls.
  workOutsideFaceTimeHasAction = true;
  workOutsideFaceTimeEntry->setEnabled(true);
  setEntryState(workOutsideFaceTimeEntry, dataSource->statusItemShouldWorkOutsideFaceTime(*this));

  pauseSharingEntry->setEnabled(true);
  refreshSharing();

  // More.
  const QString version = QStringLiteral("v") + QStringLiteral(LUMIVANE_VERSION);
  retireMoreMenu();
  {
    auto* menu = new QMenu(mainMenu.get());
    menu->addAction(version)->setEnabled(false);
    menu->addSeparator();
    QAction* feedback = menu->addAction(QStringLiteral("Send Feedback      "));
    QObject::connect(feedback, &QAction::triggered, feedback,
                     [this, feedback] { contactSupport(feedback); });
    QAction* uninstallEntry = menu->addAction(QStringLiteral("Uninstall        "));
    QObject::connect(uninstallEntry, &QAction::triggered, uninstallEntry,
                     [this, uninstallEntry] { uninstall(uninstallEntry); });
    menu->addSeparator();
    QAction* quitEntry = menu->addAction(QStringLiteral("Quit Lumivane"));
    QObject::connect(quitEntry, &QAction::triggered, quitEntry,
                     [this, quitEntry] { quit(quitEntry); });
    moreMenu = menu;
    moreEntry->setMenu(menu);
    moreEntry->setEnabled(true);
  }
}

void StatusItem::addWindowsSection(QMenu* menu, std::size_t count, bool canChoose) {
  if (count == 0 && !canChoose) return;
  // Titles and marks first, as for the displays: the data source may be asked nothing while
  // the entries are made.
  std::vector<std::string> titles;
  std::vector<bool> marks;
  for (std::size_t i = 0; i < count; ++i) {
    titles.push_back(dataSource->statusItemTitleForWindowAtIndex(*this, i));
    marks.push_back(dataSource->statusItemShouldMarkAsSelectedForWindowAtIndex(*this, i));
  }
  if (!menu->actions().isEmpty()) menu->addSeparator();
  menu->addAction(QStringLiteral("Windows"))->setEnabled(false);
  for (std::size_t i = 0; i < count; ++i) {
    // No data: only display entries carry a position (see menuWillHighlightItem).
    auto* entry = new QAction(literalTitle(titles[i]), menu);
    menu->addAction(entry);
    const bool marked = marks[i];
    setEntryState(entry, marked);
    QObject::connect(entry, &QAction::triggered, entry, [this, entry, marked, i] {
      setEntryState(entry, marked);
      setSelectedWindow(i);
    });
  }
  if (canChoose) {
    QAction* choose = menu->addAction(QStringLiteral("Choose a Window..."));
    QObject::connect(choose, &QAction::triggered, choose, [this, choose] { chooseWindow(choose); });
  }
}

void StatusItem::refreshSharing() {
  if (!dataSource) return;
  const StatusItemSharing sharing = dataSource->statusItemSharing(*this);
  QString tip;
  switch (sharing.state) {
    case StatusItemSharing::State::idle:
      tip = sharing.nothingShared ? QStringLiteral("Idle picture (no display shared)")
                                  : QStringLiteral("Idle picture (no call)");
      break;
    case StatusItemSharing::State::live:
      tip = QStringLiteral("Live");
      if (!sharing.displayName.empty()) tip += ": " + QString::fromStdString(sharing.displayName);
      break;
    case StatusItemSharing::State::paused:
      tip = QStringLiteral("Paused");
      break;
  }
  if (statusItem->toolTip() != tip) statusItem->setToolTip(tip);
  const QIcon& image = stateImages[int(sharing.state)];
  if (regularImage.cacheKey() != image.cacheKey()) {
    regularImage = image;
    // While the menu is open the pressed image stays; closing shows the state's.
    if (!mainMenu->isVisible()) statusItem->setIcon(regularImage);
  }
  setEntryState(pauseSharingEntry, sharing.state == StatusItemSharing::State::paused);
}

void StatusItem::retireDisplaysMenu() {
  // Hidden while it is still the display submenu, so that a highlight in progress ends with
  // its "finish" report.
  if (displaysMenu) displaysMenu->hide();
  retireMenu(displaysMenu, selectDisplayEntry);
}

void StatusItem::retireFrameAdjustMenu() {
  if (!frameAdjustMenu) return;
  for (QAction* entry : frameAdjustMenu->actions()) {
    if (auto* hosted = qobject_cast<QWidgetAction*>(entry)) {
      if (auto* container = dynamic_cast<HostedViewContainer*>(hosted->defaultWidget())) {
        container->release();
      }
    }
  }
  retireMenu(frameAdjustMenu, frameAdjustEntry);
}

void StatusItem::retireMoreMenu() { retireMenu(moreMenu, moreEntry); }

void StatusItem::show() {
  if (!QSystemTrayIcon::isSystemTrayAvailable() && !saidNoTray) {
    saidNoTray = true;  // once: every start of sharing would say it again
    lv::platform::logError("No system tray is available yet: the icon shows once a tray appears");
  }
  statusItem->show();
}

void StatusItem::hide() { statusItem->hide(); }

bool StatusItem::delegateImplements(StatusItemDelegate::Operation operation) const {
  return delegate && delegate->implements(operation);
}

void StatusItem::setSelectedDisplay(QAction* entry) {
  if (!entry) return;
  if (delegateImplements(StatusItemDelegate::Operation::statusItemDidWantToSelectDisplayAtIndex)) {
    delegate->statusItemDidWantToSelectDisplayAtIndex(*this, tagOf(entry));
  }
}

void StatusItem::setSelectedWindow(std::size_t index) {
  if (delegateImplements(StatusItemDelegate::Operation::statusItemDidWantToSelectWindowAtIndex)) {
    delegate->statusItemDidWantToSelectWindowAtIndex(*this, index);
  }
}

void StatusItem::workOutsideFaceTime(QAction* entry) {
  if (!entry) return;
  const bool on = !entry->isChecked();
  setEntryState(entry, on);
  if (delegateImplements(StatusItemDelegate::Operation::statusItemDidWantToWorkOutsideFaceTime)) {
    delegate->statusItemDidWantToWorkOutsideFaceTime(*this, on);
  }
}

void StatusItem::checkForUpdates(QObject* /*sender*/) {
  if (delegateImplements(StatusItemDelegate::Operation::statusItemDidWantToCheckForUpdates)) {
    delegate->statusItemDidWantToCheckForUpdates(*this);
  }
}

void StatusItem::contactSupport(QObject* /*sender*/) {
  if (delegateImplements(StatusItemDelegate::Operation::statusItemDidWantToContactSupport)) {
    delegate->statusItemDidWantToContactSupport(*this);
  }
}

void StatusItem::uninstall(QObject* /*sender*/) {
  if (delegateImplements(StatusItemDelegate::Operation::statusItemDidWantToUninstall)) {
    delegate->statusItemDidWantToUninstall(*this);
  }
}

void StatusItem::chooseDisplays(QObject* /*sender*/) {
  if (delegateImplements(StatusItemDelegate::Operation::statusItemDidWantToChooseDisplays)) {
    delegate->statusItemDidWantToChooseDisplays(*this);
  }
}

void StatusItem::chooseWindow(QObject* /*sender*/) {
  if (delegateImplements(StatusItemDelegate::Operation::statusItemDidWantToChooseWindow)) {
    delegate->statusItemDidWantToChooseWindow(*this);
  }
}

void StatusItem::pauseSharing(QAction* entry) {
  if (!entry) return;
  const bool on = !entry->isChecked();
  // The mark follows the data source at the next refresh.
  if (delegateImplements(StatusItemDelegate::Operation::statusItemDidWantToPauseSharing)) {
    delegate->statusItemDidWantToPauseSharing(*this, on);
  }
}

void StatusItem::quit(QObject* /*sender*/) {
  if (delegateImplements(StatusItemDelegate::Operation::statusItemDidWantToQuit)) {
    delegate->statusItemDidWantToQuit(*this);
  }
}

void StatusItem::menuWillHighlightItem(QMenu* menu, QAction* item) {
  if (!menu || menu != displaysMenu) return;
  // Only the display entries carry a position; the others outline no display.
  if (item && !item->data().isValid()) item = nullptr;
  if (item) {
    isHighlightingDisplays = true;
    if (delegateImplements(
            StatusItemDelegate::Operation::statusItemDidWantToBeginHighlightingDisplayAtIndex)) {
      delegate->statusItemDidWantToBeginHighlightingDisplayAtIndex(*this, tagOf(item));
    }
  } else {
    sendFinishHighlighting();
  }
}

void StatusItem::menuDidClose(QMenu* menu) {
  if (!menu || menu != displaysMenu) return;
  if (isHighlightingDisplays) sendFinishHighlighting();
}

void StatusItem::sendFinishHighlighting() {
  // Cleared first: a delegate that reloads from here closes the submenu, which must not report
  // a second finish.
  isHighlightingDisplays = false;
  if (delegateImplements(
          StatusItemDelegate::Operation::statusItemDidWantToFinishHighlightingDisplays)) {
    delegate->statusItemDidWantToFinishHighlightingDisplays(*this);
  }
}

void StatusItem::popUpMenu() {
  if (mainMenu->isVisible()) return;
  statusItem->setIcon(pressedImage);
  const QRect icon = statusItem->geometry();
  QPoint at = QCursor::pos();
  if (icon.isValid() && !icon.isEmpty()) {
    at = icon.bottomLeft() + QPoint(0, 1);
    // Above the icon when the tray sits in the lower half of its screen.
    const QScreen* screen = QGuiApplication::screenAt(icon.center());
    if (screen && icon.center().y() > screen->geometry().center().y()) {
      at = QPoint(icon.left(), icon.top() - mainMenu->sizeHint().height());
    }
  }
  mainMenu->popup(at);
}
