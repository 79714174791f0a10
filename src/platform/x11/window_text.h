#pragma once

// Internal to the X11 backend: the text of window properties made safe to pass on, and the
// identity that finds a window again after a restart.

#include <optional>
#include <string>
#include <string_view>

namespace lv::platform::x11 {

// `bytes` as valid UTF-8: each sequence that is not UTF-8 becomes U+FFFD (one for each maximal
// part of a sequence, as Unicode recommends).
std::string repairedUtf8(std::string_view bytes);

// A property of type STRING, which ICCCM says is ISO Latin-1, in UTF-8. Many programs put UTF-8
// there all the same: text that is valid UTF-8 is taken as it is.
std::string stringPropertyText(std::string_view bytes);

// What finds a window again: its WM_CLASS (instance and class) and its title, each prefixed by
// its length in bytes, so that no byte of a title can be taken for the end of a part:
// "x11;5:gedit;5:Gedit;10:Untitled 1". Valid UTF-8 where its parts are.
struct WindowIdentityParts {
  std::string instance;
  std::string windowClass;
  std::string title;
  bool operator==(const WindowIdentityParts&) const = default;
};
std::string encodeWindowIdentity(const WindowIdentityParts& parts);
// None for text that encodeWindowIdentity did not make.
std::optional<WindowIdentityParts> decodeWindowIdentity(std::string_view identity);

}  // namespace lv::platform::x11
