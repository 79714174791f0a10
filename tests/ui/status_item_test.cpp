/*
 * Drives a StatusItem with a scripted data source and a recording delegate, then compares the
 * menu, written out as text lines, and the delegate's reports with what is expected. The fixture
 * holds the item and both recorders; a test sets their public fields, connects them, and then
 * triggers entries or calls the highlight callbacks itself. Setting a delegate or a data source
 * queues a reload, so events must be drained before the submenus can be read, whereas a direct
 * reloadData takes effect at once. A second fixture opens the real menus and moves the pointer
 * over them, so that the same callbacks arrive by way of Qt.
 */
#include "ui/StatusItem.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTest>
#include <QWidget>
#include <QWidgetAction>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qt_test_helpers.h"

namespace {

using Operation = StatusItemDelegate::Operation;
using lv::testing::drainEvents;
using lv::testing::waitUntil;
using Strings = std::vector<std::string>;

// One scripted line of the submenu, used for the windows as well as for the displays.
struct DisplayEntry {
  std::string title;
  bool marked = false;
};

// Answers from public fields that a test may change at any time; the menu shows the change after
// the next reload, or after a refresh in the case of sharing. The questions about windows,
// choosers and the notice leave no line in calls, so one reload over two displays is recorded as
// eight lines.
class RecordingDataSource final : public StatusItemDataSource {
 public:
  std::vector<DisplayEntry> displays;
  // Not owned. Null means there is no view to host.
  QWidget* view = nullptr;
  bool workOutside = false;
  Strings calls;

  std::size_t numberOfDisplaysInStatusItem(StatusItem&) override {
    calls.push_back("count");
    return displays.size();
  }
  std::string statusItemTitleForDisplayAtIndex(StatusItem&, std::size_t index) override {
    calls.push_back("title " + std::to_string(index));
    // at() throws for a position past the end, so a question about a display that is not listed
    // cannot pass unnoticed.
    return displays.at(index).title;
  }
  bool statusItemShouldMarkAsSelectedForDisplayAtIndex(StatusItem&, std::size_t index) override {
    calls.push_back("mark " + std::to_string(index));
    return displays.at(index).marked;
  }
  QWidget* adjustFrameViewForStatusItem(StatusItem&) override {
    calls.push_back("view");
    return view;
  }
  bool statusItemShouldWorkOutsideFaceTime(StatusItem&) override {
    calls.push_back("work outside");
    return workOutside;
  }
  // Left to the base's answers unless a test asks for the system's chooser.
  std::optional<bool> canChoose;
  std::string notice;
  bool statusItemCanChooseDisplays(StatusItem& item) override {
    // Without a value the base class answers, so tests that leave canChoose alone run with the
    // default behaviour.
    return canChoose ? *canChoose : StatusItemDataSource::statusItemCanChooseDisplays(item);
  }
  std::string statusItemDisplaysNotice(StatusItem&) override { return notice; }
  std::vector<DisplayEntry> windows;
  std::size_t numberOfWindowsInStatusItem(StatusItem&) override { return windows.size(); }
  std::string statusItemTitleForWindowAtIndex(StatusItem&, std::size_t index) override {
    return windows.at(index).title;
  }
  bool statusItemShouldMarkAsSelectedForWindowAtIndex(StatusItem&, std::size_t index) override {
    return windows.at(index).marked;
  }
  bool canChooseWindows = false;
  bool statusItemCanChooseWindows(StatusItem&) override { return canChooseWindows; }
  StatusItemSharing sharing;
  StatusItemSharing statusItemSharing(StatusItem&) override {
    calls.push_back("sharing");
    return sharing;
  }
};

// The delegate starts with a copy of this set. An operation missing here would count as not
// implemented, and a test waiting for its report would fail.
const std::set<Operation> kEveryOperation = {
    Operation::statusItemDidWantToSelectDisplayAtIndex,
    Operation::statusItemDidWantToSelectWindowAtIndex,
    Operation::statusItemDidWantToWorkOutsideFaceTime,
    Operation::statusItemDidWantToBeginHighlightingDisplayAtIndex,
    Operation::statusItemDidWantToFinishHighlightingDisplays,
    Operation::statusItemDidWantToCheckForUpdates,
    Operation::statusItemDidWantToContactSupport,
    Operation::statusItemDidWantToUninstall,
    Operation::statusItemDidWantToChooseDisplays,
    Operation::statusItemDidWantToChooseWindow,
    Operation::statusItemDidWantToPauseSharing,
    Operation::statusItemDidWantToQuit,
};

// Turns each call into one string, in the order of arrival. Tests compare the whole list, so a
// surplus call fails them just as a missing one does.
class RecordingDelegate final : public StatusItemDelegate {
 public:
  std::set<Operation> implemented = kEveryOperation;
  Strings reports;
  // Runs inside the finish call, after its report was added, so that a test can call back into the
  // item at that moment. Left empty, it is skipped.
  std::function<void()> onFinish;

