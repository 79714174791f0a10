#include "WindowSharing.h"

#include <algorithm>

namespace lv::app {

namespace {

// A byte that continues a UTF-8 character (10xxxxxx).
bool isContinuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }

}  // namespace

std::string shortenedText(const std::string& text, std::size_t maxCharacters) {
  if (maxCharacters == 0) return {};
  std::size_t characters = 0;
  std::size_t cut = 0;  // where the last character kept before the ellipsis ends
  std::size_t i = 0;
  while (i < text.size()) {
    // A character is its lead byte and the continuation bytes it announces; a stray
    // continuation byte or a broken sequence counts as a character of its own bytes, so that
    // no input makes the cut fall inside one.
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
    std::size_t next = i + 1;
    while (next < text.size() && next < i + length &&
           isContinuation(static_cast<unsigned char>(text[next]))) {
      ++next;
    }
    if (++characters > maxCharacters) return text.substr(0, cut) + "\u2026";
    if (characters == maxCharacters - 1) cut = next;
    i = next;
  }
  return text;
}

std::string windowMenuTitle(const lv::platform::ShareableWindow& window) {
  const std::string title = shortenedText(window.title, kMenuTitleLength);
  const std::string application = shortenedText(window.application, kMenuApplicationLength);
  if (title.empty()) return application.empty() ? "Untitled window" : application;
  if (application.empty()) return title;
  return title + " \u2014 " + application;
}

std::string windowSharingName(const lv::platform::ShareableWindow& window) {
  // The tooltip has more room than the menu, but not for 10 000 characters.
  if (!window.title.empty()) return shortenedText(window.title, 2 * kMenuTitleLength);
  return window.application.empty() ? "Untitled window"
                                    : shortenedText(window.application, kMenuApplicationLength);
}

SharingStart sharingStart(lv::platform::WindowStreamSource& source,
                          const std::string& preferredIdentity) {
  if (preferredIdentity.empty()) return {};
  if (std::optional<lv::platform::ShareableWindow> found = source.findWindow(preferredIdentity)) {
    return {std::move(found), {}};
  }
  return {std::nullopt, "The window shared last time is not open: sharing the main display"};
}

std::optional<lv::platform::ShareableWindow> stillListed(
    const std::vector<lv::platform::ShareableWindow>& listed, lv::platform::WindowID window) {
  const auto it = std::find_if(listed.begin(), listed.end(),
                               [window](const auto& w) { return w.window == window; });
  if (it == listed.end()) return std::nullopt;
  return *it;
}

std::string windowGoneLine(const lv::platform::ShareableWindow& window, uint32_t mainDisplay) {
  return "The shared window \"" + windowSharingName(window) +
         "\" has gone away; sharing the main display " + std::to_string(mainDisplay);
}

std::string windowNotStreamedLine(const lv::platform::ShareableWindow& window,
                                  uint32_t mainDisplay) {
  return "The window \"" + windowSharingName(window) +
         "\" cannot be shared; sharing the main display " + std::to_string(mainDisplay);
}

}  // namespace lv::app
