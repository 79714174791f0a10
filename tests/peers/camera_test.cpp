// lumivane-reader as a PipeWire camera, against the real daemons of the test session (or of the
// test's own, where a test stops and starts them) and the library's frame server in this process.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spa/param/video/raw.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "camera.h"
#include "pipewire_camera.h"
#include "support/child_process.h"
#include "support/frames.h"
#include "support/pipewire_consumer.h"
#include "support/private_bus.h"
#include "support/served_stream.h"
#include "support/wait.h"

namespace {

using lv::testing::ChildProcess;
using lv::testing::eventually;
using lv::testing::numberedFrameBytes;
using lv::testing::PipeWireConsumer;
using lv::testing::pipeWireNodesNamed;
using lv::testing::runProgram;
using lv::testing::ServedStream;
using namespace std::chrono_literals;

const bool kPrivateBus = (lv::testing::usePrivateSessionBusForAllTests(), true);

const std::string kReader = LUMIVANE_READER_PATH;

// A camera name of this test alone, since the tests share the session's daemon.
std::string uniqueCameraName() {
  return std::string("Test ") + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
         " " + std::to_string(getpid());
}

struct PipeWireCamera : ServedStream {
  std::string cameraName = uniqueCameraName();
  std::string nodeName = lv::reader::pipeWireNodeName(cameraName);

  void SetUp() override {
    ServedStream::SetUp();
    if (!std::getenv("LUMIVANE_PIPEWIRE")) {
      GTEST_FAIL() << "no PipeWire daemon: run the tests inside scripts/test-session.sh";
    }
  }

  std::unique_ptr<ChildProcess> startReader(std::vector<std::string> extra = {}) {
    std::vector<std::string> command = {kReader, "--stream", streamName(), "--pipewire",
                                        cameraName};
    command.insert(command.end(), extra.begin(), extra.end());
    auto reader = std::make_unique<ChildProcess>(command);
    EXPECT_TRUE(reader->waitForErrors("published the PipeWire camera")) << reader->errors();
    return reader;
  }

  // What a consumer received, the dark picture numbered 0.
  std::vector<PipeWireConsumer::Frame> framesOf(PipeWireConsumer& consumer) {
    const uint64_t dark = lv::testing::numberOf(lv::reader::darkFrame(width, height));
    auto frames = consumer.frames();
    for (auto& frame : frames) {
      if (frame.number == dark) frame.number = 0;
    }
    return frames;
  }

  // A consumer asking for the stream's own format, judging every frame against the test
  // frames (and the dark picture before them).
  std::unique_ptr<PipeWireConsumer> consume(uint32_t format = SPA_VIDEO_FORMAT_YUY2,
                                            unsigned consumerWidth = 0) {
    const unsigned w = width, h = height;
    const auto dark = lv::reader::darkFrame(w, h);
    return std::make_unique<PipeWireConsumer>(
        nodeName, format, consumerWidth ? consumerWidth : w, h,
        [w, h, dark](const uint8_t* bytes, size_t size) {
          if (size != size_t(w) * h * 2) return false;
          if (std::equal(dark.begin(), dark.end(), bytes)) return true;
          const auto expected = numberedFrameBytes(lv::testing::numberOf(bytes), w, h);
          return std::equal(expected.begin(), expected.end(), bytes);
        });
  }
};

TEST_F(PipeWireCamera, PublishesACameraNodeThatCallProgramsList) {
  serve(64, 48);
  auto reader = startReader();
  const auto nodes = pipeWireNodesNamed(nodeName);
  ASSERT_EQ(nodes.size(), 1u);
  const auto& properties = nodes.front();
  EXPECT_EQ(properties.at("media.class"), "Video/Source");
  EXPECT_EQ(properties.at("media.role"), "Camera");
  EXPECT_EQ(properties.at("node.description"), cameraName);
  EXPECT_THAT(reader->errors(), ::testing::HasSubstr("YUY2 64x48 at 15/1"));

  EXPECT_EQ(nodeName, "lumivane-camera-test-publishesacameranodethatcallprogramslist-" +
                          std::to_string(getpid()));
  EXPECT_EQ(lv::reader::pipeWireNodeName("Lumivane"), "lumivane-camera");  // the default
  reader->signal(SIGTERM);
  EXPECT_EQ(reader->waitForExit(), 0);
}

TEST_F(PipeWireCamera, ReadsFromTheServerOnlyWhileAConsumerStreams) {
  serve(1280, 720, 66ms);  // at the application's pace
  auto reader = startReader();
  // Nobody uses the camera: the server sees no reader.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(peerCount(), 0u);

  for (int round = 0; round < 2; ++round) {
    auto consumer = consume();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return peerCount() == 1; })) << round;
    const auto joined = std::chrono::steady_clock::now() - start;
    ::testing::Test::RecordProperty(
        "msToPeer" + std::to_string(round),
        int(std::chrono::duration_cast<std::chrono::milliseconds>(joined).count()));
    ASSERT_TRUE(eventually([&] { return consumer->frameCount() >= 20; }, 20s)) << round;
    EXPECT_EQ(peerCount(), 1u);  // exactly one

    const auto frames = framesOf(*consumer);
    size_t live = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_TRUE(frames[i].asExpected) << "frame " << i << " is not one the server sent";
      EXPECT_EQ(frames[i].size, 1843200u);
      EXPECT_EQ(frames[i].stride, 2560);
      if (i == 0) continue;
      EXPECT_GE(frames[i].number, frames[i - 1].number) << "out of order";
      if (frames[i].number != frames[i - 1].number) ++live;
    }
    EXPECT_GE(live, 5u);  // new frames, not only repeats (their share is the benchmark's)

    // The consumer stops: the reader leaves the server.
    consumer.reset();
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return peerCount() == 0; })) << round;
    ::testing::Test::RecordProperty("msToLeave" + std::to_string(round),
                                    int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - stopped)
                                            .count()));
  }
  EXPECT_TRUE(reader->isRunning());
}

