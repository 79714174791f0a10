// Program entry: the process-wide services, one instance per session, the Qt event loop and the
// application delegate's launch and termination.

#include <unistd.h>
#include <QApplication>
#include <QTimer>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "AppDelegate.h"
#include "Preferences.h"
#include "ProcessServices.h"
#include "SharingPause.h"
#include "TerminationSignals.h"
#include "platform/dbus/distributed_notification_center.h"
#include "platform/dbus/vended_object.h"
#include "platform/display/display_services.h"
#include "platform/system/log.h"
#include "ui/MainQueueExecutor.h"
#include "utils/application_identifier.h"

namespace {

constexpr char kUsage[] =
    "Usage: lumivane [--autostart]\n"
    "       lumivane --pause | --resume\n"
    "       lumivane --help | --version\n"
    "\n"
    "Shows one of your displays as the camera picture of a video call: serves 1280x720 YUY2\n"
    "frames to local readers (see lumivane-reader) and puts an icon in the system tray while a\n"
    "reader is connected. Captures through the X server ($DISPLAY), or in a Wayland session\n"
    "($WAYLAND_DISPLAY set, or $XDG_SESSION_TYPE=wayland) through the desktop portal's\n"
    "ScreenCast. Runs until it is sent SIGTERM, SIGINT or SIGHUP, or until \"Quit Lumivane\" is\n"
    "chosen in its menu.\n"
    "\n"
    "  --autostart  started with the session: no \"ready\" notice\n"
    "  --pause      tells the Lumivane running in this session to send the idle picture, in a\n"
    "               call too, until --resume\n"
    "  --resume     ends the pause\n"
    "\n"
    "Preferences: $XDG_CONFIG_HOME/Lumivane/Lumivane.conf (default ~/.config).\n"
    "State: $XDG_STATE_HOME/Lumivane/ (default ~/.local/state): the screen cast's restore token,\n"
    "crash reports and update settings.\n"
    "Exit status: 0 stopped by a signal or from its menu, 1 could not start, lost its X server or\n"
    "session bus, or (--pause, --resume) found no Lumivane running, 2 bad arguments.\n";

// The running instance's messages, answered with whether sharing is now paused.
constexpr char kPauseMessage[] = "Pause";
constexpr char kResumeMessage[] = "Resume";

// One Lumivane per session: the name is held, without queueing, for the program's life.
const std::string kInstanceName = kApplicationIdentifier + ".Lumivane";

void printError(const std::string& message) { lv::platform::logError("lumivane: " + message); }

// --pause and --resume: tells the running instance, which answers at once.
int sendToRunningInstance(const std::string& message) {
  const bool pausing = message == kPauseMessage;
  std::unique_ptr<lv::platform::RemoteObjectProxy> running =
      lv::platform::RemoteObjectProxy::lookUp(kInstanceName, std::chrono::seconds(5));
  if (!running) {
    printError(std::string("Lumivane is not running in this session: there is nothing to ") +
               (pausing ? "pause" : "resume"));
    return 1;
  }
  const std::optional<int32_t> paused = running->sendInt32Message(message);
  if (!paused) {
    printError("the running Lumivane did not answer");
    return 1;
  }
  std::puts(*paused ? "Lumivane: sharing is paused (the idle picture goes out)"
                    : "Lumivane: sharing resumed");
  return 0;
}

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

// exit() on the main thread destroys the thread's thread_local objects before any static one
// (Qt's font cache, its thread storage, ...), and before the functions given to atexit() run:
// the end above runs while everything it relies on still stands.
struct EndingOnExit {
  ~EndingOnExit() { endOnUnexpectedExit(); }
};

}  // namespace

int main(int argc, char** argv) {
  std::string remoteMessage;
  AppDelegate::Launch launch;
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
    if (argument == "--pause" || argument == "--resume") {
      if (argc != 2) {
        printError(std::string(argument) + " goes alone; try lumivane --help");
        return 2;
      }
      remoteMessage = argument == "--pause" ? kPauseMessage : kResumeMessage;
      continue;
    }
    if (argument == "--autostart") {
      launch.startedByHand = false;
      continue;
    }
    printError("unknown argument \"" + std::string(argument) + "\"; try lumivane --help");
    return 2;
  }

  // A connection that breaks (the X server's, a reader's) shows as a failed write, never as a
  // signal that ends the process before its termination path.
  std::signal(SIGPIPE, SIG_IGN);

  ProcessServices services;
  std::string error;
  // A message for the running instance needs the session bus only.
  const auto needs = remoteMessage.empty() ? ProcessServices::Needs::everything
                                           : ProcessServices::Needs::sessionBus;
  if (!services.start(&error, needs)) {
    printError(error);
    return 1;
  }
  if (!remoteMessage.empty()) return sendToRunningInstance(remoteMessage);

  // Held for the program's life: the bus's thread sets it for a second invocation.
  launch.pause = std::make_shared<SharingPause>();
  std::map<std::string, lv::platform::VendedObject::Int32Method> messages;
  messages[kPauseMessage] = [pause = launch.pause]() -> std::optional<int32_t> {
    pause->setPaused(true);
    return 1;
  };
  messages[kResumeMessage] = [pause = launch.pause]() -> std::optional<int32_t> {
    pause->setPaused(false);
    return 0;
  };
  std::unique_ptr<lv::platform::VendedObject> instance =
      lv::platform::VendedObject::vend(kInstanceName, std::move(messages), &error);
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

    auto delegate = std::make_unique<AppDelegate>(std::make_unique<Preferences>(), launch);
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
