#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lv::platform {

// What the base block of a monitor's EDID identifies.
struct EdidIdentity {
  uint32_t manufacturerID = 0;  // bytes 8-9, big-endian (three packed letters)
  uint32_t productCode = 0;     // bytes 10-11, little-endian
  uint32_t serialNumber = 0;    // bytes 12-15, little-endian
  // The monitor-name descriptor (tag 0xFC): printable ASCII only, cut at its line feed,
  // trailing blanks removed; none without the descriptor or when nothing printable is left.
  std::optional<std::string> monitorName;
};

struct EdidReading {
  std::optional<EdidIdentity> identity;  // none for an EDID that cannot be trusted
  std::string problem;                   // why not, or what was cleaned up; empty when all was well
};

// Reads the 128-byte base block. Shorter data, a wrong fixed header or a wrong checksum make the
// whole EDID untrusted; unprintable characters are dropped from the monitor name.
EdidReading readEdid(const uint8_t* bytes, size_t size);

// Whether an output of this name is a panel built into the machine (eDP, LVDS, DSI).
bool isBuiltinOutputName(std::string_view outputName);

}  // namespace lv::platform
