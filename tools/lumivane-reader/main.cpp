// lumivane-reader: reads Lumivane's frame stream like a video call's camera reader and writes
// the frames to a file, a PNG picture, a V4L2 output device or a PipeWire camera. See --help.

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "call_detector.h"
#include "camera.h"
#include "frame_connection.h"
#include "frame_outputs.h"
#include "pipewire_camera.h"
#include "platform/net/shared_frames.h"
#include "platform/system/interrupt_signals.h"
#include "port_resolver.h"
#include "reader_options.h"
#include "service_readiness.h"
#include "shared_frame_connection.h"
#include "v4l2_output.h"

namespace {

using namespace lv::reader;
using Clock = std::chrono::steady_clock;
using lv::platform::interruptRequested;

class Reader {
 public:
  // Keeps a reference, so the options must outlive the Reader; main() holds them until run()
  // returns.
  explicit Reader(const ReaderOptions& options) : mOptions(options) {}

  // Returns the process's exit status: 0, or the 1 that fail() gives.
  int run() {
    std::string error;
    if (!openOutput(&error)) return fail(error);
    // Sized once for all connections. takeFrame() may swap the block, but for one of the same
    // size, so readFromServer() can rely on mFrame.size().
    mFrame.resize(mOptions.frameBytes());
    int status = 0;
    for (;;) {
      Outcome outcome = awaitDemand(&error);
      if (outcome == Outcome::wanted) outcome = readFromServer(&error);
      // Goes straight back to awaitDemand() without the one-second pause below, since the server
      // has not failed. That call then blocks until a program wants frames again.
      if (outcome == Outcome::released) {
        say("no program uses the camera now; leaving the frame server");
        continue;
      }
      if (outcome == Outcome::done) break;
      if (outcome == Outcome::outputFailed) {
        status = fail(error);
        break;
      }
      // What is left here is serverGone or failed. With --frames 100 and 40 received, a server
      // that closes in an orderly way still counts as a failure; without --frames it does not.
      const bool incomplete = mOptions.frames && mCount < *mOptions.frames;
      if (!mOptions.keepRunning) {
        if (outcome == Outcome::failed) {
          status = fail(error);
        } else if (incomplete) {
          status = fail("the server closed the connection after " + countSoFar());
        } else {
          say("the server closed the connection");
        }
        break;
      }
      say((outcome == Outcome::failed ? error : std::string("the server closed the connection")) +
          "; looking for it again");
      // The pause keeps a server that refuses or drops connections at once from being tried in a
      // tight loop.
      if (!pauseFor(std::chrono::seconds(1))) break;  // interrupted or out of time
    }
    // Stopped short of its count: as much a failure as a server that stops there.
    if (status == 0 && interruptRequested() && mOptions.frames && mCount < *mOptions.frames) {
      status = fail("interrupted after " + countSoFar());
    }
    // Reached after failures too, so that the output is finished and the file closed whatever
    // ended the loop.
    return finish(status);
  }

 private:
  // What a step of run() ended with: wanted lets reading begin, released returns to waiting, and
  // done and outputFailed end the loop. After serverGone and failed, keepRunning decides between
  // another attempt and the end.
  enum class Outcome { wanted, released, done, serverGone, failed, outputFailed };

  // Dereferences mOptions.frames, so callers must first know that a count was asked for.
  std::string countSoFar() const {
    return std::to_string(mCount) + " of " + std::to_string(*mOptions.frames) + " frames";
  }

