/*
 * Brings up a private X server for a test process, starts the programs and the QApplication that
 * use it, then moves the pointer and reads the screen for the tests. The server comes first,
 * because its display name goes into the environment, the child processes and the screenshot
 * connection. The environment must be complete before the QApplication is built. The first step
 * that fails ends the start, and its message stays in mFailure for the tests to check. Pointer
 * calls run xdotool and then let Qt handle the events, while grabs use an xcb connection apart
 * from Qt's.
 */
#include "x_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QDir>
#include <QSystemTrayIcon>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "qt_test_helpers.h"
#include "ui/MainQueueExecutor.h"

namespace lv::testing {

// Returns as soon as the child is forked. A program that cannot be executed shows only later, when
// isRunning() turns false.
ChildProcess::ChildProcess(const std::vector<std::string>& arguments, const std::string& display) {
  const pid_t parent = getpid();
  mPid = fork();
  if (mPid == 0) {
    // Gone with the test, also when a sanitizer ends it without running destructors.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no signal would ever come; a changed parent pid
    // gives that away.
    if (getppid() != parent) _exit(1);
    setenv("DISPLAY", display.c_str(), 1);
    const int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      dup2(devnull, STDOUT_FILENO);
      dup2(devnull, STDERR_FILENO);
    }
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    // execvp finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only when execvp fails. _exit skips the exit handlers and stream buffers copied from
    // the test process.
    _exit(127);
  }
}

// Asks with SIGTERM and polls for up to 100 * 20 ms = 2 seconds, then kills. Waiting for the pid
// also keeps a zombie from staying behind.
ChildProcess::~ChildProcess() {
  if (mPid <= 0) return;
  kill(mPid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100; ++i) {
    if (waitpid(mPid, &status, WNOHANG) == mPid) return;
    usleep(20 * 1000);
  }
  kill(mPid, SIGKILL);
  waitpid(mPid, &status, 0);
}

// waitpid gives 0 while the child lives; once it has exited, this call reaps it.
bool ChildProcess::isRunning() const { return mPid > 0 && waitpid(mPid, nullptr, WNOHANG) == 0; }

struct XSession::Connection {
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
  ~Connection() {
    if (connection) xcb_disconnect(connection);
  }
};

namespace {
XSession* gCurrent = nullptr;
// QApplication keeps references to argc and argv, so both must outlive it.
int gArgc = 1;
char gProgramName[] = "lumivane-ui-test";
char* gArgv[] = {gProgramName, nullptr};
}  // namespace

XSession::XSession(Options options) : mOptions(std::move(options)) { gCurrent = this; }

XSession::~XSession() {
  if (gCurrent == this) gCurrent = nullptr;
}

// Valid only while an XSession exists; main creates it before any test runs.
XSession& XSession::current() { return *gCurrent; }

void XSession::SetUp() {
  mFailure = start();
  if (!mFailure.empty()) std::cerr << "X session: " << mFailure << std::endl;
}

