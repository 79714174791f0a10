/*
 * Fetches the JSON update feed, compares its version with the running one and tells the user in a
 * message box. A timer wake-up and a request by the user both lead to startCheck(), whose reply
 * ends in finishCheck(); the Origin passed along decides whether anything but a newer version is
 * shown. One check runs at a time, and reply is non-null while it does. The time of the last check
 * is kept in the settings file, so the schedule carries on across restarts.
 */
#include "maintenance/UpdateManager.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QLabel>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPushButton>
#include <QStandardPaths>
#include <algorithm>

#include "maintenance/UpdateFeed.h"
#include "maintenance/WindowActivation.h"

namespace lv::ui {
namespace {

const QString kAutomaticDownloadKey = QStringLiteral("AutomaticallyDownloadsUpdates");
const QString kAutomaticChecksKey = QStringLiteral("AutomaticallyChecksForUpdates");
const QString kIntervalKey = QStringLiteral("UpdateCheckInterval");
const QString kLastCheckKey = QStringLiteral("LastUpdateCheckTime");
constexpr double kCheckInterval = 1209600;  // 14 days
// The schedule looks at the clock at least this often, so that a machine that slept past the
// due time checks soon after it wakes.
constexpr qint64 kLongestWaitMs = 60 * 60 * 1000;

qint64 now() { return QDateTime::currentSecsSinceEpoch(); }

// What the feed says is shown as text, never as markup.
void setPlainInformativeText(QMessageBox& box, const QString& text) {
  box.setTextFormat(Qt::PlainText);
  box.setInformativeText(text);
  // The informative text sits in a label of its own, which Qt creates in setInformativeText(); the
  // lookup by Qt's internal object name has to come after that call.
  if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
    label->setTextFormat(Qt::PlainText);
  }
}

QString networkFailure(const QNetworkReply& reply) {
  switch (reply.error()) {
    // An expired transfer timeout aborts the reply, so it can arrive as the cancelled code.
    // finishCheck() handles the abort for an oversized feed before it calls here.
    case QNetworkReply::OperationCanceledError:
    case QNetworkReply::TimeoutError:
      return QStringLiteral("The update server did not answer in time.");
    default:
      break;
  }
  const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (status.isValid()) {
    return QStringLiteral("The update server answered with HTTP status %1.").arg(status.toInt());
  }
  return QStringLiteral("The update server could not be reached (%1).").arg(reply.errorString());
}

}  // namespace

QString UpdateManager::defaultSettingsFile() {
  QString state = qEnvironmentVariable("XDG_STATE_HOME");
  if (!state.startsWith(u'/')) {
    state = QStandardPaths::writableLocation(QStandardPaths::HomeLocation) +
            QStringLiteral("/.local/state");
  }
  return state + QStringLiteral("/Lumivane/Updates.conf");
}

UpdateManager::Options UpdateManager::defaultOptions() {
  return Options{QStringLiteral(LUMIVANE_UPDATE_FEED_URL), defaultSettingsFile()};
}

UpdateManager::UpdateManager() : UpdateManager(defaultOptions()) {}

// settings reads this->options because the parameter has been moved from by then; this needs
// options declared before settings in the class.
UpdateManager::UpdateManager(Options options)
    : options(std::move(options)), settings(this->options.settingsFile, QSettings::IniFormat) {
  // These three are written at every start, so values edited in the file do not last. The last
  // check time is left alone.
  settings.setValue(kAutomaticDownloadKey, false);
  settings.setValue(kAutomaticChecksKey, true);
  settings.setValue(kIntervalKey, kCheckInterval);
  settings.sync();
  scheduleTimer.setSingleShot(true);
  QObject::connect(&scheduleTimer, &QTimer::timeout, [this] { scheduledCheckDue(); });
  scheduleNextCheck();
}

UpdateManager::~UpdateManager() {
  // The signals are cut before abort(), which emits finished() and would otherwise run
  // finishCheck() and could open a dialog during destruction.
  if (reply) {
    reply->disconnect();
    reply->abort();
    delete reply.data();
  }
}

bool UpdateManager::automaticallyDownloadsUpdates() const {
  return settings.value(kAutomaticDownloadKey).toBool();
}
bool UpdateManager::automaticallyChecksForUpdates() const {
  return settings.value(kAutomaticChecksKey).toBool();
}
double UpdateManager::updateCheckInterval() const {
  return settings.value(kIntervalKey).toDouble();
}
std::optional<qint64> UpdateManager::lastCheckTime() const {
  bool valid = false;
  const qint64 time = settings.value(kLastCheckKey).toLongLong(&valid);
  return valid ? std::optional<qint64>(time) : std::nullopt;
}

void UpdateManager::resetUpdateCycle() {
  settings.setValue(kLastCheckKey, now());
  settings.sync();
  scheduleNextCheck();
}

void UpdateManager::scheduleNextCheck() {
  scheduleTimer.stop();
  if (!automaticallyChecksForUpdates() || options.feedUrl.isEmpty()) return;
  // Without a record of an earlier check, the first one is due now.
  const qint64 due = lastCheckTime().value_or(now()) + qint64(updateCheckInterval());
  // The wait is cut to one hour, after which the due time is looked at again: 14 days ahead gives
  // 3600000 ms, 90 seconds ahead 90000, a time already past 0.
  const qint64 waitMs = std::clamp<qint64>((due - now()) * 1000, 0, kLongestWaitMs);
  scheduleTimer.start(std::chrono::milliseconds(waitMs));
}

