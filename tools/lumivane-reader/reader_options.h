#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lv::reader {

enum class OutputKind { none, raw, y4m, png, v4l2, pipewire };

struct ReaderOptions {
  std::string streamName = "RF_1280x720";
  unsigned width = 1280;  // from the stream name
  unsigned height = 720;
  int32_t identification = 1;
  std::optional<uint64_t> frames;  // stop after this many
  std::optional<double> seconds;   // stop after this long
  OutputKind output = OutputKind::none;
  std::string outputPath;               // "-" for standard output (raw and y4m)
  std::string cameraName = "Lumivane";  // the PipeWire camera's description
  unsigned delayMilliseconds = 0;
  double findTimeoutSeconds = 10;
  std::optional<uint16_t> port;  // connect here instead of asking for the port
  bool keepRunning = false;      // look for the server again when it goes away
  bool tcpOnly = false;          // not in shared memory even where the server offers it
  bool noCallDetection = false;  // a camera that does not report the calls that use it
  bool quiet = false;
  bool help = false;
  bool version = false;

  size_t frameBytes() const { return size_t(width) * height * 2; }
  bool isCamera() const { return output == OutputKind::v4l2 || output == OutputKind::pipewire; }
};

// Parses the command line (without the program name). On a mistake returns nothing and says why
// in `error`.
std::optional<ReaderOptions> parseReaderOptions(const std::vector<std::string>& arguments,
                                                std::string* error);

// "RF_<width>x<height>" with an even width (YUY2 pixels come in pairs) and a frame of at most
// 64 MiB.
bool parseStreamName(const std::string& name, unsigned* width, unsigned* height);

std::string readerUsage();

}  // namespace lv::reader