  // The reporting methods below do not look at this set themselves: a call made in spite of a
  // false answer still leaves its report and is noticed.
  bool implements(Operation operation) const override { return implemented.count(operation) > 0; }
  void statusItemDidWantToSelectDisplayAtIndex(StatusItem&, std::size_t index) override {
    reports.push_back("select " + std::to_string(index));
  }
  void statusItemDidWantToSelectWindowAtIndex(StatusItem&, std::size_t index) override {
    reports.push_back("select window " + std::to_string(index));
  }
  void statusItemDidWantToWorkOutsideFaceTime(StatusItem&, bool on) override {
    reports.push_back(std::string("work outside ") + (on ? "true" : "false"));
  }
  void statusItemDidWantToBeginHighlightingDisplayAtIndex(StatusItem&, std::size_t index) override {
    reports.push_back("begin " + std::to_string(index));
  }
  void statusItemDidWantToFinishHighlightingDisplays(StatusItem&) override {
    reports.push_back("finish");
    if (onFinish) onFinish();
  }
  void statusItemDidWantToCheckForUpdates(StatusItem&) override { reports.push_back("updates"); }
  void statusItemDidWantToContactSupport(StatusItem&) override { reports.push_back("support"); }
  void statusItemDidWantToUninstall(StatusItem&) override { reports.push_back("uninstall"); }
  void statusItemDidWantToChooseDisplays(StatusItem&) override { reports.push_back("choose"); }
  void statusItemDidWantToChooseWindow(StatusItem&) override { reports.push_back("choose window"); }
  void statusItemDidWantToPauseSharing(StatusItem&, bool on) override {
    reports.push_back(std::string("pause ") + (on ? "true" : "false"));
  }
  void statusItemDidWantToQuit(StatusItem&) override { reports.push_back("quit"); }
};

// A menu as a list of lines: the title, "---" for a separator, "(disabled)", "[x]" for a check
// mark, "[ ]" for the empty box that styles draw beside a checkable entry that is off, and
// "> submenu" for an attached submenu.
Strings describe(const QMenu* menu) {
  // The menu is dereferenced at once, so it must exist; that is why several tests first assert
  // that a submenu is there. The suffixes come in a fixed order: disabled, check mark, submenu,
  // view.
  Strings lines;
  for (const QAction* entry : menu->actions()) {
    if (entry->isSeparator()) {
      lines.push_back("---");
      continue;
    }
    // text() gives the string as it was set, with mnemonic escapes left in: a window called Q&A
    // has to appear here as Q&&A.
    std::string line = "\"" + entry->text().toStdString() + "\"";
    if (!entry->isEnabled()) line += " (disabled)";
    // None of the lists expected in these tests holds "[ ]", so an entry that is off must not be
    // checkable at all, rather than checkable and unchecked.
    if (entry->isCheckable()) line += entry->isChecked() ? " [x]" : " [ ]";
    if (entry->menu()) line += " > submenu";
    if (qobject_cast<const QWidgetAction*>(entry)) line += " view";
    lines.push_back(line);
  }
  return lines;
}

// Begins each test with two displays, the second one marked, and an item that is not connected
// yet, so a test can still change the data before the first reload.
class StatusItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source.displays = {{"Built-in Display", false}, {"DELL U2720Q", true}};
    item = std::make_unique<StatusItem>();
  }
  void TearDown() override {
    // The item goes while the data source and the delegate it points to still exist. Draining
    // afterwards runs the deferred deletions and any reload still queued, so nothing is carried
    // over into the next test.
    item.reset();
    drainEvents();
  }

  // Each setter queues a reload of its own and the drain runs both. On return the menu shows what
  // the source's fields held during the drain, so fields are set before this call or followed by
  // another reload.
  void connectBoth() {
    item->setDelegate(&delegate);
    item->setDataSource(&source);
    drainEvents();
  }
  // Positions count the separators: 1 is "Select Display", 2 "Frame Adjust", 4 "Live Outside
  // Calls", 5 "Pause Sharing", 7 "Check for Updates..." and 9 "More". They hold before and after a
  // reload, since an entry without data is disabled and not removed.
  QAction* entry(int position) const { return item->menu()->actions().at(position); }
  // Looked up anew on each call, because a reload can replace the submenu and delete the old one.
  // Null while the entry has none.
  QMenu* displaysMenu() const { return entry(1)->menu(); }
  QMenu* frameAdjustMenu() const { return entry(2)->menu(); }
  QMenu* moreMenu() const { return entry(9)->menu(); }

  RecordingDataSource source;
  RecordingDelegate delegate;
  std::unique_ptr<StatusItem> item;
};

