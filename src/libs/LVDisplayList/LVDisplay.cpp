/*
 * Captures what the platform reports about one display at construction: a name and a frame that
 * stay fixed afterwards. The frame is converted from the display's bounds using the main display's
 * height, and the name comes from a built-in check or a matched service. Only isMainDisplay() asks
 * the services again.
 */
#include "LVDisplayList/LVDisplay.h"

namespace {

lv::platform::Rect frameOfDisplay(uint32_t displayID, lv::platform::DisplayServices& services) {
  const lv::platform::Rect bounds = services.displayBounds(displayID);
  const lv::platform::Rect main = services.displayBounds(services.mainDisplay());
  return lv::platform::windowFrameForDisplayBounds(bounds, main.size.height);
}

}  // namespace

// Members initialise in declaration order and mServices is declared last, so the name and frame
// read *services before the pointer is moved away. Declaring mServices earlier would make them
// dereference an emptied pointer. A null `services` is not allowed.
LVDisplay::LVDisplay(uint32_t displayID, std::shared_ptr<lv::platform::DisplayServices> services)
    : mDisplayID(displayID),
      mFriendlyName(screenNameForDisplay(displayID, *services)),
      mFrame(frameOfDisplay(displayID, *services)),
      mServices(std::move(services)) {}

bool LVDisplay::isMainDisplay() const { return mDisplayID == mServices->mainDisplay(); }

std::optional<lv::platform::DisplayServiceInfo> LVDisplay::IOServicePortFromCGDisplayID(
    uint32_t displayID, lv::platform::DisplayServices& services) {
  const uint32_t vendor = services.displayVendorNumber(displayID);
  const uint32_t model = services.displayModelNumber(displayID);
  const uint32_t serial = services.displaySerialNumber(displayID);
  for (lv::platform::DisplayServiceInfo& service : services.displayServices()) {
    // A service without a serial entry has serial 0; all three compare as 32-bit values.
    const uint32_t serviceSerial = uint32_t(service.serialNumber.value_or(0));
    // Serial 0 equals a missing entry, so two monitors of one model without serials both resolve
    // to the first service.
    if (uint32_t(service.vendorID) == vendor && uint32_t(service.productID) == model &&
        serviceSerial == serial) {
      return std::move(service);
    }
  }
  return std::nullopt;
}

std::string LVDisplay::screenNameForDisplay(uint32_t displayID,
                                            lv::platform::DisplayServices& services) {
  if (services.displayIsBuiltin(displayID)) return "Built-in Display";
  const auto service = IOServicePortFromCGDisplayID(displayID, services);
  if (!service) return "Unknown Display";
  // Only the "en_US" name counts, even when the monitor names itself in other locales.
  const auto name = service->productNames.find("en_US");
  if (name == service->productNames.end()) return "Unknown Display";
  return name->second;
}
