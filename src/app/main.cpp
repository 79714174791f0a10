// Program entry: the process-wide services, one instance per session, the Qt event loop and the
// application delegate's launch and termination.

#include <unistd.h>
#include <QApplication>
#include <QTimer>
#include <QtGlobal>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "AppDelegate.h"
#include "Preferences.h"
#include "ProcessServices.h"
#include "TerminationSignals.h"
#include "platform/dbus/distributed_notification_center.h"
#include "platform/dbus/vended_object.h"
#include "platform/display/display_services.h"
#include "platform/system/log.h"
#include "ui/MainQueueExecutor.h"
#include "utils/application_identifier.h"

namespace {

constexpr char kUsage[] =
    "Usage: lumivane [--help | --version]\n"
    "\n"
    "Shows one of your displays as the camera picture of a video call: serves 1280x720 YUY2\n"
    "frames to local readers (see lumivane-reader) and puts an icon in the system tray while a\n"
    "reader is connected. Runs until it is sent SIGTERM, SIGINT or SIGHUP.\n"
    "\n"
    "Preferences: $XDG_CONFIG_HOME/Lumivane/Lumivane.conf (default ~/.config).\n";

// One Lumivane per session: the name is held, without queueing, for the program's life.
const std::string kInstanceName = kApplicationIdentifier + ".Lumivane";

void printError(const std::string& message) { lv::platform::logError("lumivane: " + message); }

// Qt ends the process with exit() when its X connection breaks. The program's end still runs
// then, from exit's handlers: termination (so that readers see their connections close), the
// delegate, the instance name and the process-wide services, in the order of a normal end.
struct Ending {
  std::unique_ptr<AppDelegate>* delegate = nullptr;
  std::unique_ptr<lv::platform::VendedObject>* instance = nullptr;
  ProcessServices* services = nullptr;
};
Ending* gEndingOnExit = nullptr;

void endOnUnexpectedExit() {
  Ending* ending = std::exchange(gEndingOnExit, nullptr);
  if (!ending) return;
  std::vector<lv::platform::DisplayID> displays;
  if (!lv::platform::sharedDisplayServices()->activeDisplays(1, displays)) {
    printError("the connection to the X server is gone; stopping");
  } else {
    printError("the application framework is exiting; stopping");
  }
  (*ending->delegate)->applicationWillTerminate();
  ending->delegate->reset();
  ending->instance->reset();
  ending->services->end();
}

// While Qt picks its platform: where none can start, Qt's fatal message (and the warnings of
// each plugin it tried) become one line and status 1, not an abort. Other messages pass on.
QtMessageHandler gQtHandler = nullptr;
struct HeldMessage {
  QtMsgType type;
  std::string category;
  QString text;
};
std::vector<HeldMessage> gPlatformWarnings;

void describeEnvironmentVariable(std::string& text, const char* name) {
  const char* value = std::getenv(name);
  text += std::string(name) + (value && *value ? "=" + std::string(value) : " unset");
}

void handleMessageWhileStartingQt(QtMsgType type, const QMessageLogContext& context,
                                  const QString& message) {
  const std::string category = context.category ? context.category : "";
  if (type == QtFatalMsg && message.contains("platform plugin")) {
    std::string line = "no Qt platform can start here (";
    describeEnvironmentVariable(line, "QT_QPA_PLATFORM");
    line += ", ";
    describeEnvironmentVariable(line, "WAYLAND_DISPLAY");
    line += ", ";
    describeEnvironmentVariable(line, "DISPLAY");
    line +=
        "): run Lumivane in a desktop session; in a Wayland session it needs Qt's Wayland "
        "platform plugin (the package qt6-wayland)";
    printError(line);
    std::fflush(stdout);
    _exit(1);
  }
  if (category.rfind("qt.qpa", 0) == 0) {
    gPlatformWarnings.push_back(HeldMessage{type, category, message});
    return;
  }
  if (gQtHandler) gQtHandler(type, context, message);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (argument == "--version") {
      std::printf("lumivane %s\n", LUMIVANE_VERSION);
      return 0;
    }
    printError("unknown argument \"" + std::string(argument) + "\"; try lumivane --help");
    return 2;
  }

  // A connection that breaks (the X server's, a reader's) shows as a failed write, never as a
  // signal that ends the process before its termination path.
  std::signal(SIGPIPE, SIG_IGN);

  ProcessServices services;
  std::string error;
  if (!services.start(&error)) {
    printError(error);
    return 1;
  }

  std::unique_ptr<lv::platform::VendedObject> instance =
      lv::platform::VendedObject::vend(kInstanceName, {}, &error);
  if (!instance) {
    if (error.find("already taken") != std::string::npos) {
      printError("Lumivane is already running in this session");
    } else {
      printError("cannot register " + kInstanceName + " on the session bus: " + error);
    }
    return 1;
  }

  int qtArgc = 1;  // Qt sees none of the arguments
  gQtHandler = qInstallMessageHandler(handleMessageWhileStartingQt);
  QApplication application(qtArgc, argv);
  qInstallMessageHandler(gQtHandler);
  // A platform started: what the others said on the way is said as Qt would have.
  for (const HeldMessage& held : gPlatformWarnings) {
    const QMessageLogContext context(nullptr, 0, nullptr, held.category.c_str());
    if (gQtHandler) gQtHandler(held.type, context, held.text);
  }
  gPlatformWarnings.clear();
  QApplication::setQuitOnLastWindowClosed(false);  // an accessory: dialogs come and go
  QApplication::setApplicationName("Lumivane");
  QApplication::setApplicationVersion(LUMIVANE_VERSION);

  int status = 0;
  {
    lv::ui::QtMainQueueExecutor mainQueue;
    TerminationSignals terminationSignals([](int) { QCoreApplication::quit(); });
    // Without its bus no reader can find it any more: it ends as for a signal, but failed.
    lv::platform::setSessionBusLostHandler(&mainQueue, [] {
      printError("the connection to the session bus is gone; stopping");
      QCoreApplication::exit(1);
    });

    auto delegate = std::make_unique<AppDelegate>(std::make_unique<Preferences>());
    Ending ending{&delegate, &instance, &services};
    gEndingOnExit = &ending;
    std::atexit(endOnUnexpectedExit);
    QTimer::singleShot(0, &application, [&delegate] { delegate->applicationDidFinishLaunching(); });

    status = QApplication::exec();

    gEndingOnExit = nullptr;
    lv::platform::setSessionBusLostHandler(nullptr, nullptr);
    // What arrived before the quit is handled first, so that no queued call still holds a
    // component that termination releases.
    QCoreApplication::sendPostedEvents();
    delegate->applicationWillTerminate();
    QCoreApplication::sendPostedEvents();  // what termination queued on the main queue
    delegate.reset();
  }
  instance.reset();
  return status;
}
