/*
 * Asks the user to confirm, then removes the installed copy and shows how that went. run() guards
 * runOnce(), which looks for a package that owns one of the installed paths and hands over to
 * removePackage(); where no package does, runScript() runs the uninstall script. Both routes end
 * in reportRemoved() or reportFailure(), and their bool travels back through run() to the caller.
 */
#include "maintenance/Uninstaller.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QPushButton>
#include <filesystem>
#include <system_error>

#include "maintenance/AdministratorProcess.h"
#include "maintenance/PackageManager.h"
#include "maintenance/WindowActivation.h"
#include "platform/system/log.h"
#include "ui/BundleResources.h"

namespace lv::ui {

namespace {

// The script and the folder that holds it (and its manifest) are the user's own: the user may
// remove that install alone, and an administrator should not run what the user can change.
bool ownedByUser(const std::string& script) {
  // Symbolic links are resolved first, so that the owners compared are those of the real script
  // and its real folder. A path that cannot be resolved or examined counts as not the user's,
  // which sends runScript() down the administrator route.
  std::error_code error;
  const std::filesystem::path real = std::filesystem::canonical(script, error);
  if (error) return false;
  struct stat file {
  }, folder{};
  return ::stat(real.c_str(), &file) == 0 && ::stat(real.parent_path().c_str(), &folder) == 0 &&
         file.st_uid == ::geteuid() && folder.st_uid == ::geteuid();
}

// The running program, also after its file was removed (the link then ends in " (deleted)").
std::string runningProgram() {
  std::error_code error;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", error).string();
  const std::string deleted = " (deleted)";
  // The strict comparison leaves at least one character of path. "/usr/bin/x (deleted)" has 20
  // characters, loses the last 10 and becomes "/usr/bin/x". If the link could not be read, path is
  // empty and stays so.
  if (path.size() > deleted.size() &&
      path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
    path.resize(path.size() - deleted.size());
  }
  return path;
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : ", ") + word;
  return text;
}

// A word as a POSIX shell reads it back: bare where that is safe, else in single quotes.
std::string shellWord(const std::string& word) {
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789/._-+:@%") == std::string::npos;
  if (plain) return word;
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so a quote in the word closes them, adds an
  // escaped quote and opens them again: it's becomes 'it'\''s'. An empty word becomes '' and so
  // remains a word of its own.
  for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

Uninstaller::Uninstaller(std::string scriptPath) : scriptPath(std::move(scriptPath)) {}

std::unique_ptr<QMessageBox> Uninstaller::createConfirmation() {
  auto confirmation = std::make_unique<QMessageBox>();
  confirmation->setIcon(QMessageBox::Critical);
  confirmation->setWindowTitle(QStringLiteral("Uninstall Lumivane"));
  confirmation->setText(QStringLiteral("Are you sure you want to uninstall Lumivane?"));
  confirmation->setInformativeText(QStringLiteral("To continue using Lumivane, press Cancel."));
  // Where each button sits follows the desktop's convention for a cancel and a destructive one.
  QPushButton* cancel = confirmation->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
  confirmation->addButton(QStringLiteral("Uninstall"), QMessageBox::DestructiveRole);
  confirmation->setDefaultButton(cancel);
  // Escape and closing the window count as Cancel, so leaving the dialog without a choice removes
  // nothing.
  confirmation->setEscapeButton(cancel);
  return confirmation;
}

bool Uninstaller::confirmationAccepted(const QMessageBox& confirmation) {
  // clickedButton() is null while no button has been chosen, which counts as a refusal. The answer
  // is recognised by its label, so this text must stay equal to the one in createConfirmation().
  const QAbstractButton* answer = confirmation.clickedButton();
  return answer && answer->text() == QStringLiteral("Uninstall");
}

std::unique_ptr<QMessageBox> Uninstaller::createFailureNotice(const std::string& reason) {
  auto notice = std::make_unique<QMessageBox>();
  notice->setIcon(QMessageBox::Warning);
  notice->setWindowTitle(QStringLiteral("Uninstall Lumivane"));
  notice->setText(QStringLiteral("Lumivane could not be uninstalled."));
  notice->setInformativeText(QString::fromStdString(reason));
  notice->setStandardButtons(QMessageBox::Ok);
  return notice;
}

std::unique_ptr<QMessageBox> Uninstaller::createRemovedNotice() {
  auto notice = std::make_unique<QMessageBox>();
  notice->setIcon(QMessageBox::Information);
  notice->setWindowTitle(QStringLiteral("Uninstall Lumivane"));
  notice->setText(QStringLiteral("Lumivane was uninstalled."));
  notice->setInformativeText(QStringLiteral("Lumivane quits now."));
  notice->setStandardButtons(QMessageBox::Ok);
  return notice;
}

// Takes reason by value because it may be rewritten here: the fixed text for a missing password
// dialog gives way to one that ends with the command to type. The log gets what failed and why
// even when no notice follows.
void Uninstaller::reportFailure(const std::string& what, std::string reason,
                                const std::string& command) {
  if (reason == kAdministratorCannotAsk) {
    reason =
        "Lumivane cannot ask for the administrator password here, as no password dialog "
        "(polkit authentication agent) is running. To uninstall it, run this command in a "
        "terminal: " +
        command;
  }
  lv::platform::logError(what);
  if (!reason.empty()) lv::platform::logError(reason);
  // Dismissing the password dialog was the user's own choice: nothing to tell.
  if (reason == kAdministratorPasswordRequired) return;
  const std::unique_ptr<QMessageBox> notice = createFailureNotice(reason);
  bringToFront(notice.get());
  notice->exec();
}

void Uninstaller::reportRemoved() {
  lv::platform::logProgress("Lumivane was uninstalled; quitting");
  const std::unique_ptr<QMessageBox> notice = createRemovedNotice();
  bringToFront(notice.get());
  notice->exec();
}

bool Uninstaller::run() {
  if (running) return false;
  // The dialogs and the removal keep the event loop running, so a second request can arrive before
  // runOnce() returns; the flag turns it away.
  running = true;
  const bool removed = runOnce();
  running = false;
  return removed;
}

std::vector<std::string> Uninstaller::installedPaths(const std::string& script) const {
  std::vector<std::string> paths;
  if (!script.empty()) paths.push_back(script);
  // A script path given to the constructor stands alone: the running program is then left out, so
  // its package cannot be picked in place of the given script.
  if (!scriptPath) {
    const std::filesystem::path program = runningProgram();
    if (!program.empty()) {
      paths.push_back(program.string());
      // Two levels up from the program lies the install prefix: /usr/bin/x leads to
      // /usr/share/lumivane/uninstall.py.
      paths.push_back(
          (program.parent_path().parent_path() / "share" / "lumivane" / "uninstall.py").string());
    }
  }
  return paths;
}

bool Uninstaller::runOnce() {
  const std::unique_ptr<QMessageBox> confirmation = createConfirmation();
  bringToFront(confirmation.get());
  confirmation->exec();
  if (!confirmationAccepted(*confirmation)) return false;
  const std::string script = scriptPath ? *scriptPath : bundleResourcePath("uninstall.py");
  // The first path with an owner decides, and the script is not run after that even if the package
  // removal fails. This search comes before the test for an empty script because a package can be
  // removed without one.
  for (const std::string& path : installedPaths(script)) {
    if (const std::optional<std::string> package = package_manager::owningPackage(path)) {
      return removePackage(*package);
    }
  }
  if (script.empty()) {
    lv::platform::logError("Could not run uninstall.py");
    lv::platform::logError("The uninstaller script is not installed with this copy of Lumivane.");
    return false;
  }
  return runScript(script);
}

bool Uninstaller::runScript(const std::string& script) {
  lv::platform::logProgress("Running uninstaller script at " + script);
  std::string output, errorDescription;
  const bool removed = ownedByUser(script)
                           ? runProcessAsUser(script, {}, &output, &errorDescription)
                           : runProcessAsAdministrator(script, {}, &output, &errorDescription);
  if (removed) {
    reportRemoved();
    return true;
  }
  // The command is shown only where no password dialog can be opened. The path is quoted for the
  // shell because the user will paste it into a terminal.
  reportFailure("Could not run uninstall.py", errorDescription, "sudo " + shellWord(script));
  return false;
}

bool Uninstaller::removePackage(const std::string& package) {
  lv::platform::logProgress("Lumivane belongs to the package " + package +
                            "; removing it with apt-get remove " + package);
  const package_manager::PackageFiles files = package_manager::filesOf(package);
  // Missing files do not stop the removal; they are only noted in the log.
  if (!files.missing.empty()) {
    lv::platform::logProgress(std::to_string(files.missing.size()) + " of the " +
                              std::to_string(files.listed) + " files and folders of " + package +
                              " are missing already; the package manager removes its record");
  }
  std::string errorDescription;
  std::vector<std::string> removed;
  // The simulated run comes before the real one, and done carries the verdict through the steps
  // below: removal starts only if the simulation worked and named no other package.
  bool done = package_manager::packagesRemovedWith(package, &removed, &errorDescription);
  if (done) {
    std::vector<std::string> others;
    for (const std::string& name : removed) {
      // The list includes the package itself, which is no obstacle. For package a, the list {a, b,
      // c} leaves "b, c" in the message, while {a} leaves nothing and the removal goes ahead.
      if (name != package) others.push_back(name);
    }
    // apt-get would take them along without asking: leave that choice to the user.
    if (!others.empty()) {
      done = false;
      errorDescription = "Other packages depend on " + package + ": " + joined(others) +
                         ". apt-get remove " + package + " would remove them too, so nothing " +
                         "was removed.";
    }
  }
  if (done) done = package_manager::removePackage(package, &errorDescription);
  if (done) {
    lv::platform::logProgress("The package " + package + " was removed");
    reportRemoved();
    return true;
  }
  // Reached from a failed simulation, from dependent packages and from a failed removal alike;
  // errorDescription holds the reason set by whichever step stopped the work.
  reportFailure("Could not remove the package " + package, errorDescription,
                "sudo apt remove " + shellWord(package));
  return false;
}

}  // namespace lv::ui
