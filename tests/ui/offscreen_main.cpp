// Test entry for the logic tests: a QApplication on Qt's offscreen platform, with the main queue
// bound to its event loop.
#include <gtest/gtest.h>

#include <QApplication>

#include "ui/MainQueueExecutor.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_QPA_PLATFORMTHEME", "");
  QApplication application(argc, argv);
  lv::ui::QtMainQueueExecutor mainQueue;
  return RUN_ALL_TESTS();
}
