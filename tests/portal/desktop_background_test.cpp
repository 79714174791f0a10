// The desktop background that stands for "the desktop without application windows" on Wayland,
// from the session's own settings: GNOME's (through a keyfile settings backend the test writes),
// KDE Plasma's configuration file, or a plain dark picture.

#include <cairo.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/portal/desktop_background.h"
#include "stdout_tap.h"

namespace {

namespace fs = std::filesystem;
using lv::platform::makeRect;

// Each test gets a temporary folder that acts as the user's configuration directory, so the
// settings found are those the test wrote. The environment variables are not restored afterwards,
// so each test sets XDG_CURRENT_DESKTOP itself before asking for a picture.
class DesktopBackgroundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array rather than a pointer to a literal, because mkdtemp writes the chosen name over the
    // X's.
    char pattern[] = "/tmp/lumivane-background.XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    folder = pattern;
    // The keyfile backend looks for glib-2.0/settings/keyfile below XDG_CONFIG_HOME. An ofstream
    // creates no directories, so they have to exist before gnomeSettings writes there.
    fs::create_directories(folder / "config" / "glib-2.0" / "settings");
    setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    // Has to be set before the process first uses GSettings, because GIO picks its default backend
    // once and keeps it.
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
  }
  // remove_all deletes symbolic links themselves without following them, so links to devices are
  // no obstacle here.
  void TearDown() override { fs::remove_all(folder); }

  // A PNG of `width` x `height`: its left half `left`, its right half `right` (0xRRGGBB).
  std::string picture(const std::string& name, int width, int height, uint32_t left,
                      uint32_t right) {
    // RGB24 has no alpha channel, so the PNG written from it carries none either.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cairo = cairo_create(surface);
    for (int half = 0; half < 2; ++half) {
      const uint32_t rgb = half ? right : left;
      cairo_set_source_rgb(cairo, ((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0,
                           (rgb & 0xff) / 255.0);
      // At a width of 400 the halves cover x 0 to 200 and 200 to 400. An odd width would put the
      // seam inside a pixel and blend the two colours there.
      cairo_rectangle(cairo, half * width / 2.0, 0, width / 2.0, height);
      cairo_fill(cairo);
    }
    const std::string path = (folder / name).string();
    cairo_surface_write_to_png(surface, path.c_str());
    cairo_destroy(cairo);
    cairo_surface_destroy(surface);
    return path;
  }

  // Replaces the whole keyfile, so `lines` must hold every key the test needs. Values are in
  // GVariant text form, hence the single quotes callers put around strings. The temporary stream
  // closes at the end of the statement, so the text is on disk when this returns.
  void gnomeSettings(const std::string& lines) {
    std::ofstream(folder / "config" / "glib-2.0" / "settings" / "keyfile")
        << "[org/gnome/desktop/background]\n"
        << lines;
  }

  // Pixels are four bytes in the order B, G, R and one that is ignored here; the bytes 00 00 ff
  // give 0xff0000.
  static uint32_t rgbAt(const lv::platform::Image& image, int x, int y) {
    const uint8_t* p = image.row(y) + x * 4;
    return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
  }

  fs::path folder;
  // Constructed before SetUp runs and before a test names its desktop, so the tests rely on the
  // environment being looked at in picture(), not in the constructor.
  lv::platform::portal::DesktopBackground background;
};

TEST_F(DesktopBackgroundTest, GnomesPictureFillsTheDisplayZoomed) {
  // The variable is a colon-separated list; GNOME has to be recognised as its second entry too.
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
  // The seam lies at x = 400 after scaling. Both samples are 300 pixels away from it, so smoothing
  // between the halves cannot affect them.
  EXPECT_EQ(rgbAt(*image, 700, 150), 0x0000ffu);
}

// The 100 x 100 picture fits the display's height at scale 1 and sits in the middle, from x = 100
// to 200. The samples at 10 and 290 fall in the bands beside it, the one at 150 in the picture.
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

// 64 x 36 and 640 x 360 have the same proportions, so the picture covers the display at scale 10
// with no band or crop to consider.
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

  // The same object is asked again under another desktop, so the choice of source must not be kept
  // from the first call.
  setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  gnomeSettings("picture-uri='file:///nowhere/missing.jpg'\n");
  // Listens on descriptor 2, standard error, and is set up before the call so that the line is not
  // missed.
  lv::test::StdoutTap errors(2);
  const auto unreadable = background.picture(makeRect(0, 0, 64, 48), makeRect(0, 0, 64, 48));
  ASSERT_TRUE(unreadable);
  EXPECT_TRUE(errors.waitFor("Desktop background: cannot read the picture /nowhere/missing.jpg",
                             std::chrono::seconds(5)));
  // An empty rectangle gives no picture at all, unlike a picture file that cannot be read, which
  // still gives a plain one.
  EXPECT_FALSE(background.picture(makeRect(0, 0, 0, 0), makeRect(0, 0, 0, 0)));
}

