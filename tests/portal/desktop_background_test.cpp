// The desktop background that stands for "the desktop without application windows" on Wayland,
// from the session's own settings: GNOME's (through a keyfile settings backend the test writes),
// KDE Plasma's configuration file, or a plain dark picture.

#include <cairo.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/portal/desktop_background.h"
#include "stdout_tap.h"

namespace {

namespace fs = std::filesystem;
using lv::platform::makeRect;

class DesktopBackgroundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/lumivane-background.XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    folder = pattern;
    fs::create_directories(folder / "config" / "glib-2.0" / "settings");
    setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
  }
  void TearDown() override { fs::remove_all(folder); }

  // A PNG of `width` x `height`: its left half `left`, its right half `right` (0xRRGGBB).
  std::string picture(const std::string& name, int width, int height, uint32_t left,
                      uint32_t right) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cairo = cairo_create(surface);
    for (int half = 0; half < 2; ++half) {
      const uint32_t rgb = half ? right : left;
      cairo_set_source_rgb(cairo, ((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0,
                           (rgb & 0xff) / 255.0);
      cairo_rectangle(cairo, half * width / 2.0, 0, width / 2.0, height);
      cairo_fill(cairo);
    }
    const std::string path = (folder / name).string();
    cairo_surface_write_to_png(surface, path.c_str());
    cairo_destroy(cairo);
    cairo_surface_destroy(surface);
    return path;
  }

  void gnomeSettings(const std::string& lines) {
    std::ofstream(folder / "config" / "glib-2.0" / "settings" / "keyfile")
        << "[org/gnome/desktop/background]\n"
        << lines;
  }

  static uint32_t rgbAt(const lv::platform::Image& image, int x, int y) {
    const uint8_t* p = image.row(y) + x * 4;
    return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
  }

  fs::path folder;
  lv::platform::portal::DesktopBackground background;
};

TEST_F(DesktopBackgroundTest, GnomesPictureFillsTheDisplayZoomed) {
  setenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME", 1);
  const std::string path = picture("red-blue.png", 400, 300, 0xff0000, 0x0000ff);
  gnomeSettings("picture-uri='file://" + path + "'\npicture-options='zoom'\n");
  const auto image = background.picture(makeRect(0, 0, 800, 300), makeRect(0, 0, 800, 300));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), 800);
  EXPECT_EQ(image->height(), 300);
  EXPECT_TRUE(image->isOpaque());
  // Zoomed to the width (2 x), cropped top and bottom: red left, blue right.
  EXPECT_EQ(rgbAt(*image, 100, 150), 0xff0000u);
  EXPECT_EQ(rgbAt(*image, 700, 150), 0x0000ffu);
}

TEST_F(DesktopBackgroundTest, GnomesScaledPictureLeavesItsColourBeside) {
  setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  const std::string path = picture("red.png", 100, 100, 0xff0000, 0xff0000);
  gnomeSettings("picture-uri='file://" + path +
                "'\npicture-options='scaled'\nprimary-color='#00ff00'\n");
  const auto image = background.picture(makeRect(0, 0, 300, 100), makeRect(0, 0, 300, 100));
  ASSERT_TRUE(image);
  EXPECT_EQ(rgbAt(*image, 10, 50), 0x00ff00u);
  EXPECT_EQ(rgbAt(*image, 150, 50), 0xff0000u);
  EXPECT_EQ(rgbAt(*image, 290, 50), 0x00ff00u);
}

TEST_F(DesktopBackgroundTest, PlasmasWallpaperIsTheDesktopContainmentsPicture) {
  setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
  const std::string path = picture("blue.png", 64, 36, 0x0000ff, 0x0000ff);
  std::ofstream(folder / "config" / "plasma-org.kde.plasma.desktop-appletsrc")
      << "[Containments][1]\nplugin=org.kde.plasma.folder\n\n"
      << "[Containments][1][Wallpaper][org.kde.image][General]\nImage=file://" << path << "\n";
  const auto image = background.picture(makeRect(0, 0, 640, 360), makeRect(0, 0, 640, 360));
  ASSERT_TRUE(image);
  EXPECT_EQ(rgbAt(*image, 320, 180), 0x0000ffu);
}

TEST_F(DesktopBackgroundTest, ElsewhereOrUnreadableItIsAPlainDarkPicture) {
  setenv("XDG_CURRENT_DESKTOP", "sway", 1);
  const auto plain = background.picture(makeRect(0, 0, 64, 48), makeRect(0, 0, 64, 48));
  ASSERT_TRUE(plain);
  const uint32_t dark = rgbAt(*plain, 32, 24);
  EXPECT_LT(dark & 0xff, 0x40u);

  setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  gnomeSettings("picture-uri='file:///nowhere/missing.jpg'\n");
  lv::test::StdoutTap errors(2);
  const auto unreadable = background.picture(makeRect(0, 0, 64, 48), makeRect(0, 0, 64, 48));
  ASSERT_TRUE(unreadable);
  EXPECT_TRUE(errors.waitFor("Desktop background: cannot read the picture /nowhere/missing.jpg",
                             std::chrono::seconds(5)));
  EXPECT_FALSE(background.picture(makeRect(0, 0, 0, 0), makeRect(0, 0, 0, 0)));
}

// A display's size comes from the portal: one past what can be captured makes no picture (and
// allocates nothing), with a line; the largest that can be captured makes one.
TEST_F(DesktopBackgroundTest, ADisplayLargerThanCanBeCapturedGetsNoPictureAndALine) {
  setenv("XDG_CURRENT_DESKTOP", "sway", 1);
  lv::test::StdoutTap errors(2);
  for (const auto& [width, height] : std::vector<std::pair<double, double>>{
           {100000, 100000}, {16385, 1}, {1, 16385}, {1e300, 1e300}}) {
    SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
    const auto rect = makeRect(0, 0, width, height);
    EXPECT_FALSE(background.picture(rect, rect));
  }
  EXPECT_TRUE(
      errors.waitFor("Desktop background: a display of 100000x100000 is larger than a "
                     "picture can be (16384x16384 at most); no background picture for it",
                     std::chrono::seconds(5)))
      << errors.text();
  const auto largest = background.picture(makeRect(0, 0, 16384, 2), makeRect(0, 0, 16384, 2));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->width(), 16384);
}

}  // namespace
