// Window titles made valid UTF-8, and the identity that finds a window again, whatever bytes its
// title holds.
#include "platform/x11/window_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using lv::platform::x11::decodeWindowIdentity;
using lv::platform::x11::encodeWindowIdentity;
using lv::platform::x11::repairedUtf8;
using lv::platform::x11::stringPropertyText;
using lv::platform::x11::WindowIdentityParts;

const std::string kFFFD = "\xEF\xBF\xBD";

TEST(WindowTitleText, InvalidSequencesBecomeOneReplacementEach) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"caf\xE9", "caf" + kFFFD},                           // Latin-1
      {"\x80\xBF", kFFFD + kFFFD},                          // stray continuation bytes
      {"\xC0\xAF", kFFFD + kFFFD},                          // overlong '/'
      {"\xE0\x80\xAF", kFFFD + kFFFD + kFFFD},              // overlong, three bytes
      {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD},              // a surrogate
      {"\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},  // past U+10FFFF
      {"\xE2\x82 x", kFFFD + " x"},                         // cut short: one for the part
      {"end \xF0\x9F\x98", "end " + kFFFD},                 // cut short at the end
      {"\xFF\xFE", kFFFD + kFFFD},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(repairedUtf8(c.bytes), c.text) << c.bytes;
    EXPECT_EQ(repairedUtf8(repairedUtf8(c.bytes)), c.text);
  }
}

TEST(WindowTitleText, StringPropertiesAreLatin1UnlessTheyAreUtf8) {
  EXPECT_EQ(stringPropertyText("Gr\xFC\xDF"
                               "e"),
            "Gr\xC3\xBC\xC3\x9F"
            "e");
  EXPECT_EQ(stringPropertyText("Gr\xC3\xBC\xC3\x9F"
                               "e"),
            "Gr\xC3\xBC\xC3\x9F"
            "e");
  EXPECT_EQ(stringPropertyText("ascii"), "ascii");
}

TEST(WindowIdentity, AnyTitleComesBackWholeAndNothingElseDecodes) {
  const std::vector<WindowIdentityParts> parts = {
      {"gedit", "Gedit", "Untitled 1"},
      {"", "", ""},
      {"a;1:b", "c:2;", ";5:x;0:"},  // separators and lengths inside the parts
      {"term", "Term", std::string("nul\0inside", 10)},
      {"viewer", "Viewer", std::string(10000, 'x')},
  };
  for (const WindowIdentityParts& p : parts) {
    const std::string identity = encodeWindowIdentity(p);
    EXPECT_EQ(decodeWindowIdentity(identity), p) << identity;
  }
  EXPECT_EQ(encodeWindowIdentity({"gedit", "Gedit", "Untitled 1"}),
            "x11;5:gedit;5:Gedit;10:Untitled 1");
  // Different parts, different identities, also where the joined text would be the same.
  EXPECT_NE(encodeWindowIdentity({"ab", "c", "d"}), encodeWindowIdentity({"a", "bc", "d"}));
  for (const std::string bad :
       {"", "x11", "x11;", "x11;5:gedit;5:Gedit", "x11;5:gedit;5:Gedit;10:Untitled 1 more",
        "x11;5:gedit;5:Gedit;11:Untitled 1",
        "x11;-1:a;0:;0:", "x11;a:;0:;0:", "y11;0:;0:;0:", "x11;99999999999999999999999:;0:;0:"}) {
    EXPECT_FALSE(decodeWindowIdentity(bad)) << bad;
  }
}

}  // namespace
