#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace lv::testing {

// The folder where tests leave pictures for a person to look at: test-output/ in the build
// folder.
std::string testOutputDirectory();

// Writes BGRA rows (top row first, the fourth byte ignored) as a PNG named `name` into
// testOutputDirectory(); returns its path, or an empty string when it cannot be written.
std::string saveTestImage(const std::string& name, const uint8_t* bgra, int width, int height,
                          std::ptrdiff_t bytesPerRow);

}  // namespace lv::testing
