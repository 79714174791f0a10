// A call detected from the camera's own use: lumivane-reader's cameras against the real PipeWire
// daemons of the test session (or of the test's own, where a test restarts them), with
// lumivane-demo's call program stand-in and virtual microphone, on this test's own session bus.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "LVCallState/LVTUCallStateProtocol.h"
#include "call_detector.h"
#include "pipewire_camera.h"
#include "platform/dbus/distributed_notification_center.h"
#include "platform/dbus/vended_object.h"
#include "platform/dispatch/thread_executor.h"
#include "support/child_process.h"
#include "support/private_bus.h"
#include "support/private_pipewire.h"
#include "support/served_stream.h"
#include "support/wait.h"

namespace {

using lv::platform::DistributedNotificationCenter;
using lv::reader::CallDetector;
using lv::reader::CallGraph;
using lv::reader::ProcessTree;
using lv::reader::ProgramIdentity;
using lv::testing::ChildProcess;
using lv::testing::eventually;
using lv::testing::PrivatePipeWire;
using namespace std::chrono_literals;

const bool kPrivateBus = (lv::testing::usePrivateSessionBusForAllTests(), true);

const std::string kReader = LUMIVANE_READER_PATH;
const std::string kDemo = LUMIVANE_DEMO_PATH;
const std::string kCallState = LUMIVANE_CALLSTATE_PATH;

// Waits are for events, never for speed: generous enough for sanitizer builds on two cores.
constexpr auto kPatience = 60s;

// What this test's share of the session's daemon is called: tests run side by side on it.
std::string uniqueName(const std::string& what) {
  return "lumivane-test-" + what + "-" + std::to_string(getpid());
}

// The call-state notifications, as Lumivane's listener hears them.
class HeardStates {
 public:
  HeardStates() {
    mObserver = DistributedNotificationCenter::defaultCenter().addObserver(
        kLVTUCallStateBroadcasterNotification, mExecutor,
        [this](const std::optional<std::string>& object) {
          std::lock_guard lock(mMutex);
          mStates.push_back(object.value_or("(none)"));
        });
  }
  ~HeardStates() {
    DistributedNotificationCenter::defaultCenter().removeObserver(mObserver);
    mExecutor.drain();
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mMutex);
    return mStates;
  }
  bool waitFor(const std::vector<std::string>& states) {
    return eventually([&] { return all() == states; }, kPatience);
  }

 private:
  lv::platform::ThreadExecutor mExecutor;
  lv::platform::NotificationObserver mObserver;
  std::mutex mMutex;
  std::vector<std::string> mStates;
};

// The state a listener reads when it starts: nothing without an owner of the name.
std::optional<int32_t> queriedState() {
  auto broadcaster = lv::platform::RemoteObjectProxy::lookUp(
      kLVTUCallStateBroadcasterRegisteredName, std::chrono::seconds(2));
  return broadcaster ? broadcaster->sendInt32Message(kLVTUCallStateMessage) : std::nullopt;
}

struct CallDetection : lv::testing::ServedStream {
  std::string cameraName = "Call test " + std::to_string(getpid());
  std::string cameraNode = lv::reader::pipeWireNodeName(cameraName);
  std::string microphoneNode = uniqueName("microphone");
  std::unique_ptr<ChildProcess> microphone;

  void SetUp() override {
    ServedStream::SetUp();
    if (!std::getenv("LUMIVANE_PIPEWIRE")) {
      GTEST_FAIL() << "no PipeWire daemon: run the tests inside scripts/test-session.sh";
    }
    serve(64, 48);
  }

  std::unique_ptr<ChildProcess> startCamera() {
    auto reader = std::make_unique<ChildProcess>(std::vector<std::string>{
        kReader, "--keep-running", "--stream", streamName(), "--pipewire", cameraName});
    EXPECT_TRUE(reader->waitForErrors("published the PipeWire camera", kPatience))
        << reader->errors();
    return reader;
  }

  void startMicrophone() {
    microphone = std::make_unique<ChildProcess>(
        std::vector<std::string>{kDemo, "microphone", microphoneNode});
    ASSERT_TRUE(microphone->waitForOutput("microphone " + microphoneNode, kPatience))
        << microphone->errors();
  }

