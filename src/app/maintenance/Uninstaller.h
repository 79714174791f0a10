#pragma once

#include <QMessageBox>
#include <memory>
#include <string>

namespace lv::ui {

// Uninstalling Lumivane: a confirmation, then the installed uninstall.py with administrator
// rights. Main thread only; run() returns when the dialog has been answered and the script has
// ended.
class Uninstaller {
 public:
  // The script the confirmation leads to; by default the bundle resource "uninstall.py".
  Uninstaller();
  explicit Uninstaller(std::string scriptPath);

  void run();

  // The confirmation dialog: critical style, "Cancel" first and the default, then "Uninstall".
  static std::unique_ptr<QMessageBox> createConfirmation();
  static bool confirmationAccepted(const QMessageBox& confirmation);

 private:
  std::string scriptPath;
};

}  // namespace lv::ui
