/*
 * Turns the command line into a ReaderOptions, or into an error text that says what is wrong with
 * it. The small parsers at the top accept a text whole or not at all, and write their result only
 * on success. parseReaderOptions walks the arguments once and checks each value where it stands;
 * what depends on several options together (one output, the file format, the PNG rules) waits
 * until the walk is over, so that options may come in any order.
 */
#include "reader_options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace lv::reader {
namespace {

// The digits are checked first because strtoull by itself skips leading blanks and takes a sign:
// "-1" would come back as a huge number instead of an error. errno is cleared beforehand since
// strtoull sets it on overflow but does not reset it on success.
bool parseUnsigned(const std::string& text, uint64_t maximum, uint64_t* value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  const unsigned long long parsed = std::strtoull(text.c_str(), nullptr, 10);
  if (errno == ERANGE || parsed > maximum) return false;
  *value = parsed;
  return true;
}

// A sign is allowed here, so strtoll judges the text and `end` shows whether it used all of it:
// "12a" stops at the a and is refused. Parsing as long long leaves room to see values just outside
// the range: 2147483648 is refused, -2147483648 accepted.
bool parseInt32(const std::string& text, int32_t* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long parsed = std::strtoll(text.c_str(), &end, 10);
  if (errno == ERANGE || *end != '\0' || parsed < std::numeric_limits<int32_t>::min() ||
      parsed > std::numeric_limits<int32_t>::max()) {
    return false;
  }
  *value = int32_t(parsed);
  return true;
}

bool parsePositiveSeconds(const std::string& text, double* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  // strtod also reads "inf" and "nan", and a NaN would slip through both comparisons, hence
  // isfinite.
  if (*end != '\0' || !std::isfinite(parsed) || parsed <= 0 || parsed > 1e7) return false;
  *value = parsed;
  return true;
}

bool endsWith(const std::string& text, const std::string& ending) {
  // Comparing the sizes first keeps the subtraction from wrapping when the text is shorter than
  // the ending.
  return text.size() >= ending.size() &&
         text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

}  // namespace

bool parseStreamName(const std::string& name, unsigned* width, unsigned* height) {
  if (name.rfind("RF_", 0) != 0) return false;
  // In RF_1280x720 the cross is at index 7, which gives "1280" and "720". A second cross would
  // land in the height's text and fail there, not being a digit.
  const size_t cross = name.find('x', 3);
  if (cross == std::string::npos) return false;
  uint64_t w = 0, h = 0;
  if (!parseUnsigned(name.substr(3, cross - 3), 1 << 16, &w) ||
      !parseUnsigned(name.substr(cross + 1), 1 << 16, &h)) {
    return false;
  }
  // Each side is at most 65536, so the product stays far inside 64 bits. At two bytes a pixel,
  // 8192x4096 comes to exactly 67108864 bytes and is still accepted; 8192x4097 is not.
  if (w == 0 || h == 0 || w % 2 != 0 || w * h * 2 > (64u << 20)) return false;
  *width = unsigned(w);
  *height = unsigned(h);
  return true;
}

std::optional<ReaderOptions> parseReaderOptions(const std::vector<std::string>& arguments,
                                                std::string* error) {
  ReaderOptions options;
  std::optional<std::string> format;
  int outputs = 0;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    // Takes the argument after the option and moves `i` past it, so that the loop does not read it
    // as an option. A leading dash does not matter here, which lets "-i -1" and "-o -" work.
    // `option` stays bound to the option itself, so error texts still name it.
    auto value = [&](std::string* text) {
      if (i + 1 >= arguments.size()) {
        *error = option + " needs a value";
        return false;
      }
      *text = arguments[++i];
      return true;
    };
    std::string text;
    if (option == "-h" || option == "--help") {
      options.help = true;
    } else if (option == "--version") {
      options.version = true;
    } else if (option == "-q" || option == "--quiet") {
      options.quiet = true;
    } else if (option == "-k" || option == "--keep-running") {
      options.keepRunning = true;
    } else if (option == "--tcp") {
      options.tcpOnly = true;
    } else if (option == "-s" || option == "--stream") {
      if (!value(&text)) return std::nullopt;
      // Width and height change together with the name, which keeps frameBytes() in step with the
      // stream asked for.
      if (!parseStreamName(text, &options.width, &options.height)) {
        *error = "not a stream name: " + text + " (RF_<width>x<height>, even width)";
        return std::nullopt;
      }
      options.streamName = text;
    } else if (option == "-i" || option == "--id") {
      if (!value(&text)) return std::nullopt;
      if (!parseInt32(text, &options.identification)) {
        *error = "not a 32-bit identification value: " + text;
        return std::nullopt;
      }
    } else if (option == "-n" || option == "--frames") {
      uint64_t frames = 0;
      if (!value(&text)) return std::nullopt;
      // Zero is refused: reading without a limit is expressed by leaving `frames` empty.
      if (!parseUnsigned(text, std::numeric_limits<uint32_t>::max(), &frames) || frames == 0) {
        *error = "not a number of frames: " + text;
        return std::nullopt;
      }
      options.frames = frames;
    } else if (option == "-t" || option == "--seconds") {
      double seconds = 0;
      if (!value(&text)) return std::nullopt;
      if (!parsePositiveSeconds(text, &seconds)) {
        *error = "not a number of seconds: " + text;
        return std::nullopt;
      }
      options.seconds = seconds;
    } else if (option == "-o" || option == "--output") {
      if (!value(&options.outputPath)) return std::nullopt;
      // Raw is provisional: Y4M is decided after the loop, because --format may come before or
      // after this option. `outputs` counts each mention, so --output given twice is refused too.
      options.output = OutputKind::raw;
      ++outputs;
    } else if (option == "-f" || option == "--format") {
      if (!value(&text)) return std::nullopt;
      if (text != "raw" && text != "y4m") {
        *error = "not a file format: " + text + " (raw or y4m)";
        return std::nullopt;
      }
      format = text;
    } else if (option == "--png") {
      if (!value(&options.outputPath)) return std::nullopt;
      options.output = OutputKind::png;
      ++outputs;
    } else if (option == "--v4l2") {
      if (!value(&options.outputPath)) return std::nullopt;
      options.output = OutputKind::v4l2;
      ++outputs;
    } else if (option == "--pipewire") {
      options.output = OutputKind::pipewire;
      ++outputs;
      // The name is optional: whatever follows that is not an option.
      if (i + 1 < arguments.size() && arguments[i + 1].rfind("-", 0) != 0) {
        options.cameraName = arguments[++i];
        // Taken as unsigned char, the bytes of UTF-8 letters are 128 and up and pass; a signed
        // char would make them negative and so less than 32. An empty argument has no leading
        // dash, so it is consumed as the name and refused here.
        const bool printable = std::none_of(options.cameraName.begin(), options.cameraName.end(),
                                            [](unsigned char c) { return c < 32 || c == 127; });
        if (options.cameraName.empty() || !printable || options.cameraName.size() > 128) {
          *error = "not a camera name: \"" + options.cameraName +
                   "\" (1 to 128 characters, no control characters)";
          return std::nullopt;
        }
      }
    } else if (option == "--no-call-detection") {
      options.noCallDetection = true;
    } else if (option == "--delay") {
      uint64_t delay = 0;
      if (!value(&text)) return std::nullopt;
      // The bound is one hour, 3600000 ms. Zero is accepted and equals the default, no delay.
      if (!parseUnsigned(text, 3600 * 1000, &delay)) {
        *error = "not a delay in milliseconds: " + text;
        return std::nullopt;
      }
      options.delayMilliseconds = unsigned(delay);
    } else if (option == "--find-timeout") {
      if (!value(&text)) return std::nullopt;
      if (!parsePositiveSeconds(text, &options.findTimeoutSeconds)) {
        *error = "not a number of seconds: " + text;
        return std::nullopt;
      }
    } else if (option == "--port") {
      uint64_t port = 0;
      if (!value(&text)) return std::nullopt;
      if (!parseUnsigned(text, 65535, &port) || port == 0) {
        *error = "not a port: " + text;
        return std::nullopt;
      }
      options.port = uint16_t(port);
    } else {
      *error = "unknown option: " + option;
      return std::nullopt;
    }
  }
  // Help and version skip the combination checks below, so "--help --png a --v4l2 b" succeeds. A
  // mistake found inside the loop has already returned, whether it stands before or after --help.
  if (options.help || options.version) return options;
  if (outputs > 1) {
    *error = "choose one of --output, --png, --v4l2 and --pipewire";
    return std::nullopt;
  }
  // An explicit format beats the file's ending: "-o a.y4m -f raw" stays raw. Without any output
  // option the kind is still none, so --format alone is refused as well.
  if (format) {
    if (options.output != OutputKind::raw) {
      *error = "--format applies to --output only";
      return std::nullopt;
    }
    options.output = *format == "y4m" ? OutputKind::y4m : OutputKind::raw;
  } else if (options.output == OutputKind::raw && endsWith(options.outputPath, ".y4m")) {
    options.output = OutputKind::y4m;
  }
  if (options.output == OutputKind::png) {
    if (options.outputPath == "-") {
      *error = "--png needs a file name";
      return std::nullopt;
    }
    // Replaces a count given with --frames, since the picture holds a single frame.
    options.frames = 1;
  }
  return options;
}