  // A call program's stand-in; waits until the session manager has linked what it takes.
  std::unique_ptr<ChildProcess> startCall(const std::vector<std::string>& options) {
    std::vector<std::string> command = {kDemo, "call"};
    command.insert(command.end(), options.begin(), options.end());
    auto call = std::make_unique<ChildProcess>(command);
    for (const auto& option : options) {
      if (option == "--camera") {
        EXPECT_TRUE(call->waitForOutput("camera streaming", kPatience)) << call->output();
      }
      if (option == "--microphone") {
        EXPECT_TRUE(call->waitForOutput("microphone streaming", kPatience)) << call->output();
      }
    }
    return call;
  }
};

TEST_F(CallDetection, AProgramThatStreamsTheCameraAndRecordsIsInACallUntilItStopsRecording) {
  HeardStates heard;
  auto reader = startCamera();
  startMicrophone();
  auto call = startCall({"--camera", cameraNode, "--microphone", microphoneNode});
  ASSERT_TRUE(heard.waitFor({"1"})) << reader->errors();
  // A listener that starts now learns it too.
  EXPECT_EQ(queriedState(), 1);

  // Hung up: the camera goes on, the microphone stops.
  call->write("microphone off\n");
  ASSERT_TRUE(heard.waitFor({"1", "3"})) << reader->errors();
  EXPECT_EQ(queriedState(), std::nullopt) << "the name stays taken after the call";
  EXPECT_THAT(reader->errors(), ::testing::HasSubstr("the call has ended"));

  // And a second call in the same session.
  call->write("microphone on\n");
  ASSERT_TRUE(heard.waitFor({"1", "3", "1"})) << reader->errors();
}

// A camera killed in a call leaves Lumivane live, as nobody posts the end: the camera started
// again ends that call at once.
TEST_F(CallDetection, ACameraKilledInACallEndsThatCallWhenItStartsAgain) {
  HeardStates heard;
  auto reader = startCamera();
  startMicrophone();
  auto call = startCall({"--camera", cameraNode, "--microphone", microphoneNode});
  ASSERT_TRUE(heard.waitFor({"1"})) << reader->errors();
  reader->signal(SIGKILL);
  reader->waitForExit();
  reader.reset();
  call.reset();
  auto again = startCamera();
  ASSERT_TRUE(heard.waitFor({"1", "3"})) << again->errors();
  EXPECT_THAT(again->errors(),
              ::testing::HasSubstr("the call announced before this camera last stopped has ended"));
  // Only once: a camera that stops after no call leaves nothing to end.
  again.reset();
  auto third = startCamera();
  DistributedNotificationCenter::defaultCenter().postNotification(
      kLVTUCallStateBroadcasterNotification, "after");
  ASSERT_TRUE(heard.waitFor({"1", "3", "after"})) << ::testing::PrintToString(heard.all());
}

// What is no call, and what is one call though it spans processes. Where the programs make no
// call, a real one follows and hangs up: the call state must then end, which it would not if
// the programs before were in a call.
struct Arrangement {
  const char* name;
  bool cameraAndMicrophoneInChild;  // one program: the microphone in a child process of its own
  bool microphoneElsewhere;         // a second program records
};

void PrintTo(const Arrangement& arrangement, std::ostream* out) { *out << arrangement.name; }

class CallArrangements : public CallDetection, public ::testing::WithParamInterface<Arrangement> {};

TEST_P(CallArrangements, OnlyOneApplicationInstanceThatDoesBothIsACall) {
  HeardStates heard;
  auto reader = startCamera();
  startMicrophone();
  const Arrangement& arrangement = GetParam();
  std::vector<std::unique_ptr<ChildProcess>> programs;
  if (arrangement.cameraAndMicrophoneInChild) {
    programs.push_back(startCall(
        {"--camera", cameraNode, "--microphone", microphoneNode, "--microphone-in-child"}));
    ASSERT_TRUE(heard.waitFor({"1"})) << reader->errors();
    return;
  }
  programs.push_back(startCall({"--camera", cameraNode}));
  if (arrangement.microphoneElsewhere) {
    programs.push_back(startCall({"--microphone", microphoneNode}));
  }
  EXPECT_TRUE(heard.all().empty());
  programs.push_back(startCall({"--camera", cameraNode, "--microphone", microphoneNode}));
  ASSERT_TRUE(heard.waitFor({"1"})) << reader->errors();
  programs.back()->write("microphone off\n");
  ASSERT_TRUE(heard.waitFor({"1", "3"})) << reader->errors();
}