// A display's size comes from the portal: one past what can be captured makes no picture (and
// allocates nothing), with a line; the largest that can be captured makes one.
TEST_F(DesktopBackgroundTest, ADisplayLargerThanCanBeCapturedGetsNoPictureAndALine) {
  setenv("XDG_CURRENT_DESKTOP", "sway", 1);
  lv::test::StdoutTap errors(2);
  // 16385 x 1 and 1 x 16385 have a tiny area, so the limit must hold for each side and not just
  // for the product. 1e300 fits no integer type, so the size has to be compared before it is
  // converted.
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
  // Exactly at the limit in width, while a height of 2 keeps the pixels to 16384 x 2 x 4 bytes,
  // 128 KiB.
  const auto largest = background.picture(makeRect(0, 0, 16384, 2), makeRect(0, 0, 16384, 2));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->width(), 16384);
}

// What the settings name may be anything: what is not a regular file of a sensible size is not
// read (a FIFO would block, a device would never end), and the session's plain colour stands in
// with one line. One process a case: GSettings reads its keyfile once.
struct UnreadableCase {
  // Becomes part of the test's name through the generator at the end, so it must be unique and
  // made of letters and digits.
  const char* name;
  const char* desktop;  // GNOME: picture-uri; KDE: the containment's Image=
  const char* setting;  // "@/" stands for the test's folder
  // A part of the logged line, not the whole; "@/" is replaced here as well.
  const char* line;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be shown as
// the raw bytes of the struct.
void PrintTo(const UnreadableCase& c, std::ostream* out) { *out << c.setting; }

class UnreadableBackgroundTest : public DesktopBackgroundTest,
                                 public ::testing::WithParamInterface<UnreadableCase> {
 protected:
  std::string inFolder(std::string text) const {
    for (size_t at; (at = text.find("@/")) != std::string::npos;)
      text.replace(at, 2, folder.string() + "/");
    return text;
  }
  // Makes the files for all cases, whichever one runs. A failed assertion here only leaves this
  // function; the calling test goes on.
  void makeFiles() {
    ASSERT_EQ(mkfifo((folder / "fifo.png").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((folder / "fifo.xml").c_str(), 0600), 0);
    // The links have ordinary picture and slideshow names, so neither the name nor the link itself
    // reveals the device; only the target's file type does.
    fs::create_symlink("/dev/zero", folder / "zero.xml");
    fs::create_symlink("/dev/zero", folder / "zero.png");
    // The slideshow is a small regular file that passes its own check; the file it names has to be
    // checked in turn.
    std::ofstream(folder / "show-zero.xml")
        << "<background><static><file>/dev/zero</file></static></background>\n";
    std::ofstream(folder / "show-fifo.xml")
        << "<background><static><file>" << inFolder("@/fifo.png")
        << "</file></static></background>\n";
    // One byte past 128 MB (134,217,728 bytes). The file begins with a valid PNG, so its size is
    // the reason left for refusing it.
    fs::resize_file(picture("huge.png", 8, 8, 0, 0), (128 << 20) + 1);  // sparse
    fs::resize_file(picture("big.xml", 8, 8, 0, 0), (4 << 20) + 1);
    // A PNG announcing 60 000 x 60 000 pixels in 62 bytes: its header and one small IDAT chunk.
    const char png[] =
        "\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\xea\x60\x00\x00\xea\x60\x08\x02"
        "\x00\x00\x00\x0f\xb0\xe2\x15\x00\x00\x00\x11IDAT\x78\x9c\x63\x60\x18\x05\xa3\x60"
        "\x14\x0c\x77\x00\x00\x03\xe8\x00\x01\xb3\xa6\xd3\x46";
    // The length is passed explicitly because the data contains zero bytes, at which a plain C
    // string would end; the 1 taken off is the literal's terminator.
    std::ofstream(folder / "announced.png", std::ios::binary) << std::string(png, sizeof png - 1);
  }
};

TEST_P(UnreadableBackgroundTest, GivesThePlainColourWithOneLine) {
  const UnreadableCase& c = GetParam();
  makeFiles();
  setenv("XDG_CURRENT_DESKTOP", c.desktop, 1);
  const bool gnome = std::string(c.desktop) == "GNOME";
  if (gnome) {
    gnomeSettings("picture-uri='" + inFolder(c.setting) + "'\nprimary-color='#102030'\n");
  } else {
    std::ofstream(folder / "config" / "plasma-org.kde.plasma.desktop-appletsrc")
        << "[Containments][1][Wallpaper][org.kde.image][General]\nImage=" << inFolder(c.setting)
        << "\n";
  }
  lv::test::StdoutTap errors(2);
  // On a thread of its own, so that a picture that blocks fails the case instead of the run.
  auto done = std::make_shared<std::promise<std::optional<lv::platform::Image>>>();
  // The promise is shared with the thread, so it stays valid if the thread is still blocked when
  // the test has given up and returned.
  auto result = done->get_future();
  // Detached, since joining would wait for a blocked thread. It uses a DesktopBackground of its
  // own because the fixture's may be destroyed while it still runs.
  std::thread([done] {
    lv::platform::portal::DesktopBackground fresh;
    done->set_value(fresh.picture(makeRect(0, 0, 64, 48), makeRect(0, 0, 64, 48)));
  }).detach();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto image = result.get();
  ASSERT_TRUE(image);
  if (gnome) {
    EXPECT_EQ(rgbAt(*image, 32, 24), 0x102030u);
  } else {
    EXPECT_LT(rgbAt(*image, 32, 24) & 0xff, 0x40u);
  }
  // Waiting for the end of the line, newline included, ensures that the text read next holds the
  // complete line for the checks on its start, content and count.
  EXPECT_TRUE(errors.waitFor("; a plain picture stands in\n", std::chrono::seconds(5)));
  const std::string logged = errors.text();
  // rfind with position 0 can match only at the very start, so this tests for a prefix.
  EXPECT_EQ(logged.rfind("Desktop background: ", 0), 0u) << logged;
  EXPECT_NE(logged.find(inFolder(c.line)), std::string::npos) << logged;
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableBackgroundTest,
    ::testing::Values(
        UnreadableCase{"GnomeFifo", "GNOME", "file://@/fifo.png",
                       "picture @/fifo.png (not a regular file)"},
        UnreadableCase{"GnomeDevice", "GNOME", "/dev/zero",
                       "picture /dev/zero (not a regular file)"},
        UnreadableCase{"GnomeSlideshowDevice", "GNOME", "file://@/zero.xml",
                       "slideshow @/zero.xml (not a regular file)"},
        UnreadableCase{"GnomeSlideshowFifo", "GNOME", "file://@/fifo.xml",
                       "slideshow @/fifo.xml (not a regular file)"},
        UnreadableCase{"GnomeSlideshowOfADevice", "GNOME", "file://@/show-zero.xml",
                       "picture /dev/zero (not a regular file)"},
        UnreadableCase{"GnomeSlideshowOfAFifo", "GNOME", "file://@/show-fifo.xml",
                       "picture @/fifo.png (not a regular file)"},
        UnreadableCase{"GnomeSlideshowTooLarge", "GNOME", "file://@/big.xml",
                       "slideshow @/big.xml (larger than 4 MB)"},
        UnreadableCase{"GnomePictureTooLarge", "GNOME", "file://@/huge.png",
                       "picture @/huge.png (larger than 128 MB)"},
        UnreadableCase{"GnomePictureOfTooManyPixels", "GNOME", "file://@/announced.png",
                       "picture @/announced.png is too large (60000 x 60000)"},
        UnreadableCase{"GnomeWebAddress", "GNOME", "http://example.com/wallpaper.jpg",
                       "picture http://example.com/wallpaper.jpg is not a local file and is "
                       "not fetched"},
        UnreadableCase{"KdeFifo", "KDE", "file://@/fifo.png",
                       "picture @/fifo.png (not a regular file)"},
        UnreadableCase{"KdeDevice", "KDE", "@/zero.png",
                       "picture @/zero.png (not a regular file)"}),
    [](const ::testing::TestParamInfo<UnreadableCase>& info) { return info.param.name; });

}  // namespace
