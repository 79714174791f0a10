/*
 * Paints the background picture of one display: a colour or gradient first, then the wallpaper
 * over it. The settings of Plasma or GNOME, chosen by XDG_CURRENT_DESKTOP, are reduced to one
 * Background value. Its file is read whole and measured, and only a picture within the limits is
 * decoded, no larger than it will be shown, and drawn where its placement puts it. A wallpaper
 * that cannot be used is logged and leaves the colours standing; a display size out of range or a
 * canvas that cannot be made gives no image at all. The calls share only the set of lines already
 * logged and the decoding lock.
 */
#include "platform/portal/desktop_background.h"

#include <cairo.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/portal/pipewire_remote.h"
#include "platform/system/log.h"

namespace lv::platform::portal {
namespace {

namespace fs = std::filesystem;

// What the settings name is read only as a regular file, and only this much of it: a FIFO would
// block the idle picture, a device (/dev/zero) would never end.
constexpr size_t kMostSettingsBytes = 4 << 20;   // a slideshow or Plasma's appletsrc
constexpr size_t kMostPictureBytes = 128 << 20;  // a wallpaper; 8K photographs are 20-60 MB
// Decoding needs 4 bytes a pixel: a small file may announce a picture of any size.
constexpr long kMostPicturePixels = 64L << 20;

// Channels run from 0 to 1, as cairo takes them.
struct Colour {
  double red = 0.11, green = 0.12, blue = 0.13;  // the neutral dark picture
};

// `none` shows the colours alone. `wallpaper` tiles and `centred` places the picture at its
// natural size, `scaled` fits it inside the display, `zoom` covers the display and crops the rest,
// `stretched` ignores the proportions. `spanned` covers the whole desktop, of which each display
// shows its own part.
enum class Placement { none, wallpaper, centred, scaled, stretched, zoom, spanned };
enum class Shading { solid, horizontal, vertical };

// What the session says its background is.
struct Background {
  std::string file;  // empty: colours only
  Placement placement = Placement::zoom;
  Colour primary;
  Colour secondary;
  Shading shading = Shading::solid;
};

// Each problem with a picture is said once, not at every idle picture.
void reportOnce(const std::string& line) {
  // The whole line is the key, so the same file failing for another reason is logged again. The
  // lock is needed because pictures may be made on several threads.
  static std::mutex mutex;
  static std::set<std::string> reported;
  std::lock_guard lock(mutex);
  if (reported.insert(line).second) logError(line);
}

// Accepts exactly "#rrggbb": "#3465a4" gives 52/255, 101/255 and 164/255. Anything else, an empty
// string included, gives none, and the caller keeps the colour it had.
std::optional<Colour> parseHexColour(const std::string& text) {
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str() + 1, &end, 16);
  if (!end || *end) return std::nullopt;
  return Colour{double((value >> 16) & 0xff) / 255, double((value >> 8) & 0xff) / 255,
                double(value & 0xff) / 255};
}

// The whole file, when it is a regular file of at most `most` bytes; else none and why.
std::optional<std::string> readRegularFile(const std::string& path, size_t most, std::string* why) {
  // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer; the type
  // check below then refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *why = std::strerror(errno);
    return std::nullopt;
  }
  struct stat status {};
  std::optional<std::string> content;
  // Asked of the open descriptor rather than the path, so the file that is checked is the one that
  // is read, even if the path is replaced meanwhile.
  if (::fstat(fd, &status) != 0) {
    *why = std::strerror(errno);
  } else if (!S_ISREG(status.st_mode)) {
    *why = "not a regular file";
  } else if (uint64_t(status.st_size) > most) {
    *why = "larger than " + std::to_string(most >> 20) + " MB";
  } else {
    // One byte more than the size reported, so that a file that has not grown leaves room for the
    // final read that returns 0 and marks its end.
    std::string bytes(size_t(status.st_size) + 1, '\0');
    size_t used = 0;
    for (;;) {
      const ssize_t count = ::read(fd, bytes.data() + used, bytes.size() - used);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) {
        *why = std::strerror(errno);
        break;
      }
      if (count == 0) {
        bytes.resize(used);
        content = std::move(bytes);
        break;
      }
      used += size_t(count);
      // The file may have grown since fstat, so the limit is checked again on what was really
      // read.
      if (used > most) {
        *why = "larger than " + std::to_string(most >> 20) + " MB";
        break;
      }
      // A full buffer must grow, because a read into no space returns 0 and would pass for the end
      // of the file. It always can: `used` is at most `most` here and the cap is `most` + 1, the
      // one extra byte that reveals a file that is too large.
      if (used == bytes.size()) bytes.resize(std::min(bytes.size() * 2, most + 1));
    }
  }
  ::close(fd);
  return content;
}

