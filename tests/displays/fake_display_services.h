/*
 * Answers display queries from public fields that a test fills in, without any display server. The
 * listing and the main display follow order, while bounds, sizes and the numbers of a display come
 * from displays; an identifier has to be in both to be listed and described. Nothing compares the
 * two.
 */
#pragma once

#include <map>
#include <vector>

#include "platform/display/display_services.h"

// Display services that report what the test sets: for what no real X server here can show
// (a built-in panel, a failing query, names in other locales).
class FakeDisplayServices : public lv::platform::DisplayServices {
 public:
  struct Display {
    lv::platform::Rect bounds;
    bool builtin = false;
    uint32_t vendor = 0, model = 0, serial = 0;
  };

  // Affects activeDisplays alone: mainDisplay still answers from order.
  bool listingFails = false;
  // The first entry is the main display; with no entries its identifier is 0.
  std::vector<lv::platform::DisplayID> order;
  std::map<lv::platform::DisplayID, Display> displays;
  std::vector<lv::platform::DisplayServiceInfo> services;

  bool activeDisplays(uint32_t maxCount, std::vector<lv::platform::DisplayID>& out) override {
    // Cleared before the failure is looked at, so a failed call leaves no old entries behind. With
    // three displays and a maxCount of 2 the first two are given and the call still succeeds.
    out.clear();
    if (listingFails) return false;
    for (auto id : order) {
      if (out.size() < maxCount) out.push_back(id);
    }
    return true;
  }
  lv::platform::DisplayID mainDisplay() override { return order.empty() ? 0 : order.front(); }
  lv::platform::Rect displayBounds(lv::platform::DisplayID id) override {
    // Asks count first because operator[] on a map would insert an unknown identifier.
    return displays.count(id) ? displays[id].bounds : lv::platform::Rect{};
  }
  lv::platform::Rect mainDisplayRootBounds() override { return displayBounds(mainDisplay()); }
  lv::platform::Size displayPixelSize(lv::platform::DisplayID id) override {
    return displayBounds(id).size;
  }
  bool displayIsBuiltin(lv::platform::DisplayID id) override {
    return displays.count(id) && displays[id].builtin;
  }
  // An identifier without an entry gives 0 here and in the next two, and operator[] adds it to
  // displays.
  uint32_t displayVendorNumber(lv::platform::DisplayID id) override { return displays[id].vendor; }
  uint32_t displayModelNumber(lv::platform::DisplayID id) override { return displays[id].model; }
  uint32_t displaySerialNumber(lv::platform::DisplayID id) override { return displays[id].serial; }
  std::vector<lv::platform::DisplayServiceInfo> displayServices() override { return services; }
  std::vector<lv::platform::ScreenInfo> screens() override { return {}; }
  std::optional<lv::platform::ScreenInfo> mainScreen() override { return std::nullopt; }
  // The observer is dropped and never called: changing the fields notifies nobody.
  lv::platform::ScreenChangeObserverToken addScreenChangeObserver(std::function<void()>) override {
    return 1;
  }
  void removeScreenChangeObserver(lv::platform::ScreenChangeObserverToken) override {}
};
