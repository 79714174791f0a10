#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/graphics/geometry.h"

// The displays of the desktop: which are active, where they lie, what monitor is behind each, and
// when the arrangement changes. Nothing here names a type of a display server: each backend
// (X11 RandR 1.5 monitors and output EDID, ...) implements the same interface.
//
// Coordinate spaces (all in points; a point is a pixel on X11):
// - global display space: origin at the main display's top-left corner, y downwards;
// - window coordinate space: origin at the main display's bottom-left corner, y upwards;
// - root coordinates: the desktop's own coordinates, in which top-level windows are placed
//   (the X11 root window): origin at the desktop's top-left corner, y downwards. The main
//   display need not sit at the root origin.

namespace lv::platform {

// Names one display to the platform; 0 means none. On X11 it is the atom of the RandR monitor's
// name, so a display that goes away and comes back under the same name keeps its identifier.
using DisplayID = uint32_t;
constexpr DisplayID kNoDisplay = 0;

// One display service: what the EDID of one output says about the monitor behind it.
struct DisplayServiceInfo {
  std::string outputName;               // for log lines
  int32_t vendorID = 0;                 // "DisplayVendorID": EDID manufacturer ID
  int32_t productID = 0;                // "DisplayProductID": EDID product code
  std::optional<int32_t> serialNumber;  // "DisplaySerialNumber": absent when the EDID's is 0
  // "DisplayProductName": names by locale; "en_US" holds the monitor-name descriptor. Empty
  // when the EDID has no such descriptor.
  std::map<std::string, std::string> productNames;
};

// A screen as windows see it.
struct ScreenInfo {
  DisplayID number = kNoDisplay;  // "NSScreenNumber"
  Rect frame;                     // window coordinate space
};

using ScreenChangeObserverToken = uint64_t;

// What a backend lets the application do beyond listing displays; the application leaves out
// what its backend lacks.
struct DisplayCapabilities {
  // A window can be laid exactly over a display (the display highlighter). Plain Wayland
  // clients cannot place their windows.
  bool placesWindows = true;
  // The user picks the displays that may be shared in a dialog of the system, and can be asked
  // again (chooseDisplays()).
  bool choosesDisplays = false;
};

// Every operation may be called from any thread.
class DisplayServices {
 public:
  virtual ~DisplayServices() = default;

  // Ends what it runs in the background (its threads and its connection) now, also while
  // components still hold it, as they do where the process ends without destroying them. It
  // then answers as when the connection to the display server is gone.
  virtual void stopServing() {}

  // Fills `displays` with the active displays in the platform's order, at most `maxCount` of
  // them. False when the platform cannot be asked (the connection to the display server is
  // gone); `displays` is then empty.
  virtual bool activeDisplays(uint32_t maxCount, std::vector<DisplayID>& displays) = 0;

  // The main display: the one flagged primary, else the first active one; 0 when there is none.
  virtual DisplayID mainDisplay() = 0;

  // The display's bounds in the global display space; the empty rectangle at the origin for a
  // display that is not active.
  virtual Rect displayBounds(DisplayID display) = 0;

  // The main display's rectangle in root coordinates; the empty rectangle at the origin when
  // there is no display. A frame in the window coordinate space converts to root coordinates
  // with rootRectForWindowFrame().
  virtual Rect mainDisplayRootBounds() = 0;

  // Width and height in pixels of the display's current mode; 0 x 0 for a display that is not
  // active.
  virtual Size displayPixelSize(DisplayID display) = 0;

  // True for a panel built into the machine (eDP, LVDS or DSI output).
  virtual bool displayIsBuiltin(DisplayID display) = 0;

  // From the EDID of the display's monitor; 0 without one.
  virtual uint32_t displayVendorNumber(DisplayID display) = 0;
  virtual uint32_t displayModelNumber(DisplayID display) = 0;
  virtual uint32_t displaySerialNumber(DisplayID display) = 0;

  // Every display service (each output that carries an EDID), in the platform's order.
  virtual std::vector<DisplayServiceInfo> displayServices() = 0;

  // The screens, one per active display in the platform's order, and the main one.
  virtual std::vector<ScreenInfo> screens() = 0;
  virtual std::optional<ScreenInfo> mainScreen() = 0;

  // Calls `observer` on the main queue once per burst of changes to the screen configuration
  // (displays added, removed, moved, resized, or the main display changed). Removal waits for a
  // call of that observer in progress on another thread, so that the observer may go away
  // right after it.
  virtual ScreenChangeObserverToken addScreenChangeObserver(std::function<void()> observer) = 0;
  virtual void removeScreenChangeObserver(ScreenChangeObserverToken token) = 0;

  virtual DisplayCapabilities capabilities() { return {}; }

  // Why no display can be listed, in one line for the user; empty while displays can be
  // listed (there may be none for now, for example while the user has not chosen yet).
  virtual std::string unavailableReason() { return {}; }

  // Asks the user again which displays may be shared (with choosesDisplays only); the answer
  // arrives later, as a screen change.
  virtual void chooseDisplays() {}
};

// The rectangle in root coordinates of a frame in the window coordinate space, given the main
// display's rectangle in root coordinates (DisplayServices::mainDisplayRootBounds()).
inline Rect rootRectForWindowFrame(const Rect& windowFrame, const Rect& mainDisplayRootBounds) {
  return makeRect(mainDisplayRootBounds.minX() + windowFrame.minX(),
                  mainDisplayRootBounds.maxY() - windowFrame.maxY(), windowFrame.size.width,
                  windowFrame.size.height);
}

// The frame in the window coordinate space of a rectangle in the global display space, given
// the main display's height.
inline Rect windowFrameForDisplayBounds(const Rect& bounds, double mainDisplayHeight) {
  return makeRect(bounds.minX(), mainDisplayHeight - (bounds.minY() + bounds.size.height),
                  bounds.size.width, bounds.size.height);
}

// The process's own display services, connected at first use to the session's display server
// (the backend is chosen in display_backend.cpp). Without a reachable server every query fails or
// reports no display, and the reason is logged once.
std::shared_ptr<DisplayServices> sharedDisplayServices();

// Ends the process-wide connections to the default display server (display services, window
// list, display streams), the latest made first; from then on the shared services report no
// display. For the program's entry point, once no component uses them any more.
void disconnectDisplayServer();

}  // namespace lv::platform