TEST_F(PipeWireCamera, AServerRestartShowsTheLastFrameUntilLiveFramesComeBack) {
  serve(64, 48, 66ms);
  auto reader = startReader({"--keep-running", "--find-timeout", "1"});
  auto consumer = consume();
  ASSERT_TRUE(eventually([&] { return consumer->frameCount() >= 10; }, 20s));
  quit();  // the application quits ...
  const uint64_t lastSent = lastNumber;
  const size_t before = consumer->frameCount();
  std::this_thread::sleep_for(2s);
  const size_t during = consumer->frameCount() - before;
  serve(64, 48, 66ms);  // ... and comes back
  ASSERT_TRUE(eventually(
      [&] {
        const auto frames = consumer->frames();
        return !frames.empty() && frames.back().number > lastSent + 5;
      },
      20s));

  const auto frames = framesOf(*consumer);
  // Every frame is whole and one the server sent; the camera never stopped: the producer's
  // sequence has no hole, and the outage of 2 s (30 periods) was filled with repeats.
  bool sawRepeatOfLast = false;
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_TRUE(frames[i].asExpected) << i;
    EXPECT_TRUE(frames[i].hasSequence) << i;
    if (i > 0) {
      EXPECT_EQ(frames[i].sequence, frames[i - 1].sequence + 1) << "a frame went missing at " << i;
      EXPECT_GE(frames[i].number, frames[i - 1].number) << i;
      sawRepeatOfLast |= frames[i].number == frames[i - 1].number && frames[i].number <= lastSent;
    }
  }
  EXPECT_TRUE(sawRepeatOfLast);
  if (HasFailure()) ADD_FAILURE() << "the reader said:\n" << reader->errors();
  EXPECT_GE(during, 15u) << "the camera stalled while the server was away";
  EXPECT_THAT(reader->errors(), ::testing::HasSubstr("looking for it again"));
}

TEST_F(PipeWireCamera, AConsumerThatStopsReadingHoldsUpNeitherTheReaderNorTheServer) {
  serve(64, 48, 20ms);
  auto reader = startReader();
  auto consumer = consume();
  ASSERT_TRUE(eventually([&] { return consumer->frameCount() >= 5; }, 20s));
  consumer->stopReading();
  ASSERT_TRUE(eventually([&] { return peerCount() == 1; })) << reader->errors();
  const auto tagNow = [&] {
    const auto peers = sink->stateForTesting().peers;
    return peers.empty() ? int64_t(-1) : peers.front().lastWriteTag;
  };
  const int64_t before = tagNow();
  std::this_thread::sleep_for(1500ms);
  // The reader kept taking every frame the server sent, its writes never piling up.
  EXPECT_GE(tagNow(), before + 20);
  {
    std::lock_guard lock(stateMutex);
    EXPECT_LE(mostPendingWrites, 1u);
  }
  EXPECT_TRUE(reader->isRunning());
}

TEST_F(PipeWireCamera, ASecondReaderOfTheSameNameSaysSo) {
  serve(64, 48);
  auto first = startReader();
  std::string errors;
  EXPECT_EQ(
      runProgram({kReader, "--stream", streamName(), "--pipewire", cameraName}, nullptr, &errors),
      1);
  EXPECT_THAT(errors, ::testing::HasSubstr("another PipeWire node is already named " + nodeName));
  EXPECT_EQ(pipeWireNodesNamed(nodeName).size(), 1u);
  EXPECT_TRUE(first->isRunning());
}

// Daemons of the test's own, so that the test can stop and start them.
class PrivatePipeWire {
 public:
  explicit PrivatePipeWire(const std::string& directory) : mDirectory(directory) {}
  ~PrivatePipeWire() { stop(); }

