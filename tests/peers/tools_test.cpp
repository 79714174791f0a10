#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <png.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LVCallState/LVTUCallStateListener.h"
#include "LVRemoteFrame/LVPortWriter.h"
#include "LVRemoteFrame/LVRemoteFrameSink.h"
#include "frame_outputs.h"
#include "platform/dbus/distributed_notification_center.h"
#include "platform/dispatch/main_queue.h"
#include "platform/dispatch/thread_executor.h"
#include "port_resolver.h"
#include "support/child_process.h"
#include "support/frames.h"
#include "support/private_bus.h"
#include "support/wait.h"
#include "v4l2_output.h"

namespace {

using lv::platform::ThreadExecutor;
using lv::testing::ChildProcess;
using lv::testing::countOf;
using lv::testing::eventually;
using lv::testing::linesOf;
using lv::testing::numberedFrame;
using lv::testing::numberedFrameBytes;
using lv::testing::numberOf;
using lv::testing::runProgram;
using namespace std::chrono_literals;

const bool kPrivateBus = (lv::testing::usePrivateSessionBusForAllTests(), true);

const std::string kReader = LUMIVANE_READER_PATH;
const std::string kCallState = LUMIVANE_CALLSTATE_PATH;

std::string temporaryDirectory() {
  std::string pattern = ::testing::TempDir() + "lumivane-tools-XXXXXX";
  EXPECT_NE(mkdtemp(pattern.data()), nullptr);
  return pattern;
}

std::vector<uint8_t> contentsOf(const std::string& path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  std::vector<uint8_t> bytes(file ? size_t(file.tellg()) : 0);
  file.seekg(0);
  file.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
  return bytes;
}

// Frames numbered from 1 on, each split into whole frames of `frameBytes`.
std::vector<uint64_t> frameNumbers(const std::vector<uint8_t>& bytes, size_t frameBytes,
                                   size_t offset = 0, size_t stride = 0) {
  std::vector<uint64_t> numbers;
  if (stride == 0) stride = frameBytes;
  for (size_t at = offset; at + frameBytes <= bytes.size(); at += stride) {
    numbers.push_back(numberOf(bytes.data() + at));
  }
  return numbers;
}

bool strictlyIncreasing(const std::vector<uint64_t>& numbers) {
  for (size_t i = 1; i < numbers.size(); ++i) {
    if (numbers[i] <= numbers[i - 1]) return false;
  }
  return true;
}

// A sink of the library, in this process, fed numbered frames at a steady pace like the clock.
struct ServedStream : ::testing::Test {
  ThreadExecutor mainThread;
  std::shared_ptr<LVRemoteFrameSink> sink;
  unsigned width = 64;
  unsigned height = 48;
  std::atomic<bool> pumping{false};
  std::thread pump;
  std::mutex stateMutex;
  size_t mostPendingWrites = 0;
  // When set, the pump sends the next frame only once every peer not labelled so has taken the
  // last one: a reader that keeps up then misses no frame, whatever the others do.
  std::string slowLabel;

  void SetUp() override { lv::platform::bindMainQueue(&mainThread); }
  void TearDown() override {
    stopPump();
    sink.reset();
    mainThread.drain();
    lv::platform::bindMainQueue(nullptr);
  }

  void serve(unsigned frameWidth, unsigned frameHeight, std::chrono::milliseconds interval = 10ms) {
    width = frameWidth;
    height = frameHeight;
    sink = LVRemoteFrameSink::initWithFrameSize({double(width), double(height)});
    pumping = true;
    pump = std::thread([this, interval] {
      for (uint64_t number = 1; pumping; ++number) {
        sink->submitLatestPixelBuffer(numberedFrame(number, width, height).get());
        if (!slowLabel.empty()) {
          eventually([&] {
            for (const auto& peer : sink->stateForTesting().peers) {
              if (peer.label != slowLabel && peer.frameInFlight) return false;
            }
            return true;
          });
        }
        for (const auto& peer : sink->stateForTesting().peers) {
          std::lock_guard lock(stateMutex);
          mostPendingWrites = std::max(mostPendingWrites, peer.pendingWrites);
        }
        std::this_thread::sleep_for(interval);
      }
    });
  }

