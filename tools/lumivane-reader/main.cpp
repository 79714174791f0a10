// lumivane-reader: reads Lumivane's frame stream like a video call's camera reader and writes
// the frames to a file, a PNG picture or a V4L2 output device. See --help.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frame_connection.h"
#include "frame_outputs.h"
#include "port_resolver.h"
#include "reader_options.h"
#include "v4l2_output.h"

namespace {

using namespace lv::reader;
using Clock = std::chrono::steady_clock;

volatile sig_atomic_t gInterrupted = 0;

void interrupt(int) { gInterrupted = 1; }

bool interrupted() { return gInterrupted != 0; }

void installSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = interrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a closed output shows as a failed write
}

class Reader {
 public:
  explicit Reader(const ReaderOptions& options) : mOptions(options) {}

  int run() {
    std::string error;
    if (!openOutput(&error)) return fail(error);

    uint16_t port;
    if (mOptions.port) {
      port = *mOptions.port;
    } else {
      const auto timeout = std::chrono::milliseconds(int64_t(mOptions.findTimeoutSeconds * 1000));
      const auto found = resolvePort(mOptions.streamName, timeout, interrupted, &error);
      if (!found) return interrupted() ? 0 : fail(error);
      port = *found;
      say(mOptions.streamName + " is served on port " + std::to_string(port));
    }

    auto connection = FrameConnection::connectToLocalPort(port, &error);
    if (!connection || !connection->sendIdentification(mOptions.identification, &error)) {
      return fail(error);
    }
    say("connected, identified as " + std::to_string(mOptions.identification));
    return receive(*connection);
  }

 private:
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
        mOutput = makeV4l2Output(std::move(device), path, mOptions.width, mOptions.height, error);
        return mOutput != nullptr;
      }
    }
    return false;
  }

  int receive(FrameConnection& connection) {
    std::vector<uint8_t> frame(mOptions.frameBytes());
    const auto start = Clock::now();
    std::optional<Clock::time_point> deadline;
    if (mOptions.seconds) {
      deadline = start + std::chrono::microseconds(int64_t(*mOptions.seconds * 1e6));
    }
    uint64_t count = 0;
    std::string error;
    int status = 0;
    for (;;) {
      const auto result =
          connection.readFrame(frame.data(), frame.size(), deadline, interrupted, &error);
      if (result == FrameConnection::Result::failed) {
        status = fail(error);
        break;
      }
      if (result == FrameConnection::Result::stopped) break;
      if (result == FrameConnection::Result::ended) {
        if (mOptions.frames && count < *mOptions.frames) {
          status = fail("the server closed the connection after " + std::to_string(count) + " of " +
                        std::to_string(*mOptions.frames) + " frames");
        } else {
          say("the server closed the connection");
        }
        break;
      }
      if (mOutput && !mOutput->writeFrame(frame.data(), &error)) {
        status = fail(error);
        break;
      }
      ++count;
      if (mOptions.frames && count >= *mOptions.frames) break;
      pause(deadline);
    }
    if (mOutput && !mOutput->finish(&error) && status == 0) status = fail(error);
    if (mFile && mFile != stdout && std::fclose(mFile) != 0 && status == 0) {
      status = fail("cannot write " + mOptions.outputPath);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    char rate[64];
    std::snprintf(rate, sizeof(rate), "%.2f s (%.1f frames per second)", seconds,
                  seconds > 0 ? double(count) / seconds : 0.0);
    say("received " + std::to_string(count) + " frames of " + std::to_string(mOptions.width) + "x" +
        std::to_string(mOptions.height) + " in " + rate);
    return status;
  }

  // The per-frame delay of a slow reader, cut short by a stop.
  void pause(const std::optional<Clock::time_point>& deadline) {
    const auto until = Clock::now() + std::chrono::milliseconds(mOptions.delayMilliseconds);
    while (Clock::now() < until && !interrupted() && !(deadline && Clock::now() >= *deadline)) {
      std::this_thread::sleep_for(
          std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(20)));
    }
  }

  void say(const std::string& message) const {
    if (!mOptions.quiet) std::cerr << "lumivane-reader: " << message << std::endl;
  }

  int fail(const std::string& message) const {
    std::cerr << "lumivane-reader: " << message << std::endl;
    return 1;
  }

  const ReaderOptions& mOptions;
  std::FILE* mFile = nullptr;
  std::unique_ptr<FrameOutput> mOutput;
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
  installSignalHandlers();
  return Reader(*options).run();
}