  void start() {
    mPipeWire = std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/pipewire"});
    ASSERT_TRUE(
        eventually([&] { return access((mDirectory + "/pipewire-0").c_str(), F_OK) == 0; }));
    mWirePlumber = std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/wireplumber"});
  }
  void stop() {
    for (auto* daemon : {&mWirePlumber, &mPipeWire}) {
      if (*daemon) {
        (*daemon)->signal(SIGTERM);
        (*daemon)->waitForExit();
        daemon->reset();
      }
    }
    unlink((mDirectory + "/pipewire-0").c_str());
    unlink((mDirectory + "/pipewire-0.lock").c_str());
  }

 private:
  std::string mDirectory;
  std::unique_ptr<ChildProcess> mPipeWire;
  std::unique_ptr<ChildProcess> mWirePlumber;
};

// Points this process, and the programs it starts, at a runtime directory of its own.
struct PrivatePipeWireCamera : PipeWireCamera {
  std::string directory;
  std::unique_ptr<PrivatePipeWire> daemons;

  void SetUp() override {
    ServedStream::SetUp();
    directory = ::testing::TempDir() + "lumivane-pipewire-XXXXXX";
    ASSERT_NE(mkdtemp(directory.data()), nullptr);
    setenv("PIPEWIRE_RUNTIME_DIR", directory.c_str(), 1);
    setenv("XDG_STATE_HOME", directory.c_str(), 1);
    daemons = std::make_unique<PrivatePipeWire>(directory);
  }
  void TearDown() override {
    daemons.reset();
    unsetenv("PIPEWIRE_RUNTIME_DIR");
    PipeWireCamera::TearDown();
  }
};

TEST_F(PrivatePipeWireCamera, WithoutADaemonTheReaderSaysSoOrWaitsForOne) {
  serve(64, 48);
  std::string errors;
  EXPECT_EQ(
      runProgram({kReader, "--stream", streamName(), "--pipewire", cameraName}, nullptr, &errors),
      1);
  EXPECT_THAT(errors, ::testing::HasSubstr("no PipeWire daemon answers"));

  ChildProcess waiting(
      {kReader, "--keep-running", "--stream", streamName(), "--pipewire", cameraName});
  ASSERT_TRUE(waiting.waitForErrors("no PipeWire daemon answers")) << waiting.errors();
  EXPECT_THAT(waiting.errors(), ::testing::HasSubstr("waiting for it"));
  daemons->start();
  ASSERT_TRUE(waiting.waitForErrors("published the PipeWire camera")) << waiting.errors();
  EXPECT_EQ(pipeWireNodesNamed(nodeName).size(), 1u);
}

TEST_F(PrivatePipeWireCamera, ADaemonRestartWhileAConsumerStreamsIsSurvived) {
  serve(64, 48);
  daemons->start();
  auto reader = startReader({"--keep-running"});
  {
    auto consumer = consume();
    ASSERT_TRUE(eventually([&] { return consumer->frameCount() >= 5; }, 20s));
    EXPECT_TRUE(eventually([&] { return peerCount() == 1; })) << reader->errors();
    daemons->stop();
    // No daemon, no consumer: the reader leaves the server and waits for PipeWire.
    ASSERT_TRUE(reader->waitForErrors("the PipeWire daemon went away")) << reader->errors();
    EXPECT_TRUE(eventually([&] { return peerCount() == 0; }));
  }
  daemons->start();
  ASSERT_TRUE(eventually([&] { return !pipeWireNodesNamed(nodeName, 1s).empty(); }, 20s))
      << reader->errors();
  auto consumer = consume();
  EXPECT_TRUE(eventually([&] { return consumer->frameCount() >= 5; }, 20s)) << reader->errors();
  EXPECT_TRUE(eventually([&] { return peerCount() == 1; })) << reader->errors();
  EXPECT_TRUE(reader->isRunning());
}

// On daemons of its own: the session manager, failing to link such a consumer, disturbs the
// links of other streams for a moment.
TEST_F(PrivatePipeWireCamera, AConsumerAskingForAnotherFormatGetsNothingAndChangesNothing) {
  serve(64, 48);
  daemons->start();
  auto reader = startReader();
  {
    auto wrong = consume(SPA_VIDEO_FORMAT_I420);
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(wrong->frameCount(), 0u);  // not garbage: no link at all
    EXPECT_EQ(peerCount(), 0u);
  }
  // Another size is another format too.
  {
    auto wrongSize = consume(SPA_VIDEO_FORMAT_YUY2, 128);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(wrongSize->frameCount(), 0u);
  }
  auto right = consume();
  EXPECT_TRUE(eventually([&] { return right->frameCount() >= 5; }, 20s));
  EXPECT_TRUE(reader->isRunning());
}

}  // namespace
