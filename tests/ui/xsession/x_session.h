#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <QImage>
#include <QPoint>
#include <QRect>
#include <memory>
#include <string>
#include <vector>

#include "private_x_server.h"

class QApplication;

namespace lv::ui {
class QtMainQueueExecutor;
}

namespace lv::testing {

// A program of the test's own (a tray host), stopped by its destructor.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& arguments, const std::string& display);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  bool isRunning() const;

 private:
  pid_t mPid = -1;
};

// What a real-server test binary runs against: a private X server (DUMMY0 1920x1080, primary),
// optionally laid out further and with a tray host (trayer along the top edge), and a
// QApplication on Qt's xcb platform connected to it, with the main queue on its event loop.
// Started once per test process, before the first test; ctest runs each case in a process of
// its own, so the cases never share a server.
class XSession : public ::testing::Environment {
 public:
  struct Options {
    bool trayHost = true;
    bool windowManager = false;       // openbox, with its four workspaces
    std::vector<std::string> layout;  // xrandr commands run before the application connects
  };
  explicit XSession(Options options);
  ~XSession() override;

  void SetUp() override;
  void TearDown() override;

  static XSession& current();

  // Whether everything started; tests assert it first, with failure() as the message.
  bool ready() const { return mFailure.empty(); }
  const std::string& failure() const { return mFailure; }

  const std::string& display() const { return mServer->display(); }
  int run(const std::string& command) const { return mServer->run(command); }

  // Pointer moves and clicks through XTEST, as a user's.
  void movePointer(QPoint to) const;
  void click(int button = 1) const;
  void press(int button = 1) const;
  void release(int button = 1) const;

  // The root window's pixels in rectangle (root coordinates), read straight from the server.
  QImage grab(const QRect& rectangle) const;
  QImage grabScreen() const { return grab(QRect(0, 0, 1920, 1080)); }

  // Writes the image to the build tree's test-output folder; returns the path.
  static std::string keep(const QImage& image, const std::string& name);

 private:
  std::string start();

  Options mOptions;
  std::string mFailure = "not started";
  std::unique_ptr<PrivateXServer> mServer;
  std::unique_ptr<ChildProcess> mTrayHost;
  std::unique_ptr<ChildProcess> mWindowManager;
  std::unique_ptr<QApplication> mApplication;
  std::unique_ptr<lv::ui::QtMainQueueExecutor> mMainQueue;
  struct Connection;
  std::unique_ptr<Connection> mConnection;
};

// Whether a pixel is the highlight's green.
bool isGreen(QRgb pixel);

}  // namespace lv::testing
