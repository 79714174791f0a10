// Sharing one window: how the menu names it, which window a start of sharing takes from the
// preference, and whether a shared window is still listed; over a stand-in window source.
#include "WindowSharing.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using lv::platform::ShareableWindow;

// How many characters the text has, and whether it is a run of whole characters of `original`
// followed by "…" (no character cut inside its bytes).
std::size_t characterCount(const std::string& text) {
  std::size_t count = 0;
  // A UTF-8 continuation byte has the form 10xxxxxx, so masking with 0xc0 gives 0x80 for it and
  // for no other byte. Counting the rest counts characters: "é" is c3 a9, of which only c3 adds
  // one.
  for (unsigned char byte : text) count += (byte & 0xc0) != 0x80;
  return count;
}

TEST(WindowSharing, LongTextsAreCutBetweenCharactersWithAnEllipsis) {
  const std::string ellipsis = "\u2026";
  struct Case {
    const char* what;
    std::string text;
    std::size_t limit;
    std::string shortened;
  };
  // The limit is in characters and includes the ellipsis, so a cut text keeps limit - 1 of its
  // own. Eleven characters with a limit of 10 become nine plus "…", while exactly ten stay whole.
  // Bytes that are not valid UTF-8 must still be cut to a bounded length rather than rejected.
  const std::vector<Case> cases = {
      {"short", "Slides", 10, "Slides"},
      {"exactly the limit", "0123456789", 10, "0123456789"},
      {"one over", "0123456789A", 10, "012345678" + ellipsis},
      {"two-byte characters at the cut", "\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9" + ellipsis},
      {"three-byte characters", "\u65e5\u672c\u8a9e\u306e", 3, "\u65e5\u672c" + ellipsis},
      {"four-byte characters", "\U0001f3a8\U0001f3a8\U0001f3a8", 2, "\U0001f3a8" + ellipsis},
      {"Latin-1 bytes, not UTF-8", "caf\xe9 cr\xe8me", 5, "caf\xe9" + ellipsis},
      {"a broken sequence counts its bytes", "\xe6\x97 \xe6\x97 x", 3, "\xe6\x97 " + ellipsis},
      {"stray continuation bytes", "\x80\x80\x80", 2, "\x80" + ellipsis},
      {"empty", "", 5, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(lv::app::shortenedText(c.text, c.limit), c.shortened);
  }

  // 10 000 characters of three bytes each: 60 characters in all, the last the ellipsis.
  std::string huge;
  for (int i = 0; i < 10000; ++i) huge += "\u8a9e";
  const std::string shortened = lv::app::shortenedText(huge, 60);
  EXPECT_EQ(characterCount(shortened), 60u);
  // substr counts bytes, so the 59 kept characters are 59 * 3 = 177 bytes; the ellipsis is the
  // sixtieth character.
  EXPECT_EQ(shortened, huge.substr(0, 59 * 3) + ellipsis);
}

TEST(WindowSharing, AMenuEntryNamesTheWindowAndItsApplication) {
  struct Case {
    ShareableWindow window;
    std::string title;
  };
  // Title and application are joined by a dash only when both are present; one alone stands
  // without it. In the last case the title is cut to 60 characters before the join, so the
  // application's name survives an endless title.
  const std::vector<Case> cases = {
      {{1, "Slides.odp", "Impress", "x"}, "Slides.odp \u2014 Impress"},
      {{1, "", "Impress", "x"}, "Impress"},
      {{1, "Slides.odp", "", "x"}, "Slides.odp"},
      {{1, "", "", ""}, "Untitled window"},
      {{1, std::string(10000, 't'), "Impress", "x"},
       std::string(59, 't') + "\u2026 \u2014 Impress"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(lv::app::windowMenuTitle(c.window), c.title);
  }
  EXPECT_EQ(lv::app::windowSharingName({1, "", "Impress", ""}), "Impress");
  // The bound here is 120 characters, not the 60 a title gets in the menu. Only the length is
  // checked, not where the text is cut.
  EXPECT_EQ(characterCount(lv::app::windowSharingName({1, std::string(10000, 't'), "I", ""})),
            120u);
}

// Windows by identity, as a session of them would be found again.
class StandInWindows final : public lv::platform::WindowStreamSource {
 public:
  std::vector<ShareableWindow> open;
  // Each identity looked up, in order, so a test can also prove that no lookup took place.
  std::vector<std::string> asked;

  std::vector<ShareableWindow> shareableWindows() override { return open; }
  std::string unavailableReason() override { return {}; }
  std::optional<ShareableWindow> findWindow(const std::string& identity) override {
    asked.push_back(identity);
    for (const ShareableWindow& w : open) {
      // Identities must be equal as whole strings; with duplicates the first open window wins.
      if (w.identity == identity) return w;
    }
    return std::nullopt;
  }
  std::unique_ptr<lv::platform::DisplayStream> createWindowStream(
      lv::platform::WindowID, const lv::platform::DisplayStreamProperties&) override {
    return nullptr;
  }
};

TEST(WindowSharing, AStartOfSharingTakesTheRememberedWindowWhereItIsOpen) {
  StandInWindows windows;
  // The two identities differ in both lines, so a match can't come from the application or the
  // title alone.
  windows.open = {{0x400001, "Notes", "Editor", "Editor\nNotes"},
                  {0x600001, "Slides", "Impress", "Impress\nSlides"}};

  const lv::app::SharingStart none = lv::app::sharingStart(windows, "");
  EXPECT_FALSE(none.window);
  EXPECT_EQ(none.line, "");
  EXPECT_TRUE(windows.asked.empty()) << "no identity, nothing to look for";

  const lv::app::SharingStart found = lv::app::sharingStart(windows, "Impress\nSlides");
  // An assertion that stops the test, because the next line dereferences the optional.
  ASSERT_TRUE(found.window);
  EXPECT_EQ(found.window->window, 0x600001u);
  EXPECT_EQ(found.line, "");

  // The application matches an open window but the title line does not. That must count as closed:
  // another window of the same application is not shared in its place.
  const lv::app::SharingStart closed = lv::app::sharingStart(windows, "Impress\nOld slides");
  EXPECT_FALSE(closed.window);
  EXPECT_EQ(closed.line, "The window shared last time is not open: sharing the main display");
}

TEST(WindowSharing, ASharedWindowIsStillThereWhileItIsListedUnderItsNumber) {
  const std::vector<ShareableWindow> listed = {{0x400001, "Notes (edited)", "Editor", "e"},
                                               {0x600001, "Slides", "Impress", "i"}};
  // The lookup goes by window number alone, so a title that changed while sharing doesn't end it,
  // and the result carries the title as listed now.
  const auto renamed = lv::app::stillListed(listed, 0x400001);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->title, "Notes (edited)");
  EXPECT_FALSE(lv::app::stillListed(listed, 0x500001));
  EXPECT_FALSE(lv::app::stillListed({}, 0x400001));
  EXPECT_EQ(lv::app::windowGoneLine({0x600001, "Slides", "Impress", "i"}, 3),
            "The shared window \"Slides\" has gone away; sharing the main display 3");
  // With an empty title the message falls back to the application's name, so the quotes are not
  // left empty.
  EXPECT_EQ(lv::app::windowNotStreamedLine({0x600001, "", "Impress", "i"}, 3),
            "The window \"Impress\" cannot be shared; sharing the main display 3");
}

}  // namespace
