// Bad input and faults around the real lumivane process: preferences files it cannot use, a
// missing tray host, bus or X server, broadcasters and readers that misbehave, displays that
// change while shared. None of them may crash or hang it, or lose a preference.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <tuple>

#include "lumivane_session.h"
#include "support/private_bus.h"
#include "support/wait.h"

namespace {

using namespace lv::testing;

class LumivaneFaults : public LumivaneSession {
 protected:
  LumivaneFaults() = default;
  explicit LumivaneFaults(Options options) : LumivaneSession(options) {}
  size_t countInErrors(const std::string& text) {
    size_t count = 0;
    for (const std::string& line : linesOf(lumivane->errors())) {
      count += line.find(text) != std::string::npos;
    }
    return count;
  }
  uint16_t port() {
    std::smatch found;
    const std::string text = log();
    if (!std::regex_search(text, found, std::regex("Listening on port: ([0-9]+)"))) return 0;
    return uint16_t(std::stoi(found[1]));
  }
  // Toggles "Live Outside Calls" (the preference WorkOutsideFaceTime) through the menu.
  void toggleLiveOutsideCalls() {
    openMenu();
    pressKeys("Down Down Down Return");
  }
};

TEST_F(LumivaneFaults, WrongTypedPreferencesTakeTheirDefaultsAndTheNextWriteKeepsTheRest) {
  writePreferences(
      "[General]\nWorkOutsideFaceTime=banana\nenableCrashReporting=7\nOther=kept\n"
      "[Elsewhere]\nalso=kept\n");
  ASSERT_NO_FATAL_FAILURE(startLumivane());
  auto reader = connectReader();
  EXPECT_TRUE(eventuallyMatches(kIdle)) << "WorkOutsideFaceTime is false by default";
  EXPECT_EQ(countInErrors("\"WorkOutsideFaceTime\""), 1u) << lumivane->errors();
  EXPECT_EQ(countInErrors("\"enableCrashReporting\""), 1u) << lumivane->errors();
  // Crash reporting stays on, as by default: the pending report is looked for, the reporter armed.
  EXPECT_EQ(countInLog("No pending crash reporter..."), 1u) << log();
  EXPECT_EQ(countInErrors("] Enabled crash reporter"), 1u) << lumivane->errors();

  ASSERT_NO_FATAL_FAILURE(toggleLiveOutsideCalls());
  EXPECT_TRUE(eventuallyMatches(kLive));
  const std::string written = readPreferences();
  EXPECT_NE(written.find("WorkOutsideFaceTime=true"), std::string::npos) << written;
  EXPECT_NE(written.find("Other=kept"), std::string::npos) << written;
  EXPECT_NE(written.find("enableCrashReporting=7"), std::string::npos) << written;
  EXPECT_NE(written.find("also=kept"), std::string::npos) << written;
  // Reading the menu again says nothing more about the bad values.
  EXPECT_EQ(countInErrors("\"WorkOutsideFaceTime\""), 1u) << lumivane->errors();
}

TEST_F(LumivaneFaults, ACorruptPreferencesFileGivesTheDefaultsAndOneLine) {
  using namespace std::string_literals;
  writePreferences(
      "[General]\nOther=kept\n\x00\xff\xfe[[[broken\nWorkOutsideFaceTime=true\n[Open\n"s);
  ASSERT_NO_FATAL_FAILURE(startLumivane());
  auto reader = connectReader();
  ASSERT_TRUE(eventuallyMatches(kLive)) << "what could be read still counts";
  EXPECT_EQ(countInErrors("is not a valid settings file"), 1u) << lumivane->errors();
  ASSERT_NO_FATAL_FAILURE(toggleLiveOutsideCalls());
  EXPECT_TRUE(eventuallyMatches(kIdle));
  const std::string written = readPreferences();
  EXPECT_NE(written.find("WorkOutsideFaceTime=false"), std::string::npos) << written;
  EXPECT_NE(written.find("Other=kept"), std::string::npos) << written;
  EXPECT_EQ(countInErrors("is not a valid settings file"), 1u) << lumivane->errors();
}

TEST_F(LumivaneFaults, TheMenuReadsAPreferenceChangedInTheFileWhileTheTickKeepsItsCopy) {
  writePreferences("[General]\nOther=kept\n");
  ASSERT_NO_FATAL_FAILURE(startLumivane());
  auto reader = connectReader();
  ASSERT_TRUE(eventuallyMatches(kIdle));

  // Changed from outside; the next start of sharing reloads the menu.
  writePreferences("[General]\nOther=kept\nWorkOutsideFaceTime=true\n");
  reader.reset();
  ASSERT_TRUE(waitForLog("Sink stopped asking for frames!"));
  reader = connectReader();
  EXPECT_TRUE(eventuallyMatches(kIdle)) << "the tick still uses the value read at launch";

  // The menu showed the entry as on, so choosing it switches it off.
  ASSERT_NO_FATAL_FAILURE(toggleLiveOutsideCalls());
  EXPECT_TRUE(patiently([&] {
    return readPreferences().find("WorkOutsideFaceTime=false") != std::string::npos;
  })) << readPreferences();
  EXPECT_TRUE(eventuallyMatches(kIdle));
}

class LumivaneWithoutTrayHost : public LumivaneFaults {
 protected:
  LumivaneWithoutTrayHost() : LumivaneFaults({.trayHost = false}) {}
};

TEST_F(LumivaneWithoutTrayHost, ServesSaysOnceThatTheIconCannotBeShownAndShowsItLater) {
  ASSERT_NO_FATAL_FAILURE(startLumivane());
  {
    auto reader = connectReader();
    EXPECT_TRUE(eventuallyMatches(kIdle));
  }
  ASSERT_TRUE(waitForLog("Sink stopped asking for frames!"));
  auto reader = connectReader();
  EXPECT_TRUE(eventuallyMatches(kIdle));
  EXPECT_EQ(countInErrors("No system tray is available"), 1u) << lumivane->errors();

  trayHost = std::make_unique<ChildProcess>(std::vector<std::string>{
      "/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height",
      "32", "--SetDockType", "true", "--monitor", "primary"});
  EXPECT_TRUE(waitForIcon(true));
}

TEST_F(LumivaneFaults, WithoutASessionBusOrAnXServerItSaysSoAndExits) {
  struct Case {
    const char* what;
    std::vector<std::string> environment;
    const char* message;
  };
  const Case cases[] = {
      {"no session bus", {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"}, "session bus"},
      {"no X display", {"-u", "DISPLAY"}, "X server"},
      {"unreachable X display", {"DISPLAY=:987"}, "X server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> command = {"/usr/bin/env"};
    command.insert(command.end(), c.environment.begin(), c.environment.end());
    command.push_back(kLumivane);
    std::string output, errors;
    EXPECT_EQ(runProgram(command, &output, &errors), 1) << errors;
    EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
    EXPECT_EQ(output.find("Listening on port"), std::string::npos);
  }
}

// What is open when the X server goes: Qt's X connection ends the process with exit() from
// inside its event loop, and nothing of the interface may be touched while Qt goes down.
struct OpenInterface {
  const char* what;
  const char* keys;     // typed into the open menu; none: no menu is opened
  const char* logLine;  // what says that it is open, or none
  size_t windows;       // at least this many of the program's windows are then visible
};
const OpenInterface kOpenInterfaces[] = {
    {"nothing", nullptr, nullptr, 1},
    {"the menu", "", nullptr, 2},
    {"the display submenu, a display outlined", "Down Right",
     "Did want to highlight display at index : 0", 4},
    {"the frame adjust view", "Down Down Right", nullptr, 3},
    {"the More submenu", "Down Down Down Down Down Down Right", nullptr, 3},
    {"the update answer", "Down Down Down Down Down Return", "Did want to check for updates...", 2},
    {"the feedback dialog", "Down Down Down Down Down Down Right Return",
     "Did want to contact support...", 2},
    {"the uninstall confirmation", "Down Down Down Down Down Down Right Down Return",
     "Did want to uninstall...", 2},
};
void PrintTo(const OpenInterface& open, std::ostream* out) { *out << open.what << " open"; }

class LumivaneLosingItsXServer
    : public LumivaneFaults,
      public ::testing::WithParamInterface<std::tuple<OpenInterface, int>> {};

TEST_P(LumivaneLosingItsXServer, EndsThroughTheTerminationPathWithStatus1AndNoCrashReport) {
  const OpenInterface& open = std::get<0>(GetParam());
  ASSERT_NO_FATAL_FAILURE(startLumivane());
  auto reader = connectReader();
  ASSERT_TRUE(eventuallyMatches(kIdle));
  ASSERT_TRUE(waitForIcon(true));
  if (open.keys) {
    ASSERT_NO_FATAL_FAILURE(openMenu());
    pressKeys(open.keys);
  }
  if (open.logLine) {
    ASSERT_TRUE(waitForLog(open.logLine)) << log();
  }
  ASSERT_TRUE(patiently([&] { return visibleWindows().size() >= open.windows; }))
      << visibleWindows().size() << " windows";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // drawn, and the loop idle

  desktop.reset();
  trayHost.reset();
  server.reset();
  const std::optional<ExitStatus> status = lumivane->waitForExit();
  ASSERT_TRUE(status.has_value()) << "still running without its X server";
  EXPECT_EQ(*status, ExitStatus::exitedWith(1)) << *status << "\n" << lumivane->errors();
  EXPECT_TRUE(waitForLog("Assistant stopped..."));
  lumivane->waitForOutputEnd();
  EXPECT_EQ(countInErrors("lumivane: the connection to the X server is gone; stopping"), 1u)
      << lumivane->errors();
  EXPECT_TRUE(reader->waitForExit().has_value()) << "the reader's connection stayed open";
  const std::filesystem::path reports = configHome + "/state/Lumivane/CrashReports";
  std::error_code ignored;
  EXPECT_TRUE(std::filesystem::is_empty(reports, ignored) || !std::filesystem::exists(reports))
      << "a crash report was written in " << reports;
}

// Three rounds of each: the end races with whatever the open interface is doing at that moment.
INSTANTIATE_TEST_SUITE_P(
    EveryStateOfTheInterface, LumivaneLosingItsXServer,
    ::testing::Combine(::testing::ValuesIn(kOpenInterfaces), ::testing::Range(1, 4)),
    [](const ::testing::TestParamInfo<LumivaneLosingItsXServer::ParamType>& info) {
      std::string name;
      bool upper = true;
      for (const char* c = std::get<0>(info.param).what; *c; ++c) {
        if (std::isalnum(static_cast<unsigned char>(*c))) {
          name += upper ? char(std::toupper(static_cast<unsigned char>(*c))) : *c;
          upper = false;
        } else {
          upper = true;
        }
      }
      return name + "Open_Round" + std::to_string(std::get<1>(info.param));
    });

TEST_F(LumivaneFaults, TheSessionBusGoingAwayEndsItThroughTheTerminationPathWithStatus1) {
  // A bus of lumivane's own (and its reader's), so that the test's own stays.
  const std::string testBus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  auto bus = std::make_unique<PrivateSessionBus>();
  ASSERT_NO_FATAL_FAILURE(startLumivane());
  auto reader = connectReader();
  ASSERT_TRUE(eventuallyMatches(kIdle));
  setenv("DBUS_SESSION_BUS_ADDRESS", testBus.c_str(), 1);
  bus.reset();
  const std::optional<ExitStatus> status = lumivane->waitForExit();
  ASSERT_TRUE(status.has_value()) << "still running without its session bus";
  EXPECT_EQ(*status, ExitStatus::exitedWith(1)) << *status << "\n" << lumivane->errors();
  EXPECT_TRUE(waitForLog("Assistant stopped..."));
  lumivane->waitForOutputEnd();
  // One line says it, and nothing that the bus took with it is reported as a failure.
  const auto lines = linesOf(lumivane->errors());
  std::vector<std::string> said;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(said), [](const std::string& line) {
    return line.find("bus") != std::string::npos || line.find("Bus") != std::string::npos ||
           line.find("Cannot") != std::string::npos;
  });
  EXPECT_EQ(said, std::vector<std::string>{"lumivane: the connection to the session bus is gone; "
                                           "stopping"})
      << lumivane->errors();
  EXPECT_TRUE(reader->waitForExit().has_value()) << "the reader's connection stayed open";
}

TEST_F(LumivaneFaults, BroadcastersThatNeverAnswerOrVanishChangeNothing) {
  ChildProcess silent({kCallState, "serve", "--state", "1", "--never-answer"});
  ASSERT_TRUE(silent.waitForOutput("serving"));
  ASSERT_NO_FATAL_FAILURE(startLumivane());
  auto reader = connectReader();
  EXPECT_TRUE(eventuallyMatches(kIdle)) << "an unanswered query leaves the state unknown";

  silent.signal(SIGKILL);
  silent.waitForExit();
  ChildProcess broadcaster({kCallState, "serve", "--state", "6"});
  ASSERT_TRUE(broadcaster.waitForOutput("serving"));
  broadcaster.write("set 1\n");
  EXPECT_TRUE(eventuallyMatches(kLive));
  broadcaster.signal(SIGKILL);
  broadcaster.waitForExit();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(eventuallyMatches(kLive)) << "the last state reported stays";
  EXPECT_TRUE(lumivane->isRunning());
}

TEST_F(LumivaneFaults, ReadersVanishingMidFrameOrInAStormLeaveItServing) {
  ASSERT_NO_FATAL_FAILURE(startLumivane());
  const uint16_t served = port();
  ASSERT_NE(served, 0);
  for (int i = 0; i < 5; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(served);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    const uint32_t id = 1;
    ASSERT_EQ(write(fd, &id, sizeof(id)), ssize_t(sizeof(id)));
    std::vector<uint8_t> part(200000);
    size_t got = 0;
    while (got < part.size()) {
      const ssize_t n = read(fd, part.data() + got, part.size() - got);
      if (n <= 0) break;
      got += size_t(n);
    }
    EXPECT_EQ(got, part.size());
    close(fd);  // in the middle of the first frame
  }

  std::vector<std::unique_ptr<ChildProcess>> storm;
  for (int i = 0; i < 24; ++i) {
    storm.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
        kReader, "-q", "--frames", std::to_string(1 + i % 4), "--output", "/dev/null"}));
    if (i % 3 == 0) storm.back()->signal(SIGKILL);
  }
  for (auto& reader : storm) EXPECT_TRUE(reader->waitForExit().has_value());
  EXPECT_TRUE(eventuallyMatches(kIdle));
  EXPECT_TRUE(patiently([&] {
    return countInLog("Sink started asking for frames!") ==
           countInLog("Sink stopped asking for frames!");
  })) << "every start of sharing has its stop";
  EXPECT_TRUE(lumivane->isRunning());
}

