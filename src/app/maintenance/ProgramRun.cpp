/*
 * Starts a program through QProcess, keeps the event loop running until it ends, and collects its
 * exit state and both output streams.
 */
#include "maintenance/ProgramRun.h"

#include <QEventLoop>
#include <QProcess>
#include <QStringList>

namespace lv::ui {

ProgramResult runProgram(const std::string& program, const std::vector<std::string>& arguments) {
  QStringList argumentVector;
  for (const std::string& argument : arguments) argumentVector << QString::fromStdString(argument);

  ProgramResult result;
  QProcess process;
  process.setProcessChannelMode(QProcess::SeparateChannels);
  process.setStandardInputFile(QProcess::nullDevice());
  process.start(QString::fromStdString(program), argumentVector);
  // Waits without a time limit. On failure the result keeps its defaults, so succeeded() is false
  // and only startError explains why.
  if (!process.waitForStarted(-1)) {
    result.startError = process.errorString().toStdString();
    return result;
  }
  result.started = true;
  // The application goes on serving meanwhile; a quit meanwhile waits here for the program's end
  // rather than leaving its work half done.
  QEventLoop waiting;
  QObject::connect(&process, &QProcess::finished, &waiting, &QEventLoop::quit);
  // A program that has already ended would send no further finished signal, and the loop would
  // never quit.
  if (process.state() == QProcess::Running) waiting.exec();
  // Returns at once after a normal end; if the loop was left early, it blocks until the exit state
  // and output are complete.
  process.waitForFinished(-1);
  result.exitedNormally = process.exitStatus() == QProcess::NormalExit;
  result.exitCode = process.exitCode();
  result.output = QString::fromUtf8(process.readAllStandardOutput()).toStdString();
  // Trimming lets callers use errors.empty() to detect output of nothing but blanks.
  result.errors = QString::fromUtf8(process.readAllStandardError()).trimmed().toStdString();
  return result;
}

}  // namespace lv::ui