  void stopPump() {
    pumping = false;
    if (pump.joinable()) pump.join();
  }

  std::string streamName() const {
    return "RF_" + std::to_string(width) + "x" + std::to_string(height);
  }
  size_t frameBytes() const { return size_t(width) * height * 2; }
};

// --- lumivane-reader --------------------------------------------------------------------------

TEST(LumivaneReader, HelpDescribesTheOptions) {
  std::string output;
  EXPECT_EQ(runProgram({kReader, "--help"}, &output, nullptr), 0);
  for (const char* option : {"--stream", "--id", "--frames", "--seconds", "--output", "--format",
                             "--png", "--v4l2", "--delay", "--find-timeout"}) {
    EXPECT_THAT(output, ::testing::HasSubstr(option));
  }
}

TEST(LumivaneReader, RefusesBadArgumentsWithAReason) {
  struct Case {
    std::vector<std::string> arguments;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {{"--frames", "0"}, "not a number of frames: 0"},
      {{"--frames", "ten"}, "not a number of frames: ten"},
      {{"--seconds", "-1"}, "not a number of seconds: -1"},
      {{"--stream", "RF_13x2"}, "not a stream name: RF_13x2"},
      {{"--stream", "camera"}, "not a stream name: camera"},
      {{"--id", "99999999999"}, "not a 32-bit identification value"},
      {{"--port", "70000"}, "not a port: 70000"},
      {{"--format", "mp4", "--output", "x"}, "not a file format: mp4"},
      {{"--output", "a", "--png", "b"}, "choose one of"},
      {{"--png", "-"}, "--png needs a file name"},
      {{"--frames"}, "--frames needs a value"},
      {{"--bogus"}, "unknown option: --bogus"},
  };
  for (const auto& each : cases) {
    std::vector<std::string> command = {kReader};
    command.insert(command.end(), each.arguments.begin(), each.arguments.end());
    std::string errors;
    EXPECT_EQ(runProgram(command, nullptr, &errors), 2) << each.reason;
    EXPECT_THAT(errors, ::testing::HasSubstr(each.reason));
  }
}

TEST(LumivaneReader, GivesUpWhenNoServerAnswers) {
  std::string errors;
  EXPECT_EQ(runProgram({kReader, "--stream", "RF_2x2", "--find-timeout", "0.3"}, nullptr, &errors),
            1);
  EXPECT_THAT(errors, ::testing::HasSubstr("no frame server answered for RF_2x2"));
}

TEST(LumivaneReader, TakesOnlyARealPortFromAReply) {
  ThreadExecutor executor;
  auto& center = lv::platform::DistributedNotificationCenter::defaultCenter();
  // A server that answers each request with garbage first, then with its port.
  auto fakeServer = center.addObserver(
      LVPortWriter::requestNotificationName("RF_4x4"), executor, [&](const auto&) {
        for (const char* reply : {"", "port", "70000", "-5", "4321"}) {
          center.postNotification(LVPortWriter::replyNotificationName("RF_4x4"),
                                  std::string(reply));
        }
      });
  std::string error;
  EXPECT_EQ(lv::reader::resolvePort(
                "RF_4x4", 5s, [] { return false; }, &error),
            4321);
  center.removeObserver(fakeServer);
}

TEST_F(ServedStream, ReaderIdentifiesItselfAndWritesWholeFramesInOrder) {
  serve(64, 48);
  const std::string directory = temporaryDirectory();
  struct Case {
    std::vector<std::string> arguments;
    bool identifiesAsConferenceReader;
  };
  const std::vector<Case> cases = {
      {{}, true},  // the default identification is 1
      {{"--id", "1"}, true},
      {{"--id", "2"}, false},
      {{"--id", "16777216"}, false},
      {{"--port", std::to_string(sink->stateForTesting().port)}, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string path = directory + "/frames" + std::to_string(i) + ".raw";
    std::vector<std::string> command = {kReader, "--stream", streamName(), "--frames",
                                        "5",     "--output", path};
    command.insert(command.end(), cases[i].arguments.begin(), cases[i].arguments.end());
    ::testing::internal::CaptureStdout();
    std::string errors;
    const auto status = runProgram(command, nullptr, &errors);
    ASSERT_TRUE(eventually([&] { return sink->stateForTesting().peers.empty(); }));
    const auto lines = linesOf(::testing::internal::GetCapturedStdout());
    EXPECT_EQ(status, 0) << errors;
    const auto frames = contentsOf(path);
    ASSERT_EQ(frames.size(), 5 * frameBytes()) << i;
    EXPECT_TRUE(strictlyIncreasing(frameNumbers(frames, frameBytes()))) << i;
    const uint64_t first = numberOf(frames.data());
    EXPECT_EQ(std::vector<uint8_t>(frames.begin(), frames.begin() + std::ptrdiff_t(frameBytes())),
              numberedFrameBytes(first, width, height));
    EXPECT_EQ(countOf(lines, "avconferenced connected!!"),
              cases[i].identifiesAsConferenceReader ? 1u : 0u)
        << i;
    EXPECT_EQ(countOf(lines, "Did accept new socket (waiting to identify)..."), 1u) << i;
  }
}

TEST_F(ServedStream, ReaderWritesY4MThatOtherProgramsRead) {
  serve(64, 48);
  const std::string path = temporaryDirectory() + "/frames.y4m";
  std::string errors;
  ASSERT_EQ(runProgram({kReader, "-q", "--stream", streamName(), "--frames", "3", "--output", path},
                       nullptr, &errors),
            0)
      << errors;

  const auto bytes = contentsOf(path);
  const std::string header = "YUV4MPEG2 W64 H48 F15:1 Ip A1:1 C422 XCOLORRANGE=LIMITED\n";
  ASSERT_GE(bytes.size(), header.size());
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + std::ptrdiff_t(header.size())), header);
  const size_t record = 6 + frameBytes();  // "FRAME\n" and the planes
  ASSERT_EQ(bytes.size(), header.size() + 3 * record);
  for (size_t frame = 0; frame < 3; ++frame) {
    const uint8_t* start = bytes.data() + header.size() + frame * record;
    EXPECT_EQ(std::string(start, start + 6), "FRAME\n");
    // The planes hold the frame's samples: Y, then U, then V.
    const uint8_t* planes = start + 6;
    std::vector<uint8_t> packed(frameBytes());
    const size_t pixels = size_t(width) * height;
    for (size_t pair = 0; pair < pixels / 2; ++pair) {
      packed[pair * 4] = planes[pair * 2];
      packed[pair * 4 + 1] = planes[pixels + pair];
      packed[pair * 4 + 2] = planes[pair * 2 + 1];
      packed[pair * 4 + 3] = planes[pixels + pixels / 2 + pair];
    }
    EXPECT_EQ(packed, numberedFrameBytes(numberOf(packed), width, height)) << frame;
  }

