#include "maintenance/Uninstaller.h"

#include <QAbstractButton>
#include <QPushButton>

#include "maintenance/AdministratorProcess.h"
#include "maintenance/WindowActivation.h"
#include "platform/system/log.h"
#include "ui/BundleResources.h"

namespace lv::ui {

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
  confirmation->setEscapeButton(cancel);
  return confirmation;
}

bool Uninstaller::confirmationAccepted(const QMessageBox& confirmation) {
  const QAbstractButton* answer = confirmation.clickedButton();
  return answer && answer->text() == QStringLiteral("Uninstall");
}

void Uninstaller::run() {
  if (running) return;
  running = true;
  runOnce();
  running = false;
}

void Uninstaller::runOnce() {
  const std::unique_ptr<QMessageBox> confirmation = createConfirmation();
  bringToFront(confirmation.get());
  confirmation->exec();
  if (!confirmationAccepted(*confirmation)) return;
  const std::string path = scriptPath ? *scriptPath : bundleResourcePath("uninstall.py");
  if (path.empty()) {
    lv::platform::logError("Could not run uninstall.py");
    lv::platform::logError("The uninstaller script is not installed with this copy of Lumivane.");
    return;
  }

  lv::platform::logProgress("Running uninstaller script at " + path);
  std::string output, errorDescription;
  if (!runProcessAsAdministrator(path, {}, &output, &errorDescription)) {
    lv::platform::logError("Could not run uninstall.py");
    if (!errorDescription.empty()) lv::platform::logError(errorDescription);
  }
}

}  // namespace lv::ui
