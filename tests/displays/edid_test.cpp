/*
 * Checks how readEdid turns raw bytes into an identity and a problem text, and which output names
 * isBuiltinOutputName takes for built-in panels. The two results of a reading are separate: a
 * refused block has a problem and no identity, while a name that needed cleaning leaves both. The
 * blocks come from makeEdid; withNameBytes puts raw text into one of them and has withChecksum
 * mend the sum, so that the text alone decides the outcome.
 */
#include "platform/x11/edid.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "x_client.h"

namespace {

using lv::platform::isBuiltinOutputName;
using lv::platform::readEdid;
using lv::testing::makeEdid;

// The 128 bytes of a base block must add up to 0 modulo 256. The first 127 are summed in eight
// bits and the last makes up the difference: a sum of 0x30 gives 0xD0, a sum of 0 gives 256, which
// the cast turns into 0. The block must have at least 128 bytes, as nothing checks its length
// here.
std::vector<uint8_t> withChecksum(std::vector<uint8_t> edid) {
  uint8_t sum = 0;
  for (size_t i = 0; i < 127; ++i) sum = uint8_t(sum + edid[i]);
  edid[127] = uint8_t(256 - sum);
  return edid;
}

// A monitor-name descriptor with the given 13 bytes of text.
std::vector<uint8_t> withNameBytes(const std::vector<uint8_t>& text) {
  std::vector<uint8_t> edid = makeEdid("ACM", 0x1234, 0, "");
  // The first 18-byte descriptor of a base block starts at byte 54. The tag in its byte 3 says
  // what it holds, 0xFC for a monitor name, and the text takes bytes 5 to 17.
  uint8_t* descriptor = edid.data() + 54;
  descriptor[3] = 0xFC;
  // Short text is filled up with spaces, so the case {'\n'} becomes a newline and twelve spaces;
  // text past 13 bytes is dropped.
  for (size_t i = 0; i < 13; ++i) descriptor[5 + i] = i < text.size() ? text[i] : 0x20;
  return withChecksum(edid);
}

TEST(EdidReader, ReadsIdentityAndMonitorName) {
  const auto reading = readEdid(makeEdid("ACM", 0x1234, 0x89ABCDEF, "ACME 27").data(), 128);
  ASSERT_TRUE(reading.identity);
  EXPECT_TRUE(reading.problem.empty());
  // "ACM": A=1, C=3, M=13 in five-bit letters: 0b0'00001'00011'01101.
  EXPECT_EQ(reading.identity->manufacturerID, 0x046Du);
  EXPECT_EQ(reading.identity->productCode, 0x1234u);
  EXPECT_EQ(reading.identity->serialNumber, 0x89ABCDEFu);
  EXPECT_EQ(reading.identity->monitorName, "ACME 27");
}

TEST(EdidReader, TrustsNothingOfShortOrCorruptData) {
  std::vector<uint8_t> good = makeEdid("ACM", 1, 2, "Name");
  std::vector<uint8_t> badHeader = good;
  badHeader[1] = 0x00;
  std::vector<uint8_t> badChecksum = good;
  badChecksum[127] = uint8_t(badChecksum[127] + 1);
  const std::vector<std::vector<uint8_t>> cases = {
      {}, std::vector<uint8_t>(good.begin(), good.begin() + 127), badHeader, badChecksum};
  for (const auto& bytes : cases) {
    SCOPED_TRACE(bytes.size());
    const auto reading = readEdid(bytes.data(), bytes.size());
    EXPECT_FALSE(reading.identity);
    EXPECT_FALSE(reading.problem.empty());
  }
  // Extension blocks after the base block are fine.
  good.resize(256, 0);
  EXPECT_TRUE(readEdid(good.data(), good.size()).identity);
}

TEST(EdidReader, CleansTheMonitorName) {
  struct Case {
    std::vector<uint8_t> text;
    std::optional<std::string> name;
    // True where characters had to be dropped from the name. The newline that ends it and the
    // padding after it do not count as such.
    bool reportsCleanUp;
  };
  const std::vector<Case> cases = {
      {{'D', 'E', 'L', 'L', ' ', 'U', '2', '7', '\n', ' ', ' ', ' ', ' '}, "DELL U27", false},
      {{'A', 'B', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}, "AB", false},
      {{'T', 'h', 'i', 'r', 't', 'e', 'e', 'n', 'C', 'h', 'a', 'r', 's'}, "ThirteenChars", false},
      {{'A', 0x01, 'B', 0x1B, 0x7F, 0xC3, 0xA9, 'C', '\n'}, "ABC", true},
      {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0B, 0x0C, 0x0D, 0x0E},
       std::nullopt,
       true},
      {{'\n'}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    // The vector is a temporary that is gone after this statement, so the reading must not refer
    // to its bytes.
    const auto reading = readEdid(withNameBytes(c.text).data(), 128);
    ASSERT_TRUE(reading.identity);
    EXPECT_EQ(reading.identity->monitorName, c.name);
    EXPECT_EQ(!reading.problem.empty(), c.reportsCleanUp) << reading.problem;
  }
}

TEST(EdidReader, HasNoNameWithoutADescriptor) {
  const auto reading = readEdid(makeEdid("ACM", 1, 0, "").data(), 128);
  ASSERT_TRUE(reading.identity);
  EXPECT_FALSE(reading.identity->monitorName);
}

TEST(EdidReader, BuiltInPanelsByOutputName) {
  for (const char* name : {"eDP-1", "eDP1", "LVDS-1", "LVDS", "DSI-1"}) {
    EXPECT_TRUE(isBuiltinOutputName(name)) << name;
  }
  for (const char* name : {"HDMI-1", "DP-1", "DUMMY0", "edp-1", "", "VGA-1"}) {
    EXPECT_FALSE(isBuiltinOutputName(name)) << name;
  }
}

}  // namespace