// A connection to the frame server that sends its identification and then only does what the
// test does with it; -1 when it cannot connect. A small receive buffer makes a reader that does
// not read hold its frame at once.
int connectAsReader(uint16_t port, int receiveBuffer = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const uint32_t id = 1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      write(fd, &id, sizeof(id)) != ssize_t(sizeof(id))) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads one whole frame; false when the connection ended first or nothing came for a while.
bool readWholeFrame(int fd) {
  std::vector<uint8_t> frame(1280 * 720 * 2);
  size_t got = 0;
  while (got < frame.size()) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 10000) != 1) return false;
    const ssize_t n = read(fd, frame.data() + got, frame.size() - got);
    if (n <= 0) return false;
    got += size_t(n);
  }
  return true;
}

// Reads whole frames on a thread of its own and counts them.
class FrameCounter {
 public:
  explicit FrameCounter(int fd)
      : mFd(fd), mThread([this] {
          while (!mStop && readWholeFrame(mFd)) ++mFrames;
        }) {}
  ~FrameCounter() {
    mStop = true;
    shutdown(mFd, SHUT_RDWR);
    mThread.join();
    close(mFd);
  }
  long frames() const { return mFrames; }

 private:
  const int mFd;
  std::atomic<bool> mStop{false};
  std::atomic<long> mFrames{0};
  std::thread mThread;
};