  std::string probed;
  ASSERT_EQ(runProgram({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-show_entries",
                        "stream=width,height,pix_fmt,nb_read_frames", "-of", "csv=p=0", path},
                       &probed, &errors),
            0)
      << errors;
  EXPECT_EQ(probed, "64,48,yuv422p,3\n");
}

// The RGB pixels of a PNG picture.
std::vector<uint8_t> readPng(const std::string& path, unsigned* width, unsigned* height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
  *width = image.width;
  *height = image.height;
  return pixels;
}

TEST_F(ServedStream, ReaderTakesAPngSnapshotInRgb) {
  width = 64;
  height = 48;
  sink = LVRemoteFrameSink::initWithFrameSize({64, 48});
  // Left half white, right half red, as the application's RGB to YUY2 conversion gives them.
  std::vector<uint8_t> frame(frameBytes());
  for (size_t pair = 0; pair < frame.size() / 4; ++pair) {
    const bool left = (pair * 2) % width < width / 2;
    const uint8_t white[4] = {235, 128, 235, 128};
    const uint8_t red[4] = {81, 90, 81, 240};
    std::memcpy(&frame[pair * 4], left ? white : red, 4);
  }
  pumping = true;
  pump = std::thread([&] {
    while (pumping) {
      sink->submitLatestPixelBuffer(lv::testing::pixelBufferWith(frame, width, height).get());
      std::this_thread::sleep_for(10ms);
    }
  });

  const std::string path = temporaryDirectory() + "/snapshot.png";
  std::string errors;
  ASSERT_EQ(runProgram({kReader, "-q", "--stream", streamName(), "--png", path}, nullptr, &errors),
            0)
      << errors;
  unsigned pngWidth = 0, pngHeight = 0;
  const auto rgb = readPng(path, &pngWidth, &pngHeight);
  ASSERT_EQ(pngWidth, 64u);
  ASSERT_EQ(pngHeight, 48u);
  auto pixel = [&](unsigned x, unsigned y) {
    const uint8_t* at = &rgb[(size_t(y) * pngWidth + x) * 3];
    return std::vector<int>{at[0], at[1], at[2]};
  };
  EXPECT_EQ(pixel(0, 0), (std::vector<int>{255, 255, 255}));
  EXPECT_EQ(pixel(63, 47), (std::vector<int>{255, 0, 0}));
  EXPECT_EQ(access((path + ".part").c_str(), F_OK), -1);  // no temporary file left
  stopPump();                                             // before `frame` goes
}

