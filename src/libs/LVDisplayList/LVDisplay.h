#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/display/display_services.h"
#include "platform/graphics/geometry.h"

// An immutable record of one active display: its identifier, a name a user recognises, and its
// frame in the window coordinate space (origin at the main display's lower-left corner, y
// upwards), all fixed at creation. Records are shared (std::shared_ptr<const LVDisplay>) and stay
// valid after the list that made them has been rebuilt.
class LVDisplay {
 public:
  explicit LVDisplay(uint32_t displayID, std::shared_ptr<lv::platform::DisplayServices> services =
                                             lv::platform::sharedDisplayServices());
  virtual ~LVDisplay() = default;
  LVDisplay(const LVDisplay&) = delete;
  LVDisplay& operator=(const LVDisplay&) = delete;

  uint32_t displayID() const { return mDisplayID; }
  const std::string& friendlyName() const { return mFriendlyName; }
  const lv::platform::Rect& frame() const { return mFrame; }

  // Whether this display is the main display now (asked each time; the frame is not).
  bool isMainDisplay() const;

  // The display service whose vendor, product and serial match the display's, the first one in
  // the platform's order; none when no service matches.
  static std::optional<lv::platform::DisplayServiceInfo> IOServicePortFromCGDisplayID(
      uint32_t displayID, lv::platform::DisplayServices& services);

  // "Built-in Display", the monitor's "en_US" product name, or "Unknown Display".
  static std::string screenNameForDisplay(uint32_t displayID,
                                          lv::platform::DisplayServices& services);

 private:
  const uint32_t mDisplayID;
  const std::string mFriendlyName;
  const lv::platform::Rect mFrame;
  const std::shared_ptr<lv::platform::DisplayServices> mServices;
};

using LVDisplayRef = std::shared_ptr<const LVDisplay>;