TEST_F(StatusItemTest, StartsHiddenWithTheFixedMenuAndNoSubmenus) {
  EXPECT_FALSE(item->trayIcon()->isVisible());
  EXPECT_TRUE(item->menu()->title().isEmpty());
  const Strings expected = {
      "\"Settings\" (disabled)",
      "\"Select Display\" (disabled)",
      "\"Frame Adjust\" (disabled)",
      "---",
      "\"Live Outside Calls\" (disabled)",
      "\"Pause Sharing\" (disabled)",
      "---",
      "\"Check for Updates...\"",
      "---",
      "\"More\" (disabled)",
  };
  EXPECT_EQ(describe(item->menu()), expected);
  for (const QAction* action : item->menu()->actions()) EXPECT_TRUE(action->shortcut().isEmpty());

  // Without a data source a reload changes nothing.
  item->reloadData();
  // A delegate alone queues a reload too; it finds nobody to ask and must leave the ten lines as
  // they were.
  item->setDelegate(&delegate);
  drainEvents();
  EXPECT_EQ(describe(item->menu()), expected);
}

TEST_F(StatusItemTest, ShowAndHideToggleOnlyTheIcon) {
  item->show();
  EXPECT_TRUE(item->trayIcon()->isVisible());
  item->hide();
  EXPECT_FALSE(item->trayIcon()->isVisible());
  // Checked while hidden: hiding takes the icon out of the tray but must not clear it.
  EXPECT_FALSE(item->trayIcon()->icon().isNull()) << "light_regular not found";
}

// The icon and its tooltip say what goes out; a refresh changes nothing else.
TEST_F(StatusItemTest, TheIconAndTooltipFollowTheSharingState) {
  // The idle text is already there before any data source has answered.
  EXPECT_EQ(item->trayIcon()->toolTip().toStdString(), "Idle picture (no call)");
  connectBoth();
  using State = StatusItemSharing::State;
  struct Case {
    StatusItemSharing sharing;
    std::string tooltip;
    const char* icon;
    bool pauseMarked;
  };
  // The cases run in turn on one item, so each also tests the step from the state before it, such
  // as paused back to live, where the mark has to go. The ampersand of "AT&T Panel" stays single
  // in a tooltip, unlike in a menu entry. The last case differs from the one before in its third
  // field, which changes the tooltip and not the icon.
  const std::vector<Case> cases = {
      {{State::live, "DELL U2720Q"}, "Live: DELL U2720Q", StatusItem::kIconNames[1], false},
      {{State::paused, {}}, "Paused", StatusItem::kIconNames[2], true},
      {{State::live, "AT&T Panel"}, "Live: AT&T Panel", StatusItem::kIconNames[1], false},
      {{State::live, {}}, "Live", StatusItem::kIconNames[1], false},
      {{State::idle, {}}, "Idle picture (no call)", StatusItem::kIconNames[0], false},
      {{State::idle, {}, true},
       "Idle picture (no display shared)",
       StatusItem::kIconNames[0],
       false},
  };
  // Kept from before the loop: the same pointer after each refresh shows that the submenu was not
  // rebuilt.
  QMenu* displays = displaysMenu();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tooltip);
    source.sharing = c.sharing;
    item->refreshSharing();
    EXPECT_EQ(item->trayIcon()->toolTip().toStdString(), c.tooltip);
    // The theme's icon, found in the bundle's icon theme folder.
    EXPECT_EQ(item->trayIcon()->icon().name().toStdString(), c.icon);
    EXPECT_EQ(entry(5)->isChecked(), c.pauseMarked);
    EXPECT_EQ(displaysMenu(), displays) << "a refresh rebuilds no submenu";
  }
  // The same through a reload.
  source.sharing = {State::paused, {}};
  item->reloadData();
  EXPECT_EQ(item->trayIcon()->toolTip().toStdString(), "Paused");
  EXPECT_TRUE(entry(5)->isChecked());
  // Choosing the marked entry asks to resume; the mark waits for the data source.
  entry(5)->trigger();
  EXPECT_EQ(delegate.reports, Strings{"pause false"});
  // Qt flips a checkable entry when it is triggered, so this holds only if the item prevents or
  // undoes the flip.
  EXPECT_TRUE(entry(5)->isChecked());
}

