// The dialogs of updates, feedback and uninstall come to the front on a real X server with a
// window manager (openbox), although Lumivane has no main window: also a dialog that is open
// already but lies behind another program's window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <cstdio>
#include <string>

#include "maintenance/FeedbackDialog.h"
#include "maintenance/WindowActivation.h"
#include "qt_test_helpers.h"
#include "x_client.h"
#include "xsession/x_session.h"

namespace {

using lv::testing::waitUntil;
using lv::testing::XSession;

// The X window that has the focus, as the window manager says; 0 for none.
unsigned long activeWindow(XSession& session) {
  const std::string command =
      "DISPLAY=" + session.display() + " xdotool getactivewindow 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return 0;
  unsigned long window = 0;
  if (std::fscanf(pipe, "%lu", &window) != 1) window = 0;
  pclose(pipe);
  return window;
}

class DialogsToTheFront : public ::testing::Test {
 protected:
  void SetUp() override {
    XSession& session = XSession::current();
    ASSERT_TRUE(session.ready()) << session.failure();
    // Another program's window, with the focus.
    other = std::make_unique<lv::testing::XClient>(session.display());
    ASSERT_TRUE(other->isConnected());
    otherWindow = other->createWindow(0, 0, 1200, 900, 0x808080, {}, "Other", true);
    ASSERT_TRUE(waitUntil([&] { return giveFocusToOther(); }, 10000)) << "no other window";
  }

  // The user clicks into the other program.
  bool giveFocusToOther() {
    XSession& session = XSession::current();
    return session.run("xdotool windowactivate --sync " + std::to_string(otherWindow)) == 0 &&
           activeWindow(session) == otherWindow;
  }

  std::unique_ptr<lv::testing::XClient> other;
  unsigned long otherWindow = 0;
};

TEST_F(DialogsToTheFront, NewDialogTakesTheFocusFromAnotherProgram) {
  XSession& session = XSession::current();
  QMessageBox answer(QMessageBox::Information, "Software Update", "You're up to date!");
  lv::ui::bringToFront(&answer);
  EXPECT_TRUE(waitUntil([&] { return activeWindow(session) == answer.winId(); }));
}

TEST_F(DialogsToTheFront, OpenDialogBehindAnotherProgramComesBackToTheFront) {
  XSession& session = XSession::current();
  lv::ui::FeedbackDialog feedback({QString()});
  feedback.present();
  ASSERT_TRUE(waitUntil([&] { return activeWindow(session) == feedback.winId(); }));
  feedback.messageField()->setPlainText("typed before");

  // The user works in the other program; the dialog stays open behind it.
  ASSERT_TRUE(giveFocusToOther());
  ASSERT_TRUE(feedback.isVisible());

  feedback.present();  // "Send Feedback" chosen again
  EXPECT_TRUE(waitUntil([&] { return activeWindow(session) == feedback.winId(); }));
  EXPECT_EQ(feedback.messageField()->toPlainText(), "typed before");
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new XSession({.trayHost = false, .windowManager = true}));
  return RUN_ALL_TESTS();
}