TEST_F(ServedStream, ASlowReaderSkipsFramesWhileAFastOneGetsThemAll) {
  slowLabel = "other";  // the slow reader's; the pump keeps pace with the fast one
  serve(1280, 720, 20ms);
  const std::string directory = temporaryDirectory();
  ChildProcess fast({kReader, "-q", "--frames", "60", "--output", directory + "/fast.raw"});
  ChildProcess slow({kReader, "-q", "--id", "2", "--frames", "12", "--delay", "300", "--output",
                     directory + "/slow.raw"});
  const auto slowStatus = slow.waitForExit(30s);
  const auto fastStatus = fast.waitForExit(30s);
  ASSERT_EQ(fastStatus, 0) << fast.errors();
  ASSERT_EQ(slowStatus, 0) << slow.errors();
  stopPump();

  const auto fastFrames = frameNumbers(contentsOf(directory + "/fast.raw"), frameBytes());
  const auto slowFrames = frameNumbers(contentsOf(directory + "/slow.raw"), frameBytes());
  ASSERT_EQ(fastFrames.size(), 60u);
  ASSERT_EQ(slowFrames.size(), 12u);
  EXPECT_TRUE(strictlyIncreasing(fastFrames));
  EXPECT_TRUE(strictlyIncreasing(slowFrames));
  // The share of the frames in its span that a reader did not get.
  const auto skipped = [](const std::vector<uint64_t>& frames) {
    const double span = double(frames.back() - frames.front() + 1);
    return (span - double(frames.size())) / span;
  };
  // The slow one skipped frames rather than queueing them (once the system's buffers, which
  // hold a few, were read); the fast one, never skipped by the server, got every frame.
  EXPECT_GT(skipped(slowFrames), 0.0);
  EXPECT_EQ(skipped(fastFrames), 0.0);
  std::lock_guard lock(stateMutex);
  EXPECT_LE(mostPendingWrites, 1u);
}

TEST_F(ServedStream, ReaderReportsAServerThatGoesAwayEarly) {
  serve(64, 48);
  ChildProcess reader({kReader, "--stream", streamName(), "--frames", "100000"});
  ASSERT_TRUE(eventually([&] { return !sink->stateForTesting().peers.empty(); }));
  std::this_thread::sleep_for(100ms);
  stopPump();
  sink.reset();
  EXPECT_EQ(reader.waitForExit(), 1);
  reader.waitForOutputEnd();
  EXPECT_THAT(reader.errors(), ::testing::HasSubstr("the server closed the connection after"));
}