std::string pathOfUri(const std::string& uri) {
  if (uri.rfind("file://", 0) != 0) return uri.rfind('/', 0) == 0 ? uri : std::string();
  gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
  std::string result = path ? path : "";
  g_free(path);
  return result;
}

// Compares whole items of the colon-separated list: "ubuntu:GNOME" holds "GNOME", while
// "GNOME-Classic" alone does not.
bool hasToken(const char* list, const std::string& token) {
  if (!list) return false;
  std::stringstream tokens(list);
  std::string item;
  while (std::getline(tokens, item, ':')) {
    if (item == token) return true;
  }
  return false;
}

// GNOME's XML slideshows name their pictures in <file> (static or timed) or <size> entries;
// the first one stands for the whole show.
std::string firstPictureOfSlideshow(const std::string& path) {
  std::string why;
  const std::optional<std::string> content = readRegularFile(path, kMostSettingsBytes, &why);
  if (!content) {
    reportOnce("Desktop background: cannot read the slideshow " + path + " (" + why +
               "); a plain picture stands in");
    return {};
  }
  const std::string& text = *content;
  for (const char* tag : {"<file>", "<size"}) {
    size_t start = text.find(tag);
    if (start == std::string::npos) continue;
    start = text.find('>', start);
    const size_t end = text.find('<', start);
    if (start == std::string::npos || end == std::string::npos) continue;
    std::string file = text.substr(start + 1, end - start - 1);
    // Text that is all blanks is erased whole here. The next line then finds nothing either, and
    // its npos + 1 wraps to 0, which is harmless on an empty string.
    file.erase(0, file.find_first_not_of(" \t\r\n"));
    file.erase(file.find_last_not_of(" \t\r\n") + 1);
    if (!file.empty()) return file;
  }
  return {};
}

// Gives none when the schema is not installed, so that the caller falls back to the default
// colours. The schema is looked up first because GSettings aborts the program when asked for a
// missing one.
std::optional<Background> gnomeBackground() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return std::nullopt;
  GSettingsSchema* schema =
      g_settings_schema_source_lookup(source, "org.gnome.desktop.background", TRUE);
  if (!schema) return std::nullopt;
  GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
  auto text = [&](const char* key) -> std::string {
    // Asking GSettings for a key the schema lacks aborts too, and older schemas lack some of
    // these. A missing key reads as empty, which leaves the default in place.
    if (!g_settings_schema_has_key(schema, key)) return {};
    gchar* value = g_settings_get_string(settings, key);
    std::string result = value ? value : "";
    g_free(value);
    return result;
  };
  bool dark = false;
  if (GSettingsSchema* interface =
          g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE)) {
    if (g_settings_schema_has_key(interface, "color-scheme")) {
      GSettings* style = g_settings_new_full(interface, nullptr, nullptr);
      gchar* scheme = g_settings_get_string(style, "color-scheme");
      dark = scheme && std::string(scheme) == "prefer-dark";
      g_free(scheme);
      g_object_unref(style);
    }
    g_settings_schema_unref(interface);
  }
  Background background;
  std::string uri = dark ? text("picture-uri-dark") : std::string();
  // Also reached in dark style when no dark picture is set: the light one then serves.
  if (uri.empty()) uri = text("picture-uri");
  background.file = pathOfUri(uri);
  if (background.file.empty() && !uri.empty()) {
    reportOnce("Desktop background: the picture " + uri +
               " is not a local file and is not fetched; a plain picture stands in");
  }
  const std::string options = text("picture-options");
  if (options == "none") background.placement = Placement::none;
  if (options == "wallpaper") background.placement = Placement::wallpaper;
  if (options == "centered") background.placement = Placement::centred;
  if (options == "scaled") background.placement = Placement::scaled;
  if (options == "stretched") background.placement = Placement::stretched;
  if (options == "spanned") background.placement = Placement::spanned;
  if (auto colour = parseHexColour(text("primary-color"))) background.primary = *colour;
  // Set before the second colour is read, so a missing or malformed one gives a gradient of a
  // single colour rather than one running into the default dark.
  background.secondary = background.primary;
  if (auto colour = parseHexColour(text("secondary-color"))) background.secondary = *colour;
  const std::string shading = text("color-shading-type");
  if (shading == "horizontal") background.shading = Shading::horizontal;
  if (shading == "vertical") background.shading = Shading::vertical;
  // Comes before the slideshow check, so that no slideshow is opened for a picture that will not
  // be shown.
  if (background.placement == Placement::none) background.file.clear();
  // The length check keeps the subtraction from wrapping around for a path shorter than the
  // suffix.
  if (background.file.size() > 4 &&
      background.file.compare(background.file.size() - 4, 4, ".xml") == 0) {
    background.file = firstPictureOfSlideshow(background.file);
  }
  g_object_unref(settings);
  g_settings_schema_unref(schema);
  return background;
}

