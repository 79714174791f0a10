/*
 * Checks version comparison, the parsing of the update feed, and the update manager with a
 * loopback server that plays the feed's host. Settings and the time of the last check live in a
 * state file inside a temporary folder, and a test that needs a certain last check writes it there
 * before it creates the manager. Checks run asynchronously, so the tests wait for requests or for
 * the end of a check before they look at dialogs. A check by the user always has to answer, while
 * a scheduled one speaks only of a newer version.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <optional>

#include "browser_stand_in.h"
#include "http_test_server.h"
#include "maintenance/UpdateFeed.h"
#include "maintenance/UpdateManager.h"
#include "qt_test_helpers.h"

using lv::testing::HttpTestServer;
using lv::testing::waitUntil;
using lv::ui::UpdateManager;
using lv::ui::Version;

namespace {

TEST(Version, ComparesPartByPartAsNumbers) {
  // Dereferences the result without a test, so it may be given only texts that parse.
  auto v = [](const char* text) { return *Version::parse(QString::fromLatin1(text)); };
  EXPECT_GT(v("0.10.0"), v("0.9.1"));
  EXPECT_GT(v("1.0"), v("0.99.99"));
  EXPECT_EQ(v("1.2"), v("1.2.0"));
  EXPECT_EQ(v("v2.0.1"), v("2.0.1"));
  EXPECT_LT(v("1.2.3"), v("1.2.10"));
  // Parts are numbers, so a leading zero is lost: "010" is 10.
  EXPECT_EQ(v("0.010").toString(), "0.10");
  // Refused are empty parts, signs, suffixes, a trailing blank, five parts, and a number too large
  // for 32 bits.
  for (const char* notAVersion : {"", "banana", "1.2.3-beta", "1..2", "1.2.3.4.5", ".1", "1.",
                                  "-1.0", "1.2 ", "9999999999.0"}) {
    EXPECT_FALSE(Version::parse(QString::fromLatin1(notAVersion))) << notAVersion;
  }
}

TEST(UpdateFeed, RefusesWhatIsNotAUsableFeed) {
  // Each feed is paired with a part of the message it must cause. The last one is a single byte
  // over the limit, so its size must be the reason given even though blanks are not valid JSON
  // either.
  const std::pair<QByteArray, QString> bad[] = {
      {"{\"version\": \"0.2.0\", \"downloadPage\": \"https://lumivane.org", "not valid JSON"},
      {"[1, 2]", "not a JSON object"},
      {"{\"downloadPage\": \"https://lumivane.org/\"}", "gives no \"version\""},
      {"{\"version\": 2, \"downloadPage\": \"https://lumivane.org/\"}", "gives no \"version\""},
      {"{\"version\": \"soon\", \"downloadPage\": \"https://lumivane.org/\"}",
       "\"soon\", which is not a version number"},
      {"{\"version\": \"0.2.0\", \"downloadPage\": \"file:///etc/passwd\"}", "no web address"},
      {"{\"version\": \"0.2.0\"}", "no web address"},
      {"{\"version\": \"0.2.0\", \"downloadPage\": \"https://lumivane.org/\", "
       "\"releaseNotes\": 7}",
       "release notes that are not text"},
      {QByteArray(lv::ui::kLargestUpdateFeed + 1, ' '), "larger than 1 MiB"},
  };
  for (const auto& [json, reason] : bad) {
    QString error;
    EXPECT_FALSE(lv::ui::parseUpdateFeed(json, &error)) << json.left(80).toStdString();
    EXPECT_TRUE(error.contains(reason)) << error.toStdString();
  }
  QString error;
  const auto feed = lv::ui::parseUpdateFeed(
      "{\"version\": \"0.2.0\", \"downloadPage\": \"https://lumivane.org/get\", "
      "\"releaseNotes\": \"Faster.\"}",
      &error);
  ASSERT_TRUE(feed) << error.toStdString();
  EXPECT_EQ(feed->version.toString(), "0.2.0");
  EXPECT_EQ(feed->downloadPage, QUrl("https://lumivane.org/get"));
  EXPECT_EQ(feed->releaseNotes, "Faster.");
}

class UpdateManagerTest : public ::testing::Test {
 protected:
  UpdateManager::Options options(const QString& url, int timeoutMs = 20000) {
    // With the state file in the temporary folder, the settings of the user who runs the tests are
    // neither read nor changed.
    return UpdateManager::Options{url, stateFolder.filePath("Updates.conf"), timeoutMs};
  }
  static QByteArray feed(const char* version, const char* notes = "Sharper text.") {
    // The texts are put between the quotes as they are, so they must not hold characters that JSON
    // requires to be escaped.
    return QStringLiteral(
               "{\"version\": \"%1\", \"downloadPage\": \"https://lumivane.org/get\", "
               "\"releaseNotes\": \"%2\"}")
        .arg(QLatin1String(version), QLatin1String(notes))
        .toUtf8();
  }
  // The dialog of the answer, once the check has ended.
  QMessageBox* answerOf(UpdateManager& manager) {
    // The end of the check alone is not enough, since the dialog must exist as well. If the time
    // runs out, the caller gets what resultDialog() holds, which may be null.
    waitUntil([&] { return !manager.isChecking() && manager.resultDialog(); }, 20000);
    return manager.resultDialog();
  }

  QTemporaryDir stateFolder;
  HttpTestServer server;
};

TEST_F(UpdateManagerTest, SettingsAreWrittenToTheStateFileAtCreation) {
  // Creating the manager is all that happens here; no check is asked for and the feed address is
  // empty.
  UpdateManager manager(options(QString()));
  // A second QSettings object reads the values back, so they must have been stored and not just be
  // defaults of the manager.
  QSettings file(stateFolder.filePath("Updates.conf"), QSettings::IniFormat);
  EXPECT_EQ(file.value("AutomaticallyDownloadsUpdates").toBool(), false);
  EXPECT_EQ(file.value("AutomaticallyChecksForUpdates").toBool(), true);
  // The interval is in seconds: 14 days of 86400 seconds are 1209600.
  EXPECT_EQ(file.value("UpdateCheckInterval").toDouble(), 1209600.0);
  EXPECT_FALSE(manager.automaticallyDownloadsUpdates());
  EXPECT_TRUE(manager.automaticallyChecksForUpdates());
  EXPECT_EQ(manager.updateCheckInterval(), 1209600.0);
}

TEST_F(UpdateManagerTest, UserCheckAnswersEveryOutcomeInADialog) {
  // The expected answers hold only while LUMIVANE_VERSION lies above 0.0.9 and below 0.10.0. A
  // version outside that range needs other numbers here.
  server.answer("/newer", {200, feed("0.10.0", "Sharper text.")});
  server.answer("/same", {200, feed(LUMIVANE_VERSION)});
  server.answer("/older", {200, feed("0.0.9")});
  server.answer("/malformed", {200, "{\"version\": \"0.2.0\", "});
  server.answer("/not-a-version", {200, feed("tomorrow")});
  // 3 << 20 is 3145728 bytes, three times the limit of 1 MiB.
  server.answer("/huge", {200, QByteArray(3 << 20, ' ')});
  // The body has 12 bytes but 400 are announced, so the connection closes in the middle of the
  // transfer.
  server.answer("/truncated", {200, "{\"version\": ", false, 400});
  server.answer("/slow", {200, {}, true});
  server.answer("/gone", {404, "missing"});

  struct Case {
    QString url;
    QString text;
    QString detailPart;
  };
  const QString upToDate = QStringLiteral("You're up to date!");
  const QString failed = QStringLiteral("Lumivane could not check for updates.");
  const Case cases[] = {
      {server.url("/newer"), "A new version of Lumivane is available!",
       "Lumivane 0.10.0 is now available; you have " LUMIVANE_VERSION ".\n\nSharper text."},
      {server.url("/same"), upToDate, "Lumivane " LUMIVANE_VERSION " is currently the newest"},
      {server.url("/older"), upToDate, "is currently the newest version available."},
      {server.url("/malformed"), failed, "not valid JSON"},
      {server.url("/not-a-version"), failed, "\"tomorrow\", which is not a version number"},
      {server.url("/huge"), failed, "larger than 1 MiB"},
      {server.url("/truncated"), failed, ""},
      {server.url("/slow"), failed, "did not answer in time"},
      {server.url("/gone"), failed, "HTTP status 404"},
      {HttpTestServer::unreachableUrl(), failed, "could not be reached"},
      {QString(), "Lumivane cannot check for updates.", "no update feed configured"},
  };
  for (const Case& check : cases) {
    SCOPED_TRACE(check.url.toStdString());
    // Only the silent server is meant to outlast its time limit.
    const bool silent = check.detailPart.contains("did not answer in time");
    UpdateManager manager(options(check.url, silent ? 500 : 15000));
    manager.checkForUpdate();
    QMessageBox* answer = answerOf(manager);
    ASSERT_NE(answer, nullptr);
    EXPECT_TRUE(answer->isVisible());
    EXPECT_EQ(answer->text(), check.text);
    // The truncated case has an empty detailPart, which every text contains, so there only the
    // title and the icon are checked.
    EXPECT_TRUE(answer->informativeText().contains(check.detailPart))
        << answer->informativeText().toStdString();
    // Only a failed check warns. A build without a feed address gets the Information icon, as do
    // the answers about versions.
    EXPECT_EQ(answer->icon(),
              check.text == failed ? QMessageBox::Warning : QMessageBox::Information);
  }
}

TEST_F(UpdateManagerTest, DownloadOpensTheDownloadPageInTheBrowser) {
  server.answer("/feed", {200, feed("9.0")});
  // Has to be in place before the click, or the address would go to a real browser.
  lv::testing::BrowserStandIn browser;
  UpdateManager manager(options(server.url("/feed")));
  manager.checkForUpdate();
  QMessageBox* answer = answerOf(manager);
  ASSERT_NE(answer, nullptr);
  QPushButton* download = nullptr;
  for (QAbstractButton* button : answer->buttons()) {
    if (button->text() == "Download") download = qobject_cast<QPushButton*>(button);
  }
  ASSERT_NE(download, nullptr);
  EXPECT_EQ(answer->defaultButton(), download);
  download->click();
  // Comparing the whole list also shows that the page was opened only once.
  EXPECT_EQ(browser.opened, QList<QUrl>{QUrl("https://lumivane.org/get")});
}

TEST_F(UpdateManagerTest, EachUserCheckResetsTheCycleAndStartsAFreshCheck) {
  // The answer never comes, so a check stays in progress and more requests can come only from
  // checks started anew.
  server.answer("/slow", {200, {}, true});
  {
    // The block ends the QSettings object, which writes its changes to the file before the manager
    // reads it.
    QSettings file(stateFolder.filePath("Updates.conf"), QSettings::IniFormat);
    file.setValue("LastUpdateCheckTime", 1000);
  }
  UpdateManager manager(options(server.url("/slow")));
  // The record of 1000 made a scheduled check due at once.
  ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 1; }));
  const qint64 before = QDateTime::currentSecsSinceEpoch();
  manager.checkForUpdate();
  manager.checkForUpdate();
  // One request from the scheduled check and one from each of the two calls make three. A call
  // that merely joined the running check would leave the count lower.
  EXPECT_TRUE(waitUntil([&] { return server.requests().size() == 3; }));
  EXPECT_GE(manager.lastCheckTime().value_or(0), before);
  EXPECT_TRUE(manager.isChecking());
}

TEST_F(UpdateManagerTest, ScheduledCheckSpeaksOnlyOfANewerVersion) {
  server.answer("/newer", {200, feed("9.0")});
  server.answer("/same", {200, feed(LUMIVANE_VERSION)});
  // Ten seconds more than one interval ago, so a check is due as soon as a manager is created.
  const qint64 due = QDateTime::currentSecsSinceEpoch() - 1209600 - 10;
  for (const char* path : {"/same", "/newer"}) {
    {
      QSettings file(stateFolder.filePath("Updates.conf"), QSettings::IniFormat);
      file.setValue("LastUpdateCheckTime", due);
    }
    // The server is shared by both passes and keeps its list, so the second pass starts from one
    // request and waits for two.
    const qsizetype requestsBefore = server.requests().size();
    UpdateManager manager(options(server.url(path)));
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == requestsBefore + 1; }));
    waitUntil([&] { return !manager.isChecking(); });
    // Lets events that are still queued run, so that a dialog opened just after the check would be
    // noticed.
    lv::testing::drainEvents();
    if (QByteArray(path) == "/newer") {
      ASSERT_NE(manager.resultDialog(), nullptr);
      EXPECT_EQ(manager.resultDialog()->text(), "A new version of Lumivane is available!");
    } else {
      EXPECT_EQ(manager.resultDialog(), nullptr);
    }
    // The scheduled check began a new cycle.
    EXPECT_GT(manager.lastCheckTime().value_or(0), due);
  }
}

TEST_F(UpdateManagerTest, CheckThatIsNotDueWaits) {
  server.answer("/same", {200, feed(LUMIVANE_VERSION)});
  {
    QSettings file(stateFolder.filePath("Updates.conf"), QSettings::IniFormat);
    // An hour ago: 3600 of the 1209600 seconds have passed.
    file.setValue("LastUpdateCheckTime", QDateTime::currentSecsSinceEpoch() - 3600);
  }
  UpdateManager manager(options(server.url("/same")));
  // Runs the event loop for 300 ms, in which a check started too early would show up at the
  // server.
  waitUntil([] { return false; }, 300);
  EXPECT_TRUE(server.requests().isEmpty());
  EXPECT_FALSE(manager.isChecking());
}

}  // namespace
