// Program entry: the process-wide services, one instance per session, the Qt event loop and the
// application delegate's launch and termination.

#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <csignal>
#include <cstdio>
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

// Qt ends the process with exit() when its X connection breaks, from inside its event loop
// (whatever is open: a menu, a view, a dialog's own loop). The program's end still runs then:
// termination (so that readers see their connections close), the instance name and the
// process-wide services, in the order of a normal end, but nothing of Qt is touched any more,
// neither the interface nor the event loop behind the main queue.
struct Ending {
  lv::ui::QtMainQueueExecutor* mainQueue = nullptr;
  AppDelegate* delegate = nullptr;
  std::unique_ptr<lv::platform::VendedObject>* instance = nullptr;
  ProcessServices* services = nullptr;
};
Ending* gEndingOnExit = nullptr;

void endOnUnexpectedExit() {
  Ending* ending = std::exchange(gEndingOnExit, nullptr);
  if (!ending) return;
  ending->mainQueue->close();
  lv::platform::setSessionBusLostHandler(nullptr, nullptr);
  std::vector<lv::platform::DisplayID> displays;
  const bool xServerGone = !lv::platform::sharedDisplayServices()->activeDisplays(1, displays);
  if (xServerGone) {
    printError("the connection to the X server is gone; stopping");
  } else {
    printError("the application framework is exiting; stopping");
  }
  ending->delegate->applicationWillTerminateAsQtEnds();
  ending->instance->reset();
  ending->services->end();
  if (xServerGone) {
    // What is left of exit() is Qt destroying its static objects under windows that are still
    // open, for a connection that is gone. The process ends here instead, with the status Qt
    // gives that case, once everything written is out.
    std::fflush(nullptr);
    _exit(1);
  }
}

// exit() on the main thread destroys the thread's thread_local objects before any static one
// (Qt's font cache, its thread storage, ...), and before the functions given to atexit() run:
// the end above runs while everything it relies on still stands.
struct EndingOnExit {
  ~EndingOnExit() { endOnUnexpectedExit(); }
};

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
  QApplication application(qtArgc, argv);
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
    Ending ending{&mainQueue, delegate.get(), &instance, &services};
    gEndingOnExit = &ending;
    [[maybe_unused]] thread_local EndingOnExit endingOnExit;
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
