// lumivane-demo: the parts of the headless demo (scripts/run.sh) that a shell cannot do.
//
//   lumivane-demo desktop [--edid OUTPUT=NAME]... [--dock X,Y,W,H] [--window X,Y,W,H,CELL]...
//       Sets the EDID of outputs (so that displays have names), a desktop picture as the root
//       background, a dock (a panel window) and application windows whose content keeps
//       changing, each with a frame code of CELL-pixel cells at (2 CELL, 3 CELL) in the window.
//       Paints 30 times a second until interrupted. --unmanaged-window X,Y,W,H,CELL: the same,
//       override-redirect, so that a window manager neither moves nor decorates it (XWayland).
//   lumivane-demo meter [--port PORT] [--code DW,DH,X,Y,CELL]... [--zoom Z] [--seconds S]
//       Reads the frame stream (finding the port on the session bus unless given) until
//       interrupted or S seconds have passed, and prints one line: the frames received, their
//       rate and the latency from a screen change to the whole frame (median, 95th percentile),
//       from the frame codes at X,Y (cells of CELL pixels) on a display of DW x DH.
//   lumivane-demo call [--camera NODE] [--device PATH] [--microphone NODE] [--microphone-in-child]
//       A call program's stand-in: streams from the PipeWire camera NODE (or holds the camera
//       device PATH open) and records from the microphone node, itself or in a child process.
//       "microphone off" and "microphone on" on standard input; runs until interrupted.
//   lumivane-demo microphone NODE
//       A virtual microphone: a null Audio/Source node named NODE, until interrupted.
//
// Exit status: 0 done, 1 failed, 2 bad arguments.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "animated_window.h"
#include "call_client.h"
#include "desktop_picture.h"
#include "platform/system/interrupt_signals.h"
#include "port_resolver.h"
#include "stream_meter.h"
#include "x_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using lv::platform::interruptRequested;

int usage(const std::string& message) {
  std::fprintf(stderr,
               "lumivane-demo: %s\nUsage: lumivane-demo desktop|meter|call|microphone [OPTIONS]\n",
               message.c_str());
  return 2;
}

// "a,b,c" into exactly `count` numbers.
std::optional<std::vector<double>> numbers(const std::string& text, size_t count) {
  std::vector<double> values;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    char* end = nullptr;
    const double value = std::strtod(part.c_str(), &end);
    if (part.empty() || *end != '\0') return std::nullopt;
    values.push_back(value);
  }
  if (values.size() != count) return std::nullopt;
  return values;
}

int desktop(const std::vector<std::string>& arguments) {
  std::vector<std::pair<std::string, std::string>> edids;
  std::optional<std::vector<double>> dock;
  std::vector<std::vector<double>> windows;
  std::vector<bool> managed;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    if (i + 1 >= arguments.size()) return usage(option + " needs a value");
    const std::string& value = arguments[++i];
    if (option == "--edid") {
      const size_t equals = value.find('=');
      if (equals == std::string::npos) return usage("--edid wants OUTPUT=NAME");
      edids.emplace_back(value.substr(0, equals), value.substr(equals + 1));
    } else if (option == "--dock") {
      if (!(dock = numbers(value, 4))) return usage("--dock wants X,Y,W,H");
    } else if (option == "--window" || option == "--unmanaged-window") {
      auto rect = numbers(value, 5);
      if (!rect) return usage(option + " wants X,Y,W,H,CELL");
      windows.push_back(*rect);
      managed.push_back(option == "--window");
    } else {
      return usage("unknown option " + option);
    }
  }
  const char* display = std::getenv("DISPLAY");
  lv::testing::XClient client(display ? display : "");
  if (!client.isConnected()) {
    std::fprintf(stderr, "lumivane-demo: cannot connect to the X display '%s'\n",
                 display ? display : "");
    return 1;
  }
  uint16_t product = 0x4C00;
  for (const auto& [output, name] : edids) {
    ++product;
    if (!client.setEdid(output, lv::testing::makeEdid("LVD", product, 1000u + product, name))) {
      std::fprintf(stderr, "lumivane-demo: no output %s for the EDID\n", output.c_str());
      return 1;
    }
  }
  if (!lv::demo::setDesktopPicture(client)) {
    std::fprintf(stderr, "lumivane-demo: could not set the desktop picture\n");
    return 1;
  }
  if (dock) {
    const auto& d = *dock;
    const xcb_window_t panel =
        client.createWindow(int(d[0]), int(d[1]), int(d[2]), int(d[3]), 0x2A2E38, "DOCK", "Dock");
    // Launcher icons on the panel.
    const int size = int(d[3]) * 2 / 3, gap = int(d[3]) / 6;
    const uint32_t colours[] = {0xE06040, 0x40A0E0, 0x60C060, 0xE0C040, 0xA060E0};
    for (int i = 0; i < 5; ++i) {
      client.fill(panel, gap + i * (size + 2 * gap), (int(d[3]) - size) / 2, size, size,
                  colours[i]);
    }
  }
  std::vector<std::unique_ptr<lv::demo::AnimatedWindow>> animated;
  for (size_t i = 0; i < windows.size(); ++i) {
    const auto& w = windows[i];
    lv::demo::AnimatedWindow::Geometry geometry;
    geometry.x = int(w[0]), geometry.y = int(w[1]), geometry.width = int(w[2]);
    geometry.height = int(w[3]), geometry.cell = int(w[4]);
    geometry.codeX = 2 * geometry.cell, geometry.codeY = 3 * geometry.cell;
    animated.push_back(std::make_unique<lv::demo::AnimatedWindow>(
        client, geometry, lv::demo::AnimatedWindow::Content::scene, managed[i]));
  }
  std::printf("desktop ready\n");
  std::fflush(stdout);
  auto next = Clock::now();
  while (!interruptRequested() && client.isConnected()) {
    for (auto& window : animated) window->paint();
    next += 33ms;
    std::this_thread::sleep_until(next);
  }
  return client.isConnected() ? 0 : 1;
}

