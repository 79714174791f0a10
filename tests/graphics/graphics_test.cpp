#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <libyuv/convert_from_argb.h>

#include <random>

#include "platform/graphics/canvas.h"
#include "platform/graphics/cpu.h"
#include "platform/graphics/filters.h"
#include "platform/graphics/image.h"
#include "platform/graphics/resample.h"
#include "platform/graphics/yuy2_converter.h"

namespace {

using lv::platform::Canvas;
using lv::platform::Color;
using lv::platform::Image;
using lv::platform::makeRect;
using lv::platform::MutablePixelView;
using lv::platform::PixelView;

// A picture of 4-byte pixels, 0xAARRGGBB each.
struct Bitmap {
  int width, height;
  std::vector<uint32_t> pixels;
  Bitmap(int w, int h, uint32_t fill = 0xFF000000)
      : width(w), height(h), pixels(size_t(w) * h, fill) {}
  uint32_t& at(int x, int y) { return pixels[size_t(y) * width + x]; }
  // Borrows the pixels, so the Bitmap has to outlive the view. Rows are packed: the stride is
  // width * 4 bytes.
  PixelView view() const {
    return {reinterpret_cast<const uint8_t*>(pixels.data()), width * 4, width, height};
  }
  MutablePixelView target() {
    return {reinterpret_cast<uint8_t*>(pixels.data()), width * 4, width, height};
  }
  // Tests call this on temporaries, so the Image must not depend on the Bitmap once it is made.
  Image image() const {
    return Image::copyOf(reinterpret_cast<const uint8_t*>(pixels.data()), width, height, width * 4);
  }
};

int green(uint32_t pixel) { return int((pixel >> 8) & 0xFF); }

uint32_t pixelOf(const Image& image, int x, int row) {
  uint32_t pixel;
  // row() counts in bytes; memcpy reads the pixel without assuming alignment or breaking the
  // aliasing rules.
  std::memcpy(&pixel, image.row(row) + x * 4, 4);
  return pixel;
}

TEST(Resample, KeepsUniformAreasExact) {
  // Uneven ratios (1920 / 1216 is about 1.58), one enlargement and a tiny picture: if the weights
  // of an output pixel did not add up to exactly one after rounding, the colour would shift. The
  // output starts at 0, so a pixel left out fails too.
  for (auto [w, h, dw, dh] : {std::tuple{1920, 1080, 1216, 684},
                              {2880, 1800, 1088, 680},
                              {3840, 2160, 1280, 720},
                              {800, 600, 960, 720},
                              {7, 5, 3, 2}}) {
    Bitmap source(w, h, 0xFF3366CC);
    Bitmap out(dw, dh, 0);
    lv::platform::resamplePixels(source.view(), dw, dh, out.target());
    for (uint32_t pixel : out.pixels) ASSERT_EQ(pixel, 0xFF3366CCu) << w << " -> " << dw;
  }
}

TEST(Resample, AveragesTheAreaEachPixelCovers) {
  // A one-pixel line in every third column survives a shrink by three at a third of its
  // brightness, whichever column it is in: nothing is skipped.
  for (int phase = 0; phase < 3; ++phase) {
    Bitmap source(30, 3, 0xFF000000);
    for (int y = 0; y < 3; ++y) {
      for (int x = phase; x < 30; x += 3) source.at(x, y) = 0xFF00F000;
    }
    Bitmap out(10, 1, 0);
    lv::platform::resamplePixels(source.view(), 10, 1, out.target());
    // Each output pixel covers 3 x 3 source pixels with one column lit, so it gets 240 / 3 = 80.
    for (uint32_t pixel : out.pixels) EXPECT_NEAR(green(pixel), 0xF0 / 3, 1) << phase;
  }
  // Shrinking by 1.5: output pixel 0 covers source pixels 0 and half of 1.
  Bitmap source(3, 1, 0xFF000000);
  source.at(0, 0) = 0xFF00FF00;
  Bitmap out(2, 1, 0);
  lv::platform::resamplePixels(source.view(), 2, 1, out.target());
  // Output pixel 0 is (1 x 255 + 0.5 x 0) / 1.5 = 170. Pixel 1 covers the other half of source
  // pixel 1 and all of pixel 2, both black.
  EXPECT_NEAR(green(out.at(0, 0)), 255 * 2 / 3, 1);
  EXPECT_EQ(green(out.at(1, 0)), 0);
}

TEST(Resample, WritesOnlyWhatFallsIntoTheDestination) {
  Bitmap source(40, 40, 0xFF00FF00);
  // The blue fill shows which pixels were left alone, since the source is green throughout.
  Bitmap out(20, 20, 0xFF0000FF);
  // A 30 x 30 picture placed at (-15, 10): only columns 0...14, rows 10...19 are written.
  lv::platform::resamplePixels(source.view(), 30, 30, out.target(), -15, 10);
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 20; ++x) {
      EXPECT_EQ(out.at(x, y), x < 15 && y >= 10 ? 0xFF00FF00u : 0xFF0000FFu) << x << ", " << y;
    }
  }
}