INSTANTIATE_TEST_SUITE_P(, CallArrangements,
                         ::testing::Values(Arrangement{"CameraAlone", false, false},
                                           Arrangement{"MicrophoneInAnotherProgram", false, true},
                                           Arrangement{"MicrophoneInAChildProcess", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A broadcaster that holds the name decides where it answers; one that never answers counts as
// none, as it does for Lumivane's listener.
class WithABroadcaster : public CallDetection, public ::testing::WithParamInterface<bool> {};

TEST_P(WithABroadcaster, ThatAnswersItDecidesAlone) {
  const bool answers = GetParam();
  std::vector<std::string> command = {kCallState, "serve", "--state", "3"};
  if (!answers) command.push_back("--never-answer");
  ChildProcess broadcaster(command);
  ASSERT_TRUE(broadcaster.waitForOutput("serving")) << broadcaster.errors();
  HeardStates heard;
  auto reader = startCamera();
  startMicrophone();
  auto call = startCall({"--camera", cameraNode, "--microphone", microphoneNode});
  ASSERT_TRUE(reader->waitForErrors(
      answers ? "the call is not announced" : "the call is announced by notification only",
      kPatience))
      << reader->errors();
  call->write("microphone off\n");
  ASSERT_TRUE(reader->waitForErrors("the call has ended", kPatience)) << reader->errors();
  // The reader logs the end before its notification is on the bus: where it announces, the
  // marker goes after what it posted.
  if (!answers) {
    ASSERT_TRUE(heard.waitFor({"1", "3"})) << ::testing::PrintToString(heard.all());
  }
  // Posted after all the reader could have posted: heard alone, it shows that nothing came.
  DistributedNotificationCenter::defaultCenter().postNotification(
      kLVTUCallStateBroadcasterNotification, "after");
  if (answers) {
    ASSERT_TRUE(heard.waitFor({"after"})) << ::testing::PrintToString(heard.all());
    EXPECT_EQ(queriedState(), 3);
  } else {
    ASSERT_TRUE(heard.waitFor({"1", "3", "after"})) << ::testing::PrintToString(heard.all());
  }
}

INSTANTIATE_TEST_SUITE_P(, WithABroadcaster, ::testing::Values(true, false), [](const auto& info) {
  return std::string(info.param ? "Answering" : "NeverAnswering");
});

// The detector in this process, for what a reader cannot show: a device camera (any file stands
// in for the device: who holds it open is what counts) and daemons that go away.
class Detector {
 public:
  explicit Detector(CallDetector::Settings settings) {
    settings.hangUpDelay = 200ms;
    settings.changed = [this](bool inCall) {
      std::lock_guard lock(mMutex);
      mChanges.push_back(inCall);
    };
    settings.say = [this](const std::string& line) {
      std::lock_guard lock(mMutex);
      mLines.push_back(line);
    };
    mDetector = CallDetector::start(std::move(settings));
  }
  std::vector<bool> changes() {
    std::lock_guard lock(mMutex);
    return mChanges;
  }
  bool waitFor(const std::vector<bool>& changes) {
    return eventually([&] { return this->changes() == changes; }, kPatience);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mMutex);
    return mLines;
  }
  bool said(const std::string& text) {
    return eventually(
        [&] {
          for (const auto& line : lines()) {
            if (line.find(text) != std::string::npos) return true;
          }
          return false;
        },
        kPatience);
  }
  explicit operator bool() const { return mDetector != nullptr; }

 private:
  std::mutex mMutex;
  std::vector<bool> mChanges;
  std::vector<std::string> mLines;
  std::unique_ptr<CallDetector> mDetector;  // ends first
};

TEST_F(CallDetection, ADeviceCameraIsUsedByWhoeverHoldsItOpenAndAVanishedCallEnds) {
  const std::string device = ::testing::TempDir() + uniqueName("device");
  std::ofstream(device) << "camera";
  CallDetector::Settings settings;
  settings.cameraDevice = device;
  Detector detector(settings);
  ASSERT_TRUE(detector);
  startMicrophone();
  // Open here: this process is the camera's own writer, not a user.
  const int own = open(device.c_str(), O_RDWR | O_CLOEXEC);
  auto microphoneOnly = startCall({"--microphone", microphoneNode});
  auto cameraOnly = startCall({"--device", device});
  ASSERT_TRUE(cameraOnly->waitForOutput("device open"));
  auto call = startCall({"--device", device, "--microphone", microphoneNode});
  ASSERT_TRUE(detector.waitFor({true})) << ::testing::PrintToString(detector.lines());
  // Gone mid-call, without a word.
  call->signal(SIGKILL);
  ASSERT_TRUE(detector.waitFor({true, false}))
      << ::testing::PrintToString(detector.lines()) << ", held by "
      << ::testing::PrintToString(ProcessTree().holdersOf(device, getpid()));
  close(own);
  unlink(device.c_str());
}

// Points this process, and the programs it starts, at daemons of its own.
struct PrivateDaemons : CallDetection {
  std::string directory;
  std::unique_ptr<PrivatePipeWire> daemons;

  void SetUp() override {
    lv::testing::ServedStream::SetUp();
    directory = ::testing::TempDir() + "lumivane-calls-XXXXXX";
    ASSERT_NE(mkdtemp(directory.data()), nullptr);
    setenv("PIPEWIRE_RUNTIME_DIR", directory.c_str(), 1);
    setenv("XDG_STATE_HOME", directory.c_str(), 1);
    daemons = std::make_unique<PrivatePipeWire>(directory);
    daemons->start();
  }
  void TearDown() override {
    microphone.reset();
    daemons.reset();
    unsetenv("PIPEWIRE_RUNTIME_DIR");
    lv::testing::ServedStream::TearDown();
  }
};

TEST_F(PrivateDaemons, ADaemonThatRestartsEndsTheCallWithOneLineAndIsWatchedAgain) {
  serve(64, 48);
  auto reader = startCamera();
  CallDetector::Settings settings;
  settings.cameraNode = cameraNode;
  Detector detector(settings);
  ASSERT_TRUE(detector);
  startMicrophone();
  auto call = startCall({"--camera", cameraNode, "--microphone", microphoneNode});
  ASSERT_TRUE(detector.waitFor({true}));

  call.reset();
  microphone.reset();
  daemons->stop();
  ASSERT_TRUE(detector.waitFor({true, false}));
  ASSERT_TRUE(detector.said("call detection: PipeWire went away"));
  daemons->start();
  ASSERT_TRUE(detector.said("call detection: watching PipeWire again"));
  size_t away = 0;
  for (const auto& line : detector.lines()) away += line.find("went away") != std::string::npos;
  EXPECT_EQ(away, 1u) << "one line for the loss, none per attempt";

  ASSERT_TRUE(reader->waitForErrors("published the PipeWire camera", kPatience));
  startMicrophone();
  call = startCall({"--camera", cameraNode, "--microphone", microphoneNode});
  ASSERT_TRUE(detector.waitFor({true, false, true}));
}

// The process-tree rule on a /proc of the test's own making.
class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    root = ::testing::TempDir() + "lumivane-proc-XXXXXX";
    ASSERT_NE(mkdtemp(root.data()), nullptr);
  }
  void TearDown() override { std::system(("rm -rf '" + root + "'").c_str()); }

  void process(pid_t pid, pid_t parent, const std::string& executable,
               const std::string& name = "prog") {
    const std::string dir = root + "/" + std::to_string(pid);
    mkdir(dir.c_str(), 0755);
    mkdir((dir + "/fd").c_str(), 0755);
    std::ofstream(dir + "/stat") << pid << " (" << name << ") S " << parent << " 1 1 0 -1\n";
    if (!executable.empty()) symlink(executable.c_str(), (dir + "/exe").c_str());
  }
  void holds(pid_t pid, int fd, const std::string& path) {
    symlink(path.c_str(), (root + "/" + std::to_string(pid) + "/fd/" + std::to_string(fd)).c_str());
  }

  std::string root;
};