fs::path configHome() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as the base directory specification demands.
  if (config && config[0] == '/') return config;
  const char* home = std::getenv("HOME");
  return fs::path(home && home[0] ? home : "/") / ".config";
}

// A Plasma wallpaper package holds one picture per size: the smallest that covers the display,
// else the largest.
std::string pictureOfPackage(const fs::path& package, int width, int height) {
  std::error_code error;
  std::string best, largest;
  long bestArea = 0, largestArea = 0;
  // With the error code given, a package without this directory yields no entries instead of an
  // exception, and the result is an empty path.
  for (const auto& entry : fs::directory_iterator(package / "contents" / "images", error)) {
    int w = 0, h = 0;
    if (std::sscanf(entry.path().stem().c_str(), "%dx%d", &w, &h) != 2) continue;
    const long area = long(w) * h;
    // For a 1920x1080 display and pictures of 1280x720, 2560x1440 and 3840x2160, the second is
    // taken: the first does not cover the display and the third has more pixels than needed. Both
    // sides must cover, so a large portrait picture does not win for a wide display by its area.
    if (w >= width && h >= height && (best.empty() || area < bestArea)) {
      best = entry.path(), bestArea = area;
    }
    if (area > largestArea) largest = entry.path(), largestArea = area;
  }
  return best.empty() ? largest : best;
}

// Walks the settings line by line, remembering whether the current section belongs to the image
// wallpaper. The display's size matters only for choosing from a wallpaper package. Without a
// usable Image entry the result is none, whatever colours were read.
std::optional<Background> plasmaBackground(int width, int height) {
  const fs::path config = configHome() / "plasma-org.kde.plasma.desktop-appletsrc";
  std::string why;
  const std::optional<std::string> content = readRegularFile(config, kMostSettingsBytes, &why);
  if (!content) {
    // A missing file is no problem worth a line in the log; the default colours are used quietly.
    if (why != std::strerror(ENOENT)) {
      reportOnce("Desktop background: cannot read " + config.string() + " (" + why +
                 "); a plain picture stands in");
    }
    return std::nullopt;
  }
  std::istringstream in(*content);
  Background background;
  std::string line, section;
  bool inImageSection = false;
  bool found = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '[') {
      section = line;
      // Searched for within the header because the containment's number comes before it, as in
      // "[Containments][1][Wallpaper][org.kde.image][General]".
      inImageSection = section.find("[Wallpaper][org.kde.image][General]") != std::string::npos;
      continue;
    }
    // The first image with a usable path settles the result, and later lines are skipped. A
    // FillMode or Color therefore counts only when it stands before that Image line.
    if (!inImageSection || found) continue;
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    // Split at the first '=', so a path that contains one stays whole.
    const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
    if (key == "Image") {
      std::string path = pathOfUri(value);
      if (!path.empty() && fs::is_directory(path)) path = pictureOfPackage(path, width, height);
      background.file = path;
      found = !path.empty();
    } else if (key == "FillMode") {
      // Qt's fill modes: stretch, fit, crop (Plasma's default), tile, ..., pad.
      const int mode = std::atoi(value.c_str());
      // Modes without a case of their own, such as 2 (crop) and the one-way tilings 4 and 5, are
      // shown as zoom.
      background.placement = mode == 0   ? Placement::stretched
                             : mode == 1 ? Placement::scaled
                             : mode == 3 ? Placement::wallpaper
                             : mode == 6 ? Placement::centred
                                         : Placement::zoom;
    } else if (key == "Color") {
      int r = 0, g = 0, b = 0;
      // Channels are written as 0 to 255, so "51,102,255" becomes 0.2, 0.4 and 1. A fourth number
      // for alpha is ignored.
      if (std::sscanf(value.c_str(), "%d,%d,%d", &r, &g, &b) == 3) {
        background.primary = background.secondary = Colour{r / 255.0, g / 255.0, b / 255.0};
      }
    }
  }
  if (!found) return std::nullopt;
  return background;
}