TEST(Resample, GrowsByLinearInterpolation) {
  Bitmap source(2, 1, 0xFF000000);
  source.at(1, 0) = 0xFF00FF00;
  Bitmap out(4, 1, 0);
  lv::platform::resamplePixels(source.view(), 4, 1, out.target());
  // The centres of the four output pixels fall at -0.25, 0.25, 0.75 and 1.25 in source pixels. The
  // outer two are clamped to the ends, and the inner ones give 255 / 4 = 63.75 and 255 x 3 / 4 =
  // 191.25.
  EXPECT_EQ(green(out.at(0, 0)), 0);
  EXPECT_NEAR(green(out.at(1, 0)), 64, 1);
  EXPECT_NEAR(green(out.at(2, 0)), 191, 1);
  EXPECT_EQ(green(out.at(3, 0)), 255);
}

TEST(GaussianBlur, KeepsUniformPicturesAndClampsEdges) {
  const Image blurred = lv::platform::gaussianBlur(Bitmap(64, 48, 0xFF406080).image(), 5);
  ASSERT_EQ(blurred.width(), 64);
  ASSERT_EQ(blurred.height(), 48);
  // With clamped edges the border is as bright as the middle; zero padding would darken it.
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 64; ++x) ASSERT_EQ(pixelOf(blurred, x, y), 0xFF406080u) << x << ", " << y;
  }
}

TEST(GaussianBlur, SpreadsALineWithTheStandardDeviationOfItsRadius) {
  // The line has 50 columns on each side, ten standard deviations, so the clamped edges have no
  // say in the result.
  Bitmap source(101, 8, 0xFF000000);
  for (int y = 0; y < 8; ++y) source.at(50, y) = 0xFF00FF00;
  const Image blurred = lv::platform::gaussianBlur(source.image(), 5);
  double total = 0, spread = 0;
  for (int x = 0; x < 101; ++x) {
    const double value = green(pixelOf(blurred, x, 4));
    total += value;
    // Weighting the squared distance from column 50 by brightness gives the variance once divided
    // by the total; its root should be the radius, 5.
    spread += value * (x - 50) * (x - 50);
  }
  // Blurring spreads the line's 255 without losing any; the margin of 12 leaves room for rounding
  // in each column.
  EXPECT_NEAR(total, 255, 12);
  EXPECT_NEAR(std::sqrt(spread / total), 5.0, 0.3);
  EXPECT_EQ(green(pixelOf(blurred, 40, 4)), green(pixelOf(blurred, 60, 4)));
}

TEST(Filters, MirrorsLeftToRightInPlace) {
  Bitmap source(4, 2, 0xFF000000);
  for (int x = 0; x < 4; ++x) source.at(x, 0) = 0xFF000000u | uint32_t(x + 1);
  const Image image = source.image();
  const Image mirrored = lv::platform::transformed(
      image,
      lv::platform::AffineTransform::scale(-1, 1).translatedBy(-image.extent().size.width, 0));
  EXPECT_EQ(mirrored.extent(), image.extent());
  for (int x = 0; x < 4; ++x) EXPECT_EQ(pixelOf(mirrored, x, 0), 0xFF000000u | uint32_t(4 - x));
}