TEST_F(FakeProc, OneInstanceIsTheProcessesBelowACommonAncestorOfTheSameExecutable) {
  process(100, 1, "/usr/bin/bash");
  // A browser: main process, its utility processes, and a zygote's renderer below that.
  process(200, 100, "/usr/lib/chromium/chromium", "chromium");
  process(201, 200, "/usr/lib/chromium/chromium", "chromium (audio)");
  process(202, 200, "/usr/lib/chromium/chromium");
  process(203, 202, "/usr/lib/chromium/chromium");
  // A second instance of it, started from the same shell.
  process(300, 100, "/usr/lib/chromium/chromium");
  process(301, 300, "/usr/lib/chromium/chromium");
  // Two other programs of one executable, side by side under the shell.
  process(400, 100, "/usr/bin/caller");
  process(401, 100, "/usr/bin/caller");
  // A child that runs something else.
  process(500, 200, "/usr/bin/helper");
  // Gone, or another user's: nothing readable.
  process(600, 200, "");

  const ProcessTree tree(root);
  struct Case {
    ProgramIdentity a, b;
    bool same;
  };
  const Case cases[] = {
      {{201, ""}, {203, ""}, true},   // children of one browser
      {{200, ""}, {201, ""}, true},   // the main process and its child
      {{201, ""}, {301, ""}, false},  // two instances
      {{400, ""}, {401, ""}, false},  // siblings are not one program
      {{400, ""}, {400, ""}, true},   // one process
      {{201, ""}, {500, ""}, false},  // another executable below the browser
      {{201, ""}, {600, ""}, false},  // unknown
      {{0, ""}, {0, ""}, false},      // no process named
      {{0, "org.example.Call"}, {7, "org.example.Call"}, true},    // one sandboxed app
      {{201, "org.example.Call"}, {203, "org.other.App"}, false},  // two sandboxed apps
      {{201, "org.example.Call"}, {203, ""}, false},  // a sandbox's pid means another namespace
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lv::reader::sameProgram(c.a, c.b, tree), c.same)
        << c.a.pid << " " << c.a.appId << " / " << c.b.pid << " " << c.b.appId;
  }
  EXPECT_EQ(tree.instanceOf(203), 200);
  EXPECT_EQ(tree.parentOf(201), 200);
}