// A window on the main display whose colour changes every 30 ms: every frame is new.
class Animation {
 public:
  explicit Animation(const std::string& display)
      : mThread([this, display] {
          XClient client(display);
          const xcb_window_t window = client.createWindow(100, 100, 400, 300, 0x204060);
          for (uint32_t i = 0; !mStop; ++i) {
            client.fill(window, 0, 0, 400, 300, i % 2 ? 0x204060 : 0x806040);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
          }
        }) {}
  ~Animation() {
    mStop = true;
    mThread.join();
  }

 private:
  std::atomic<bool> mStop{false};
  std::thread mThread;
};

long residentKilobytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Readers that stop reading (suspended, hung) hold a frame each: their number is bounded, the
// memory they hold goes back once they leave, and a reader that reads is served throughout.
TEST_F(LumivaneFaults, ReadersThatStopReadingCostBoundedMemoryAndTheOthersAreServed) {
  writePreferences("[General]\nWorkOutsideFaceTime=true\n");
  ASSERT_NO_FATAL_FAILURE(startLumivane());
  Animation animation(server->display());
  const int goodFd = connectAsReader(port());
  ASSERT_GE(goodFd, 0);
  FrameCounter good(goodFd);
  ASSERT_TRUE(patiently([&] { return good.frames() >= 15; }));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long start = residentKilobytes(lumivane->pid());
  ASSERT_GT(start, 0);

  std::vector<int> stalled;
  for (int i = 0; i < 150; ++i) {
    const int fd = connectAsReader(port(), 4096);
    ASSERT_GE(fd, 0) << i;
    stalled.push_back(fd);
  }
  long peak = 0;
  for (int sample = 0; sample < 6; ++sample) {
    const long framesBefore = good.frames();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    peak = std::max(peak, residentKilobytes(lumivane->pid()));
    EXPECT_TRUE(patiently([&] { return good.frames() > framesBefore; }))
        << "the reading reader was held up";
  }
  // Each held frame is 1.8 MB; at most kMostPeers readers are served at a time.
  EXPECT_LE(peak - start, 32 * 1800 + 20000) << "from " << start << " kB to " << peak << " kB";
  EXPECT_GE(countInErrors("are open already"), 1u);
  EXPECT_LE(countInErrors("Refused"), 12u) << lumivane->errors();

  for (int fd : stalled) close(fd);
  EXPECT_TRUE(patiently([&] { return countInLog("Disconnected socket... (1)") >= 1; })) << log();
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer keeps part of its shadow of memory given back: a looser bound holds.
  constexpr long kReturnedWithin = 60000;
#else
  constexpr long kReturnedWithin = 20000;
#endif
  EXPECT_TRUE(patiently([&] {
    return residentKilobytes(lumivane->pid()) - start <= kReturnedWithin;
  })) << "from "
      << start << " kB to " << residentKilobytes(lumivane->pid()) << " kB";
  const long framesNow = good.frames();
  EXPECT_TRUE(patiently([&] { return good.frames() > framesNow + 5; }));
  EXPECT_TRUE(lumivane->isRunning());
}