int meter(const std::vector<std::string>& arguments) {
  std::optional<uint16_t> port;
  std::vector<std::vector<double>> codes;
  double zoom = 95, seconds = 0;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    if (i + 1 >= arguments.size()) return usage(option + " needs a value");
    const std::string& value = arguments[++i];
    if (option == "--port") {
      if (!(port = lv::reader::portFromReply(value))) return usage("not a port: " + value);
    } else if (option == "--code") {
      auto code = numbers(value, 5);
      if (!code) return usage("--code wants DW,DH,X,Y,CELL");
      codes.push_back(*code);
    } else if (option == "--zoom") {
      auto z = numbers(value, 1);
      if (!z || (*z)[0] <= 0 || (*z)[0] > 100) return usage("not a zoom: " + value);
      zoom = (*z)[0];
    } else if (option == "--seconds") {
      auto s = numbers(value, 1);
      if (!s || (*s)[0] <= 0) return usage("not a number of seconds: " + value);
      seconds = (*s)[0];
    } else {
      return usage("unknown option " + option);
    }
  }
  std::vector<lv::demo::CodePlacement> placements;
  for (const auto& c : codes) {
    placements.push_back(lv::demo::placeCode(c[0], c[1], c[2], c[3], c[4], zoom, 1280, 720));
  }
  std::string error;
  if (!port) {
    port = lv::reader::resolvePort(
        "RF_1280x720", 20s, [] { return interruptRequested(); }, &error);
    if (!port) {
      std::fprintf(stderr, "lumivane-demo: %s\n", error.c_str());
      return 1;
    }
  }
  lv::demo::StreamMeter stream(placements);
  if (!stream.start(*port, &error)) {
    std::fprintf(stderr, "lumivane-demo: %s\n", error.c_str());
    return 1;
  }
  std::printf("meter reading from port %u\n", unsigned(*port));
  std::fflush(stdout);
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (!interruptRequested() && stream.isReading() && (seconds == 0 || Clock::now() < end)) {
    std::this_thread::sleep_for(50ms);
  }
  const bool serverGone = !stream.isReading();
  stream.stop();
  const auto f = stream.figures();
  std::printf(
      "frames %llu in %.1f s (%.1f fps); latency from screen change to frame: median %.0f ms, "
      "95th percentile %.0f ms (%llu changes)\n",
      static_cast<unsigned long long>(f.frames), f.seconds, f.framesPerSecond, f.medianMs, f.p95Ms,
      static_cast<unsigned long long>(f.changes));
  if (serverGone) {
    std::fprintf(stderr, "lumivane-demo: %s\n", stream.error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  lv::platform::installInterruptHandlers();
  if (argc < 2) return usage("a command is needed");
  const std::string command = argv[1];
  const std::vector<std::string> arguments(argv + 2, argv + argc);
  if (command == "desktop") return desktop(arguments);
  if (command == "meter") return meter(arguments);
  if (command == "call") return lv::demo::call(arguments);
  if (command == "microphone") return lv::demo::microphone(arguments);
  if (command == "-h" || command == "--help") {
    std::printf(
        "Usage: lumivane-demo desktop|meter|call|microphone [OPTIONS]; see the head of "
        "tools/demo/main.cpp\n");
    return 0;
  }
  return usage("unknown command " + command);
}