Background sessionBackground(int width, int height) {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  if (hasToken(desktop, "KDE")) {
    if (auto background = plasmaBackground(width, height)) return *background;
  } else if (hasToken(desktop, "GNOME")) {
    if (auto background = gnomeBackground()) return *background;
  }
  // Reached for other desktops and when the settings gave nothing: no file, and the neutral dark
  // colour.
  return Background{};
}

void fillColours(cairo_t* cairo, const Background& background, int width, int height) {
  if (background.shading == Shading::solid) {
    cairo_set_source_rgb(cairo, background.primary.red, background.primary.green,
                         background.primary.blue);
  } else {
    cairo_pattern_t* gradient = background.shading == Shading::vertical
                                    ? cairo_pattern_create_linear(0, 0, 0, height)
                                    : cairo_pattern_create_linear(0, 0, width, 0);
    cairo_pattern_add_color_stop_rgb(gradient, 0, background.primary.red, background.primary.green,
                                     background.primary.blue);
    cairo_pattern_add_color_stop_rgb(gradient, 1, background.secondary.red,
                                     background.secondary.green, background.secondary.blue);
    cairo_set_source(cairo, gradient);
    // The context holds its own reference to the gradient, so ours can go before it is painted.
    cairo_pattern_destroy(gradient);
  }
  cairo_paint(cairo);
}

// The picture file's bytes and its size, once it passed the checks; none (with one line) else.
struct PictureFile {
  std::string bytes;
  int width = 0, height = 0;
};

// The pictures of two displays may be made at once (the idle picture's queue, the frame adjust
// view's); gdk-pixbuf's loaders are set up on first use behind locks of GLib's that the thread
// sanitizer cannot see, so one picture is decoded at a time. Pictures are made seldom.
std::mutex& pixbufMutex() {
  static std::mutex mutex;
  return mutex;
}

// Only the size is wanted: a size of 0 tells the loader to allocate nothing for the pixels.
void onSizePrepared(GdkPixbufLoader* loader, int width, int height, gpointer size) {
  // `size` points to the pair on readPicture's stack, where a width other than 0 ends the feeding
  // loop.
  static_cast<std::pair<int, int>*>(size)->first = width;
  static_cast<std::pair<int, int>*>(size)->second = height;
  gdk_pixbuf_loader_set_size(loader, 0, 0);
}

// Reads the file and learns its dimensions without decoding the pixels, so that an oversized
// picture is refused before memory is spent on it. The bytes are handed on, and loadPicture
// decodes the very data measured here.
std::optional<PictureFile> readPicture(const std::string& path) {
  std::string why;
  std::optional<std::string> bytes = readRegularFile(path, kMostPictureBytes, &why);
  if (!bytes) {
    reportOnce("Desktop background: cannot read the picture " + path + " (" + why +
               "); a plain picture stands in");
    return std::nullopt;
  }
  // The size, from the file's first bytes.
  std::pair<int, int> size{0, 0};
  std::unique_lock decoding(pixbufMutex());
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  g_signal_connect(loader, "size-prepared", G_CALLBACK(onSizePrepared), &size);
  constexpr size_t kChunk = 64 << 10;
  // Fed in pieces of 64 KiB only until the header has told the size. A failed write ends the loop
  // without a verdict: the size decides below, since the loader may fail after announcing it.
  for (size_t at = 0; at < bytes->size() && size.first == 0; at += kChunk) {
    if (!gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data() + at),
                                 std::min(kChunk, bytes->size() - at), nullptr)) {
      break;
    }
  }
  // A loader has to be closed before its last reference is dropped. Errors are of no interest
  // here, as the data was cut short on purpose.
  gdk_pixbuf_loader_close(loader, nullptr);
  g_object_unref(loader);
  decoding.unlock();
  if (size.first <= 0 || size.second <= 0) {
    reportOnce("Desktop background: cannot read the picture " + path +
               " (not a picture); a plain picture stands in");
    return std::nullopt;
  }
  // Widened before multiplying, as two int sides could overflow. The limit is 67,108,864 pixels,
  // or 256 MiB decoded: 7680x4320 passes with about 33 million, 10000x8000 is refused with 80
  // million.
  if (long(size.first) * size.second > kMostPicturePixels) {
    reportOnce("Desktop background: the picture " + path + " is too large (" +
               std::to_string(size.first) + " x " + std::to_string(size.second) +
               "); a plain picture stands in");
    return std::nullopt;
  }
  return PictureFile{std::move(*bytes), size.first, size.second};
}

