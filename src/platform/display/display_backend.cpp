// Chooses the display server backend of the session, once, for the process's shared services:
// the ScreenCast portal in a Wayland session whose desktop portal offers it, X11 otherwise. An
// XWayland server is never captured: its root window reads as black without any error.

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "platform/display/display_services.h"
#include "platform/display/display_stream.h"
#include "platform/display/process_wide_service.h"
#include "platform/display/window_list.h"
#include "platform/display/window_stream.h"
#include "platform/portal/portal_backend.h"
#include "platform/portal/screencast_portal.h"
#include "platform/system/log.h"
#include "platform/x11/x11_backend.h"

namespace lv::platform {
namespace {

// How long the launch waits for the desktop portal (which the bus may have to start first).
constexpr auto kPortalProbeTimeout = std::chrono::seconds(10);

// Stand-ins for when no display server could be reached: nothing is active, nothing is shown.
// With a reason, the platform has been asked and shares no display, and says why.
class UnavailableDisplayServices final : public DisplayServices {
 public:
  explicit UnavailableDisplayServices(std::string reason = {}) : mReason(std::move(reason)) {}

  // The return value tells two empty lists apart: false without a reason means the question could
  // not be answered, true with one means it was answered and there are no displays.
  bool activeDisplays(uint32_t, std::vector<DisplayID>& displays) override {
    displays.clear();
    return !mReason.empty();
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
  // The callback is dropped, as this set of displays does not change. Tokens still count up from
  // 1, and the atomic increment gives concurrent callers different ones.
  ScreenChangeObserverToken addScreenChangeObserver(std::function<void()>) override {
    return ++mNextToken;
  }
  void removeScreenChangeObserver(ScreenChangeObserverToken) override {}
  // Follows the same split as activeDisplays: without a reason the defaults stand, with one both
  // flags are explicitly off.
  DisplayCapabilities capabilities() override {
    if (mReason.empty()) return {};
    return DisplayCapabilities{false, false};
  }
  std::string unavailableReason() override { return mReason; }

 private:
  const std::string mReason;
  std::atomic<ScreenChangeObserverToken> mNextToken{0};
};

class UnavailableWindowList final : public WindowList {
 public:
  std::vector<WindowID> windows(uint32_t) override { return {}; }
  // Gives one entry for each window asked about, in the same order and with duplicates kept, so a
  // caller may match answers to its request by position. The details of each are left at their
  // defaults.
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

// Where the backend cannot share single windows: none is offered, for the given reason.
class UnavailableWindowStreamSource final : public WindowStreamSource {
 public:
  explicit UnavailableWindowStreamSource(
      std::string reason = "windows cannot be shared on this desktop")
      : mReason(std::move(reason)) {}

  std::vector<ShareableWindow> shareableWindows() override { return {}; }
  std::string unavailableReason() override { return mReason; }
  std::optional<ShareableWindow> findWindow(const std::string&) override { return std::nullopt; }
  std::unique_ptr<DisplayStream> createWindowStream(WindowID,
                                                    const DisplayStreamProperties&) override {
    return nullptr;
  }

