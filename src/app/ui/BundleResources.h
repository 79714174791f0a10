#pragma once

#include <string>
#include <string_view>

namespace lv::ui {

// The path of one of the application's data files ("bundle resources", such as
// "light_regular.png"), or an empty string when there is none. A binary of the build tree finds
// the build tree's copies; an installed one those under <prefix>/share/lumivane.
std::string bundleResourcePath(std::string_view fileName);

}  // namespace lv::ui
