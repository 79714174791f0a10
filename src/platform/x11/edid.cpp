/*
 * Decodes the base block of a monitor's EDID and recognises built-in panels by their output name.
 * readEdid tests length, header and checksum in turn and returns at the first failure with only a
 * problem set. Once all three pass, identity is filled in, and a problem then only tells of a
 * cleaned-up name.
 */
#include "platform/x11/edid.h"

namespace lv::platform {
namespace {

constexpr size_t kBaseBlockSize = 128;
constexpr uint8_t kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
constexpr size_t kFirstDescriptor = 54;
constexpr size_t kDescriptorSize = 18;
constexpr int kDescriptorCount = 4;
constexpr uint8_t kMonitorNameTag = 0xFC;

bool isPrintable(uint8_t c) { return c >= 0x20 && c <= 0x7E; }

}  // namespace

EdidReading readEdid(const uint8_t* bytes, size_t size) {
  EdidReading reading;
  if (bytes == nullptr || size < kBaseBlockSize) {
    reading.problem = "EDID is too short (" + std::to_string(size) + " bytes)";
    return reading;
  }
  for (size_t i = 0; i < sizeof(kHeader); ++i) {
    if (bytes[i] != kHeader[i]) {
      reading.problem = "EDID has no valid header";
      return reading;
    }
  }
  uint8_t sum = 0;
  // The block is valid when its 128 bytes add up to 0 modulo 256; the cast does the wrapping.
  for (size_t i = 0; i < kBaseBlockSize; ++i) sum = uint8_t(sum + bytes[i]);
  if (sum != 0) {
    reading.problem = "EDID checksum is wrong";
    return reading;
  }

  EdidIdentity identity;
  // The byte orders differ: 0x12 0x34 reads as 0x1234 here but as 0x3412 in the product code.
  identity.manufacturerID = (uint32_t(bytes[8]) << 8) | bytes[9];
  identity.productCode = uint32_t(bytes[10]) | (uint32_t(bytes[11]) << 8);
  identity.serialNumber = uint32_t(bytes[12]) | (uint32_t(bytes[13]) << 8) |
                          (uint32_t(bytes[14]) << 16) | (uint32_t(bytes[15]) << 24);

  for (int d = 0; d < kDescriptorCount; ++d) {
    // The four start at 54, 72, 90 and 108, so the last ends at 126, inside the checked block.
    const uint8_t* descriptor = bytes + kFirstDescriptor + size_t(d) * kDescriptorSize;
    // Display descriptors start with a zero pixel clock; detailed timings do not.
    if (descriptor[0] != 0 || descriptor[1] != 0 || descriptor[3] != kMonitorNameTag) continue;
    std::string name;
    bool dropped = false;
    // The text takes bytes 5 to 17, at most 13 characters.
    for (size_t i = 5; i < kDescriptorSize; ++i) {
      const uint8_t c = descriptor[i];
      if (c == 0x0A) break;
      if (isPrintable(c)) {
        name.push_back(char(c));
      } else {
        dropped = true;
      }
    }
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (dropped) reading.problem = "EDID monitor name has unprintable characters, dropped";
    if (!name.empty()) identity.monitorName = name;
    break;
  }
  reading.identity = identity;
  return reading;
}

bool isBuiltinOutputName(std::string_view outputName) {
  for (std::string_view prefix : {"eDP", "LVDS", "DSI"}) {
    // Case matters, and a name shorter than the prefix simply fails to match.
    if (outputName.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

}  // namespace lv::platform
