// lumivane-window-probe: shares one window through the desktop portal as Lumivane's backend
// does, for the compositor tests. It asks the portal's chooser for a window (as the menu's
// "Choose a Window..." does), or restores the window of an earlier run, then reads the window's
// stream and prints, one a line:
//   identity ID                the chosen window's identity (for --restore)
//   picture WxH RRGGBB SAME    a new picture: its size, its centre pixel, and whether every
//                              pixel is that colour (uniform) or not (mixed)
//   stopped                    the stream ended
//   none                       no window was chosen or restored
//
//   lumivane-window-probe [--restore ID] SECONDS    reads for that long at most

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "platform/dispatch/main_queue.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/dispatch/thread_executor.h"
#include "platform/portal/portal_backend.h"

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void describe(const lv::platform::DisplayStreamImage& image) {
  const auto at = [&](int x, int y) {
    const uint8_t* p = image.pixels + y * image.bytesPerRow + x * 4;
    return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
  };
  const uint32_t centre = at(image.width / 2, image.height / 2);
  bool uniform = true;
  for (int y = 0; y < image.height && uniform; ++y) {
    for (int x = 0; x < image.width && uniform; ++x) uniform = at(x, y) == centre;
  }
  char line[96];
  std::snprintf(line, sizeof(line), "picture %dx%d %06x %s", image.width, image.height, centre,
                uniform ? "uniform" : "mixed");
  say(line);
}

}  // namespace

int main(int argc, char** argv) {
  std::string restore;
  int seconds = 60;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--restore") == 0 && i + 1 < argc) {
      restore = argv[++i];
    } else {
      seconds = std::atoi(argv[i]);
    }
  }
  lv::platform::startSharedWorkerPool();
  lv::platform::ThreadExecutor mainQueue;
  lv::platform::bindMainQueue(&mainQueue);
  int status = 1;
  {
    auto source = lv::platform::portal::connectWindowStreamSource();
    std::optional<lv::platform::ShareableWindow> window;
    if (restore.empty()) {
      std::promise<std::optional<lv::platform::ShareableWindow>> chosen;
      source->chooseWindow([&](std::optional<lv::platform::ShareableWindow> answer) {
        chosen.set_value(std::move(answer));
      });
      window = chosen.get_future().get();
    } else {
      window = source->findWindow(restore);
    }
    if (!window) say("none");
    if (window) {
      say("identity " + window->identity);
      auto stream = source->createWindowStream(window->window, {});
      lv::platform::DisplayStreamFrame frame;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      while (stream && std::chrono::steady_clock::now() < end) {
        stream->copyNewestFrame(frame);
        if (frame.status == lv::platform::DisplayStreamFrameStatus::stopped) {
          say("stopped");
          status = 0;
          break;
        }
        if (frame.status == lv::platform::DisplayStreamFrameStatus::frameComplete) {
          describe(frame.image);
          status = 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(66));
      }
    }
  }
  mainQueue.drain();
  lv::platform::bindMainQueue(nullptr);
  return status;
}