TEST_F(StatusItemTest, EachStateHasAnIconOfItsOwn) {
  std::set<std::string> images;
  for (const char* name : StatusItem::kIconNames) {
    const QIcon icon = QIcon::fromTheme(QString::fromLatin1(name));
    // Stops here because missing icons would all give the same empty image, and the count below
    // would then blame the pictures.
    ASSERT_FALSE(icon.isNull()) << name;
    const QImage image = icon.pixmap(22, 22).toImage();
    ASSERT_FALSE(image.isNull()) << name;
    // The raw bytes serve as the identity of a picture, so two states sharing one would leave two
    // members in the set instead of three. At 32 bits a pixel, a row of 22 takes 88 bytes and
    // needs no padding, so no stray bytes enter the comparison.
    images.insert(std::string(reinterpret_cast<const char*>(image.constBits()),
                              std::size_t(image.sizeInBytes())));
  }
  EXPECT_EQ(images.size(), 3u);
}

TEST_F(StatusItemTest, EachSetterSchedulesOneReloadThatAsksInOrder) {
  item->setDelegate(&delegate);
  item->setDataSource(&source);
  EXPECT_TRUE(source.calls.empty()) << "reloads run later, on the main queue";
  drainEvents();
  const Strings oneReload = {"count",  "title 0", "mark 0",       "title 1",
                             "mark 1", "view",    "work outside", "sharing"};
  // The two reloads are not merged. The first was queued by setDelegate, when there was no data
  // source, but it runs after one was set and asks the full list as well, which makes sixteen
  // lines.
  Strings twoReloads = oneReload;
  twoReloads.insert(twoReloads.end(), oneReload.begin(), oneReload.end());
  EXPECT_EQ(source.calls, twoReloads);
}

TEST_F(StatusItemTest, ReloadBuildsTheSubmenus) {
  QWidget view;
  view.setFixedSize(146, 104);
  source.view = &view;
  source.workOutside = true;
  connectBoth();

  EXPECT_EQ(describe(item->menu()), (Strings{
                                        "\"Settings\" (disabled)",
                                        "\"Select Display\" > submenu",
                                        "\"Frame Adjust\" > submenu",
                                        "---",
                                        "\"Live Outside Calls\" [x]",
                                        "\"Pause Sharing\"",
                                        "---",
                                        "\"Check for Updates...\"",
                                        "---",
                                        "\"More\" > submenu",
                                    }));
  ASSERT_NE(displaysMenu(), nullptr);
  EXPECT_EQ(describe(displaysMenu()), (Strings{"\"Built-in Display\"", "\"DELL U2720Q\" [x]"}));
  // The entry's data is the position in the data source's list, the same number that a selection
  // reports.
  EXPECT_EQ(displaysMenu()->actions()[0]->data().toULongLong(), 0u);
  EXPECT_EQ(displaysMenu()->actions()[1]->data().toULongLong(), 1u);

  ASSERT_NE(frameAdjustMenu(), nullptr);
  // A hosted view is a widget action without a title, hence the empty quotes.
  EXPECT_EQ(describe(frameAdjustMenu()), (Strings{"\"\" view"}));
  EXPECT_NE(view.parentWidget(), nullptr) << "the view is hosted";

  ASSERT_NE(moreMenu(), nullptr);
  // The blanks at the end of two titles belong to the expected text. LUMIVANE_VERSION has to be a
  // string literal, since the line is joined from adjacent literals.
  EXPECT_EQ(describe(moreMenu()),
            (Strings{"\"v" LUMIVANE_VERSION "\" (disabled)", "---", "\"Send Feedback      \"",
                     "\"Uninstall        \"", "---", "\"Quit Lumivane\""}));
}

// Where the system picks the displays (the desktop portal): the submenu ends in an entry that
// asks again, and with no display it says why and still offers to choose.
TEST_F(StatusItemTest, WhereTheSystemPicksTheDisplaysTheSubmenuOffersToChooseAgain) {
  source.canChoose = true;
  connectBoth();
  ASSERT_NE(displaysMenu(), nullptr);
  EXPECT_EQ(describe(displaysMenu()), (Strings{"\"Built-in Display\"", "\"DELL U2720Q\" [x]", "---",
                                               "\"Choose Displays...\""}));
  displaysMenu()->actions().back()->trigger();
  EXPECT_EQ(delegate.reports, (Strings{"choose"}));
  // It outlines no display.
  item->menuWillHighlightItem(displaysMenu(), displaysMenu()->actions().back());
  // An entry that is no display counts as highlighting none, and that sends a finish even though
  // no display had been begun.
  EXPECT_EQ(delegate.reports, (Strings{"choose", "finish"}));

  source.displays.clear();
  source.notice = "No display can be shared: this Wayland session has no screen-cast portal";
  item->reloadData();
  ASSERT_NE(displaysMenu(), nullptr);
  EXPECT_TRUE(entry(1)->isEnabled());
  // No separator stands between the notice and the chooser, while a list of displays is followed
  // by one.
  EXPECT_EQ(describe(displaysMenu()),
            (Strings{"\"No display can be shared: this Wayland session has no screen-cast "
                     "portal\" (disabled)",
                     "\"Choose Displays...\""}));

  // Without the chooser and without a display: no submenu, as before.
  source.canChoose = false;
  source.notice.clear();
  item->reloadData();
  EXPECT_EQ(displaysMenu(), nullptr);
  EXPECT_FALSE(entry(1)->isEnabled());
}