// The picture as a cairo surface (premultiplied), decoded at about the size it is shown at.
cairo_surface_t* loadPicture(const std::string& path, const PictureFile& file, double showWidth,
                             double showHeight) {
  const int naturalWidth = file.width, naturalHeight = file.height;
  GError* error = nullptr;
  // Never larger than the picture itself, as enlarging is left to cairo, and never below 1. A
  // 6000x4000 picture shown at 1920x1280 is decoded at 1920x1280; shown at 9000x6000, it is
  // decoded at 6000x4000.
  const int loadWidth = std::max(1, int(std::min<double>(naturalWidth, std::ceil(showWidth))));
  const int loadHeight = std::max(1, int(std::min<double>(naturalHeight, std::ceil(showHeight))));
  std::unique_lock decoding(pixbufMutex());
  // The stream borrows the bytes without copying them, so `file` must outlive it; it is released
  // before this function returns.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(file.bytes.data(), gssize(file.bytes.size()), nullptr);
  // FALSE turns off keeping the proportions: the caller has already worked them into both sides,
  // and a stretched picture must not keep them.
  GdkPixbuf* pixbuf = (loadWidth < naturalWidth || loadHeight < naturalHeight)
                          ? gdk_pixbuf_new_from_stream_at_scale(stream, loadWidth, loadHeight,
                                                                FALSE, nullptr, &error)
                          : gdk_pixbuf_new_from_stream(stream, nullptr, &error);
  g_object_unref(stream);
  decoding.unlock();
  if (!pixbuf) {
    reportOnce("Desktop background: cannot read the picture " + path + " (" +
               (error ? error->message : "no reason given") + "); a plain picture stands in");
    if (error) g_error_free(error);
    return nullptr;
  }
  const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_surface_flush(surface);
  uint8_t* out = cairo_image_surface_get_data(surface);
  const int outStride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < height; ++y) {
    const guchar* in = pixels + size_t(y) * size_t(stride);
    auto* row = reinterpret_cast<uint32_t*>(out + size_t(y) * size_t(outStride));
    for (int x = 0; x < width; ++x) {
      const guchar* p = in + size_t(x) * size_t(channels);
      // Without alpha a pixel has only three channels, and p[3] would belong to the next pixel.
      const uint32_t a = alpha ? p[3] : 255;
      // cairo expects colours already multiplied by alpha: red 200 at alpha 128 is stored as 200 *
      // 128 / 255 = 100. Writing whole 32-bit values gives the native byte order that ARGB32 is
      // defined in.
      const uint32_t r = p[0] * a / 255, g = p[1] * a / 255, b = p[2] * a / 255;
      row[x] = a << 24 | r << 16 | g << 8 | b;
    }
  }
  // Tells cairo that the pixels were changed behind its back; the flush before the direct access
  // is the other half of that rule.
  cairo_surface_mark_dirty(surface);
  g_object_unref(pixbuf);
  // Drawn at its natural size where it is placed unscaled.
  cairo_surface_set_device_scale(surface, double(width) / naturalWidth,
                                 double(height) / naturalHeight);
  return surface;
}

}  // namespace