// The defaults in this text (RF_1280x720, 1, 10, Lumivane) repeat the initial values in
// ReaderOptions, and the option names repeat the comparisons in parseReaderOptions. Nothing ties
// them together, so a change in one place needs the other.
std::string readerUsage() {
  return R"(Usage: lumivane-reader [OPTIONS]

Reads Lumivane's frame stream the way a video-call's camera reader does: finds the frame
server's port through the session bus, connects, identifies itself and receives whole YUY2
frames, which it writes to a file, a PNG picture, a V4L2 output device (a v4l2loopback camera)
or a PipeWire camera, so that any video-call program can use the stream.

  -s, --stream NAME      stream to read (default RF_1280x720); fixes the frame size
  -i, --id VALUE         identification value sent first (default 1, the conference reader)
  -n, --frames N         stop after N frames
  -t, --seconds S        stop after S seconds of reading
  -o, --output FILE      write the frames to FILE ("-": standard output), raw YUY2, or Y4M
                         when FILE ends in .y4m
  -f, --format FORMAT    raw or y4m, for --output (Y4M holds planar 4:2:2, "C422": the
                         packed YUY2 samples are rearranged into planes, losslessly)
      --png FILE         write the first frame as an RGB PNG picture and stop
      --v4l2 DEVICE      write the frames to a V4L2 output device (YUYV at the stream's size,
                         15/1); where the device reports its readers (v4l2loopback does),
                         read from Lumivane only while a program uses the camera
      --pipewire [NAME]  publish a PipeWire camera named NAME (default Lumivane) and read from
                         Lumivane only while a program streams from it
      --no-call-detection
                         do not tell Lumivane about calls (see below)
      --delay MS         wait MS milliseconds after each frame (acts as a slow reader)
      --find-timeout S   how long to look for the frame server (default 10)
      --port PORT        connect to PORT on the local machine instead of looking it up
      --tcp              read the frames over TCP even where the server offers them in
                         shared memory
  -k, --keep-running     when the server goes away (Lumivane quits or restarts), or is not
                         found, look for it again instead of stopping; a camera shows the last
                         frame meanwhile. With --pipewire, also wait for the PipeWire daemon
  -q, --quiet            no progress messages
  -h, --help             show this text
      --version          show the version

Where the server offers its frames in shared memory (a socket in $XDG_RUNTIME_DIR/lumivane of
this user's), they are read there, with no copy through the kernel; otherwise over TCP.
Without -n or -t the reader runs until the server closes the connection (with -k, for ever)
or it is interrupted. A camera (--v4l2, --pipewire) in use gets 15 frames a second all along:
the last frame again while none comes, a dark picture before the first. The PipeWire camera's
node is named lumivane-camera, or lumivane-camera-<NAME in lower case> for another NAME; once it
is published, a systemd service manager (NOTIFY_SOCKET) is told READY=1. The closing summary's
time and rate count only the time connected to the server. Messages go to standard error.

A camera also tells Lumivane when a call uses it: while a program that streams from the camera
(or holds the device open) records from a microphone (a PipeWire Audio/Source node, PulseAudio
programs included), the camera owns the call-state broadcaster's name on the session bus,
answers 1 and posts the state notification; 2 s after that stops it posts 3 and lets the name
go. The program is one application instance: its processes below a common ancestor of the same
executable, or the same sandboxed application. Where a call-state broadcaster that answers
holds the name, it decides alone.
Exit status: 0 done, 1 failed, 2 bad arguments.
)";
}

}  // namespace lv::reader