// Below the displays, the windows that can be shared: a heading, then one entry each; choosing
// one reports its position among the windows, and pointing at one outlines no display.
TEST_F(StatusItemTest, TheWindowsFollowTheDisplaysUnderTheirHeading) {
  source.displays = {{"Built-in Display", false}, {"DELL U2720Q", false}};
  source.windows = {{"Slides \u2014 Impress", false}, {"Q&A \u2014 Editor", true}};
  connectBoth();
  ASSERT_NE(displaysMenu(), nullptr);
  EXPECT_EQ(describe(displaysMenu()),
            (Strings{"\"Built-in Display\"", "\"DELL U2720Q\"", "---", "\"Windows\" (disabled)",
                     "\"Slides \u2014 Impress\"", "\"Q&&A \u2014 Editor\" [x]"}));

  // Positions 0 and 1 are the displays, 2 the separator, 3 the heading, 4 and 5 the windows, so
  // entry 5 must report window 1 and not 5. The pointers are good until the reload further down
  // replaces the submenu.
  const QList<QAction*> entries = displaysMenu()->actions();
  entries[5]->trigger();
  entries[4]->trigger();
  entries[0]->trigger();
  EXPECT_EQ(delegate.reports, (Strings{"select window 1", "select window 0", "select 0"}));
  EXPECT_TRUE(entries[5]->isChecked()) << "the mark waits for the next reload";

  delegate.reports.clear();
  item->menuWillHighlightItem(displaysMenu(), entries[0]);
  // Moving from a display to a window has to end the outline. A begin with the window's own
  // position, 0, would outline the first display instead.
  item->menuWillHighlightItem(displaysMenu(), entries[4]);
  EXPECT_EQ(delegate.reports, (Strings{"begin 0", "finish"}));

  // No window to share: no heading either. Windows alone still make the submenu.
  source.windows.clear();
  item->reloadData();
  EXPECT_EQ(describe(displaysMenu()), (Strings{"\"Built-in Display\"", "\"DELL U2720Q\""}));
  source.displays.clear();
  source.windows = {{"Slides", false}};
  item->reloadData();
  ASSERT_NE(displaysMenu(), nullptr);
  // The separator divides the displays from the windows, so with windows alone the heading comes
  // first.
  EXPECT_EQ(describe(displaysMenu()), (Strings{"\"Windows\" (disabled)", "\"Slides\""}));
}

// Where the system's dialog picks the window (the portal): the windows' section ends in an
// entry that asks, also before any window was chosen and with no display listed.
TEST_F(StatusItemTest, WhereTheSystemPicksTheWindowTheSectionOffersToChooseOne) {
  source.displays.clear();
  source.canChooseWindows = true;
  connectBoth();
  ASSERT_NE(displaysMenu(), nullptr);
  EXPECT_TRUE(entry(1)->isEnabled());
  EXPECT_EQ(describe(displaysMenu()),
            (Strings{"\"Windows\" (disabled)", "\"Choose a Window...\""}));
  displaysMenu()->actions().back()->trigger();
  EXPECT_EQ(delegate.reports, (Strings{"choose window"}));

  // Once chosen, the window is listed above the entry, which asks again.
  source.displays = {{"Built-in Display", false}};
  source.windows = {{"Window", true}};
  item->reloadData();
  // "Choose a Window..." follows the windows directly, without the separator that "Choose
  // Displays..." has above it.
  EXPECT_EQ(describe(displaysMenu()),
            (Strings{"\"Built-in Display\"", "---", "\"Windows\" (disabled)", "\"Window\" [x]",
                     "\"Choose a Window...\""}));
}

TEST_F(StatusItemTest, TitlesAreShownLiterally) {
  source.displays = {{"AT&T Panel", false}};
  connectBoth();
  // '&' is doubled so that Qt shows it instead of taking it for a mnemonic.
  EXPECT_EQ(displaysMenu()->actions()[0]->text().toStdString(), "AT&&T Panel");
}

TEST_F(StatusItemTest, WithoutAViewTheFrameAdjustEntryIsEmpty) {
  connectBoth();
  ASSERT_NE(frameAdjustMenu(), nullptr);
  // A hosted widget would add "view" to the line. Its absence shows that a null view gives a
  // plain, disabled entry and no widget action.
  EXPECT_EQ(describe(frameAdjustMenu()), (Strings{"\"\" (disabled)"}));
}