 private:
  const std::string mReason;
};

// A default-constructed choice means X11 with no reason, which is what the plain "return {}" lines
// in choose() rely on. Changing the default kind would change those paths.
struct BackendChoice {
  enum class Kind { x11, portal, none };
  Kind kind = Kind::x11;
  std::string reason;  // with none: why no display can be shared, for the menu
};

// An unset variable and one set to nothing both come back as an empty string, so choose() treats
// them alike.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Collects in `why` the evidence for a Wayland session; while it is empty the answer is X11. With
// WAYLAND_DISPLAY=wayland-0 and DISPLAY=:0, the portal is probed first, and only if it has no
// monitors to offer is the X server asked whether it is XWayland.
BackendChoice choose() {
  const std::string wayland = environment("WAYLAND_DISPLAY");
  const std::string sessionType = environment("XDG_SESSION_TYPE");
  const std::string x11Display = environment("DISPLAY");
  std::string why;
  if (!wayland.empty()) {
    why = "WAYLAND_DISPLAY=" + wayland;
  } else if (sessionType == "wayland") {
    why = "XDG_SESSION_TYPE=wayland";
  }
  // Empty until the X server has been asked, so that the fallback further down asks only if this
  // step did not already get an answer.
  std::optional<bool> xwayland;
  if (why.empty() && !x11Display.empty()) {
    xwayland = x11::isXWayland("");
    // No answer counts as not XWayland here, since nothing else points to Wayland. The fallback
    // below is stricter and takes X11 only on a definite no.
    if (xwayland.value_or(false)) why = "the X server " + x11Display + " is XWayland";
  }
  if (why.empty()) {
    logProgress("Display backend: X11 (DISPLAY=" + x11Display + "), as the session is not Wayland");
    return {};
  }

  std::string problem;
  // Blocks the calling thread for as long as the probe takes, with kPortalProbeTimeout as its
  // limit. A session judged to be X11 has returned above and does not pay for this.
  const std::optional<portal::ScreenCastOffer> offer =
      portal::probeScreenCast(kPortalProbeTimeout, &problem);
  // sourceTypes is a bit mask, so other source types may be offered alongside monitors. An offer
  // without the monitor bit is treated like no portal at all, and `problem` is then set to say so.
  if (offer && (offer->sourceTypes & portal::kSourceMonitor)) {
    logProgress("Display backend: the ScreenCast portal (version " +
                std::to_string(offer->version) + "), as the session is Wayland (" + why + ")");
    return {BackendChoice::Kind::portal, {}};
  }
  if (offer) problem = "the desktop portal's ScreenCast offers no monitors";

  // A Wayland session may still have DISPLAY pointing at a real X server, which can be captured.
  // If XWayland was already detected above, the stored true rules this out without a second query.
  if (!x11Display.empty()) {
    if (!xwayland) xwayland = x11::isXWayland("");
    if (xwayland && !*xwayland) {
      logProgress("Display backend: X11 (DISPLAY=" + x11Display + "), a real X server, as " +
                  problem + " in this Wayland session (" + why + ")");
      return {};
    }
  }
  logError("Cannot share any display: the session is Wayland (" + why + ") and " + problem +
           (x11Display.empty()
                ? std::string()
                : "; the X server " + x11Display + " is XWayland, whose picture is black") +
           ". Install xdg-desktop-portal and your desktop's portal backend "
           "(xdg-desktop-portal-gnome or xdg-desktop-portal-kde)");
  // The log line above carries the technical detail and the advice on packages; this shorter text
  // is the one kept for the menu.
  return {BackendChoice::Kind::none,
          "No display can be shared: this Wayland session has no screen-cast portal"};
}

// The static runs choose() on the first call only, and other threads calling meanwhile wait for
// it. All four services below therefore agree on one backend, and later changes to the environment
// have no effect. The first caller may bear the whole portal wait.
const BackendChoice& chosenBackend() {
  static const BackendChoice choice = choose();
  return choice;
}

}  // namespace

std::shared_ptr<DisplayServices> sharedDisplayServices() {
  return processWideService<DisplayServices, UnavailableDisplayServices>(
      []() -> std::shared_ptr<DisplayServices> {
        const BackendChoice& choice = chosenBackend();
        switch (choice.kind) {
          case BackendChoice::Kind::x11:
            return x11::connectDisplayServices({});
          case BackendChoice::Kind::portal:
            return portal::connectDisplayServices();
          case BackendChoice::Kind::none:
            break;
        }
        // Built here rather than returning null as the other factories do, because the reason has
        // to travel with it: it makes activeDisplays answer true with an empty list and gives
        // unavailableReason its text.
        return std::make_shared<UnavailableDisplayServices>(choice.reason);
      });
}

std::shared_ptr<WindowList> sharedWindowList() {
  return processWideService<WindowList, UnavailableWindowList>([]() -> std::shared_ptr<WindowList> {
    switch (chosenBackend().kind) {
      case BackendChoice::Kind::x11:
        return x11::connectWindowList({});
      case BackendChoice::Kind::portal:
        return portal::connectWindowList();
      case BackendChoice::Kind::none:
        break;
    }
    // Null stands for no service of this kind. The window list has no reason to report, so nothing
    // is passed on from the choice.
    return nullptr;
  });
}

std::shared_ptr<DisplayStreamSource> sharedDisplayStreamSource() {
  return processWideService<DisplayStreamSource, UnavailableDisplayStreamSource>(
      []() -> std::shared_ptr<DisplayStreamSource> {
        switch (chosenBackend().kind) {
          case BackendChoice::Kind::x11:
            return x11::connectDisplayStreamSource({});
          case BackendChoice::Kind::portal:
            return portal::connectDisplayStreamSource();
          case BackendChoice::Kind::none:
            break;
        }
        return nullptr;
      });
}

std::shared_ptr<WindowStreamSource> sharedWindowStreamSource() {
  return processWideService<WindowStreamSource, UnavailableWindowStreamSource>(
      []() -> std::shared_ptr<WindowStreamSource> {
        switch (chosenBackend().kind) {
          case BackendChoice::Kind::x11:
            return x11::connectWindowStreamSource({});
          // Single windows come from the X11 backend alone. The portal case shares the null result
          // with none, even though displays can be streamed through the portal in the same
          // session.
          case BackendChoice::Kind::portal:
          case BackendChoice::Kind::none:
            break;
        }
        return nullptr;
      });
}

// Ends the services but leaves the choice in chosenBackend() as it is, since that static lasts
// until the process exits.
void disconnectDisplayServer() { endProcessWideServices(); }

}  // namespace lv::platform