  // A camera needs frames only while some program uses it; other outputs always do.
  Outcome awaitDemand(std::string* error) {
    if (!mFeed) return Outcome::wanted;
    bool said = false;
    for (;;) {
      // Looked at before the stop conditions, so a broken camera is reported as an error even when
      // the time is up as well.
      if (const auto failure = mFeed->failure()) {
        *error = *failure;
        return Outcome::outputFailed;
      }
      // mDeadline is unset until the first connection, so the wait for the first program does not
      // use up --seconds.
      if (interruptRequested() || (mDeadline && Clock::now() >= *mDeadline)) return Outcome::done;
      if (mFeed->wanted()) return Outcome::wanted;
      if (!said) say("waiting for a program to use the camera");
      said = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // False for outputs that are not cameras, whose reading is therefore never cut short for lack of
  // demand.
  bool released() const { return mFeed && !mFeed->wanted(); }

  // One connection: finds the server, connects and reads until done or the connection ends.
  Outcome readFromServer(std::string* error) {
    const auto shouldStop = [this] { return interruptRequested() || released(); };
    const auto stopped = [this] {
      return interruptRequested() || !released() ? Outcome::done : Outcome::released;
    };
    uint16_t port;
    if (mOptions.port) {
      port = *mOptions.port;
    } else {
      const auto timeout = std::chrono::milliseconds(int64_t(mOptions.findTimeoutSeconds * 1000));
      const auto found = resolvePort(mOptions.streamName, timeout, shouldStop, error);
      if (shouldStop()) return stopped();
      if (!found) return Outcome::failed;
      port = *found;
      say(mOptions.streamName + " is served on port " + std::to_string(port));
    }
    std::unique_ptr<SharedFrameConnection> shared;
    if (!mOptions.tcpOnly && !mOptions.port) {
      std::string why;
      const std::string path =
          lv::platform::sharedframes::socketPath(mOptions.streamName, port, &why);
      if (!path.empty()) {
        shared = SharedFrameConnection::connect(path, mOptions.identification, mOptions.width,
                                                mOptions.height, &why);
      }
      if (!shared) say("frames over TCP (" + why + ")");
    }
    std::unique_ptr<FrameConnection> connection;
    if (!shared) {
      connection = FrameConnection::connectToLocalPort(port, error);
      if (!connection || !connection->sendIdentification(mOptions.identification, error)) {
        return Outcome::failed;
      }
    }
    say(std::string(shared ? "connected in shared memory" : "connected") + ", identified as " +
        std::to_string(mOptions.identification));
    // The summary's rate counts only the time connected: not the pauses between camera uses,
    // nor the time spent looking for a server that went away.
    struct Connected {
      Clock::duration& total;
      const Clock::time_point since = Clock::now();
      ~Connected() { total += Clock::now() - since; }
    } connected{mConnectedTime};
    if (!mStart) {
      mStart = Clock::now();
      if (mOptions.seconds) {
        mDeadline = *mStart + std::chrono::microseconds(int64_t(*mOptions.seconds * 1e6));
      }
    }
    // A camera that takes frames into its own memory gets them read there: no copy.
    FrameDestination* destination = mFeed ? mFeed->liveDestination() : nullptr;
    if (shared) return readShared(*shared, shouldStop, stopped, error);
    for (;;) {
      const auto result =
          destination
              ? connection->readFrame(*destination, mFrame.size(), mDeadline, shouldStop, error)
              : connection->readFrame(mFrame.data(), mFrame.size(), mDeadline, shouldStop, error);
      if (result == FrameConnection::Result::failed || result == FrameConnection::Result::cut) {
        return Outcome::failed;
      }
      if (result == FrameConnection::Result::stopped) return stopped();
      if (result == FrameConnection::Result::ended) return Outcome::serverGone;
      const bool taken = destination ? mFeed->presentReceived(error)
                                     : !mOutput || mOutput->takeFrame(mFrame, error);
      if (!taken) return Outcome::outputFailed;
      ++mCount;
      if (mOptions.frames && mCount >= *mOptions.frames) return Outcome::done;
      pauseFor(std::chrono::milliseconds(mOptions.delayMilliseconds));
    }
  }

  // Frames from shared memory: each is written once, from the server's block into the output
  // (a camera's own buffer where it has one, and there only the rows it changed), and the block
  // goes back once the next one has come and been shown. A frame the server says is the one
  // before costs a camera only its repeat.
  template <typename Stopped>
  Outcome readShared(SharedFrameConnection& shared, const std::function<bool()>& shouldStop,
                     const Stopped& stopped, std::string* error) {
    // Nothing reads the server's memory once the connection goes.
    struct LetGo {
      CameraFeed* feed;
      ~LetGo() {
        if (feed) feed->letGo();
      }
    } letGo{mFeed};
    for (;;) {
      const uint8_t* frame = nullptr;
      bool repeated = false;
      std::optional<RowSpan> changed;
      const auto result =
          shared.nextFrame(&frame, &repeated, &changed, mDeadline, shouldStop, error);
      if (result == FrameConnection::Result::failed || result == FrameConnection::Result::cut) {
        return Outcome::failed;
      }
      if (result == FrameConnection::Result::stopped) return stopped();
      if (result == FrameConnection::Result::ended) return Outcome::serverGone;
      bool taken = true;
      if (repeated && mFeed && mFeed->canRepeatLive()) {
        // The camera still has it: shown again without being written anew.
        taken = mFeed->presentRepeated(error);
      } else if (mFeed) {
        taken = mFeed->presentBorrowed(frame, changed, error);
      } else if (mOutput) {
        taken = mOutput->writeFrame(frame, error);
      }
      if (!taken) return Outcome::outputFailed;
      ++mCount;
      if (mOptions.frames && mCount >= *mOptions.frames) return Outcome::done;
      pauseFor(std::chrono::milliseconds(mOptions.delayMilliseconds));
    }
  }

  bool openOutput(std::string* error) {
    const auto& path = mOptions.outputPath;
    switch (mOptions.output) {
      case OutputKind::none:
        return true;
      case OutputKind::raw:
      case OutputKind::y4m:
        mFile = path == "-" ? stdout : std::fopen(path.c_str(), "wb");
        if (!mFile) {
          *error = "cannot create " + path;
          return false;
        }
        mOutput = mOptions.output == OutputKind::raw
                      ? makeRawOutput(mFile, mOptions.width, mOptions.height)
                      : makeY4mOutput(mFile, mOptions.width, mOptions.height);
        return true;
      case OutputKind::png:
        mOutput = makePngOutput(path, mOptions.width, mOptions.height);
        return true;
      case OutputKind::v4l2: {
        auto device = openV4l2Device(path, error);
        if (!device) return false;
        if (!feed(
                makeV4l2Camera(std::move(device), path, mOptions.width, mOptions.height, error))) {
          return false;
        }
        detectCalls({}, path);
        return true;
      }
      case OutputKind::pipewire: {
        PipeWireCameraSettings settings;
        settings.description = mOptions.cameraName;
        settings.nodeName = pipeWireNodeName(mOptions.cameraName);
        settings.width = mOptions.width;
        settings.height = mOptions.height;
        settings.keepTrying = mOptions.keepRunning;
        // A camera unit is started once its node can be found, so that the camera portal,
        // started after it, lists it.
        settings.published = notifyServiceReady;
        if (!feed(makePipeWireCamera(
                settings, [this](const std::string& message) { say(message); }, error))) {
          return false;
        }
        detectCalls(settings.nodeName, {});
        return true;
      }
    }
    return false;
  }

  // A call is a program that uses this camera and records from a microphone meanwhile: the
  // camera tells Lumivane so, where no call-state broadcaster does.
  void detectCalls(const std::string& node, const std::string& device) {
    if (mOptions.noCallDetection) return;
    // Marked in the user's runtime folder while a call is announced, by camera.
    std::string marker, why;
    const std::string folder = lv::platform::sharedframes::runtimeFolder(&why);
    if (!folder.empty() && lv::platform::sharedframes::isPrivateFolder(folder, true, &why)) {
      std::string camera = node.empty() ? device : node;
      for (char& c : camera) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '_';
      }
      marker = folder + "/call-announced-" + camera;
    }
    mAnnouncer = std::make_unique<CallStateAnnouncer>(
        [this](const std::string& line) { say(line); }, marker);
    CallDetector::Settings settings;
    settings.cameraNode = node;
    settings.cameraDevice = device;
    settings.say = [this](const std::string& line) { say(line); };
    settings.changed = [announcer = mAnnouncer.get()](bool inCall) { announcer->set(inCall); };
    mDetector = CallDetector::start(std::move(settings));
  }

  // Takes over a camera, or passes on a null one as failure with the maker's `error` already set.
  // mFeed stays valid because mOutput is not replaced afterwards.
  bool feed(std::unique_ptr<Camera> camera) {
    if (!camera) return false;
    auto feed = std::make_unique<CameraFeed>(std::move(camera), mOptions.width, mOptions.height);
    mFeed = feed.get();
    mOutput = std::move(feed);
    return true;
  }

  int finish(int status) {
    std::string error;
    // The output is finished before `status` is looked at, so it happens after an earlier failure
    // too; the first failure is the one that sets the status.
    if (mOutput && !mOutput->finish(&error) && status == 0) status = fail(error);
    // fclose() writes out what stdio still buffers, so a full disk may show up no earlier than
    // here.
    if (mFile && mFile != stdout && std::fclose(mFile) != 0 && status == 0) {
      status = fail("cannot write " + mOptions.outputPath);
    }
    const double seconds = std::chrono::duration<double>(mConnectedTime).count();
    char rate[64];
    // 150 frames over 10 connected seconds give "10.00 s (15.0 frames per second)"; a run that
    // never connected gives a rate of 0 instead of dividing by zero.
    std::snprintf(rate, sizeof(rate), "%.2f s (%.1f frames per second)", seconds,
                  seconds > 0 ? double(mCount) / seconds : 0.0);
    say("received " + std::to_string(mCount) + " frames of " + std::to_string(mOptions.width) +
        "x" + std::to_string(mOptions.height) + " in " + rate);
    return status;
  }

  // Waits, cut short by a stop or the end of the reading time; false when cut short.
  bool pauseFor(Clock::duration duration) {
    const auto until = Clock::now() + duration;
    for (;;) {
      if (interruptRequested() || (mDeadline && Clock::now() >= *mDeadline)) return false;
      const auto now = Clock::now();
      if (now >= until) return true;
      // Sleeps in slices of at most 20 ms so that an interrupt is noticed soon: a 50 ms wait is
      // about 20, 20 and 10.
      std::this_thread::sleep_for(
          std::min<Clock::duration>(until - now, std::chrono::milliseconds(20)));
    }
  }

  // Messages go to standard error because standard output may be carrying the frames.
  void say(const std::string& message) const {
    if (!mOptions.quiet) std::cerr << "lumivane-reader: " << message << std::endl;
  }

  // Prints even with `quiet` set, and returns the exit status so that callers can report and
  // assign in one step.
  int fail(const std::string& message) const {
    std::cerr << "lumivane-reader: " << message << std::endl;
    return 1;
  }

  const ReaderOptions& mOptions;
  std::FILE* mFile = nullptr;
  std::unique_ptr<FrameOutput> mOutput;
  CameraFeed* mFeed = nullptr;  // mOutput, when it is a camera
  std::unique_ptr<CallStateAnnouncer> mAnnouncer;
  std::unique_ptr<CallDetector> mDetector;  // ends before the announcer and the camera
  std::vector<uint8_t> mFrame;
  uint64_t mCount = 0;
  std::optional<Clock::time_point> mStart;     // of the first connection
  std::optional<Clock::time_point> mDeadline;  // --seconds after it
  Clock::duration mConnectedTime{};            // of all connections together
};

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  const auto options = parseReaderOptions(std::vector<std::string>(argv + 1, argv + argc), &error);
  if (!options) {
    std::cerr << "lumivane-reader: " << error << "\nTry 'lumivane-reader --help'." << std::endl;
    return 2;
  }
  if (options->help) {
    std::cout << readerUsage();
    return 0;
  }
  if (options->version) {
    std::cout << "lumivane-reader " LUMIVANE_VERSION "\n";
    return 0;
  }
  lv::platform::installInterruptHandlers();
  return Reader(*options).run();
}