TEST(Filters, DarkenTowardsTheTopWithAGradientComposite) {
  const Image white = Bitmap(8, 300, 0xFFFFFFFF).image();
  // Black whose alpha rises from 0 at y = 0 to 0.9 at y = 200 and stays there above. Over white
  // that leaves 255 x (1 - 0.45225), about 139.7, at y = 100.5, and 25.5 from y = 200 up.
  const Image gradient = lv::platform::linearGradient({0, 0}, Color::grey(0, 0), {0, 200},
                                                      Color::grey(0, 0.9), white.extent());
  const Image composite = lv::platform::sourceOver(gradient, white);
  ASSERT_EQ(composite.extent(), white.extent());
  // Rows are stored top first: the bottom row lies at y = 0.5 of the plane.
  auto brightness = [&](double y) { return green(pixelOf(composite, 3, int(300 - 0.5 - y))); };
  EXPECT_NEAR(brightness(0.5), 255, 2);
  EXPECT_NEAR(brightness(100.5), 255 * (1 - 0.9 * 100.5 / 200), 2);
  EXPECT_NEAR(brightness(199.5), 255 * (1 - 0.9 * 199.5 / 200), 2);
  EXPECT_NEAR(brightness(250.5), 25.5, 2);
  EXPECT_NEAR(brightness(299.5), 25.5, 2);
}

TEST(CanvasHighQuality, PlacesPicturesAtHalfPixels) {
  Canvas canvas(8, 8);
  canvas.beginDrawing();
  canvas.fillRect(makeRect(0, 0, 8, 8), 0, 0, 0);
  canvas.setInterpolationQuality(lv::platform::InterpolationQuality::high);
  // A white 4 x 4 picture from y = 2.5 up to 6.5 (y up): half of rows 1 and 5 from the top.
  canvas.drawImage(Bitmap(16, 16, 0xFFFFFFFF).image().markedOpaque(), makeRect(2, 2.5, 4, 4));
  canvas.endDrawing();
  const Image drawn = canvas.snapshot();
  EXPECT_EQ(green(pixelOf(drawn, 3, 0)), 0);
  // Row r from the top covers y from 7 - r to 8 - r. Row 1 is 6 to 7, covered up to 6.5, so white
  // over black gives about 128. In x the edges lie on whole pixels, so columns 2 to 5 are full and
  // their neighbours stay black.
  EXPECT_NEAR(green(pixelOf(drawn, 3, 1)), 128, 2);
  EXPECT_EQ(green(pixelOf(drawn, 3, 3)), 255);
  EXPECT_NEAR(green(pixelOf(drawn, 3, 5)), 128, 2);
  EXPECT_EQ(green(pixelOf(drawn, 3, 6)), 0);
  EXPECT_EQ(green(pixelOf(drawn, 1, 3)), 0);
  EXPECT_EQ(green(pixelOf(drawn, 2, 3)), 255);
  EXPECT_EQ(green(pixelOf(drawn, 6, 3)), 0);
}

TEST(CanvasHighQuality, WritesOpaquePicturesAtWholePixelsDirectly) {
  Canvas canvas(6, 4);
  canvas.beginDrawing();
  canvas.fillRect(makeRect(0, 0, 6, 4), 0, 0, 1);
  canvas.setInterpolationQuality(lv::platform::InterpolationQuality::high);
  // Wider than the canvas and starting left of it: cut on both sides.
  canvas.drawImage(Bitmap(20, 4, 0xFF00FF00).image().markedOpaque(), makeRect(-2, 0, 10, 2));
  canvas.endDrawing();
  const Image drawn = canvas.snapshot();
  // The picture is two units high from y = 0, so it fills the two bottom rows, and the top row has
  // to keep the blue fill.
  for (int x = 0; x < 6; ++x) {
    EXPECT_EQ(pixelOf(drawn, x, 3), 0xFF00FF00u);  // bottom row (y up from 0)
    EXPECT_EQ(pixelOf(drawn, x, 0), 0xFF0000FFu);
  }
}

