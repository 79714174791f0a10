#pragma once

#include <QMessageBox>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lv::ui {

// Uninstalling Lumivane: a confirmation, then the removal in the way this copy was installed.
// A copy that a package owns is removed by the package manager (apt-get through pkexec); one
// installed with cmake --install by its uninstall.py, run as the user where the user owns the
// install and with administrator rights otherwise. A removal that fails is logged and shown; one
// that succeeds is shown too, and run() then answers true: the program's files are gone, so the
// caller ends it. Main thread only; run() returns when the dialogs have been answered and the
// removal has ended. The event loop runs meanwhile: a run() asked for while another is under way
// does nothing.
class Uninstaller {
 public:
  // The script the confirmation leads to; by default the bundle resource "uninstall.py", looked
  // up at each run.
  Uninstaller() = default;
  explicit Uninstaller(std::string scriptPath);

  bool run();

  // The confirmation dialog: critical style, "Cancel" first and the default, then "Uninstall".
  static std::unique_ptr<QMessageBox> createConfirmation();
  static bool confirmationAccepted(const QMessageBox& confirmation);
  // What a failed removal shows: the reason, as the script or the package manager gave it.
  static std::unique_ptr<QMessageBox> createFailureNotice(const std::string& reason);
  // What a removal that succeeded shows before the program ends.
  static std::unique_ptr<QMessageBox> createRemovedNotice();

 private:
  bool runOnce();
  // The paths by which the package manager would know this copy: the script, and for the
  // running copy also its program and the script's place beside it (both may have been removed
  // by hand).
  std::vector<std::string> installedPaths(const std::string& script) const;
  bool removePackage(const std::string& package);
  bool runScript(const std::string& script);
  // Logs and shows a failure; `command` is what the user could run instead where there is no
  // password dialog.
  static void reportFailure(const std::string& what, std::string reason,
                            const std::string& command);
  static void reportRemoved();

  std::optional<std::string> scriptPath;
  bool running = false;
};

}  // namespace lv::ui
