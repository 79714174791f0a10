#include "maintenance/AdministratorProcess.h"

#include <QEventLoop>
#include <QProcess>
#include <QStringList>

namespace lv::ui {

bool runProcessAsAdministrator(const std::string& program,
                               const std::vector<std::string>& arguments, std::string* output,
                               std::string* errorDescription) {
  QStringList argumentVector{QString::fromStdString(program)};
  for (const std::string& argument : arguments) argumentVector << QString::fromStdString(argument);

  QProcess process;
  process.setProcessChannelMode(QProcess::SeparateChannels);
  process.setStandardInputFile(QProcess::nullDevice());
  process.start(QStringLiteral("pkexec"), argumentVector);
  if (!process.waitForStarted(-1)) {
    if (errorDescription) {
      *errorDescription = "pkexec could not be started: " + process.errorString().toStdString();
    }
    return false;
  }
  // The application goes on serving while the password is asked for; a quit meanwhile waits
  // here for the script's end rather than leaving it half done.
  QEventLoop waiting;
  QObject::connect(&process, &QProcess::finished, &waiting, &QEventLoop::quit);
  if (process.state() == QProcess::Running) waiting.exec();
  process.waitForFinished(-1);
  const std::string errors =
      QString::fromUtf8(process.readAllStandardError()).trimmed().toStdString();
  if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0) {
    if (output) *output = QString::fromUtf8(process.readAllStandardOutput()).toStdString();
    return true;
  }
  if (errorDescription) {
    if (process.exitStatus() != QProcess::NormalExit) {
      *errorDescription = "pkexec ended abnormally";
    } else if (process.exitCode() == kAdministratorDialogDismissed) {
      *errorDescription = kAdministratorPasswordRequired;
    } else if (!errors.empty()) {
      *errorDescription = errors;
    } else {
      *errorDescription = "it ended with exit status " + std::to_string(process.exitCode());
    }
  }
  return false;
}

}  // namespace lv::ui
