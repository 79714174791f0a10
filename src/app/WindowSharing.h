#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/display/window_stream.h"

// The application's side of sharing one window instead of a display: how the menu names a
// window, which window a start of sharing takes from the preference, and whether a shared
// window is still there. Free of Qt and of the capture, so that tests drive it with a stand-in
// window source.

namespace lv::app {

// The most characters of a window's title, and of its application, in the menu.
inline constexpr std::size_t kMenuTitleLength = 60;
inline constexpr std::size_t kMenuApplicationLength = 30;

// `text` (UTF-8) with at most `maxCharacters` characters: a longer one is cut after
// `maxCharacters` - 1 of them and ends in "…". It is never cut inside a character's bytes.
std::string shortenedText(const std::string& text, std::size_t maxCharacters);

// The menu entry of a window: "<title> — <application>", either part shortened; a window without
// a title is named by its application alone, one without either as "Untitled window".
std::string windowMenuTitle(const lv::platform::ShareableWindow& window);

// The name of the window in the tooltip's "Live: <name>": its title, else its application.
std::string windowSharingName(const lv::platform::ShareableWindow& window);

// What a start of sharing shares, given the identity the preference holds (empty: none): the
// window found by that identity, or none (the main display) with the line that says why.
struct SharingStart {
  std::optional<lv::platform::ShareableWindow> window;
  std::string line;  // empty when nothing needs saying
};
SharingStart sharingStart(lv::platform::WindowStreamSource& source,
                          const std::string& preferredIdentity);

// The shared window as `listed` has it now (its title may have changed); none when it is no
// longer listed.
std::optional<lv::platform::ShareableWindow> stillListed(
    const std::vector<lv::platform::ShareableWindow>& listed, lv::platform::WindowID window);

// The line said when the shared window has gone and the main display is shared instead.
std::string windowGoneLine(const lv::platform::ShareableWindow& window, uint32_t mainDisplay);
// The line said when the chosen window could not be streamed at all.
std::string windowNotStreamedLine(const lv::platform::ShareableWindow& window,
                                  uint32_t mainDisplay);

}  // namespace lv::app