TEST_F(StatusItemTest, ChoosingEachEntryReportsIt) {
  connectBoth();
  struct Case {
    const char* name;
    // A function and not a pointer, so the entry is looked up when its case runs and not when the
    // table is built.
    std::function<QAction*()> entry;
    std::string report;
  };
  // The two cases for "Live Outside Calls" depend on their order: the first finds the entry off
  // and leaves it on, so the second asks for false. "Pause Sharing" does not flip itself and would
  // ask for true again.
  const std::vector<Case> cases = {
      {"first display", [&] { return displaysMenu()->actions()[0]; }, "select 0"},
      {"second display", [&] { return displaysMenu()->actions()[1]; }, "select 1"},
      {"work outside, unmarked", [&] { return entry(4); }, "work outside true"},
      {"work outside, marked", [&] { return entry(4); }, "work outside false"},
      {"pause", [&] { return entry(5); }, "pause true"},
      {"updates", [&] { return entry(7); }, "updates"},
      {"feedback", [&] { return moreMenu()->actions()[2]; }, "support"},
      {"uninstall", [&] { return moreMenu()->actions()[3]; }, "uninstall"},
      {"quit", [&] { return moreMenu()->actions()[5]; }, "quit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, so the comparison also proves that one trigger gives exactly one
    // report.
    delegate.reports.clear();
    c.entry()->trigger();  // what a click on the entry does
    EXPECT_EQ(delegate.reports, Strings{c.report});
  }
}

TEST_F(StatusItemTest, CheckMarksMoveOnlyAtTheNextReload) {
  connectBoth();
  displaysMenu()->actions()[0]->trigger();
  EXPECT_EQ(describe(displaysMenu()), (Strings{"\"Built-in Display\"", "\"DELL U2720Q\" [x]"}));

  // "Live Outside Calls" flips its own mark; the next reload takes the data source's again.
  entry(4)->trigger();
  EXPECT_TRUE(entry(4)->isChecked());
  // The data source has said off throughout, so the reload must take back the mark that the entry
  // gave itself.
  source.workOutside = false;
  source.displays[0].marked = true;
  source.displays[1].marked = false;
  item->reloadData();
  EXPECT_FALSE(entry(4)->isChecked());
  EXPECT_EQ(describe(displaysMenu()), (Strings{"\"Built-in Display\" [x]", "\"DELL U2720Q\""}));
}

TEST_F(StatusItemTest, ADelegateWithoutAnOperationHearsNothingOfIt) {
  delegate.implemented.clear();
  connectBoth();
  displaysMenu()->actions()[1]->trigger();
  entry(4)->trigger();
  entry(5)->trigger();
  entry(7)->trigger();
  moreMenu()->actions()[2]->trigger();
  moreMenu()->actions()[3]->trigger();
  moreMenu()->actions()[5]->trigger();
  item->menuWillHighlightItem(displaysMenu(), displaysMenu()->actions()[0]);
  EXPECT_TRUE(delegate.reports.empty());
  // The entry's own state and the highlight flag are kept all the same.
  EXPECT_TRUE(entry(4)->isChecked());
  EXPECT_TRUE(item->highlightingDisplays());
  // Closing clears the flag although no finish can be reported; otherwise the item would go on
  // believing that a display is outlined.
  item->menuDidClose(displaysMenu());
  EXPECT_FALSE(item->highlightingDisplays());

  // Without any delegate too (setting none reloads the mark from the data source).
  item->setDelegate(nullptr);
  drainEvents();
  EXPECT_FALSE(entry(4)->isChecked());
  entry(4)->trigger();
  EXPECT_TRUE(entry(4)->isChecked());
  EXPECT_TRUE(delegate.reports.empty());
}

TEST_F(StatusItemTest, HighlightSequences) {
  connectBoth();
  // Steps are plain values so that a table can list them; the entries they stand for are looked up
  // as each step runs.
  enum Step {
    kHighlight0,
    kHighlight1,
    kHighlightNone,
    kClose,
    kMainMenuHighlight,
    kMainMenuClose
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Strings reports;
  };
  // Going from one display to another sends no finish in between. Highlighting none sends a finish
  // whether or not a display was begun, while closing sends one only during a highlight. In the
  // first case the fourth step, the close, therefore adds nothing: four steps, three reports.
  const std::vector<Case> cases = {
      {"over 0, over 1, off the entries, then closed",
       {kHighlight0, kHighlight1, kHighlightNone, kClose},
       {"begin 0", "begin 1", "finish"}},
      {"closed while highlighting", {kHighlight0, kClose}, {"begin 0", "finish"}},
      {"none highlighted without a highlight before", {kHighlightNone}, {"finish"}},
      {"closed with nothing highlighted", {kClose}, {}},
      {"back onto an entry after none",
       {kHighlight1, kHighlightNone, kHighlight1, kClose},
       {"begin 1", "finish", "begin 1", "finish"}},
      {"the main menu's own reports", {kMainMenuHighlight, kMainMenuClose}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    delegate.reports.clear();
    for (Step step : c.steps) {
      switch (step) {
        case kHighlight0:
          item->menuWillHighlightItem(displaysMenu(), displaysMenu()->actions()[0]);
          break;
        case kHighlight1:
          item->menuWillHighlightItem(displaysMenu(), displaysMenu()->actions()[1]);
          break;
        case kHighlightNone:
          item->menuWillHighlightItem(displaysMenu(), nullptr);
          break;
        case kClose:
          item->menuDidClose(displaysMenu());
          break;
        case kMainMenuHighlight:
          // The callbacks are told which menu they concern. The main menu's own highlight must be
          // ignored, even when it falls on the entry that leads to the displays.
          item->menuWillHighlightItem(item->menu(), entry(1));
          break;
        case kMainMenuClose:
          item->menuDidClose(item->menu());
          break;
      }
    }
    EXPECT_EQ(delegate.reports, c.reports);
    // The cases share one item, so each has to end without a highlight or the next would start
    // from a wrong state.
    EXPECT_FALSE(item->highlightingDisplays());
  }
}

// The same sequences from pointer moves over the open menus.
class StatusItemPointerTest : public StatusItemTest {
 protected:
  void openDisplaysMenu() {
    item->popUpMenu();
    ASSERT_TRUE(waitUntil([&] { return item->menu()->isVisible(); }));
    QMenu* main = item->menu();
    // The geometry is relative to the menu, as mouseMove expects, and is read after the menu is
    // visible and so laid out.
    QTest::mouseMove(main, main->actionGeometry(entry(1)).center());
    // Qt opens the submenu by its own hover handling, possibly after a delay, so its appearance is
    // awaited.
    ASSERT_TRUE(waitUntil([&] { return displaysMenu()->isVisible(); }));
  }
  // The displays come first in the submenu, so an entry's position there is the display's index.
  void pointAtDisplay(int index) {
    QMenu* menu = displaysMenu();
    QTest::mouseMove(menu, menu->actionGeometry(menu->actions()[index]).center());
    drainEvents();
  }
};

TEST_F(StatusItemPointerTest, OverTwoEntriesThenOffTheSubmenu) {
  connectBoth();
  openDisplaysMenu();
  pointAtDisplay(0);
  pointAtDisplay(1);
  QMenu* menu = displaysMenu();
  // The point is relative to the submenu and lies 60 pixels beyond its right and bottom edges, so
  // no entry is under the pointer.
  QTest::mouseMove(menu, QPoint(menu->width() + 60, menu->height() + 60));
  drainEvents();
  EXPECT_EQ(delegate.reports, (Strings{"begin 0", "begin 1", "finish"}));

  // Hiding the main menu closes the submenu with it. The highlight has already ended, so that
  // close must not send a second finish.
  item->menu()->hide();
  drainEvents();
  EXPECT_FALSE(menu->isVisible());
  EXPECT_EQ(delegate.reports, (Strings{"begin 0", "begin 1", "finish"}));
}

TEST_F(StatusItemPointerTest, ClosingWhileAnEntryIsHighlightedFinishesOnce) {
  connectBoth();
  openDisplaysMenu();
  pointAtDisplay(1);
  QTest::keyClick(displaysMenu(), Qt::Key_Escape);
  // Escape acts on the submenu and this closes what is still open; however many menus close, one
  // finish is expected.
  item->menu()->hide();
  drainEvents();
  EXPECT_EQ(delegate.reports, (Strings{"begin 1", "finish"}));
}

TEST_F(StatusItemPointerTest, BackOntoTheMainMenuEndsTheHighlight) {
  connectBoth();
  openDisplaysMenu();
  pointAtDisplay(0);
  QMenu* main = item->menu();
  QTest::mouseMove(main, main->actionGeometry(entry(0)).center());
  drainEvents();
  EXPECT_EQ(delegate.reports, (Strings{"begin 0", "finish"}));
  main->hide();
  drainEvents();
  EXPECT_EQ(delegate.reports, (Strings{"begin 0", "finish"}));
}

TEST_F(StatusItemPointerTest, ThePressedImageShowsWhileTheMenuIsOpen) {
  connectBoth();
  // The cache key identifies the icon's content: a different key means another icon was set, an
  // equal one that it was left alone. This spares comparing pixels.
  const qint64 regular = item->trayIcon()->icon().cacheKey();
  item->popUpMenu();
  ASSERT_TRUE(waitUntil([&] { return item->menu()->isVisible(); }));
  const qint64 pressed = item->trayIcon()->icon().cacheKey();
  EXPECT_NE(pressed, regular);
  // A state that changes while the menu is open shows once it closes.
  source.sharing = {StatusItemSharing::State::live, "DELL U2720Q"};
  item->refreshSharing();
  EXPECT_EQ(item->trayIcon()->icon().cacheKey(), pressed);
  EXPECT_TRUE(item->menu()->isVisible());
  item->menu()->hide();
  drainEvents();
  // On closing, the item has to take the icon of the current state, here live, and not go back to
  // the one shown before the menu opened.
  EXPECT_EQ(item->trayIcon()->icon().name().toStdString(), StatusItem::kIconNames[1]);
}

TEST_F(StatusItemPointerTest, DisplayListChangingWhileTheMenuIsOpen) {
  connectBoth();
  openDisplaysMenu();
  pointAtDisplay(1);
  // A QPointer becomes null when its object is deleted, so the old submenu can be asked about
  // after the reload without touching freed memory.
  QPointer<QMenu> old = displaysMenu();

  // The data source now has one display: the highlight of the old position ends, and only the
  // display that is left is offered.
  source.displays = {{"Built-in Display", true}};
  // Drops "begin 1", so that what follows is the reload's own doing.
  delegate.reports.clear();
  item->reloadData();
  EXPECT_EQ(delegate.reports, Strings{"finish"});
  EXPECT_FALSE(old && old->isVisible());
  EXPECT_EQ(describe(displaysMenu()), Strings{"\"Built-in Display\" [x]"});
  // The old submenu is deleted through the event loop, so it may live on, hidden, until this
  // drain.
  drainEvents();
  EXPECT_TRUE(old.isNull()) << "the old submenu is deleted";

  // No display at all: "Select Display" offers nothing.
  source.displays.clear();
  item->reloadData();
  EXPECT_EQ(entry(1)->menu(), nullptr);
  EXPECT_FALSE(entry(1)->isEnabled());
  // The first reload ended the highlight, so the second has nothing to finish and adds no report.
  EXPECT_EQ(delegate.reports, Strings{"finish"});

  // And back.
  source.displays = {{"Built-in Display", false}, {"DELL U2720Q", true}};
  item->reloadData();
  ASSERT_NE(entry(1)->menu(), nullptr);
  EXPECT_TRUE(entry(1)->isEnabled());
  item->menu()->hide();
}

TEST_F(StatusItemTest, AFinishHandlerThatReloadsSendsNoSecondFinish) {
  connectBoth();
  // A reload ends a highlight that is still on. The item must therefore clear its flag before it
  // calls the delegate; otherwise this reload would send finish again, which would call this
  // handler again.
  delegate.onFinish = [&] { item->reloadData(); };
  item->menuWillHighlightItem(displaysMenu(), displaysMenu()->actions()[0]);
  item->menuDidClose(displaysMenu());
  EXPECT_EQ(delegate.reports, (Strings{"begin 0", "finish"}));
}

TEST_F(StatusItemTest, TheHostedViewStaysTheDataSources) {
  auto first = std::make_unique<QWidget>();
  first->setFixedSize(146, 104);
  // Tells whether the widget still exists without dereferencing it; first itself would not notice
  // a deletion by someone else.
  QPointer<QWidget> watchFirst = first.get();
  source.view = first.get();
  connectBoth();
  EXPECT_NE(first->parentWidget(), nullptr);

  // A new view replaces it; the old one is handed back, not deleted.
  auto second = std::make_unique<QWidget>();
  second->setFixedSize(146, 104);
  source.view = second.get();
  // A parent widget deletes its children, so the item has to detach the old view before the
  // submenu that hosts it goes.
  item->reloadData();
  drainEvents();
  ASSERT_FALSE(watchFirst.isNull());
  EXPECT_EQ(first->parentWidget(), nullptr);
  EXPECT_NE(second->parentWidget(), nullptr);

  // The owner may delete its view while it is hosted, and the status item may go first.
  second.reset();
  source.view = first.get();
  item->reloadData();
  // The item is destroyed while it hosts the view and must give it back without a parent, or the
  // view would be deleted along with the menu.
  item.reset();
  drainEvents();
  ASSERT_FALSE(watchFirst.isNull());
  EXPECT_EQ(first->parentWidget(), nullptr);
}

TEST_F(StatusItemTest, AReloadScheduledBeforeDestructionDoesNothing) {
  item->setDataSource(&source);
  // The reload is queued but has not run. When the drain reaches it, it must notice that its item
  // is gone and ask the source nothing.
  item.reset();
  drainEvents();
  EXPECT_TRUE(source.calls.empty());
}

}  // namespace