// The kernels on every CPU level against the plain path, over noise (the hardest case for a
// kernel that differs somewhere): the largest difference of any byte.
std::vector<lv::platform::CpuLevel> levels() {
  std::vector<lv::platform::CpuLevel> all;
  for (auto level : {lv::platform::CpuLevel::plain, lv::platform::CpuLevel::sse2,
                     lv::platform::CpuLevel::avx2}) {
    // Levels the machine lacks are left out. Plain has to stay first: outputs[0] is the reference,
    // and levels()[i] names the output of the same index.
    if (level <= lv::platform::supportedCpuLevel()) all.push_back(level);
  }
  return all;
}

Bitmap noise(int w, int h, bool opaque) {
  Bitmap bitmap(w, h);
  // Seeded by the size alone, so the same size gives the same picture in every run and a failure
  // can be repeated.
  std::mt19937 random(uint32_t(w * 31 + h));
  for (uint32_t& pixel : bitmap.pixels) {
    pixel = random();
    // The alpha byte stays random here; callers have to treat it as meaningless, as the resampler
    // case does with SourceAlpha::ignored.
    if (opaque) continue;
    // Premultiplied: no colour byte above alpha.
    const uint32_t alpha = pixel >> 24;
    uint32_t premultiplied = alpha << 24;
    // For 0x40FF2080 alpha is 0x40, so FF and 80 are cut to 40 while 20 stays: 0x40402040.
    for (int shift : {0, 8, 16}) premultiplied |= std::min((pixel >> shift) & 0xFF, alpha) << shift;
    pixel = premultiplied;
  }
  return bitmap;
}

int largestDifference(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  const auto* x = reinterpret_cast<const uint8_t*>(a.data());
  const auto* y = reinterpret_cast<const uint8_t*>(b.data());
  int largest = 0;
  // Goes by the length of `a`, so `b` must be at least as long. Bytes are promoted to int before
  // subtracting, so a negative difference is no trouble.
  for (size_t i = 0; i < a.size() * 4; ++i) largest = std::max(largest, std::abs(x[i] - y[i]));
  return largest;
}

TEST(CpuLevels, ResamplerIsExactOnEveryLevel) {
  // The picture (pw x ph) placed at (-3, -1) in the destination (dw x dh): cut on the left and at
  // the top, so that rows start at an odd output column. The ratios whose taps repeat after a
  // few columns (3 : 2, 30 : 19, 5 : 2, 3 : 1, as from 1920, 2880 and 3840 at zoom 100 and 95)
  // start that way in the middle of the pattern; the others repeat after no less than a row.
  // The last blends more rows into one than the kernels keep in registers.
  struct Sizes {
    int w, h, pw, ph;
  };
  for (const Sizes& s :
       {Sizes{1921, 1081, 1283, 721}, Sizes{383, 217, 124, 61}, Sizes{64, 48, 100, 72},
        Sizes{99, 33, 102, 21}, Sizes{37, 11, 10, 4}, Sizes{1920, 1080, 1280, 720},
        Sizes{192, 30, 128, 20}, Sizes{570, 60, 361, 38}, Sizes{320, 25, 128, 10},
        Sizes{384, 9, 128, 3}, Sizes{37, 700, 10, 9}}) {
    const int dw = s.pw - 3, dh = s.ph - 1;
    for (const bool opaque : {true, false}) {
      const Bitmap source = noise(s.w, s.h, opaque);
      const auto alpha =
          opaque ? lv::platform::SourceAlpha::ignored : lv::platform::SourceAlpha::premultiplied;
      std::vector<std::vector<uint32_t>> outputs;
      for (auto level : levels()) {
        lv::platform::ScopedCpuLevel limited(level);
        Bitmap out(dw, dh, 0x12345678);
        lv::platform::resamplePixels(source.view(), s.pw, s.ph, out.target(), -3, -1, alpha);
        outputs.push_back(out.pixels);
        if (opaque) {
          for (uint32_t pixel : out.pixels) ASSERT_EQ(pixel >> 24, 255u);
        }
      }
      for (size_t i = 1; i < outputs.size(); ++i) {
        EXPECT_EQ(largestDifference(outputs[i], outputs[0]), 0)
            << lv::platform::nameOf(levels()[i]) << " " << s.w << "x" << s.h << " -> " << s.pw;
      }
    }
  }
}