TEST_F(ServedStream, AReaderThatKeepsRunningFindsARestartedServer) {
  serve(64, 48);
  const std::string path = temporaryDirectory() + "/frames.raw";
  ChildProcess reader({kReader, "--keep-running", "--stream", streamName(), "--frames", "40",
                       "--find-timeout", "1", "--output", path});
  ASSERT_TRUE(eventually([&] { return !sink->stateForTesting().peers.empty(); }));
  std::this_thread::sleep_for(50ms);
  stopPump();
  sink.reset();   // the application quits
  serve(64, 48);  // and starts again, on another port
  EXPECT_EQ(reader.waitForExit(), 0);
  reader.waitForOutputEnd();
  EXPECT_THAT(reader.errors(),
              ::testing::HasSubstr("the server closed the connection; looking for it again"));
  EXPECT_EQ(contentsOf(path).size(), 40 * frameBytes());
}

TEST_F(ServedStream, ReaderStopsCleanlyWhenInterrupted) {
  serve(64, 48);
  ChildProcess reader({kReader, "--stream", streamName()});
  ASSERT_TRUE(eventually([&] { return !sink->stateForTesting().peers.empty(); }));
  std::this_thread::sleep_for(100ms);
  reader.signal(SIGTERM);
  EXPECT_EQ(reader.waitForExit(), 0);
  reader.waitForOutputEnd();
  EXPECT_THAT(reader.errors(), ::testing::HasSubstr("received "));
  EXPECT_TRUE(eventually([&] { return sink->stateForTesting().peers.empty(); }));
}

// --- the V4L2 writer, through its seam --------------------------------------------------------

class FakeV4l2Device : public lv::reader::V4l2Device {
 public:
  struct Script {
    bool isOutput = true;
    bool queryFails = false;
    int formatError = 0;
    std::function<void(v4l2_format&)> driverAdjusts;
    size_t mostPerWrite = SIZE_MAX;
    std::vector<int> writeErrors;  // errno for the n-th write call, 0 for a normal one
    bool acceptsNothing = false;
  };
  explicit FakeV4l2Device(Script script, std::vector<uint8_t>* received, v4l2_format* asked)
      : mScript(std::move(script)), mReceived(received), mAsked(asked) {}

  int ioctl(unsigned long request, void* argument) override {
    if (request == VIDIOC_QUERYCAP) {
      if (mScript.queryFails) {
        errno = ENOTTY;
        return -1;
      }
      auto* capability = static_cast<v4l2_capability*>(argument);
      capability->capabilities = V4L2_CAP_DEVICE_CAPS | V4L2_CAP_VIDEO_OUTPUT;
      capability->device_caps = mScript.isOutput ? V4L2_CAP_VIDEO_OUTPUT : V4L2_CAP_VIDEO_CAPTURE;
      return 0;
    }
    if (request == VIDIOC_S_FMT) {
      auto* format = static_cast<v4l2_format*>(argument);
      *mAsked = *format;
      if (mScript.formatError) {
        errno = mScript.formatError;
        return -1;
      }
      if (mScript.driverAdjusts) mScript.driverAdjusts(*format);
      return 0;
    }
    errno = EINVAL;
    return -1;
  }

  ssize_t write(const void* data, size_t size) override {
    const size_t call = mCalls++;
    if (call < mScript.writeErrors.size() && mScript.writeErrors[call] != 0) {
      errno = mScript.writeErrors[call];
      return -1;
    }
    if (mScript.acceptsNothing) return 0;
    const size_t taken = std::min(size, mScript.mostPerWrite);
    const auto* bytes = static_cast<const uint8_t*>(data);
    mReceived->insert(mReceived->end(), bytes, bytes + taken);
    return ssize_t(taken);
  }

 private:
  Script mScript;
  std::vector<uint8_t>* mReceived;
  v4l2_format* mAsked;
  size_t mCalls = 0;
};