// A reader that has said all it will (it shut down its sending side) keeps getting frames.
TEST_F(LumivaneFaults, AReaderThatShutsDownItsSendingSideKeepsGettingFrames) {
  ASSERT_NO_FATAL_FAILURE(startLumivane());
  const int fd = connectAsReader(port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
  for (int frame = 0; frame < 10; ++frame) EXPECT_TRUE(readWholeFrame(fd)) << "frame " << frame;
  close(fd);
  EXPECT_TRUE(waitForLog("Sink stopped asking for frames!"));
}

// A mode change of the shared display: the capture goes on at the new size with one line,
// and the picture keeps moving.
TEST_F(LumivaneFaults, AModeChangeOfTheSharedDisplayKeepsThePictureMoving) {
  writePreferences("[General]\nWorkOutsideFaceTime=true\n");
  ASSERT_NO_FATAL_FAILURE(startLumivane());
  auto reader = connectReader();
  ASSERT_TRUE(eventuallyMatches(kLive));
  ASSERT_EQ(server->run("xrandr --output DUMMY0 --mode 1280x1024"), 0);
  const xcb_window_t window = desktop->createWindow(0, 0, 1280, 1024, 0x30c0c0);
  EXPECT_TRUE(eventuallyMatches({{"the new window, at the new size", 640, 360, 0x30c0c0}}));
  desktop->fill(window, 0, 0, 1280, 1024, 0xc030c0);
  EXPECT_TRUE(eventuallyMatches({{"the window's new colour", 640, 360, 0xc030c0},
                                 {"black beside the 5:4 picture", 100, 360, 0x000000}}));
  EXPECT_EQ(countLogLinesWith("changed its size to 1280x1024; capturing it at that size"), 1u)
      << log();
  EXPECT_EQ(countInErrors("frames are blank"), 0u);
  EXPECT_TRUE(lumivane->isRunning());
}

TEST_F(LumivaneFaults, DisplaysChangingWhileSharedLogEachListAndKeepServing) {
  LUMIVANE_NEEDS_SECOND_DISPLAY();
  ASSERT_NO_FATAL_FAILURE(startLumivane());
  auto reader = connectReader();
  ASSERT_TRUE(eventuallyMatches(kIdle));
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(server->run("xrandr --output DUMMY1 --off"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_EQ(server->run("xrandr --output DUMMY1 --mode 1280x1024 --pos 1920x0"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  // One line per display of each list: the main one and, with it back, the second.
  EXPECT_TRUE(patiently([&] {
    return countInLog("Unknown Display -- {{1920, 56} {1280, 1024}} -- Other") >= 1;
  })) << log();
  EXPECT_GE(countInLog("Unknown Display -- {{0, 0} {1920, 1080}} -- Main"), 2u) << log();
  EXPECT_TRUE(eventuallyMatches(kIdle));
  EXPECT_TRUE(lumivane->isRunning());
}

}  // namespace