TEST(CpuLevels, BlurIsExactOnEveryLevel) {
  // A width of 211 is no multiple of 4 or 8, so a kernel taking eight pixels at a time has three
  // left over in each row.
  const Image image = noise(211, 97, false).image();
  std::vector<std::vector<uint32_t>> outputs;
  for (auto level : levels()) {
    lv::platform::ScopedCpuLevel limited(level);
    const Image blurred = lv::platform::gaussianBlur(image, 5);
    std::vector<uint32_t> pixels(size_t(blurred.width()) * blurred.height());
    // One copy for the whole picture relies on the Image's rows lying back to back.
    std::memcpy(pixels.data(), blurred.pixels(), pixels.size() * 4);
    outputs.push_back(std::move(pixels));
  }
  for (size_t i = 1; i < outputs.size(); ++i) {
    EXPECT_EQ(largestDifference(outputs[i], outputs[0]), 0) << lv::platform::nameOf(levels()[i]);
  }
}

TEST(CpuLevels, YuvConversionIsExactOnEveryLevel) {
  const Bitmap source = noise(1280, 64, true);
  std::vector<std::vector<uint32_t>> outputs;
  for (auto level : levels()) {
    // The case tells something only as far as this limit also governs the path libyuv chooses for
    // itself.
    lv::platform::ScopedCpuLevel limited(level);
    // Two pixels fill one 32-bit word, so 1280 x 64 pixels need 40,960 words; whole words let
    // largestDifference take the result as it is.
    std::vector<uint32_t> yuy2(size_t(1280) * 64 / 2);
    libyuv::ARGBToYUY2(reinterpret_cast<const uint8_t*>(source.pixels.data()), 1280 * 4,
                       reinterpret_cast<uint8_t*>(yuy2.data()), 1280 * 2, 1280, 64);
    outputs.push_back(std::move(yuy2));
  }
  for (size_t i = 1; i < outputs.size(); ++i) {
    EXPECT_EQ(largestDifference(outputs[i], outputs[0]), 0) << lv::platform::nameOf(levels()[i]);
  }
}

// The converter's rows against libyuv's whole-picture conversion, on every level: widths around
// its 16-pixel steps (an odd one ends in a pair of its own), rows that start at an odd address,
// and pixels at the ends of every channel's range besides noise.
TEST(CpuLevels, Yuy2ConverterGivesLibyuvsBytesOnEveryLevel) {
  for (const int width : {1, 2, 15, 16, 17, 31, 34, 1280, 1281}) {
    Bitmap source = noise(width + 1, 5, false);
    const uint32_t ends[] = {0x00000000, 0xFFFFFFFF, 0x00FF0000, 0x0000FF00,
                             0x000000FF, 0xFF00FFFF, 0xFFFF00FF, 0xFFFFFF00};
    for (int x = 0; x < width + 1; ++x) source.at(x, 1) = ends[size_t(x) % std::size(ends)];
    const auto* bytes = reinterpret_cast<const uint8_t*>(source.pixels.data()) + 4;
    const std::ptrdiff_t stride = std::ptrdiff_t(width + 1) * 4;
    const size_t rowBytes = size_t(width + 1) / 2 * 4;
    std::vector<uint8_t> expected(rowBytes * 5 + 1, 0);
    libyuv::ARGBToYUY2(bytes, int(stride), expected.data() + 1, int(rowBytes), width, 5);
    for (auto level : levels()) {
      lv::platform::ScopedCpuLevel limited(level);
      lv::platform::Yuy2Converter converter(1281);
      std::vector<uint8_t> yuy2(expected.size(), 0);
      converter.convert(bytes, stride, yuy2.data() + 1, std::ptrdiff_t(rowBytes), width, 5);
      EXPECT_EQ(yuy2, expected) << lv::platform::nameOf(level) << " " << width;
    }
  }
}

}  // namespace