TEST(V4l2Output, AsksForYuyvAtTheStreamsSizeAndRefusesAnythingElse) {
  struct Case {
    const char* what;
    FakeV4l2Device::Script script;
    const char* error;  // nullptr: accepted
  };
  std::vector<Case> cases;
  cases.push_back({"accepted as asked", {}, nullptr});
  FakeV4l2Device::Script smaller;
  smaller.driverAdjusts = [](v4l2_format& format) { format.fmt.pix.width = 640; };
  cases.push_back({"another size", smaller, "does not take YUYV 1280x720 frames"});
  FakeV4l2Device::Script otherFormat;
  otherFormat.driverAdjusts = [](v4l2_format& format) {
    format.fmt.pix.pixelformat = V4L2_PIX_FMT_RGB24;
  };
  cases.push_back({"another pixel format", otherFormat, "(it offers RGB3 1280x720"});
  FakeV4l2Device::Script padded;
  padded.driverAdjusts = [](v4l2_format& format) { format.fmt.pix.bytesperline = 2624; };
  cases.push_back({"padded rows", padded, "2624 bytes per row"});
  FakeV4l2Device::Script capture;
  capture.isOutput = false;
  cases.push_back({"a camera, not an output", capture, "is not a video output device"});
  FakeV4l2Device::Script notV4l2;
  notV4l2.queryFails = true;
  cases.push_back({"not a V4L2 device", notV4l2, "is not a V4L2 device"});
  FakeV4l2Device::Script busy;
  busy.formatError = EBUSY;
  cases.push_back({"busy", busy, "cannot set the format of /dev/video9"});

  for (auto& each : cases) {
    std::vector<uint8_t> received;
    v4l2_format asked{};
    std::string error;
    auto output =
        lv::reader::makeV4l2Output(std::make_unique<FakeV4l2Device>(each.script, &received, &asked),
                                   "/dev/video9", 1280, 720, &error);
    if (!each.error) {
      EXPECT_TRUE(output) << each.what << ": " << error;
    } else {
      EXPECT_FALSE(output) << each.what;
      EXPECT_THAT(error, ::testing::HasSubstr(each.error)) << each.what;
    }
    if (!each.script.queryFails && each.script.isOutput) {
      EXPECT_EQ(asked.type, V4L2_BUF_TYPE_VIDEO_OUTPUT) << each.what;
      EXPECT_EQ(asked.fmt.pix.width, 1280u);
      EXPECT_EQ(asked.fmt.pix.height, 720u);
      EXPECT_EQ(asked.fmt.pix.pixelformat, uint32_t(V4L2_PIX_FMT_YUYV));
      EXPECT_EQ(asked.fmt.pix.field, uint32_t(V4L2_FIELD_NONE));
      EXPECT_EQ(asked.fmt.pix.bytesperline, 2560u);
      EXPECT_EQ(asked.fmt.pix.sizeimage, 1843200u);
    }
  }
}

TEST(V4l2Output, ContinuesShortWritesFromWhereTheyStopped) {
  struct Case {
    const char* what;
    size_t mostPerWrite;
    std::vector<int> writeErrors;
  };
  const std::vector<Case> cases = {
      {"whole frames", SIZE_MAX, {}},
      {"4000 bytes at a time", 4000, {}},
      {"one odd byte count", 999, {}},
      {"interrupted and full now and then", 65536, {0, EINTR, 0, EAGAIN, EINTR, 0}},
  };
  const auto first = numberedFrameBytes(1, 1280, 720);
  const auto second = numberedFrameBytes(2, 1280, 720);
  for (const auto& each : cases) {
    FakeV4l2Device::Script script;
    script.mostPerWrite = each.mostPerWrite;
    script.writeErrors = each.writeErrors;
    std::vector<uint8_t> received;
    v4l2_format asked{};
    std::string error;
    auto output = lv::reader::makeV4l2Output(
        std::make_unique<FakeV4l2Device>(script, &received, &asked), "fake", 1280, 720, &error);
    ASSERT_TRUE(output) << error;
    ASSERT_TRUE(output->writeFrame(first.data(), &error)) << each.what << ": " << error;
    ASSERT_TRUE(output->writeFrame(second.data(), &error)) << each.what << ": " << error;
    ASSERT_EQ(received.size(), first.size() + second.size()) << each.what;
    EXPECT_TRUE(std::equal(first.begin(), first.end(), received.begin())) << each.what;
    EXPECT_TRUE(std::equal(second.begin(), second.end(), received.begin() + first.size()))
        << each.what;
  }
}

