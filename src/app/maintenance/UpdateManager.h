#pragma once

#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QSettings>
#include <QString>
#include <QTimer>
#include <memory>
#include <optional>

namespace lv::ui {

struct UpdateInfo;

// The updater: looks for a newer Lumivane in a JSON feed (see UpdateFeed.h), on a schedule and
// when the user asks, and answers in a dialog. Its settings live in the state folder:
// $XDG_STATE_HOME/Lumivane/Updates.conf, and are set at creation to: automatic download off,
// automatic checks on, 1209600 seconds between checks. A scheduled check speaks only when there
// is a newer version; a check the user asked for always answers. Main thread only.
class UpdateManager {
 public:
  struct Options {
    QString feedUrl;        // empty: no feed
    QString settingsFile;   // the INI file of the settings
    int timeoutMs = 20000;  // for the whole transfer
  };
  // The build's feed address and the settings file of the state folder.
  static Options defaultOptions();
  static QString defaultSettingsFile();

  UpdateManager();
  explicit UpdateManager(Options options);
  ~UpdateManager();
  UpdateManager(const UpdateManager&) = delete;
  UpdateManager& operator=(const UpdateManager&) = delete;

  // "Check for Updates...": resets the update cycle, then checks now (a check still running is
  // dropped for this one) and shows the answer.
  void checkForUpdate();
  // The next scheduled check comes one interval from now.
  void resetUpdateCycle();

  bool automaticallyDownloadsUpdates() const;
  bool automaticallyChecksForUpdates() const;
  double updateCheckInterval() const;  // seconds
  // Seconds since the epoch of the start of the current cycle, if any.
  std::optional<qint64> lastCheckTime() const;

  // The dialog of the last answer, while it is open.
  QMessageBox* resultDialog() const { return dialog.get(); }
  bool isChecking() const { return reply != nullptr; }

 private:
  enum class Origin { user, schedule };
  void scheduleNextCheck();
  void scheduledCheckDue();
  void startCheck(Origin origin);
  void finishCheck(Origin origin);
  void showAnswer(QMessageBox::Icon icon, const QString& text, const QString& detail);
  void showNewerVersion(const UpdateInfo& update);

  Options options;
  QSettings settings;
  QNetworkAccessManager network;
  QPointer<QNetworkReply> reply;
  bool replyTooLarge = false;
  QTimer scheduleTimer;
  std::unique_ptr<QMessageBox> dialog;
};

}  // namespace lv::ui