// Empty when everything is up; otherwise what is not. (A failure in an environment's SetUp
// would make gtest skip every test, which ctest counts as passed.)
std::string XSession::start() {
  // PrivateXServer rewrites the shared Xorg config in place at each start, so a server starting
  // beside another one can read it half-written and find no screen; a second try succeeds.
  for (int attempt = 0; attempt < 3; ++attempt) {
    mServer = std::make_unique<PrivateXServer>();
    if (mServer->isRunning()) break;
    // The last failed server is kept, since its logs are read below for the message.
    if (attempt < 2) {
      mServer.reset();
      usleep(200 * 1000);
    }
  }
  if (!mServer->isRunning()) {
    std::ifstream log(mServer->log() + ".xorg.log");
    std::ifstream out(mServer->log());
    std::stringstream text;
    text << out.rdbuf() << log.rdbuf();
    return "the X server did not start:\n" + text.str();
  }
  for (const std::string& command : mOptions.layout) {
    if (mServer->run(command) != 0) return "the layout command failed: " + command;
  }

  setenv("DISPLAY", mServer->display().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("QT_QPA_PLATFORMTHEME", "", 1);
  setenv("QT_XCB_GL_INTEGRATION", "none", 1);
  // With scaling off, Qt's global coordinates equal root pixels, which pointer moves and grabs
  // rely on.
  setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
  // Without a session bus, libdbus would start one for the X server ("autolaunch").
  if (!getenv("DBUS_SESSION_BUS_ADDRESS")) {
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lumivane-test-bus", 1);
  }

  if (mOptions.trayHost) {
    mTrayHost = std::make_unique<ChildProcess>(
        std::vector<std::string>{
            "trayer",  "--edge",    "top",    "--align",       "right",    "--widthtype",
            "request", "--height",  "32",     "--SetDockType", "true",     "--transparent",
            "true",    "--alpha",   "0",      "--tint",        "0x333333", "--expand",
            "true",    "--monitor", "primary"},
        mServer->display());
  }

  if (mOptions.windowManager) {
    mWindowManager =
        std::make_unique<ChildProcess>(std::vector<std::string>{"openbox"}, mServer->display());
    // openbox is up once it has published its workspaces.
    bool up = false;
    // Up to 200 * 50 ms = 10 seconds.
    for (int i = 0; i < 200 && !up; ++i) {
      up = run("xprop -root _NET_NUMBER_OF_DESKTOPS | grep -q '= 4'") == 0;
      if (!up) usleep(50 * 1000);
    }
    if (!up) return "openbox did not start";
  }

  mConnection = std::make_unique<Connection>();
  mConnection->connection = xcb_connect(mServer->display().c_str(), nullptr);
  // xcb_connect does not return null on failure; the error has to be asked for.
  if (xcb_connection_has_error(mConnection->connection)) return "no connection for screenshots";
  mConnection->root = xcb_setup_roots_iterator(xcb_get_setup(mConnection->connection)).data->root;

  mApplication = std::make_unique<QApplication>(gArgc, gArgv);
  mMainQueue = std::make_unique<lv::ui::QtMainQueueExecutor>();
  if (mOptions.trayHost) {
    if (!waitUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 20000)) {
      return std::string("trayer did not take the tray") +
             (mTrayHost->isRunning() ? "" : " (it has exited)");
    }
  }
  // A known starting place away from the tray, so that no test begins with the pointer on the
  // icon.
  movePointer(QPoint(960, 700));
  return {};
}

// Everything connected to the server goes before the server itself, and the main queue before the
// application whose event loop it uses.
void XSession::TearDown() {
  drainEvents();
  mMainQueue.reset();
  mApplication.reset();
  mConnection.reset();
  mTrayHost.reset();
  mWindowManager.reset();
  mServer.reset();
}

void XSession::movePointer(QPoint to) const {
  run("xdotool mousemove --sync " + std::to_string(to.x()) + " " + std::to_string(to.y()));
  drainEvents();
}

void XSession::click(int button) const {
  run("xdotool click " + std::to_string(button));
  drainEvents();
}

// Leaves the button down, so moves that follow are a drag until release() is called.
void XSession::press(int button) const {
  run("xdotool mousedown " + std::to_string(button));
  drainEvents();
}

void XSession::release(int button) const {
  run("xdotool mouseup " + std::to_string(button));
  drainEvents();
}

// A rectangle reaching outside the root makes the request fail, and the result is then a null
// image.
QImage XSession::grab(const QRect& rectangle) const {
  xcb_connection_t* c = mConnection->connection;
  xcb_get_image_cookie_t cookie = xcb_get_image(
      c, XCB_IMAGE_FORMAT_Z_PIXMAP, mConnection->root, int16_t(rectangle.x()),
      int16_t(rectangle.y()), uint16_t(rectangle.width()), uint16_t(rectangle.height()), ~0u);
  xcb_get_image_reply_t* reply = xcb_get_image_reply(c, cookie, nullptr);
  if (!reply) return {};
  // Depth 24 in 32-bit pixels: B, G, R, unused.
  QImage image(xcb_get_image_data(reply), rectangle.width(), rectangle.height(),
               rectangle.width() * 4, QImage::Format_RGB32);
  // The first image only wraps the reply's memory, so the pixels must be copied before the reply
  // is freed.
  QImage copy = image.copy();
  free(reply);
  return copy;
}

std::string XSession::keep(const QImage& image, const std::string& name) {
  QDir().mkpath(QStringLiteral(LUMIVANE_TEST_OUTPUT_DIR));
  const std::string path = std::string(LUMIVANE_TEST_OUTPUT_DIR) + "/" + name;
  image.save(QString::fromStdString(path));
  return path;
}

bool isGreen(QRgb pixel) { return qGreen(pixel) > 200 && qRed(pixel) < 60 && qBlue(pixel) < 60; }

}  // namespace lv::testing