void UpdateManager::scheduledCheckDue() {
  const qint64 due = lastCheckTime().value_or(now()) + qint64(updateCheckInterval());
  if (due > now() || reply) {
    scheduleNextCheck();
    return;
  }
  // Recorded before the request goes out, so a failed check counts too and is not repeated before
  // the next interval.
  settings.setValue(kLastCheckKey, now());
  settings.sync();
  startCheck(Origin::schedule);
  scheduleNextCheck();
}

void UpdateManager::checkForUpdate() {
  resetUpdateCycle();
  if (reply) {
    // Without the disconnect, abort() would run finishCheck(), which could report a failure for
    // the dropped check and would clear reply before it is used below.
    reply->disconnect();
    reply->abort();
    reply->deleteLater();
    reply = nullptr;
  }
  if (options.feedUrl.isEmpty()) {
    showAnswer(QMessageBox::Information, QStringLiteral("Lumivane cannot check for updates."),
               QStringLiteral("This build of Lumivane has no update feed configured."));
    return;
  }
  startCheck(Origin::user);
}

void UpdateManager::startCheck(Origin origin) {
  QNetworkRequest request{QUrl(options.feedUrl)};
  request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Lumivane/" LUMIVANE_VERSION));
  request.setRawHeader("Accept", "application/json");
  request.setTransferTimeout(options.timeoutMs);
  replyTooLarge = false;
  reply = network.get(request);
  QNetworkReply* current = reply;
  QObject::connect(current, &QNetworkReply::downloadProgress, current,
                   [this, current](qint64 received, qint64 total) {
                     // total is -1 while the length is unknown, so the bytes received are tested
                     // as well; exactly 1048576 bytes still pass. The flag is set before abort(),
                     // because abort() can run finishCheck() before it returns.
                     if (received > kLargestUpdateFeed || total > kLargestUpdateFeed) {
                       replyTooLarge = true;
                       current->abort();
                     }
                   });
  QObject::connect(current, &QNetworkReply::finished, current,
                   [this, origin] { finishCheck(origin); });
}

void UpdateManager::finishCheck(Origin origin) {
  QNetworkReply* finished = reply;
  reply = nullptr;
  if (!finished) return;
  // Deleted later, because this runs inside a signal of the reply, possibly within its
  // downloadProgress handler.
  finished->deleteLater();

  QString problem;
  std::optional<UpdateInfo> update;
  // Tested before error(): the abort for size leaves the cancelled code, which networkFailure()
  // would describe as a timeout.
  if (replyTooLarge) {
    problem = QStringLiteral("The update information is larger than 1 MiB and was not read.");
  } else if (finished->error() != QNetworkReply::NoError) {
    problem = networkFailure(*finished);
  } else {
    update = parseUpdateFeed(finished->readAll(), &problem);
  }

  // LUMIVANE_VERSION has to be text that parse() accepts, as the result is dereferenced unchecked.
  // Parts compare as numbers: 0.10.0 is newer than 0.9.0, and 0.2 equals 0.2.0.
  const Version current = *Version::parse(QStringLiteral(LUMIVANE_VERSION));
  if (update && update->version > current) {
    showNewerVersion(*update);
  } else if (origin == Origin::schedule) {
    return;  // a scheduled check speaks only of a newer version
  } else if (update) {
    showAnswer(QMessageBox::Information, QStringLiteral("You're up to date!"),
               QStringLiteral("Lumivane %1 is currently the newest version available.")
                   .arg(current.toString()));
  } else {
    showAnswer(QMessageBox::Warning, QStringLiteral("Lumivane could not check for updates."),
               problem);
  }
}

void UpdateManager::showAnswer(QMessageBox::Icon icon, const QString& text, const QString& detail) {
  // Replacing the pointer destroys the previous answer's box, so at most one exists. The member
  // keeps the box alive after this method returns.
  dialog =
      std::make_unique<QMessageBox>(icon, QStringLiteral("Software Update"), text, QMessageBox::Ok);
  setPlainInformativeText(*dialog, detail);
  bringToFront(dialog.get());
}

void UpdateManager::showNewerVersion(const UpdateInfo& update) {
  constexpr int kNotesShown = 1500;
  QString detail = QStringLiteral("Lumivane %1 is now available; you have %2.")
                       .arg(update.version.toString(), QStringLiteral(LUMIVANE_VERSION));
  if (!update.releaseNotes.isEmpty()) {
    detail += QStringLiteral("\n\n") + update.releaseNotes.left(kNotesShown);
    // Notes of 2000 UTF-16 units show the first 1500 and an ellipsis, with the full text under the
    // details; notes of 1500 appear whole.
    if (update.releaseNotes.size() > kNotesShown) detail += QStringLiteral("…");
  }
  dialog =
      std::make_unique<QMessageBox>(QMessageBox::Information, QStringLiteral("Software Update"),
                                    QStringLiteral("A new version of Lumivane is available!"));
  setPlainInformativeText(*dialog, detail);
  if (update.releaseNotes.size() > kNotesShown) dialog->setDetailedText(update.releaseNotes);
  QPushButton* download = dialog->addButton(QStringLiteral("Download"), QMessageBox::AcceptRole);
  dialog->addButton(QStringLiteral("Remind Me Later"), QMessageBox::RejectRole);
  dialog->setDefaultButton(download);
  // Copied for the handler: update refers to a local of finishCheck(), gone by the time the button
  // is clicked.
  const QUrl page = update.downloadPage;
  QObject::connect(download, &QPushButton::clicked, [page] { QDesktopServices::openUrl(page); });
  bringToFront(dialog.get());
}

}  // namespace lv::ui