// Both rectangles must use the same coordinates, because the display's offset within the desktop
// places spanned and tiled pictures.
std::optional<Image> DesktopBackground::picture(const Rect& display, const Rect& desktop) {
  // The size comes from outside (the portal's streams): none past what can be captured drives
  // the allocation.
  if (!(display.size.width <= kLargestStreamSide && display.size.height <= kLargestStreamSide)) {
    const auto side = [](double value) {
      char text[32];
      // A huge value printed in full would not fit the buffer, so from 1e9 on the short form is
      // used.
      std::snprintf(text, sizeof(text), std::abs(value) < 1e9 ? "%.0f" : "%g", value);
      return std::string(text);
    };
    reportOnce("Desktop background: a display of " + side(display.size.width) + "x" +
               side(display.size.height) + " is larger than a picture can be (" +
               std::to_string(kLargestStreamSide) + "x" + std::to_string(kLargestStreamSide) +
               " at most); no background picture for it");
    return std::nullopt;
  }
  // From 0.5 on, lround gives at least 1, so the canvas is never empty; negative sizes end here
  // too.
  if (display.size.width < 0.5 || display.size.height < 0.5) return std::nullopt;
  const int width = int(std::lround(display.size.width));
  const int height = int(std::lround(display.size.height));
  const Background background = sessionBackground(width, height);

  cairo_surface_t* canvas = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  if (cairo_surface_status(canvas) != CAIRO_STATUS_SUCCESS) {
    reportOnce(std::string("Desktop background: cannot make a picture of ") +
               std::to_string(width) + "x" + std::to_string(height) + " (" +
               cairo_status_to_string(cairo_surface_status(canvas)) + "); no background picture");
    cairo_surface_destroy(canvas);
    return std::nullopt;
  }
  cairo_t* cairo = cairo_create(canvas);
  fillColours(cairo, background, width, height);

  // The picture's place in the display: its rectangle, in display pixels.
  const std::optional<PictureFile> file =
      background.file.empty() ? std::nullopt : readPicture(background.file);
  if (file) {
    const double iw = file->width, ih = file->height;
    double x = 0, y = 0, w = width, h = height;
    switch (background.placement) {
      case Placement::none:
      case Placement::stretched:
        break;
      case Placement::wallpaper:
      case Placement::centred:
        w = iw, h = ih, x = (width - w) / 2, y = (height - h) / 2;
        break;
      case Placement::scaled: {
        // The smaller ratio fits the whole picture in: 4000x3000 on 1920x1080 gives min(0.48,
        // 0.36) = 0.36, so 1440x1080 at x = 240, with the colours showing on both sides.
        const double scale = std::min(width / iw, height / ih);
        w = iw * scale, h = ih * scale, x = (width - w) / 2, y = (height - h) / 2;
        break;
      }
      case Placement::zoom: {
        // The larger ratio leaves no gap: the same picture gives 0.48, so 1920x1440 at y = -180,
        // cropped above and below.
        const double scale = std::max(width / iw, height / ih);
        w = iw * scale, h = ih * scale, x = (width - w) / 2, y = (height - h) / 2;
        break;
      }
      case Placement::spanned: {
        // Zoom over the whole desktop, then shifted by the display's offset. With two 1920x1080
        // displays side by side, a 3840x2160 picture keeps its size, and the right display draws
        // it at x = -1920, y = -540.
        const double scale = std::max(desktop.size.width / iw, desktop.size.height / ih);
        w = iw * scale, h = ih * scale;
        x = (desktop.size.width - w) / 2 - (display.minX() - desktop.minX());
        y = (desktop.size.height - h) / 2 - (display.minY() - desktop.minY());
        break;
      }
    }
    if (cairo_surface_t* picture = loadPicture(background.file, *file, w, h)) {
      double pw = 0, ph = 0;
      cairo_surface_get_device_scale(picture, &pw, &ph);
      // The device scale undoes the reduced decoding: 1920 pixels at a scale of 0.32 count as 6000
      // units, the natural width. The scaling below is thus the same whatever size was decoded.
      const double shownWidth = cairo_image_surface_get_width(picture) / pw;
      const double shownHeight = cairo_image_surface_get_height(picture) / ph;
      cairo_save(cairo);
      if (background.placement == Placement::wallpaper) {
        cairo_pattern_t* tiles = cairo_pattern_create_for_surface(picture);
        cairo_pattern_set_extend(tiles, CAIRO_EXTEND_REPEAT);
        cairo_matrix_t origin;
        // A pattern matrix maps from the canvas to the pattern, so a positive offset picks the
        // tile column that belongs there. With 500 pixel tiles, a display starting at 1920 begins
        // at column 420, and the tiling runs on unbroken from its neighbour.
        cairo_matrix_init_translate(&origin, display.minX() - desktop.minX(),
                                    display.minY() - desktop.minY());
        cairo_pattern_set_matrix(tiles, &origin);
        cairo_set_source(cairo, tiles);
        cairo_paint(cairo);
        cairo_pattern_destroy(tiles);
      } else {
        cairo_translate(cairo, x, y);
        cairo_scale(cairo, w / shownWidth, h / shownHeight);
        cairo_set_source_surface(cairo, picture, 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cairo), CAIRO_FILTER_GOOD);
        cairo_paint(cairo);
      }
      cairo_restore(cairo);
      cairo_surface_destroy(picture);
    }
  }
  cairo_destroy(cairo);
  // Pending drawing must reach the pixels before they are read directly.
  cairo_surface_flush(canvas);
  Image image = Image::copyOf(cairo_image_surface_get_data(canvas), width, height,
                              cairo_image_surface_get_stride(canvas))
                    .markedOpaque();
  cairo_surface_destroy(canvas);
  return image;
}

}  // namespace lv::platform::portal
