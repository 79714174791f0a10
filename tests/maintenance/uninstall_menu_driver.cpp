// The menu's uninstall for one installed script, answered as a user would: "Uninstall" in the
// confirmation, OK in any notice (its text goes to standard error). Exit status 1 when nothing
// was removed. For the tests of real installs and of the package.
//
//   uninstall_menu_driver SCRIPT
#include <QApplication>
#include <cstdio>

#include "dialog_answers.h"
#include "maintenance/Uninstaller.h"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_QPA_PLATFORMTHEME", "");
  QApplication application(argc, argv);
  if (argc != 2) {
    std::fputs("usage: uninstall_menu_driver SCRIPT\n", stderr);
    return 2;
  }
  DialogAnswers answers(QStringLiteral("Uninstall"));
  const bool removed = lv::ui::Uninstaller(argv[1]).run();
  for (size_t i = 1; i < answers.shown.size(); ++i) {
    std::fprintf(stderr, "notice: %s %s\n", answers.shown[i].text.toUtf8().constData(),
                 answers.shown[i].detail.toUtf8().constData());
  }
  return removed ? 0 : 1;
}
