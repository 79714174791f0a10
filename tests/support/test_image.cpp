/*
 * Copies the caller's pixels row by row into a cairo surface and writes that as a PNG, with an
 * empty path standing for failure.
 */
#include "test_image.h"

#include <cairo.h>

#include <filesystem>

namespace lv::testing {

std::string testOutputDirectory() { return LUMIVANE_TEST_OUTPUT_DIR; }

std::string saveTestImage(const std::string& name, const uint8_t* bgra, int width, int height,
                          std::ptrdiff_t bytesPerRow) {
  std::error_code error;
  // The error_code overload reports failure instead of throwing, and a folder that already exists
  // is no error.
  std::filesystem::create_directories(testOutputDirectory(), error);
  if (error || width <= 0 || height <= 0) return {};
  // Copied, so that the caller's rows need not have cairo's stride.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  uint8_t* target = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int row = 0; row < height; ++row) {
    // Copies width * 4 bytes, so padding in either stride is skipped.
    std::copy(bgra + row * bytesPerRow, bgra + row * bytesPerRow + std::ptrdiff_t(width) * 4,
              target + std::ptrdiff_t(row) * stride);
  }
  // cairo requires this after direct writes to a surface's data.
  cairo_surface_mark_dirty(surface);
  const std::string path = testOutputDirectory() + "/" + name;
  const cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
  cairo_surface_destroy(surface);
  return status == CAIRO_STATUS_SUCCESS ? path : std::string();
}

}  // namespace lv::testing