TEST(V4l2Output, AFailingDeviceIsReported) {
  for (bool acceptsNothing : {false, true}) {
    FakeV4l2Device::Script script;
    script.mostPerWrite = 1000;
    if (acceptsNothing) {
      script.acceptsNothing = true;
    } else {
      script.writeErrors = {0, 0, EIO};
    }
    std::vector<uint8_t> received;
    v4l2_format asked{};
    std::string error;
    auto output = lv::reader::makeV4l2Output(
        std::make_unique<FakeV4l2Device>(script, &received, &asked), "fake", 64, 48, &error);
    ASSERT_TRUE(output);
    const auto frame = numberedFrameBytes(1, 64, 48);
    EXPECT_FALSE(output->writeFrame(frame.data(), &error));
    EXPECT_THAT(error, ::testing::HasSubstr(acceptsNothing ? "took no bytes" : "Input/output"));
  }
}

// A v4l2loopback camera, where the machine has one.
std::string findVideoOutputDevice() {
  DIR* devices = opendir("/dev");
  if (!devices) return "";
  std::string found;
  while (dirent* entry = readdir(devices)) {
    const std::string name = entry->d_name;
    if (name.rfind("video", 0) != 0) continue;
    const std::string path = "/dev/" + name;
    const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0) continue;
    v4l2_capability capability{};
    const bool isOutput = ioctl(fd, VIDIOC_QUERYCAP, &capability) == 0 &&
                          (capability.device_caps & V4L2_CAP_VIDEO_OUTPUT);
    close(fd);
    if (isOutput) {
      found = path;
      break;
    }
  }
  closedir(devices);
  return found;
}

TEST_F(ServedStream, ReaderFeedsARealVideoOutputDevice) {
  const std::string device = findVideoOutputDevice();
  if (device.empty()) GTEST_SKIP() << "no V4L2 output device (v4l2loopback) on this machine";
  serve(1280, 720);
  std::string errors;
  EXPECT_EQ(runProgram({kReader, "-q", "--frames", "10", "--v4l2", device}, nullptr, &errors), 0)
      << errors;
}

// --- lumivane-callstate -----------------------------------------------------------------------

class RecordingListenerDelegate : public LVTUCallStateListenerDelegate {
 public:
  bool implements(Operation) const override { return true; }
  void callStateDidChange(LVTUCallStateListener& listener) override {
    std::lock_guard lock(mutex);
    states.push_back(listener.callState());
  }
  std::vector<LVTUCallState> seen() {
    std::lock_guard lock(mutex);
    return states;
  }

 private:
  std::mutex mutex;
  std::vector<LVTUCallState> states;
};

struct Broadcasting : ::testing::Test {
  ThreadExecutor mainThread;
  RecordingListenerDelegate delegate;
  std::shared_ptr<LVTUCallStateListener> listener;

  void SetUp() override { lv::platform::bindMainQueue(&mainThread); }
  void TearDown() override {
    onMain([&] { listener.reset(); });
    lv::platform::bindMainQueue(nullptr);
  }
  void onMain(const std::function<void()>& work) { mainThread.runAndWait(work); }
  void listen() {
    onMain([&] { listener = LVTUCallStateListener::initWithDelegate(&delegate); });
  }
};