TEST_F(FakeProc, TheDeviceCamerasUsersAreTheOtherProcessesThatHoldItOpen) {
  process(10, 1, "/usr/bin/lumivane-reader");
  process(20, 1, "/usr/bin/caller");
  process(30, 1, "/usr/bin/other");
  holds(10, 3, "/dev/video10");
  holds(20, 7, "/dev/video10");
  holds(30, 4, "/dev/video1");  // another device; and no prefix match
  holds(30, 5, "/dev/video100");
  EXPECT_THAT(ProcessTree(root).holdersOf("/dev/video10", 10), ::testing::ElementsAre(20));
}

TEST(CallGraphRule, TheCamerasConsumerMustRecordFromAnAudioSource) {
  const ProcessTree tree;
  const std::string self = std::to_string(getpid());
  CallGraph graph;
  graph.addClient(1, {{"application.process.id", self}});
  graph.addNode(10, {{"node.name", "lumivane-camera"}, {"media.class", "Video/Source"}});
  graph.addNode(11, {{"node.name", "mic"}, {"media.class", "Audio/Source"}});
  graph.addNode(12, {{"node.name", "speakers"}, {"media.class", "Audio/Sink"}});
  graph.addNode(20, {{"media.class", "Stream/Input/Video"}, {"client.id", "1"}});
  // pipewire-pulse's stream: its client is the server, the program is in the node.
  graph.addClient(2, {{"pipewire.sec.pid", "1"}});
  graph.addNode(21, {{"media.class", "Stream/Input/Audio"},
                     {"client.id", "2"},
                     {"application.process.id", self}});
  graph.addLink(100, {{"link.output.node", "10"}, {"link.input.node", "20"}});
  EXPECT_FALSE(graph.inCall("lumivane-camera", "", {}, tree));
  // Recording the sound that plays (a sink's monitor) is no microphone.
  graph.addLink(101, {{"link.output.node", "12"}, {"link.input.node", "21"}});
  EXPECT_FALSE(graph.inCall("lumivane-camera", "", {}, tree));
  graph.addLink(102, {{"link.output.node", "11"}, {"link.input.node", "21"}});
  EXPECT_TRUE(graph.inCall("lumivane-camera", "", {}, tree));
  EXPECT_FALSE(graph.inCall("lumivane-camera-other", "", {}, tree));
  graph.remove(100);
  EXPECT_FALSE(graph.inCall("lumivane-camera", "", {}, tree));
  EXPECT_TRUE(graph.inCall("", "/dev/video10", {getpid()}, tree)) << "a device camera's user";
  // A program that takes the device camera through PipeWire's node of it.
  EXPECT_FALSE(graph.inCall("", "/dev/video10", {}, tree));
  graph.addNode(13, {{"object.path", "v4l2:/dev/video10"}, {"media.class", "Video/Source"}});
  graph.addLink(103, {{"link.output.node", "13"}, {"link.input.node", "20"}});
  EXPECT_TRUE(graph.inCall("", "/dev/video10", {}, tree));
  EXPECT_FALSE(graph.inCall("", "/dev/video1", {}, tree));
}

}  // namespace
