/*
 * Builds a small private desktop in a temporary folder and lets a test drive it. The constructor
 * writes the portal, service and bus files, sets the environment that the children inherit, then
 * starts the bus, PipeWire, WirePlumber and the test backend in that order, waiting for each
 * before the next. The first failure is kept in mProblem and ends the construction, and the
 * destructor stops whatever did start. After that, commands go to the backend as lines, and both
 * answers and events are read from its accumulated output.
 */
#include "portal_rig.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/wait.h"

// Passed to each daemon as it stands at the spawn, so the setenv calls must come before the
// daemons that rely on them.
extern char** environ;

namespace lv::testing {

const std::string kTestPortalBackend = LUMIVANE_TEST_PORTAL_PATH;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kBackendName[] = "org.freedesktop.impl.portal.desktop.lumivanetest";

// Asks with SIGTERM, polls 200 times at 10 ms (about 2 s), then kills. The guard matters because
// kill() takes 0 as the caller's own process group and -1 as every process it may signal. The pid
// ends as -1, so a second call does nothing.
void stopProcess(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  // Still needed after SIGKILL: without it the child would stay behind as a zombie.
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// The daemons end with the test even where it is killed (a time-out), instead of living on.
std::vector<std::string> boundToTest(const std::vector<std::string>& arguments) {
  // setpriv replaces itself with the program, so the spawned pid is the daemon's own. The death
  // signal is not inherited across a fork and fires when the spawning thread ends, so the rig must
  // be made on a thread that outlives its daemons.
  std::vector<std::string> bound{"/usr/bin/setpriv", "--pdeathsig", "KILL", "--"};
  bound.insert(bound.end(), arguments.begin(), arguments.end());
  return bound;
}

// Keeps only replies to commands, in order; "ready" and event lines are dropped, so the reply to
// the nth command is the nth entry.
std::vector<std::string> answersOf(const std::string& output) {
  std::vector<std::string> answers;
  for (const std::string& line : linesOf(output)) {
    if (line == "ok" || line.rfind("error", 0) == 0) answers.push_back(line);
  }
  return answers;
}

}  // namespace

PortalRig::PortalRig(PortalRigOptions options) {
  // A backend that died must fail the test, not end it with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  // A writable array, because mkdtemp() puts the folder's real name in place of the X's.
  char pattern[] = "/tmp/lumivane-portal-rig.XXXXXX";
  if (!mkdtemp(pattern)) {
    mProblem = "cannot make a folder";
    return;
  }
  mFolder = pattern;
  mStateHome = mFolder / "state";
  mRuntime = mFolder / "runtime";
  for (const fs::path& folder : {mStateHome, mRuntime, mFolder / "data", mFolder / "portals",
                                 mFolder / "services", mFolder / "config"}) {
    fs::create_directories(folder);
  }
  // The runtime folder must belong to its user alone (mode 0700), as the XDG rules ask.
  fs::permissions(mRuntime, fs::perms::owner_all, fs::perm_options::replace);

  {
    // Each file is written in a block of its own so that the stream is closed, and its text on
    // disk, before a daemon reads it.
    std::ofstream portal(mFolder / "portals" / "lumivanetest.portal");
    portal << "[portal]\nDBusName=" << kBackendName << "\nInterfaces="
           << (options.screenCast ? "org.freedesktop.impl.portal.ScreenCast;" : "")
           << (options.access ? "org.freedesktop.impl.portal.Access;" : "")
           << "\nUseIn=lumivanetest\n";
  }
  {
    std::ofstream service(mFolder / "services" / "org.freedesktop.portal.Desktop.service");
    service << "[D-BUS Service]\nName=org.freedesktop.portal.Desktop\n"
               "Exec=/usr/libexec/xdg-desktop-portal\n";
  }
  {
    std::ofstream service(mFolder / "services" /
                          "org.freedesktop.impl.portal.PermissionStore.service");
    service << "[D-BUS Service]\nName=org.freedesktop.impl.portal.PermissionStore\n"
               "Exec=/usr/libexec/xdg-permission-store\n";
  }
  {
    // The one servicedir is the rig's own, so this bus can start only the two services written
    // above and nothing that is installed on the machine.
    std::ofstream config(mFolder / "bus.conf");
    config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
              "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>session</type><listen>unix:dir="
           << mFolder.string() << "</listen><auth>EXTERNAL</auth><servicedir>"
           << (mFolder / "services").string()
           << "</servicedir><policy context=\"default\"><allow send_destination=\"*\" "
              "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
              "</busconfig>\n";
  }

  // What the portal, started by the bus, and everything else here finds in its environment.
  setenv("XDG_CURRENT_DESKTOP", "lumivanetest", 1);
  setenv("XDG_DESKTOP_PORTAL_DIR", (mFolder / "portals").c_str(), 1);
  setenv("XDG_DATA_HOME", (mFolder / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (mFolder / "config").c_str(), 1);
  setenv("XDG_STATE_HOME", mStateHome.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", mRuntime.c_str(), 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  setenv("GIO_USE_VFS", "local", 1);
  // Keeps the children from finding the compositor of the desktop that the tests are run on.
  unsetenv("WAYLAND_DISPLAY");

  const fs::path addressFile = mFolder / "bus-address";
  // The daemon prints its address on descriptor 3, which the shell points at the file. The exec
  // keeps mBus the pid of the daemon itself, not of a shell around it.
  mBus = spawnLogged(
      {"/bin/sh", "-c",
       "exec dbus-daemon --nofork --nopidfile --config-file='" + (mFolder / "bus.conf").string() +
           "' --print-address=3 3>'" + addressFile.string() + "'"},
      "dbus.log");
  std::string address;
  eventually(
      [&] {
        // The shell creates the file before the daemon writes to it, so an empty line only means
        // "not yet".
        std::ifstream in(addressFile);
        std::getline(in, address);
        return !address.empty();
      },
      10s);
  if (address.empty()) {
    mProblem = "the private bus did not start";
    return;
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

  if (!startPipeWire()) return;

  std::vector<std::string> arguments{kTestPortalBackend};
  arguments.insert(arguments.end(), options.backendArguments.begin(),
                   options.backendArguments.end());
  mBackend = std::make_unique<ChildProcess>(boundToTest(arguments));
  if (!mBackend->waitForOutput("ready", 20s)) {
    mProblem = "the test portal backend did not start: " + mBackend->errors();
  }
}

PortalRig::~PortalRig() {
  if (mBackend) {
    // The backend gets 5 s to quit by itself while the bus and PipeWire that it uses are still up.
    mBackend->write("quit\n");
    mBackend->waitForExit(5s);
    mBackend.reset();
  }
  stopPipeWire();
  // The portal and its permission store end with their bus.
  stopProcess(mBus);
  std::error_code error;
  // With an error code, a file that cannot be removed does not throw out of the destructor.
  fs::remove_all(mFolder, error);
}

pid_t PortalRig::spawnLogged(const std::vector<std::string>& arguments, const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Appending lets a daemon that is restarted add to its earlier log instead of wiping it.
  posix_spawn_file_actions_addopen(&actions, 1, (mFolder / log).c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const std::vector<std::string> bound = boundToTest(arguments);
  std::vector<char*> argv;
  // The pointers lead into the strings of `bound`, which must stay unchanged until the spawn
  // returns.
  for (const auto& argument : bound) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // Fails only when setpriv itself cannot be started. A missing daemon shows later, as a time-out
  // of the wait for it.
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

bool PortalRig::startPipeWire() {
  mPipeWire = spawnLogged({"pipewire"}, "pipewire.log");
  // The socket file is the sign of readiness, which is why stopPipeWire() deletes it: a leftover
  // would pass for the new daemon's.
  if (!eventually([&] { return fs::exists(mRuntime / "pipewire-0"); }, 10s)) {
    mProblem = "pipewire did not start";
    return false;
  }
  const std::string wirePlumberState = (mFolder / "wireplumber").string();
  fs::create_directories(wirePlumberState);
  // WirePlumber gets a state folder of its own, so that its files do not mix with those under
  // stateHome().
  mWirePlumber =
      spawnLogged({"/bin/sh", "-c", "XDG_STATE_HOME='" + wirePlumberState + "' exec wireplumber"},
                  "wireplumber.log");
  // A running process is not enough: WirePlumber counts as up once its "default" metadata object
  // can be listed. A failed pw-cli call leaves no match and is simply tried again.
  const bool up = eventually(
      [&] {
        std::string output;
        runProgram({"/usr/bin/pw-cli", "ls", "Metadata"}, &output, nullptr, 5s);
        return output.find("metadata.name = \"default\"") != std::string::npos;
      },
      20s);
  if (!up) mProblem = "wireplumber did not start";
  return up;
}

void PortalRig::stopPipeWire() {
  stopProcess(mWirePlumber);
  stopProcess(mPipeWire);
  std::error_code error;
  fs::remove(mRuntime / "pipewire-0", error);
  fs::remove(mRuntime / "pipewire-0.lock", error);
}

void PortalRig::restartPipeWire() {
  stopPipeWire();
  // A failure to come back is not returned; it shows in problem().
  startPipeWire();
}

void PortalRig::stopPortal() {
  std::string output;
  // The bus started the portal, so it is no child of the rig: its pid has to be asked for, and its
  // end is seen by its name, not by waitpid().
  runProgram({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
              "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID",
              "string:org.freedesktop.portal.Desktop"},
             &output, nullptr, 5s);
  // The reply holds text such as "uint32 4711"; skipping those 7 characters leaves the number.
  // With no portal running there is no such text, and nothing to stop.
  const size_t at = output.find("uint32 ");
  if (at == std::string::npos) return;
  const pid_t pid = pid_t(std::atol(output.c_str() + at + 7));
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  // Gone once its name is free again.
  eventually(
      [&] {
        std::string names;
        runProgram({"/usr/bin/dbus-send", "--session", "--print-reply",
                    "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                    "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.portal.Desktop"},
                   &names, nullptr, 5s);
        return names.find("boolean false") != std::string::npos;
      },
      10s);
}

std::string PortalRig::command(const std::string& line) {
  if (!mBackend) return "error no backend";
  // Counted before writing, so that the new answer is known by its position: after 3 earlier
  // answers it is answers[3]. This holds for one command at a time.
  const size_t before = answersOf(mBackend->output()).size();
  mBackend->write(line + "\n");
  std::string answer = "error no answer";
  eventually(
      [&] {
        const auto answers = answersOf(mBackend->output());
        if (answers.size() <= before) return false;
        answer = answers[before];
        return true;
      },
      20s);
  return answer;
}

int PortalRig::eventCount(const std::string& text) {
  if (!mBackend) return 0;
  int count = 0;
  for (const std::string& line : linesOf(mBackend->output())) {
    // Matches a part of the line, so a shorter text counts more events. The count covers
    // everything since the backend started.
    if (line.rfind("event ", 0) == 0 && line.find(text) != std::string::npos) ++count;
  }
  return count;
}

bool PortalRig::waitForEvent(const std::string& text, int count,
                             std::chrono::milliseconds timeout) {
  // Returns for events that are already past too; to wait for a further one, pass the total
  // expected so far.
  return eventually([&] { return eventCount(text) >= count; }, timeout);
}

std::string PortalRig::backendOutput() {
  if (!mBackend) return {};
  std::string text = mBackend->output();
  const std::string errors = mBackend->errors();
  if (!errors.empty()) text += "--- backend's errors:\n" + errors;
  // A zero wait only looks: the ending is added if the backend has already exited, and a running
  // one is left alone.
  if (auto status = mBackend->waitForExit(std::chrono::milliseconds(0))) {
    std::ostringstream ending;
    ending << "--- the backend ended: " << *status << "\n";
    text += ending.str();
  }
  return text;
}

}  // namespace lv::testing