TEST_F(Broadcasting, ServesTheInitialQueryAndPostsEveryChange) {
  ChildProcess broadcaster({kCallState, "serve", "--state", "1"});
  ASSERT_TRUE(broadcaster.waitForOutput("serving org.lumivane.lvtucallstatebroadcaster"));
  ::testing::internal::CaptureStdout();
  listen();
  mainThread.drain();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "State : 1\n");
  EXPECT_EQ(listener->callState(), 1);
  ASSERT_TRUE(eventually([&] { return delegate.seen().size() == 1; }));

  broadcaster.write("set 3\n");
  ASSERT_TRUE(broadcaster.waitForOutput("state 3"));
  ASSERT_TRUE(eventually([&] { return delegate.seen().size() == 2; }));
  broadcaster.write("post x5\npost\nset -2\n");
  ASSERT_TRUE(broadcaster.waitForOutput("state -2"));
  ASSERT_TRUE(eventually([&] { return delegate.seen().size() == 4; }));
  EXPECT_EQ(delegate.seen(), (std::vector<LVTUCallState>{1, 3, 0, -2}));

  std::string answer;
  EXPECT_EQ(runProgram({kCallState, "query"}, &answer, nullptr), 0);
  EXPECT_EQ(answer, "-2\n");

  broadcaster.write("set nonsense\nfrobnicate\nquit\n");
  EXPECT_EQ(broadcaster.waitForExit(), 0);
  broadcaster.waitForOutputEnd();
  EXPECT_THAT(broadcaster.errors(), ::testing::HasSubstr("not a state: nonsense"));
  EXPECT_THAT(broadcaster.errors(), ::testing::HasSubstr("unknown command: frobnicate"));
}

TEST_F(Broadcasting, ABroadcasterThatNeverAnswersHoldsTheListenerForTwoSecondsAtMost) {
  ChildProcess broadcaster({kCallState, "serve", "--state", "1", "--never-answer"});
  ASSERT_TRUE(broadcaster.waitForOutput("serving"));
  const auto start = std::chrono::steady_clock::now();
  listen();
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 10s);
  mainThread.drain();
  EXPECT_EQ(listener->callState(), 6);
  EXPECT_TRUE(delegate.seen().empty());
  broadcaster.signal(SIGTERM);
  EXPECT_EQ(broadcaster.waitForExit(), 0);
}

TEST_F(Broadcasting, PostsOneNotificationOnRequest) {
  listen();
  EXPECT_EQ(runProgram({kCallState, "post", " -2"}, nullptr, nullptr), 0);
  EXPECT_EQ(runProgram({kCallState, "post"}, nullptr, nullptr), 0);  // no object: ignored
  EXPECT_EQ(runProgram({kCallState, "post", "1"}, nullptr, nullptr), 0);
  ASSERT_TRUE(eventually([&] { return delegate.seen().size() == 2; }));
  EXPECT_EQ(delegate.seen(), (std::vector<LVTUCallState>{-2, 1}));
}

TEST(LumivaneCallState, RefusesBadArgumentsAndASecondServer) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {{}, 2, "no command"},
      {{"frobnicate"}, 2, "unknown command: frobnicate"},
      {{"serve", "--state", "x"}, 2, "not a state: x"},
      {{"serve", "--state"}, 2, "--state needs a value"},
      {{"serve", "--bogus"}, 2, "unknown option for serve: --bogus"},
      {{"post", "a", "b"}, 2, "at most one text"},
      {{"query"}, 1, "no call-state broadcaster answered"},
  };
  for (const auto& each : cases) {
    std::vector<std::string> command = {kCallState};
    command.insert(command.end(), each.arguments.begin(), each.arguments.end());
    std::string errors;
    EXPECT_EQ(runProgram(command, nullptr, &errors), each.status) << each.reason;
    EXPECT_THAT(errors, ::testing::HasSubstr(each.reason));
  }

  ChildProcess first({kCallState, "serve"});
  ASSERT_TRUE(first.waitForOutput("serving"));
  std::string errors;
  EXPECT_EQ(runProgram({kCallState, "serve"}, nullptr, &errors), 1);
  EXPECT_THAT(errors, ::testing::HasSubstr("already taken"));

  std::string help;
  EXPECT_EQ(runProgram({kCallState, "--help"}, &help, nullptr), 0);
  EXPECT_THAT(help, ::testing::HasSubstr("serve [--state N]"));
}

}  // namespace
