/*
 * Runs the lumivane-reader and lumivane-callstate programs as child processes and checks their
 * exit status, their messages and the bytes they write. The frames come from a sink in this
 * process that the ServedStream fixture feeds, or from a scripted TCP server when a connection has
 * to break at a chosen byte. Each numbered frame carries its number, so a test can read it back
 * and rebuild the expected bytes. The V4L2 writer, the camera feed and the row history are called
 * directly, with a fake device that answers by script and records what it was asked and given. The
 * call-state tests join a broadcaster process and a listener here over a session bus private to
 * this binary.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <netinet/in.h>
#include <png.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "LVCallState/LVTUCallStateListener.h"
#include "LVRemoteFrame/LVPortWriter.h"
#include "LVRemoteFrame/LVRemoteFrameSink.h"
#include "camera.h"
#include "changed_rows.h"
#include "frame_outputs.h"
#include "platform/dbus/distributed_notification_center.h"
#include "platform/dispatch/main_queue.h"
#include "platform/dispatch/thread_executor.h"
#include "port_resolver.h"
#include "support/child_process.h"
#include "support/frames.h"
#include "support/private_bus.h"
#include "support/served_stream.h"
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

// The comma expression makes the registration run while this constant is initialized, before
// main() starts the tests. GoogleTest needs its environments registered before RUN_ALL_TESTS(),
// and the child processes inherit the bus address that the environment sets.
const bool kPrivateBus = (lv::testing::usePrivateSessionBusForAllTests(), true);

const std::string kReader = LUMIVANE_READER_PATH;
const std::string kCallState = LUMIVANE_CALLSTATE_PATH;

// mkdtemp() replaces the six X characters inside `pattern` itself, so after the call the string
// holds the real path. Each call makes a new directory, so tests never share output files.
std::string temporaryDirectory() {
  std::string pattern = ::testing::TempDir() + "lumivane-tools-XXXXXX";
  EXPECT_NE(mkdtemp(pattern.data()), nullptr);
  return pattern;
}

// Opens the file at its end so that tellg() gives its size. A file that cannot be opened gives an
// empty vector, which then fails the callers' size checks.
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
  // A stride of 0 means that the frames lie back to back.
  if (stride == 0) stride = frameBytes;
  // A last piece shorter than a frame is left out: 12289 bytes of 6144-byte frames give two
  // numbers. Callers that care about a partial frame therefore check the size as well.
  for (size_t at = offset; at + frameBytes <= bytes.size(); at += stride) {
    numbers.push_back(numberOf(bytes.data() + at));
  }
  return numbers;
}

// Equal neighbours fail too, so a frame written twice is caught. Gaps pass, since a reader may
// skip frames; an empty list or a single number also passes.
bool strictlyIncreasing(const std::vector<uint64_t>& numbers) {
  for (size_t i = 1; i < numbers.size(); ++i) {
    if (numbers[i] <= numbers[i - 1]) return false;
  }
  return true;
}

using lv::testing::ServedStream;

// --- lumivane-reader --------------------------------------------------------------------------

TEST(LumivaneReader, HelpDescribesTheOptions) {
  std::string output;
  // runProgram() returns an optional ExitStatus, and the comparison with 0 holds only for a child
  // that exited with 0. A timeout (nothing) or a death by signal fails it.
  EXPECT_EQ(runProgram({kReader, "--help"}, &output, nullptr), 0);
  for (const char* option : {"--stream", "--id", "--frames", "--seconds", "--output", "--format",
                             "--png", "--v4l2", "--pipewire", "--delay", "--find-timeout"}) {
    EXPECT_THAT(output, ::testing::HasSubstr(option));
  }
}

// Each case must end in exit status 2 with a message that names the bad argument. Status 2 stands
// for a wrong command line; a run that started properly and then failed gives 1, as the tests
// below expect.
TEST(LumivaneReader, RefusesBadArgumentsWithAReason) {
  struct Case {
    std::vector<std::string> arguments;
    const char* reason;
  };
  // The case with --pipewire directly before --v4l2 expects the "choose one of" message: the word
  // after --pipewire is taken as the next option there, not as a camera name.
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
      {{"--pipewire", ""}, "not a camera name: \"\""},
      {{"--pipewire", "Cam\tera"}, "no control characters"},
      {{"--pipewire", "--v4l2", "/dev/video0"},
       "choose one of --output, --png, --v4l2 and --pipewire"},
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
  // No sink serves RF_2x2, so the search has to run out. The fraction shows that the timeout need
  // not be a whole number of seconds, and keeps the test short.
  EXPECT_EQ(runProgram({kReader, "--stream", "RF_2x2", "--find-timeout", "0.3"}, nullptr, &errors),
            1);
  EXPECT_THAT(errors, ::testing::HasSubstr("no frame server answered for RF_2x2"));
}

// resolvePort() must pass over replies that are empty, not numeric, above 65535 or negative, and
// go on waiting for a usable one. Taking the first reply, or giving up on it, would fail here.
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
  // The test thread stays in this call while the fake server answers through `executor`. The
  // callback that returns false never asks for the search to stop.
  EXPECT_EQ(lv::reader::resolvePort(
                "RF_4x4", 5s, [] { return false; }, &error),
            4321);
  center.removeObserver(fakeServer);
}

// Runs the reader once for each way of identifying itself and of connecting, against a single
// sink. The reader's own messages tell which transport it used; the sink's lines on this process's
// standard output tell how the server classed it.
TEST_F(ServedStream, ReaderIdentifiesItselfAndWritesWholeFramesInOrder) {
  serve(64, 48);
  const std::string directory = temporaryDirectory();
  struct Case {
    std::vector<std::string> arguments;
    bool identifiesAsConferenceReader;
    bool sharedMemory;  // else over TCP
  };
  // 16777216 is 1 with its four bytes reversed (0x01000000), so a server that read the
  // identification in the wrong byte order would take it for the conference reader. The cases with
  // --port and --tcp must not use shared memory.
  const std::vector<Case> cases = {
      {{}, true, true},  // the default identification is 1
      {{"--id", "1"}, true, true},
      {{"--id", "2"}, false, true},
      {{"--id", "16777216"}, false, true},
      {{"--port", std::to_string(sink->stateForTesting().port)}, true, false},
      {{"--tcp"}, true, false},
      {{"--tcp", "--id", "2"}, false, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string path = directory + "/frames" + std::to_string(i) + ".raw";
    std::vector<std::string> command = {kReader, "--stream", streamName(), "--frames",
                                        "5",     "--output", path};
    command.insert(command.end(), cases[i].arguments.begin(), cases[i].arguments.end());
    ::testing::internal::CaptureStdout();
    std::string errors;
    const auto status = runProgram(command, nullptr, &errors);
    // Waits until the server has noticed that the reader left before the captured output is taken.
    // The next case then also starts with no reader connected.
    ASSERT_TRUE(eventually([&] { return sink->stateForTesting().readers() == 0; }));
    const auto lines = linesOf(::testing::internal::GetCapturedStdout());
    EXPECT_EQ(status, 0) << errors;
    const auto frames = contentsOf(path);
    ASSERT_EQ(frames.size(), 5 * frameBytes()) << i;
    // The sink submits a frame about every 10 ms whether or not the reader is ready, so the five
    // numbers need not be consecutive, only rising.
    EXPECT_TRUE(strictlyIncreasing(frameNumbers(frames, frameBytes()))) << i;
    // Byte for byte the frames served, whichever way they came.
    for (size_t k = 0; k < 5; ++k) {
      const auto frame = frames.begin() + std::ptrdiff_t(k * frameBytes());
      // The expected bytes are rebuilt from the number found in the frame itself, because the test
      // cannot know which five frames the reader caught.
      EXPECT_EQ(std::vector<uint8_t>(frame, frame + std::ptrdiff_t(frameBytes())),
                numberedFrameBytes(numberOf(&*frame), width, height))
          << i << ", frame " << k;
    }
    // The message goes to the child's standard error, while the lines counted below come from the
    // sink in this process.
    EXPECT_EQ(errors.find("connected in shared memory") != std::string::npos, cases[i].sharedMemory)
        << i << ": " << errors;
    EXPECT_EQ(countOf(lines, "avconferenced connected!!"),
              cases[i].identifiesAsConferenceReader ? 1u : 0u)
        << i;
    EXPECT_EQ(countOf(lines, "Did accept new socket (waiting to identify)..."), 1u) << i;
  }
}

// Checks the Y4M file twice: byte by byte against the served frames, then with ffprobe, a reader
// that shares no code with the writer.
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
  // For 64 x 48 the planes take 6144 bytes, so a record is 6150 bytes and the file holds the
  // header and three of them.
  const size_t record = 6 + frameBytes();  // "FRAME\n" and the planes
  ASSERT_EQ(bytes.size(), header.size() + 3 * record);
  for (size_t frame = 0; frame < 3; ++frame) {
    const uint8_t* start = bytes.data() + header.size() + frame * record;
    EXPECT_EQ(std::string(start, start + 6), "FRAME\n");
    // The planes hold the frame's samples: Y, then U, then V.
    const uint8_t* planes = start + 6;
    std::vector<uint8_t> packed(frameBytes());
    // With 3072 pixels, the Y plane fills bytes 0 to 3071, U starts at 3072 and V at 3072 + 1536 =
    // 4608.
    const size_t pixels = size_t(width) * height;
    // Rebuilds the packed order Y0 U Y1 V from the planes, two pixels at a time. The result can
    // then be compared with the numbered frame, whose number is readable only in the packed form.
    for (size_t pair = 0; pair < pixels / 2; ++pair) {
      packed[pair * 4] = planes[pair * 2];
      packed[pair * 4 + 1] = planes[pixels + pair];
      packed[pair * 4 + 2] = planes[pair * 2 + 1];
      packed[pair * 4 + 3] = planes[pixels + pixels / 2 + pair];
    }
    EXPECT_EQ(packed, numberedFrameBytes(numberOf(packed), width, height)) << frame;
  }

  std::string probed;
  // -count_frames makes ffprobe decode the stream and count, so a damaged record shows up in the
  // last field as well as in the errors.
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
  // On failure `width` and `height` stay as the caller set them. The caller starts them at 0, so
  // its size assertions stop the test before it indexes the empty result.
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
  // The format has to be chosen between the two read calls: PNG_IMAGE_SIZE depends on it, giving
  // 64 * 48 * 3 = 9216 bytes for a 64 x 48 picture.
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
  *width = image.width;
  *height = image.height;
  return pixels;
}

// Starts the sink and the pump itself rather than through serve(), which submits numbered frames;
// here the colours have to be known. It still uses the fixture's `pump` and `pumping`, so
// stopPump() ends the thread.
TEST_F(ServedStream, ReaderTakesAPngSnapshotInRgb) {
  width = 64;
  height = 48;
  sink = LVRemoteFrameSink::initWithFrameSize({64, 48});
  // Left half white, right half red, as the application's RGB to YUY2 conversion gives them.
  std::vector<uint8_t> frame(frameBytes());
  for (size_t pair = 0; pair < frame.size() / 4; ++pair) {
    // `pair * 2` is the index of the pair's first pixel, and the remainder by `width` is its
    // column. Columns 0 to 31 become white and 32 to 63 red.
    const bool left = (pair * 2) % width < width / 2;
    // Both are in the order Y0 U Y1 V and in limited range, where luma 235 is full white and 128
    // means no colour. The red is the BT.601 one.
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
    // Rows follow one another without padding, three bytes a pixel. Pixel (63, 47) starts at (47 *
    // 64 + 63) * 3 = 9213, the last three of the 9216 bytes.
    const uint8_t* at = &rgb[(size_t(y) * pngWidth + x) * 3];
    return std::vector<int>{at[0], at[1], at[2]};
  };
  EXPECT_EQ(pixel(0, 0), (std::vector<int>{255, 255, 255}));
  EXPECT_EQ(pixel(63, 47), (std::vector<int>{255, 0, 0}));
  EXPECT_EQ(access((path + ".part").c_str(), F_OK), -1);  // no temporary file left
  stopPump();                                             // before `frame` goes
}

TEST_F(ServedStream, ASlowReaderSkipsFramesWhileAFastOneGetsThemAll) {
  // Set before serve() starts the pump, because the pump thread reads this string without a lock.
  slowLabel = "other";  // the slow reader's; the pump keeps pace with the fast one
  // A frame is 1280 * 720 * 2 = 1843200 bytes, so the 40 frames asked of the slow reader come to
  // about 74 MB, well past the buffers mentioned below.
  serve(1280, 720, 20ms);
  const std::string directory = temporaryDirectory();
  ChildProcess fast({kReader, "-q", "--frames", "60", "--output", directory + "/fast.raw"});
  // More frames than the system's socket buffers hold (here up to 32 MB on the reading side), at
  // a pace that even a pump slowed down by a loaded machine outpaces.
  ChildProcess slow({kReader, "-q", "--id", "2", "--frames", "40", "--delay", "100", "--output",
                     directory + "/slow.raw"});
  const auto slowStatus = slow.waitForExit(30s);
  const auto fastStatus = fast.waitForExit(30s);
  ASSERT_EQ(fastStatus, 0) << fast.errors();
  ASSERT_EQ(slowStatus, 0) << slow.errors();
  stopPump();

  const auto fastFrames = frameNumbers(contentsOf(directory + "/fast.raw"), frameBytes());
  const auto slowFrames = frameNumbers(contentsOf(directory + "/slow.raw"), frameBytes());
  ASSERT_EQ(fastFrames.size(), 60u);
  ASSERT_EQ(slowFrames.size(), 40u);
  EXPECT_TRUE(strictlyIncreasing(fastFrames));
  EXPECT_TRUE(strictlyIncreasing(slowFrames));
  // The share of the frames in its span that a reader did not get.
  const auto skipped = [](const std::vector<uint64_t>& frames) {
    // Counts the first and the last number in: frames 1, 2 and 5 span five numbers of which three
    // arrived, so 0.4 were skipped. It needs at least one frame, which the size assertions above
    // ensure.
    const double span = double(frames.back() - frames.front() + 1);
    return (span - double(frames.size())) / span;
  };
  // The slow one skipped frames rather than queueing them (once the system's buffers, which
  // hold a few, were read); the fast one, never skipped by the server, got every frame.
  EXPECT_GT(skipped(slowFrames), 0.0);
  EXPECT_EQ(skipped(fastFrames), 0.0);
  std::lock_guard lock(stateMutex);
  // The pump samples this after each frame it submits. At most one pending write for any peer
  // means that the server drops frames for a slow reader and does not build up a queue.
  EXPECT_LE(mostPendingWrites, 1u);
}

TEST_F(ServedStream, ReaderReportsAServerThatGoesAwayEarly) {
  serve(64, 48);
  ChildProcess reader({kReader, "--stream", streamName(), "--frames", "100000"});
  // The negation binds tighter than the comparison, so this reads (!readers()) == 0 and holds once
  // at least one reader is connected.
  ASSERT_TRUE(eventually([&] { return !sink->stateForTesting().readers() == 0; }));
  std::this_thread::sleep_for(100ms);
  // The pump thread calls into `sink`, so it has to be joined before the sink is released.
  stopPump();
  sink.reset();
  EXPECT_EQ(reader.waitForExit(), 1);
  // The exit can be seen before the reader threads have emptied the child's pipes. Without this
  // wait, the last message could be missing from errors().
  reader.waitForOutputEnd();
  EXPECT_THAT(reader.errors(), ::testing::HasSubstr("the server closed the connection after"));
}

// A server of the test's own on a loopback port: for each connection, sends `bytes` and closes.
class ScriptedServer {
 public:
  // The port is left at 0, so the system picks a free one and getsockname() tells which. The
  // socket already listens when the constructor returns, so a client can connect before the thread
  // reaches accept(). The thread takes a single connection and then ends.
  explicit ScriptedServer(std::vector<uint8_t> bytes) : mBytes(std::move(bytes)) {
    mFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(mFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(listen(mFd, 4), 0);
    socklen_t length = sizeof(address);
    getsockname(mFd, reinterpret_cast<sockaddr*>(&address), &length);
    mPort = ntohs(address.sin_port);
    mThread = std::thread([this] {
      const int peer = accept(mFd, nullptr, nullptr);
      if (peer < 0) return;
      size_t sent = 0;
      while (sent < mBytes.size()) {
        // A reader that leaves early would otherwise raise SIGPIPE and end the whole test process.
        // send() may take only part of the bytes, hence the loop from `sent`.
        const ssize_t count = send(peer, mBytes.data() + sent, mBytes.size() - sent, MSG_NOSIGNAL);
        if (count <= 0) break;
        sent += size_t(count);
      }
      // The close is what the reader sees as the cut: the end of the stream comes right after the
      // last of `mBytes`, wherever in a frame that falls.
      close(peer);
    });
  }
  ~ScriptedServer() {
    // On Linux, shutting down a listening socket wakes a thread blocked in accept(), so the join
    // returns even when no client ever came. The descriptor is closed only after the join, so that
    // its number cannot be reused while the thread still uses it.
    shutdown(mFd, SHUT_RDWR);
    if (mThread.joinable()) mThread.join();
    close(mFd);
  }
  std::string port() const { return std::to_string(mPort); }

 private:
  std::vector<uint8_t> mBytes;
  int mFd = -1;
  uint16_t mPort = 0;
  std::thread mThread;
};

// Tells two endings apart. A stream that stops inside a frame is a failure even with no count
// asked for; one that stops between frames is a failure only when it falls short of the count.
TEST(LumivaneReader, AConnectionCutInTheMiddleOfAFrameIsAFailure) {
  const size_t frameBytes = 64 * 48 * 2;
  struct Case {
    const char* what;
    size_t framesSent;
    size_t extraBytes;
    std::vector<std::string> options;
    int status;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"cut after one and a half frames",
       1,
       frameBytes / 2,
       {},
       1,
       "the connection was cut in the middle of a frame (3072 of 6144 bytes)"},
      {"cut, quietly",
       2,
       1,
       {"-q"},
       1,
       "the connection was cut in the middle of a frame (1 of 6144 bytes)"},
      {"closed between frames", 2, 0, {}, 0, "the server closed the connection"},
      {"closed between frames, short of the count",
       2,
       0,
       {"-n", "5"},
       1,
       "the server closed the connection after 2 of 5 frames"},
      {"cut short of the count", 2, 7, {"-n", "5"}, 1, "cut in the middle of a frame"},
  };
  const std::string directory = temporaryDirectory();
  for (const auto& each : cases) {
    std::vector<uint8_t> bytes;
    for (size_t frame = 1; frame <= each.framesSent; ++frame) {
      const auto content = numberedFrameBytes(frame, 64, 48);
      bytes.insert(bytes.end(), content.begin(), content.end());
    }
    // The extra bytes are the beginning of the frame that would have come next. In the first case
    // 6144 + 3072 bytes are sent, so the reader holds 3072 of 6144 when the stream ends; with 0
    // extra bytes nothing is added.
    const auto partial = numberedFrameBytes(each.framesSent + 1, 64, 48);
    bytes.insert(bytes.end(), partial.begin(), partial.begin() + std::ptrdiff_t(each.extraBytes));
    ScriptedServer server(bytes);
    const std::string path = directory + "/frames.raw";
    // The port is given because the scripted server answers no port requests on the bus.
    std::vector<std::string> command = {kReader,       "--stream", "RF_64x48", "--port",
                                        server.port(), "--output", path};
    command.insert(command.end(), each.options.begin(), each.options.end());
    std::string errors;
    EXPECT_EQ(runProgram(command, nullptr, &errors), each.status) << each.what;
    EXPECT_THAT(errors, ::testing::HasSubstr(each.message)) << each.what;
    // Whole frames only, as they came.
    const auto written = contentsOf(path);
    // The started frame must not reach the file: after 9216 bytes sent, 6144 are written. The
    // cases share one path, so this also shows that each run replaces the file instead of adding
    // to it.
    EXPECT_EQ(written.size(), each.framesSent * frameBytes) << each.what;
    EXPECT_TRUE(std::equal(written.begin(), written.end(), bytes.begin())) << each.what;
  }
}

// Both ways of ending early must look the same to a calling script: status 1, the number of frames
// reached out of the number asked for, and the closing summary.
TEST_F(ServedStream, AnInterruptedRunShortOfItsCountFailsAsAClosedServerDoes) {
  serve(64, 48);
  for (const bool interrupt : {true, false}) {
    ChildProcess reader({kReader, "--stream", streamName(), "--frames", "100000"});
    ASSERT_TRUE(eventually([&] { return peerCount() == 1; }));
    std::this_thread::sleep_for(100ms);
    if (interrupt) {
      reader.signal(SIGINT);
    } else {
      quit();
    }
    EXPECT_EQ(reader.waitForExit(), 1) << interrupt;
    reader.waitForOutputEnd();
    EXPECT_THAT(reader.errors(),
                ::testing::ContainsRegex(std::string(interrupt ? "interrupted"
                                                               : "the server closed "
                                                                 "the connection") +
                                         " after [0-9]+ of 100000 frames"));
    EXPECT_THAT(reader.errors(), ::testing::HasSubstr("received "));  // the summary still comes
  }
}

// The count runs across connections: 40 frames in one file, some from the first sink and the rest
// from the second. At one frame every 10 ms, 40 frames take about 400 ms, so the 50 ms before
// quit() cannot be enough for them.
TEST_F(ServedStream, AReaderThatKeepsRunningFindsARestartedServer) {
  serve(64, 48);
  const std::string path = temporaryDirectory() + "/frames.raw";
  ChildProcess reader({kReader, "--keep-running", "--stream", streamName(), "--frames", "40",
                       "--find-timeout", "1", "--output", path});
  ASSERT_TRUE(eventually([&] { return !sink->stateForTesting().readers() == 0; }));
  std::this_thread::sleep_for(50ms);
  quit();         // the application quits
  serve(64, 48);  // and starts again, on another port
  EXPECT_EQ(reader.waitForExit(), 0);
  reader.waitForOutputEnd();
  EXPECT_THAT(reader.errors(),
              ::testing::HasSubstr("the server closed the connection; looking for it again"));
  EXPECT_EQ(contentsOf(path).size(), 40 * frameBytes());
}

// Puts a long gap between two servers and checks that the reader's time and frame rate leave it
// out. Were the gap counted, 30 frames would seem to have taken over three seconds longer.
TEST_F(ServedStream, TheClosingSummaryCountsOnlyTheTimeFramesFlowed) {
  serve(64, 48, 50ms);
  const auto start = std::chrono::steady_clock::now();
  ChildProcess reader({kReader, "--keep-running", "--stream", streamName(), "--frames", "30",
                       "--find-timeout", "1", "--output", "/dev/null"});
  ASSERT_TRUE(eventually([&] { return peerCount() == 1; }));
  std::this_thread::sleep_for(300ms);
  quit();  // no server, so no frames, for a while
  const auto gapStart = std::chrono::steady_clock::now();
  // The gap is longer than the one second of --find-timeout, so the reader has to go on looking
  // after a search has failed.
  std::this_thread::sleep_for(3s);
  // Timed only after quit() has returned, when the connection is already closed, so the gap is not
  // overstated and the limit below stays fair to the reader.
  const auto gap = std::chrono::steady_clock::now() - gapStart;
  serve(64, 48, 50ms);
  ASSERT_EQ(reader.waitForExit(), 0) << reader.errors();
  const auto whole = std::chrono::steady_clock::now() - start;
  reader.waitForOutputEnd();

  std::smatch summary;
  const std::string errors = reader.errors();
  ASSERT_TRUE(std::regex_search(
      errors, summary,
      std::regex(R"(received 30 frames of 64x48 in ([0-9.]+) s \(([0-9.]+) frames per second\))")))
      << errors;
  const double seconds = std::stod(summary[1]);
  EXPECT_GT(seconds, 0.0);
  // The reader cannot have been connected during the gap (a little slack for noticing the close).
  EXPECT_LE(seconds, std::chrono::duration<double>(whole - gap).count() + 0.5) << errors;
  // The tolerance covers the rounding of both printed numbers.
  EXPECT_NEAR(std::stod(summary[2]), 30 / seconds, 0.25) << errors;
}

// No count was asked for, so a signal is a normal way to end and gives status 0. The same reader
// with an unmet --frames count gives 1, as tested above.
TEST_F(ServedStream, ReaderStopsCleanlyWhenInterrupted) {
  serve(64, 48);
  ChildProcess reader({kReader, "--stream", streamName()});
  ASSERT_TRUE(eventually([&] { return !sink->stateForTesting().readers() == 0; }));
  std::this_thread::sleep_for(100ms);
  reader.signal(SIGTERM);
  EXPECT_EQ(reader.waitForExit(), 0);
  reader.waitForOutputEnd();
  EXPECT_THAT(reader.errors(), ::testing::HasSubstr("received "));
  EXPECT_TRUE(eventually([&] { return sink->stateForTesting().readers() == 0; }));
}

// --- the V4L2 writer, through its seam --------------------------------------------------------

class FakeV4l2Device : public lv::reader::V4l2Device {
 public:
  // How the fake device behaves. The defaults describe an output device that accepts whatever it
  // is asked and takes each write whole; a test changes only the members its case is about.
  struct Script {
    bool isOutput = true;
    bool queryFails = false;
    int formatError = 0;
    // Runs on the caller's own structure after the request was recorded. The record thus keeps
    // what the writer asked for, while the writer sees what the driver made of it.
    std::function<void(v4l2_format&)> driverAdjusts;
    size_t mostPerWrite = SIZE_MAX;
    std::vector<int> writeErrors;  // errno for the n-th write call, 0 for a normal one
    bool acceptsNothing = false;
    int rateError = 0;
    std::optional<v4l2_fract> rateAnswer;  // the period the driver answers with, if not ours
    bool reportsReaders = false;           // v4l2loopback's client-usage events
  };
  // What the writer asked for and what the device got; shared with the test's thread.
  struct Record {
    // Guards all the members below. A CameraFeed uses the device while the test thread reads the
    // record, so both sides have to hold it.
    std::mutex mutex;
    std::vector<uint8_t> received;
    v4l2_format format{};
    std::optional<v4l2_fract> period;
    std::vector<uint32_t> readerCounts;  // events still to deliver
  };
  // The camera takes ownership of the device, so the test keeps its own share of the record to
  // look into afterwards.
  FakeV4l2Device(Script script, std::shared_ptr<Record> record)
      : mScript(std::move(script)), mRecord(std::move(record)) {}

  // Follows ioctl(2): 0 for success, or -1 with errno set. A request that no branch answers ends
  // in EINVAL at the bottom, which is how a device without reader events, or with none pending,
  // replies.
  int ioctl(unsigned long request, void* argument) override {
    std::lock_guard lock(mRecord->mutex);
    if (request == VIDIOC_QUERYCAP) {
      if (mScript.queryFails) {
        errno = ENOTTY;
        return -1;
      }
      auto* capability = static_cast<v4l2_capability*>(argument);
      // In V4L2, `capabilities` describes the whole device and `device_caps` the node that was
      // opened. The first names an output even when the node is a capture one, so a writer that
      // looked only there would accept the wrong node.
      capability->capabilities = V4L2_CAP_DEVICE_CAPS | V4L2_CAP_VIDEO_OUTPUT;
      capability->device_caps = mScript.isOutput ? V4L2_CAP_VIDEO_OUTPUT : V4L2_CAP_VIDEO_CAPTURE;
      return 0;
    }
    if (request == VIDIOC_S_FMT) {
      auto* format = static_cast<v4l2_format*>(argument);
      mRecord->format = *format;
      if (mScript.formatError) {
        errno = mScript.formatError;
        return -1;
      }
      if (mScript.driverAdjusts) mScript.driverAdjusts(*format);
      return 0;
    }
    if (request == VIDIOC_S_PARM) {
      auto* rate = static_cast<v4l2_streamparm*>(argument);
      // `parm` is a union, and `output` is the valid member only for this buffer type.
      if (rate->type != V4L2_BUF_TYPE_VIDEO_OUTPUT) {
        errno = EINVAL;
        return -1;
      }
      // Recorded before the scripted error or answer, so a test can check the requested period
      // even when the rate is refused.
      mRecord->period = rate->parm.output.timeperframe;
      if (mScript.rateError) {
        errno = mScript.rateError;
        return -1;
      }
      if (mScript.rateAnswer) rate->parm.output.timeperframe = *mScript.rateAnswer;
      return 0;
    }
    if (request == VIDIOC_SUBSCRIBE_EVENT && mScript.reportsReaders) {
      const auto* subscription = static_cast<v4l2_event_subscription*>(argument);
      // Other event types fall through to EINVAL, as does every subscription when `reportsReaders`
      // is false.
      if (subscription->type == lv::reader::kV4l2ClientUsageEvent) return 0;
    }
    if (request == VIDIOC_DQEVENT && !mRecord->readerCounts.empty()) {
      auto* event = static_cast<v4l2_event*>(argument);
      *event = {};
      event->type = lv::reader::kV4l2ClientUsageEvent;
      // The event carries the number of readers in the first four bytes of its data. The counts
      // are delivered oldest first.
      std::memcpy(event->u.data, &mRecord->readerCounts.front(), 4);
      mRecord->readerCounts.erase(mRecord->readerCounts.begin());
      return 0;
    }
    errno = EINVAL;
    return -1;
  }

  bool eventPending() override {
    std::lock_guard lock(mRecord->mutex);
    return !mRecord->readerCounts.empty();
  }

  ssize_t write(const void* data, size_t size) override {
    std::lock_guard lock(mRecord->mutex);
    // Failed calls are counted too, so `writeErrors` is indexed by call and not by successful
    // write: with {0, EINTR, 0} the second call fails and stores nothing, and the third takes data
    // again.
    const size_t call = mCalls++;
    if (call < mScript.writeErrors.size() && mScript.writeErrors[call] != 0) {
      errno = mScript.writeErrors[call];
      return -1;
    }
    if (mScript.acceptsNothing) return 0;
    // A short count is a valid result of write(). The caller has to continue from there, and only
    // the bytes taken are recorded.
    const size_t taken = std::min(size, mScript.mostPerWrite);
    const auto* bytes = static_cast<const uint8_t*>(data);
    mRecord->received.insert(mRecord->received.end(), bytes, bytes + taken);
    return ssize_t(taken);
  }

 private:
  Script mScript;
  std::shared_ptr<Record> mRecord;
  size_t mCalls = 0;
};

// Builds the library's own V4L2 camera around a fake device. The path is only a name for the error
// messages, as nothing is opened. The result is null when the device is refused, with the reason
// in `error`.
std::unique_ptr<lv::reader::Camera> fakeV4l2Camera(const FakeV4l2Device::Script& script,
                                                   std::shared_ptr<FakeV4l2Device::Record> record,
                                                   unsigned width, unsigned height,
                                                   std::string* error) {
  return lv::reader::makeV4l2Camera(std::make_unique<FakeV4l2Device>(script, std::move(record)),
                                    "/dev/video9", width, height, error);
}

// A driver may answer a format or rate request with success and other values than those asked for.
// The writer has to compare the answer with its request, and refuse rather than send frames the
// device would misread.
TEST(V4l2Output, AsksForYuyvAtTheStreamsSizeAnd15PerSecondAndRefusesAnythingElse) {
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
  // YUYV rows of 1280 pixels take 2560 bytes; this driver adds 64 bytes of padding to each. Frames
  // written without padding would then appear skewed.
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
  FakeV4l2Device::Script noRate;
  noRate.rateError = ENOTTY;
  cases.push_back({"no frame rate", noRate, "cannot set the frame rate of /dev/video9"});
  FakeV4l2Device::Script thirty;
  // The driver answers with a period, 1/30 s, while the message gives its inverse as a rate, 30/1.
  thirty.rateAnswer = v4l2_fract{1, 30};
  cases.push_back({"another rate", thirty, "does not take 15 frames per second (it answers 30/1)"});
  FakeV4l2Device::Script noPeriod;
  // A period of 0/0 has to be refused on its own account: comparing fractions by cross products
  // would find it equal to 1/15, since 0 * 15 == 1 * 0.
  noPeriod.rateAnswer = v4l2_fract{0, 0};
  cases.push_back({"no period", noPeriod, "does not take 15 frames per second (it answers 0/0)"});
  FakeV4l2Device::Script sameRate;
  // 2/30 s is the same period as 1/15 s, so the comparison has to go by value and not member by
  // member.
  sameRate.rateAnswer = v4l2_fract{2, 30};
  cases.push_back({"the same rate written otherwise", sameRate, nullptr});

  for (auto& each : cases) {
    auto record = std::make_shared<FakeV4l2Device::Record>();
    std::string error;
    auto camera = fakeV4l2Camera(each.script, record, 1280, 720, &error);
    if (!each.error) {
      EXPECT_TRUE(camera) << each.what << ": " << error;
    } else {
      EXPECT_FALSE(camera) << each.what;
      EXPECT_THAT(error, ::testing::HasSubstr(each.error)) << each.what;
    }
    // The request is checked even where the driver's answer was refused. The two devices turned
    // down by the capability query are left out.
    if (!each.script.queryFails && each.script.isOutput) {
      const auto& asked = record->format;
      EXPECT_EQ(asked.type, V4L2_BUF_TYPE_VIDEO_OUTPUT) << each.what;
      EXPECT_EQ(asked.fmt.pix.width, 1280u);
      EXPECT_EQ(asked.fmt.pix.height, 720u);
      EXPECT_EQ(asked.fmt.pix.pixelformat, uint32_t(V4L2_PIX_FMT_YUYV));
      EXPECT_EQ(asked.fmt.pix.field, uint32_t(V4L2_FIELD_NONE));
      // Two bytes a pixel give 1280 * 2 = 2560 bytes per row, and 720 rows give 1843200 bytes.
      EXPECT_EQ(asked.fmt.pix.bytesperline, 2560u);
      EXPECT_EQ(asked.fmt.pix.sizeimage, 1843200u);
    }
    // The accepted cases and those with "rate" in their name are checked for the requested period,
    // so renaming a case can change what is tested.
    if (!each.error || std::string(each.what).find("rate") != std::string::npos) {
      ASSERT_TRUE(record->period) << each.what;
      EXPECT_EQ(record->period->numerator, 1u) << each.what;  // one frame per 1/15 s
      EXPECT_EQ(record->period->denominator, 15u) << each.what;
    }
  }
}

// The device receives a plain stream of bytes, so one byte lost or sent twice after a short write
// would shift every later frame. Two frames are sent to catch a shift that shows only after the
// first.
TEST(V4l2Output, ContinuesShortWritesFromWhereTheyStopped) {
  struct Case {
    const char* what;
    size_t mostPerWrite;
    std::vector<int> writeErrors;
  };
  // At 4000 bytes a call, a frame of 1843200 bytes takes 461 writes, the last one of 3200 bytes.
  // Writes of 999 bytes stop in the middle of a pixel pair. In the last case the second, fourth
  // and fifth calls fail and have to be repeated with the same bytes.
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
    auto record = std::make_shared<FakeV4l2Device::Record>();
    std::string error;
    auto camera = fakeV4l2Camera(script, record, 1280, 720, &error);
    ASSERT_TRUE(camera) << error;
    // present() is given a copy, so `first` and `second` stay unchanged for the comparison below,
    // whatever becomes of the buffer.
    auto shown = first;
    ASSERT_TRUE(camera->present(shown, &error)) << each.what << ": " << error;
    shown = second;
    ASSERT_TRUE(camera->present(shown, &error)) << each.what << ": " << error;
    const auto& received = record->received;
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
    // A write that returns 0 sets no errno and makes no progress. Simply trying again would never
    // end, so it has to be reported as an error of its own.
    if (acceptsNothing) {
      script.acceptsNothing = true;
    } else {
      // The first two calls take 2000 of the 6144 bytes and the third fails, so the error comes in
      // the middle of a frame.
      script.writeErrors = {0, 0, EIO};
    }
    std::string error;
    auto camera =
        fakeV4l2Camera(script, std::make_shared<FakeV4l2Device::Record>(), 64, 48, &error);
    ASSERT_TRUE(camera);
    auto frame = numberedFrameBytes(1, 64, 48);
    EXPECT_FALSE(camera->present(frame, &error));
    EXPECT_THAT(error, ::testing::HasSubstr(acceptsNothing ? "took no bytes" : "Input/output"));
  }
}

// The frames a device received, by number (the dark picture counts as 0).
std::vector<uint64_t> receivedNumbers(FakeV4l2Device::Record& record, unsigned width,
                                      unsigned height) {
  std::lock_guard lock(record.mutex);
  const size_t frameBytes = size_t(width) * height * 2;
  const auto dark = lv::reader::darkFrame(width, height);
  std::vector<uint64_t> numbers;
  // Only whole frames are looked at; the rest of a frame still being written is left for a later
  // call. Callers poll this function while the feed is writing.
  for (size_t at = 0; at + frameBytes <= record.received.size(); at += frameBytes) {
    const uint8_t* frame = record.received.data() + at;
    if (std::equal(dark.begin(), dark.end(), frame)) {
      numbers.push_back(0);
    } else {
      const uint64_t number = numberOf(frame);
      // Rebuilding the frame from its number catches rows mixed from two frames, which reading the
      // number alone would miss.
      EXPECT_TRUE(
          std::equal(frame, frame + frameBytes, numberedFrameBytes(number, width, height).begin()))
          << "frame " << number << " arrived changed";
      numbers.push_back(number);
    }
  }
  return numbers;
}

// Follows a feed through the phases of a run: no server yet, live frames, server gone, one more
// frame, end. The order of what the device received is then checked as a whole.
TEST(CameraFeed, ShowsADarkPictureThenLiveFramesAndRepeatsTheLastWhileNoneCome) {
  auto record = std::make_shared<FakeV4l2Device::Record>();
  std::string error;
  auto camera = fakeV4l2Camera({}, record, 64, 48, &error);
  ASSERT_TRUE(camera) << error;
  lv::reader::CameraFeed feed(std::move(camera), 64, 48);
  EXPECT_TRUE(feed.wanted());  // a device that cannot tell its readers always wants frames

  // Before the server: the dark picture, at the camera's rate.
  ASSERT_TRUE(eventually([&] { return receivedNumbers(*record, 64, 48).size() >= 3; }));
  // Live frames, each once, as they come.
  for (uint64_t number = 1; number <= 5; ++number) {
    auto frame = numberedFrameBytes(number, 64, 48);
    ASSERT_TRUE(feed.takeFrame(frame, &error)) << error;
    // Shorter than the camera's frame period of 1/15 s, about 67 ms, so these frames come faster
    // than the feed would need to repeat one.
    std::this_thread::sleep_for(20ms);
  }
  // The server is away: the last frame again, and again.
  const auto liveCount = [&] {
    const auto numbers = receivedNumbers(*record, 64, 48);
    return size_t(std::count(numbers.begin(), numbers.end(), 5u));
  };
  // Four copies are the live frame 5 and at least three repeats of it.
  ASSERT_TRUE(eventually([&] { return liveCount() >= 4; }));
  auto frame = numberedFrameBytes(6, 64, 48);
  ASSERT_TRUE(feed.takeFrame(frame, &error));
  ASSERT_TRUE(feed.finish(&error)) << error;

  const auto numbers = receivedNumbers(*record, 64, 48);
  const auto firstLive = std::find(numbers.begin(), numbers.end(), 1u);
  ASSERT_NE(firstLive, numbers.end());
  EXPECT_TRUE(std::all_of(numbers.begin(), firstLive, [](uint64_t n) { return n == 0; }));
  // In order, none lost, each live frame before its repeats.
  std::vector<uint64_t> distinct;
  // unique_copy() merges only neighbours that are equal. Repeats therefore disappear, but an older
  // frame shown again after a newer one would stay in the list and fail the comparison.
  std::unique_copy(firstLive, numbers.end(), std::back_inserter(distinct));
  EXPECT_EQ(distinct, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(numbers.back(), 6u);
  // At least three dark pictures came before the first frame and three repeats followed frame 5;
  // both count as repeated.
  EXPECT_GE(feed.counts().repeated, 3u + 3u);
  EXPECT_EQ(feed.counts().live, 6u);
}

// Frames are wanted only while the device's last reported number of readers is above 0. The test
// goes through nobody, two readers and nobody again, and looks at both wanted() and the pictures
// the device got.
TEST(CameraFeed, WantsFramesFromADeviceThatReportsItsReadersOnlyWhileOneReads) {
  FakeV4l2Device::Script script;
  script.reportsReaders = true;
  auto record = std::make_shared<FakeV4l2Device::Record>();
  record->readerCounts = {0};  // the state at subscription
  std::string error;
  auto camera = fakeV4l2Camera(script, record, 64, 48, &error);
  ASSERT_TRUE(camera) << error;
  lv::reader::CameraFeed feed(std::move(camera), 64, 48);
  const auto numbers = [&] { return receivedNumbers(*record, 64, 48); };
  // Nobody reads: no frames wanted, but the device is kept fed with the dark picture (with
  // exclusive_caps a v4l2loopback device is a camera only once something was written).
  ASSERT_TRUE(eventually([&] { return numbers().size() >= 3; }));
  EXPECT_FALSE(feed.wanted());
  EXPECT_FALSE(feed.canRepeatLive());  // no live frame yet

  {
    std::lock_guard lock(record->mutex);
    // The events carry the number of readers at that moment, not a change to it.
    record->readerCounts = {1, 2};  // a browser opens the camera, then a second program
  }
  ASSERT_TRUE(eventually([&] { return feed.wanted(); }));
  auto frame = numberedFrameBytes(7, 64, 48);
  ASSERT_TRUE(feed.takeFrame(frame, &error));
  ASSERT_TRUE(eventually([&] {
    const auto now = numbers();
    return std::count(now.begin(), now.end(), 7u) >= 2;  // shown, then repeated
  }));
  EXPECT_TRUE(feed.canRepeatLive());

  {
    std::lock_guard lock(record->mutex);
    // One of the two programs leaves, then the other; only the 0 ends the wish for frames.
    record->readerCounts = {1, 0};
  }
  // Left after a short grace for a reader that opens it again; the next reader starts from the
  // dark picture, not from the old frame.
  ASSERT_TRUE(eventually([&] { return !feed.wanted(); }));
  ASSERT_TRUE(eventually([&] { return numbers().back() == 0; }));
  // A frame the server says is unchanged is not repeated over the dark picture.
  EXPECT_FALSE(feed.canRepeatLive());
  EXPECT_TRUE(feed.finish(&error)) << error;
  const auto all = numbers();
  const auto firstLive = std::find(all.begin(), all.end(), 7u);
  EXPECT_TRUE(std::all_of(all.begin(), firstLive, [](uint64_t n) { return n == 0; }));
}

// --- the rows a camera copies ------------------------------------------------------------------

using lv::reader::RowSpan;

// Pictures 1 to 9 of 8 rows, each made from the one before by the change listed; memory holding
// picture `held` is brought to `wanted` and must then equal it byte for byte, copying no more
// than `rows`.
TEST(ChangedRows, MemoryHoldingAnOlderPictureIsBroughtToTheNewOneWithTheRowsItLacks) {
  // Row spans are half open: {2, 3} is row 2 alone. `pictures` is indexed by picture number, with
  // unknown memory at 0, so `held` and `wanted` serve as indexes directly.
  constexpr uint32_t kRows = 8;
  constexpr size_t kRowBytes = 4;
  constexpr RowSpan kWhole{0, kRows};
  // What each picture changed since the one before; nothing: not known (it changed everywhere).
  const std::vector<std::optional<RowSpan>> changes = {
      std::nullopt,    // 1, the first
      RowSpan{2, 3},   // 2
      RowSpan{5, 7},   // 3
      RowSpan{},       // 4: the same picture again
      RowSpan{0, 1},   // 5
      std::nullopt,    // 6
      RowSpan{3, 4},   // 7
      RowSpan{6, 12},  // 8: rows past the frame: another size, which changed everything
      RowSpan{1, 2},   // 9
  };
  lv::reader::PictureHistory history(kRows);
  // Picture 0: memory that holds nothing known.
  std::vector<std::vector<uint8_t>> pictures = {std::vector<uint8_t>(kRows * kRowBytes, 0xEE)};
  for (size_t i = 0; i < changes.size(); ++i) {
    auto picture = i == 0 ? std::vector<uint8_t>(kRows * kRowBytes, 0) : pictures.back();
    RowSpan rows = changes[i].value_or(kWhole);
    // A span that ends past the last row cannot belong to a picture of this size, so the whole
    // picture is treated as changed, as the history is expected to do.
    if (rows.bottom > kRows) rows = kWhole;
    for (uint32_t row = rows.top; row < rows.bottom; ++row) {
      // Changed rows are filled with the picture's own number, so a row that was wrongly not
      // copied keeps an older number and shows in the comparison.
      std::fill_n(picture.begin() + std::ptrdiff_t(row * kRowBytes), kRowBytes, uint8_t(i + 1));
    }
    pictures.push_back(picture);
    EXPECT_EQ(history.add(changes[i]), i + 1);
  }

  struct Case {
    const char* what;
    uint64_t held, wanted;
    RowSpan rows;
  };
  // The result is one span that covers every change in between: from picture 1 to 3 the changes
  // {2, 3} and {5, 7} give {2, 7}, although rows 3 and 4 are the same. Any unknown change on the
  // way gives the whole picture. So does going back from 9 to 5, because the history only
  // describes steps forward.
  const Case cases[] = {
      {"one behind", 1, 2, {2, 3}},
      {"two behind", 1, 3, {2, 7}},
      {"two behind across a picture shown again", 3, 5, {0, 1}},
      {"the same picture again", 3, 4, {}},
      {"the picture it holds", 9, 9, {}},
      {"across a change not known", 5, 7, kWhole},
      {"across a change of size", 7, 9, kWhole},
      {"after the change of size", 8, 9, {1, 2}},
      {"memory that holds nothing known (new buffers)", 0, 9, kWhole},
      {"memory that holds a later picture", 9, 5, kWhole},
  };
  for (const Case& each : cases) {
    const RowSpan rows = history.rowsToBring(each.held, each.wanted);
    EXPECT_EQ(rows, each.rows) << each.what << ": rows " << rows.top << " to " << rows.bottom;
    auto memory = pictures[each.held];
    lv::reader::copyRows(memory.data(), pictures[each.wanted].data(), kRowBytes, rows);
    EXPECT_EQ(memory, pictures[each.wanted]) << each.what;
  }

  // Memory older than the history reaches gets every row.
  for (size_t i = 0; i < lv::reader::PictureHistory::kDepth; ++i) history.add(RowSpan{0, 1});
  // Memory with picture 9 is now exactly kDepth pictures behind, the furthest the history can
  // still bridge. One more picture puts it out of reach.
  EXPECT_EQ(history.rowsToBring(9, history.newest()), (RowSpan{0, 1}));
  history.add(RowSpan{0, 1});
  EXPECT_EQ(history.rowsToBring(9, history.newest()), kWhole);
}

// Frames of 64 x 48 from 1 on, each made from the one before by changing three rows, which
// changedRows(n) gives.
struct BandedFrames {
  static constexpr unsigned kWidth = 64, kHeight = 48;
  static RowSpan changedRows(uint64_t n) {
    // Frame 1 changes rows 4 to 6, frame 2 rows 8 to 10, and frame 10 starts again at row 0. The
    // highest row is 38, inside the 48, and consecutive frames never change the same row, so a
    // missed change cannot be hidden by the next one.
    const uint32_t top = uint32_t(4 * n % 40);
    return {top, top + 3};
  }
  // `n` starts at 1. Frames are made in order and kept, because each needs the one before. The
  // result is a copy, so a test can overwrite it as reused memory without spoiling the expected
  // frames.
  std::vector<uint8_t> frame(uint64_t n) {
    while (frames.size() < n) {
      auto next = frames.empty() ? numberedFrameBytes(0, kWidth, kHeight) : frames.back();
      const uint64_t number = frames.size() + 1;
      const RowSpan rows = changedRows(number);
      // A row takes 64 * 2 = 128 bytes, so frame 2 differs from frame 1 in bytes 1024 to 1407.
      std::fill(next.begin() + rows.top * kWidth * 2, next.begin() + rows.bottom * kWidth * 2,
                uint8_t(number));
      frames.push_back(next);
    }
    return frames[n - 1];
  }
  std::vector<std::vector<uint8_t>> frames;
};

// What a fake device received, frame by frame: the number of the banded frame it equals, 0 for
// the dark picture, -1 for anything else.
std::vector<int> receivedBanded(FakeV4l2Device::Record& record, BandedFrames& frames,
                                uint64_t upTo) {
  const size_t frameBytes = size_t(BandedFrames::kWidth) * BandedFrames::kHeight * 2;
  const auto dark = lv::reader::darkFrame(BandedFrames::kWidth, BandedFrames::kHeight);
  std::lock_guard lock(record.mutex);
  std::vector<int> numbers;
  for (size_t at = 0; at + frameBytes <= record.received.size(); at += frameBytes) {
    const auto* frame = record.received.data() + at;
    // The value stays -1 when neither the dark picture nor any frame up to `upTo` matches, which
    // is how rows mixed from two frames or read from reused memory show up.
    int number = std::equal(dark.begin(), dark.end(), frame) ? 0 : -1;
    for (uint64_t n = 1; n <= upTo && number < 0; ++n) {
      const auto expected = frames.frame(n);
      if (std::equal(expected.begin(), expected.end(), frame)) number = int(n);
    }
    numbers.push_back(number);
  }
  return numbers;
}

// Frames lent from the server's memory go to the device straight from there; the copy kept for
// repeats is made only when the memory goes back, and holds the last frame whole however many
// came since it was last brought up to date.
TEST(V4l2Output, AFrameLentFromTheServersMemoryIsRepeatedWholeAfterTheMemoryGoesBack) {
  auto record = std::make_shared<FakeV4l2Device::Record>();
  std::string error;
  auto camera = fakeV4l2Camera({}, record, BandedFrames::kWidth, BandedFrames::kHeight, &error);
  ASSERT_TRUE(camera) << error;
  BandedFrames frames;
  // The server's blocks.
  std::vector<std::vector<uint8_t>> lent = {frames.frame(1), frames.frame(2), frames.frame(3),
                                            frames.frame(4)};
  // With no span given, the change is not known and the whole frame counts as new.
  ASSERT_TRUE(camera->presentBorrowed(lent[0].data(), std::nullopt, &error)) << error;
  ASSERT_TRUE(camera->repeat(&error));
  ASSERT_TRUE(camera->presentBorrowed(lent[1].data(), BandedFrames::changedRows(2), &error));
  camera->letGo();
  ASSERT_TRUE(camera->presentBorrowed(lent[2].data(), BandedFrames::changedRows(3), &error));
  ASSERT_TRUE(camera->presentBorrowed(lent[3].data(), BandedFrames::changedRows(4), &error));
  // Two frames came since the copy was last updated: frame 3 changed rows 12 to 14 and frame 4
  // rows 16 to 18. Copying only frame 4's rows would leave the copy with frame 2's content in the
  // others, and the repeat below would match nothing.
  camera->letGo();
  for (auto& block : lent) std::fill(block.begin(), block.end(), uint8_t(0xAB));  // reused
  ASSERT_TRUE(camera->repeat(&error));
  // The two repeats are the second 1 and the last 4. A repeat read from the overwritten blocks
  // would give -1.
  EXPECT_EQ(receivedBanded(*record, frames, 4), (std::vector<int>{1, 1, 2, 3, 4, 4}));
}

// The camera is told what changed only while it shows the frame before: never across the dark
// picture or frames it skipped, and it never reads memory once it has let go of it.
TEST(CameraFeed, AFrameLentFromTheServersMemoryIsShownWholeAndNeverReadAfterItGoes) {
  FakeV4l2Device::Script script;
  script.reportsReaders = true;
  auto record = std::make_shared<FakeV4l2Device::Record>();
  record->readerCounts = {1};
  std::string error;
  auto camera = fakeV4l2Camera(script, record, BandedFrames::kWidth, BandedFrames::kHeight, &error);
  ASSERT_TRUE(camera) << error;
  lv::reader::CameraFeed feed(std::move(camera), BandedFrames::kWidth, BandedFrames::kHeight);
  BandedFrames frames;
  std::vector<std::vector<uint8_t>> lent = {frames.frame(1), frames.frame(2), frames.frame(3),
                                            frames.frame(4)};
  const auto received = [&] { return receivedBanded(*record, frames, 4); };
  const auto giveBack = [&](size_t block) {
    std::fill(lent[block].begin(), lent[block].end(), uint8_t(0xAB));
  };
  ASSERT_TRUE(eventually([&] { return feed.wanted(); }));
  ASSERT_TRUE(feed.presentBorrowed(lent[0].data(), std::nullopt, &error)) << error;
  ASSERT_TRUE(feed.presentBorrowed(lent[1].data(), BandedFrames::changedRows(2), &error));
  // Frame 2 has replaced frame 1 in the feed, so the first block may be overwritten without a call
  // to letGo().
  giveBack(0);

  // The program stops reading: frame 3 is not shown, and frame 2's memory goes back while frame
  // 2 is still repeated, for a moment, before the dark picture.
  {
    std::lock_guard lock(record->mutex);
    record->readerCounts = {0};
  }
  ASSERT_TRUE(feed.presentBorrowed(lent[2].data(), BandedFrames::changedRows(3), &error));
  // Frame 3 is not shown, but handing it over still has to make the feed give up frame 2's block,
  // because the server may reuse it from now on.
  giveBack(1);
  giveBack(2);
  ASSERT_TRUE(eventually([&] { return !received().empty() && received().back() == 0; }));

  // It reads again: frame 4 follows frame 3 but lands on the dark picture.
  {
    std::lock_guard lock(record->mutex);
    record->readerCounts = {1};
  }
  ASSERT_TRUE(eventually([&] { return feed.wanted(); }));
  // The span tells how frame 4 differs from frame 3, which the device never got. Updating only
  // rows 16 to 18 would leave the rest dark, so the feed has to ignore the span and show the frame
  // whole.
  ASSERT_TRUE(feed.presentBorrowed(lent[3].data(), BandedFrames::changedRows(4), &error));
  feed.letGo();
  giveBack(3);
  // At least two of the three copies are repeats, and they have to come from the feed's own copy
  // now that the block is overwritten.
  ASSERT_TRUE(eventually([&] {
    const auto now = received();
    return std::count(now.begin(), now.end(), 4) >= 3;
  }));
  ASSERT_TRUE(feed.finish(&error)) << error;

  const auto numbers = received();
  EXPECT_EQ(std::count(numbers.begin(), numbers.end(), -1), 0) << "a frame arrived garbled";
  EXPECT_EQ(std::count(numbers.begin(), numbers.end(), 3), 0);
  std::vector<int> distinct;
  std::unique_copy(std::find(numbers.begin(), numbers.end(), 1), numbers.end(),
                   std::back_inserter(distinct));
  // Frame 3 never appears, and the dark picture stands between frame 2 and frame 4.
  EXPECT_EQ(distinct, (std::vector<int>{1, 2, 0, 4}));
}

// A v4l2loopback camera, where the machine has one.
std::string findVideoOutputDevice() {
  DIR* devices = opendir("/dev");
  if (!devices) return "";
  std::string found;
  while (dirent* entry = readdir(devices)) {
    const std::string name = entry->d_name;
    // Searching backwards from position 0 can match only there, so this tests whether the name
    // begins with "video".
    if (name.rfind("video", 0) != 0) continue;
    const std::string path = "/dev/" + name;
    // A node that cannot be opened, for lack of permission for example, is passed over. Each one
    // is closed again before the search goes on, so the test holds no device when the reader opens
    // it.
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
  ChildProcess reader({kReader, "-q", "--frames", "10", "--v4l2", device});
  // A program reading the camera, for a device that tells the reader whether one does.
  std::atomic<bool> reading{true};
  // Reads until told to stop, opening the device again when a read returns 0. A failed open or a
  // read without data is just tried again a little later, since the reader may not have set up the
  // device yet.
  std::thread camera([&] {
    std::vector<uint8_t> frame(frameBytes());
    while (reading) {
      const int fd = open(device.c_str(), O_RDONLY | O_NONBLOCK);
      if (fd < 0) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      while (reading && read(fd, frame.data(), frame.size()) != 0) std::this_thread::sleep_for(5ms);
      close(fd);
    }
  });
  EXPECT_EQ(reader.waitForExit(), 0) << reader.errors();
  // Cleared before the join, as the thread's loops end only on this flag.
  reading = false;
  camera.join();
}

// --- lumivane-callstate -----------------------------------------------------------------------

class RecordingListenerDelegate : public LVTUCallStateListenerDelegate {
 public:
  // Claims every optional operation, so the listener does not leave out callStateDidChange().
  bool implements(Operation) const override { return true; }
  void callStateDidChange(LVTUCallStateListener& listener) override {
    // The callback and seen() run on different threads; seen() returns a copy so that the test can
    // compare it without holding the lock.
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

// Gives the listener a main queue served by `mainThread`, leaving the test thread free to drive
// child processes and wait. The delegate is declared before the listener and so outlives it.
struct Broadcasting : ::testing::Test {
  ThreadExecutor mainThread;
  RecordingListenerDelegate delegate;
  std::shared_ptr<LVTUCallStateListener> listener;

  void SetUp() override { lv::platform::bindMainQueue(&mainThread); }
  void TearDown() override {
    // The listener is released on the thread where it was made, and before the main queue is
    // unbound from that thread.
    onMain([&] { listener.reset(); });
    lv::platform::bindMainQueue(nullptr);
  }
  void onMain(const std::function<void()>& work) { mainThread.runAndWait(work); }
  // Returns only once the listener is built, including its initial query. A broadcaster that is to
  // answer the query has to be serving before this call.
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
  // A text that is not a number arrives as state 0, a post without text is ignored, and the set
  // gives -2. The three commands thus add two states, bringing the list from two to four.
  broadcaster.write("post x5\npost\nset -2\n");
  ASSERT_TRUE(broadcaster.waitForOutput("state -2"));
  ASSERT_TRUE(eventually([&] { return delegate.seen().size() == 4; }));
  EXPECT_EQ(delegate.seen(), (std::vector<LVTUCallState>{1, 3, 0, -2}));

  std::string answer;
  EXPECT_EQ(runProgram({kCallState, "query"}, &answer, nullptr), 0);
  EXPECT_EQ(answer, "-2\n");

  // The two bad commands are reported on standard error and do not end the broadcaster, which
  // still obeys the quit after them.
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
  // The lower limit, a little under two seconds, shows that the listener really waited for the
  // answer. The upper one is wide so that a loaded machine does not fail the test.
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 10s);
  mainThread.drain();
  // Without an answer the listener's state is 6, and the delegate is not told of any change.
  EXPECT_EQ(listener->callState(), 6);
  EXPECT_TRUE(delegate.seen().empty());
  broadcaster.signal(SIGTERM);
  EXPECT_EQ(broadcaster.waitForExit(), 0);
}

TEST_F(Broadcasting, PostsOneNotificationOnRequest) {
  listen();
  // The leading space is accepted and the number still read as -2. No broadcaster runs in this
  // test, so the delegate sees only posted states.
  EXPECT_EQ(runProgram({kCallState, "post", " -2"}, nullptr, nullptr), 0);
  EXPECT_EQ(runProgram({kCallState, "post"}, nullptr, nullptr), 0);  // no object: ignored
  EXPECT_EQ(runProgram({kCallState, "post", "1"}, nullptr, nullptr), 0);
  ASSERT_TRUE(eventually([&] { return delegate.seen().size() == 2; }));
  EXPECT_EQ(delegate.seen(), (std::vector<LVTUCallState>{-2, 1}));
}

TEST_F(Broadcasting, RefusesATextThatDBusCannotCarryAndPostsNothing) {
  listen();
  struct Case {
    std::string text;
    const char* reason;
  };
  // The position in each reason is that of the first byte of the bad sequence, so the truncated
  // character after "3" is at byte 1. The bytes ef bf be are well-formed UTF-8 for U+FFFE, which
  // is refused with a reason of its own.
  const std::vector<Case> cases = {
      {"\xff", "not valid UTF-8 (at byte 0)"},
      {"3\xc3", "not valid UTF-8 (at byte 1)"},         // cut short
      {"\xc0\xb3", "not valid UTF-8 (at byte 0)"},      // an overlong '3'
      {"\xed\xa0\x80", "not valid UTF-8 (at byte 0)"},  // a UTF-16 surrogate
      {"1\xef\xbf\xbe", "not a character (at byte 1)"},
      {std::string("3\0"
                   "1",
                   3),
       "it holds a NUL byte"},
  };
  // On the command line (a NUL byte cannot be in an argument) ...
  for (const auto& each : cases) {
    if (each.text.find('\0') != std::string::npos) continue;
    std::string output, errors;
    EXPECT_EQ(runProgram({kCallState, "post", each.text}, &output, &errors), 2) << each.reason;
    EXPECT_THAT(errors, ::testing::HasSubstr("not posted: the text cannot travel on D-Bus"));
    EXPECT_THAT(errors, ::testing::HasSubstr(each.reason));
  }
  // ... and as a command of the running broadcaster.
  ChildProcess broadcaster({kCallState, "serve"});
  ASSERT_TRUE(broadcaster.waitForOutput("serving"));
  // Each text is joined as a std::string, which keeps the NUL byte inside it, so the broadcaster's
  // input can carry the case that an argument cannot.
  for (const auto& each : cases) broadcaster.write("post " + each.text + "\n");
  broadcaster.write("post 1\n");  // a good one last, to know the others were handled
  ASSERT_TRUE(broadcaster.waitForOutput("posted 1"));
  ASSERT_TRUE(eventually([&] { return delegate.seen().size() == 1; }));
  // Gives a notification that was wrongly posted time to arrive; without the pause its absence
  // would prove nothing.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(delegate.seen(), (std::vector<LVTUCallState>{1}));
  EXPECT_EQ(countOf(linesOf(broadcaster.output()), "posted 1"), 1u);
  // Three of the refused texts would come out as 3 if they were cut at the bad byte or if the
  // overlong form were decoded.
  EXPECT_THAT(broadcaster.output(), ::testing::Not(::testing::HasSubstr("posted 3")));
  for (const auto& each : cases)
    EXPECT_THAT(broadcaster.errors(), ::testing::HasSubstr(each.reason));
  // A text of any language travels.
  EXPECT_EQ(
      runProgram({kCallState, "post", "\xc3\xa9t\xc3\xa9 \xf0\x9f\x93\x9e"}, nullptr, nullptr), 0);
  broadcaster.write("quit\n");
  EXPECT_EQ(broadcaster.waitForExit(), 0);
}

TEST(LumivaneCallState, RefusesBadArgumentsAndASecondServer) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    const char* reason;
  };
  // Wrong usage gives status 2, while a query that nobody answers gives 1. The query case relies
  // on no broadcaster running yet, so these cases have to come before `first` is started.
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
  // The first server must hold the bus name before the second one starts; otherwise either of them
  // could get it.
  ASSERT_TRUE(first.waitForOutput("serving"));
  std::string errors;
  EXPECT_EQ(runProgram({kCallState, "serve"}, nullptr, &errors), 1);
  EXPECT_THAT(errors, ::testing::HasSubstr("already taken"));

  std::string help;
  EXPECT_EQ(runProgram({kCallState, "--help"}, &help, nullptr), 0);
  EXPECT_THAT(help, ::testing::HasSubstr("serve [--state N]"));
}

}  // namespace
