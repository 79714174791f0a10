#pragma once

#include <QMessageBox>
#include <memory>
#include <optional>
#include <string>

namespace lv::ui {

// Uninstalling Lumivane: a confirmation, then the installed uninstall.py with administrator
// rights. Main thread only; run() returns when the dialog has been answered and the script has
// ended. The event loop runs meanwhile: a run() asked for while another is under way does
// nothing.
class Uninstaller {
 public:
  // The script the confirmation leads to; by default the bundle resource "uninstall.py", looked
  // up at each run.
  Uninstaller() = default;
  explicit Uninstaller(std::string scriptPath);

  void run();

  // The confirmation dialog: critical style, "Cancel" first and the default, then "Uninstall".
  static std::unique_ptr<QMessageBox> createConfirmation();
  static bool confirmationAccepted(const QMessageBox& confirmation);

 private:
  void runOnce();

  std::optional<std::string> scriptPath;
  bool running = false;
};

}  // namespace lv::ui
