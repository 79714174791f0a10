// Chooses the display server backend of the session, once, for the process's shared services.

#include <atomic>

#include "platform/display/display_services.h"
#include "platform/display/display_stream.h"
#include "platform/display/process_wide_service.h"
#include "platform/display/window_list.h"
#include "platform/x11/x11_backend.h"

namespace lv::platform {
namespace {

// Stand-ins for when no display server could be reached: nothing is active, nothing is shown.
class UnavailableDisplayServices final : public DisplayServices {
 public:
  bool activeDisplays(uint32_t, std::vector<DisplayID>& displays) override {
    displays.clear();
    return false;
  }
  DisplayID mainDisplay() override { return kNoDisplay; }
  Rect displayBounds(DisplayID) override { return {}; }
  Rect mainDisplayRootBounds() override { return {}; }
  Size displayPixelSize(DisplayID) override { return {}; }
  bool displayIsBuiltin(DisplayID) override { return false; }
  uint32_t displayVendorNumber(DisplayID) override { return 0; }
  uint32_t displayModelNumber(DisplayID) override { return 0; }
  uint32_t displaySerialNumber(DisplayID) override { return 0; }
  std::vector<DisplayServiceInfo> displayServices() override { return {}; }
  std::vector<ScreenInfo> screens() override { return {}; }
  std::optional<ScreenInfo> mainScreen() override { return std::nullopt; }
  ScreenChangeObserverToken addScreenChangeObserver(std::function<void()>) override {
    return ++mNextToken;
  }
  void removeScreenChangeObserver(ScreenChangeObserverToken) override {}

 private:
  std::atomic<ScreenChangeObserverToken> mNextToken{0};
};

class UnavailableWindowList final : public WindowList {
 public:
  std::vector<WindowID> windows(uint32_t) override { return {}; }
  std::vector<WindowDescription> describe(const std::vector<WindowID>& windows) override {
    std::vector<WindowDescription> descriptions;
    for (WindowID window : windows) descriptions.push_back({window, {}});
    return descriptions;
  }
  std::optional<Image> imageOfWindows(const Rect&, const std::vector<WindowID>&) override {
    return std::nullopt;
  }
};

class UnavailableDisplayStreamSource final : public DisplayStreamSource {
 public:
  Size displayPixelSize(DisplayID) override { return {}; }
  std::unique_ptr<DisplayStream> createDisplayStream(DisplayID,
                                                     const DisplayStreamProperties&) override {
    return nullptr;
  }
};

}  // namespace

std::shared_ptr<DisplayServices> sharedDisplayServices() {
  return processWideService<DisplayServices, UnavailableDisplayServices>(
      [] { return x11::connectDisplayServices({}); });
}

std::shared_ptr<WindowList> sharedWindowList() {
  return processWideService<WindowList, UnavailableWindowList>(
      [] { return x11::connectWindowList({}); });
}

std::shared_ptr<DisplayStreamSource> sharedDisplayStreamSource() {
  return processWideService<DisplayStreamSource, UnavailableDisplayStreamSource>(
      [] { return x11::connectDisplayStreamSource({}); });
}

void disconnectDisplayServer() { endProcessWideServices(); }

}  // namespace lv::platform
