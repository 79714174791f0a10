#include "platform/graphics/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lv::platform {
namespace {

// Weights are fixed point with kOne as 1.0 and add up to exactly kOne for every output
// position, so that a uniform area keeps its exact value.
constexpr int kOne = 256;

// How the output positions along one axis draw on the source: output o blends count[o] source
// positions from first[o], with the weights at o * stride. The stride may exceed the count;
// the spare weights are 0.
struct Axis {
  int stride = 0;
  std::vector<int> first;
  std::vector<int> count;
  std::vector<int16_t> weights;
};

// Area averaging where the picture shrinks, linear interpolation where it grows.
std::vector<double> exactWeights(int o, int sourceSize, double scale, int& first) {
  if (scale > 1.0) {
    const double begin = o * scale;
    const double end = std::min(double(sourceSize), (o + 1) * scale);
    first = std::min(sourceSize - 1, int(std::floor(begin)));
    const int last = std::max(first, std::min(sourceSize - 1, int(std::ceil(end)) - 1));
    std::vector<double> weights;
    for (int i = first; i <= last; ++i) {
      weights.push_back(std::max(0.0, std::min(end, double(i + 1)) - std::max(begin, double(i))));
    }
    return weights;
  }
  if (scale < 1.0) {
    const double centre = (o + 0.5) * scale - 0.5;
    const int left = int(std::floor(centre));
    if (left < 0) {
      first = 0;
      return {1.0};
    }
    if (left >= sourceSize - 1) {
      first = sourceSize - 1;
      return {1.0};
    }
    first = left;
    return {1.0 - (centre - left), centre - left};
  }
  first = o;
  return {1.0};
}

Axis planAxis(int sourceSize, int outputSize, bool evenStride) {
  const double scale = double(sourceSize) / double(outputSize);
  std::vector<std::vector<double>> exact(static_cast<size_t>(outputSize));
  Axis axis;
  axis.first.resize(size_t(outputSize));
  axis.count.resize(size_t(outputSize));
  for (int o = 0; o < outputSize; ++o) {
    exact[size_t(o)] = exactWeights(o, sourceSize, scale, axis.first[size_t(o)]);
    axis.count[size_t(o)] = int(exact[size_t(o)].size());
    axis.stride = std::max(axis.stride, axis.count[size_t(o)]);
  }
  if (evenStride) axis.stride += axis.stride % 2;
  axis.weights.assign(size_t(outputSize) * size_t(axis.stride), 0);
  for (int o = 0; o < outputSize; ++o) {
    const std::vector<double>& weights = exact[size_t(o)];
    double total = 0;
    for (double w : weights) total += w;
    int16_t* out = axis.weights.data() + size_t(o) * size_t(axis.stride);
    int sum = 0;
    size_t largest = 0;
    for (size_t k = 0; k < weights.size(); ++k) {
      out[k] = int16_t(std::lround(weights[k] / total * kOne));
      sum += out[k];
      if (out[k] > out[largest]) largest = k;
    }
    out[largest] = int16_t(out[largest] + (kOne - sum));
  }
  return axis;
}

// Vertical step: `count` source rows blended into one row of 16-bit values, 128 x the 8-bit
// value (at most 32640, so that the horizontal step may use signed 16-bit arithmetic).
__attribute__((always_inline)) inline void blendRowsBody(const uint8_t* const* rows,
                                                         const int16_t* weights, int count,
                                                         size_t length, uint16_t* out) {
  {
    const uint8_t* row = rows[0];
    const uint16_t w = uint16_t(weights[0]);
    for (size_t i = 0; i < length; ++i) out[i] = uint16_t(w * row[i]);
  }
  for (int k = 1; k < count; ++k) {
    const uint8_t* row = rows[k];
    const uint16_t w = uint16_t(weights[k]);
    for (size_t i = 0; i < length; ++i) out[i] = uint16_t(out[i] + w * row[i]);
  }
  for (size_t i = 0; i < length; ++i) out[i] = uint16_t(out[i] >> 1);
}

// Built for AVX2 and for any x86-64 and chosen at the first call: twice as fast where AVX2 is
// there. (No ifunc resolver: those run before a sanitizer's runtime is ready.)
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) void blendRowsAvx2(const uint8_t* const* rows,
                                                   const int16_t* weights, int count, size_t length,
                                                   uint16_t* out) {
  blendRowsBody(rows, weights, count, length, out);
}
#endif

void blendRows(const uint8_t* const* rows, const int16_t* weights, int count, size_t length,
               uint16_t* out) {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return blendRowsAvx2(rows, weights, count, length, out);
#endif
  blendRowsBody(rows, weights, count, length, out);
}

// Horizontal step: output pixels [x0, x1) of one row from the blended row, whose pixel 0 is
// source column sx0 and which has `stride` spare zero pixels at its end.
#if defined(__SSE2__)
// The weights of one pair of taps (k, k + 1) as (wk, wk+1) repeated over a register.
struct PairWeight {
  __m128i value;
};

std::vector<PairWeight> pairWeights(const Axis& columns) {
  std::vector<PairWeight> pairs;
  pairs.reserve(columns.weights.size() / 2);
  for (size_t i = 0; i + 1 < columns.weights.size(); i += 2) {
    pairs.push_back(PairWeight{_mm_set1_epi32(int(uint16_t(columns.weights[i])) |
                                              (int(uint16_t(columns.weights[i + 1])) << 16))});
  }
  return pairs;
}

template <int kPairs>
inline __m128i blendPixel(const uint16_t* in, const PairWeight* weights, int pairs) {
  if constexpr (kPairs > 0) pairs = kPairs;
  __m128i sum = _mm_setzero_si128();
  for (int p = 0; p < pairs; ++p) {
    // Pixels 2p and 2p + 1 channel by channel (a0 b0 a1 b1 a2 b2 a3 b3), times (wa wb ...).
    const __m128i pair = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + p * 8));
    const __m128i interleaved = _mm_unpacklo_epi16(pair, _mm_srli_si128(pair, 8));
    sum = _mm_add_epi32(sum, _mm_madd_epi16(interleaved, weights[p].value));
  }
  return _mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(1 << 14)), 15);
}

template <int kPairs>
void blendColumnsOf(const Axis& columns, const std::vector<PairWeight>& weights, int x0, int x1,
                    int sx0, const uint16_t* blended, uint8_t* out) {
  const int pairs = columns.stride / 2;
  auto input = [&](int x) { return blended + size_t(columns.first[size_t(x)] - sx0) * 4; };
  auto weightsOf = [&](int x) { return weights.data() + size_t(x) * size_t(pairs); };
  int x = x0;
  for (; x + 4 <= x1; x += 4) {
    const __m128i a = blendPixel<kPairs>(input(x), weightsOf(x), pairs);
    const __m128i b = blendPixel<kPairs>(input(x + 1), weightsOf(x + 1), pairs);
    const __m128i c = blendPixel<kPairs>(input(x + 2), weightsOf(x + 2), pairs);
    const __m128i d = blendPixel<kPairs>(input(x + 3), weightsOf(x + 3), pairs);
    const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + size_t(x) * 4), packed);
  }
  for (; x < x1; ++x) {
    const __m128i a = blendPixel<kPairs>(input(x), weightsOf(x), pairs);
    const int pixel = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(a, a), a));
    std::memcpy(out + size_t(x) * 4, &pixel, 4);
  }
}
// Unrolled for the common tap counts: up to six taps cover every shrink down to a fifth.
void blendColumns(const Axis& columns, const std::vector<PairWeight>& weights, int x0, int x1,
                  int sx0, const uint16_t* blended, uint8_t* out) {
  switch (columns.stride / 2) {
    case 1:
      return blendColumnsOf<1>(columns, weights, x0, x1, sx0, blended, out);
    case 2:
      return blendColumnsOf<2>(columns, weights, x0, x1, sx0, blended, out);
    case 3:
      return blendColumnsOf<3>(columns, weights, x0, x1, sx0, blended, out);
    default:
      return blendColumnsOf<0>(columns, weights, x0, x1, sx0, blended, out);
  }
}
#else
void blendColumns(const Axis& columns, int x0, int x1, int sx0, const uint16_t* blended,
                  uint8_t* out) {
  const int stride = columns.stride;
  for (int x = x0; x < x1; ++x) {
    const int16_t* weights = columns.weights.data() + size_t(x) * size_t(stride);
    const uint16_t* in = blended + size_t(columns.first[size_t(x)] - sx0) * 4;
    for (int c = 0; c < 4; ++c) {
      int sum = 0;
      for (int k = 0; k < stride; ++k) sum += weights[k] * in[k * 4 + c];
      out[size_t(x) * 4 + size_t(c)] = uint8_t(std::min(255, (sum + (1 << 14)) >> 15));
    }
  }
}
#endif

}  // namespace

void resamplePixels(const PixelView& source, int width, int height,
                    const MutablePixelView& destination, int offsetX, int offsetY) {
  if (!source.pixels || source.width <= 0 || source.height <= 0 || width <= 0 || height <= 0) {
    return;
  }
  // The output columns and rows that land inside the destination.
  const int x0 = std::max(0, -offsetX);
  const int x1 = std::min(width, destination.width - offsetX);
  const int y0 = std::max(0, -offsetY);
  const int y1 = std::min(height, destination.height - offsetY);
  if (x0 >= x1 || y0 >= y1) return;

  if (width == source.width && height == source.height) {
    for (int y = y0; y < y1; ++y) {
      std::memcpy(destination.pixels + (y + offsetY) * destination.bytesPerRow + (x0 + offsetX) * 4,
                  source.pixels + y * source.bytesPerRow + x0 * 4, size_t(x1 - x0) * 4);
    }
    return;
  }

  const Axis columns = planAxis(source.width, width, true);
  const Axis rows = planAxis(source.height, height, false);

  // The source columns that the visible output columns draw on.
  const int sx0 = columns.first[size_t(x0)];
  const int sx1 = columns.first[size_t(x1 - 1)] + columns.count[size_t(x1 - 1)];
  const size_t length = size_t(sx1 - sx0) * 4;
  // Spare zero pixels after the row, read by padding taps of weight 0.
  std::vector<uint16_t> blended(length + size_t(columns.stride) * 4 + 8, 0);
  std::vector<const uint8_t*> sourceRows(static_cast<size_t>(rows.stride));
#if defined(__SSE2__)
  const std::vector<PairWeight> columnWeights = pairWeights(columns);
#endif

  for (int y = y0; y < y1; ++y) {
    const int first = rows.first[size_t(y)];
    const int count = rows.count[size_t(y)];
    for (int k = 0; k < count; ++k) {
      sourceRows[size_t(k)] = source.pixels + (first + k) * source.bytesPerRow + sx0 * 4;
    }
    blendRows(sourceRows.data(), rows.weights.data() + size_t(y) * size_t(rows.stride), count,
              length, blended.data());
    uint8_t* out = destination.pixels + (y + offsetY) * destination.bytesPerRow + offsetX * 4;
#if defined(__SSE2__)
    blendColumns(columns, columnWeights, x0, x1, sx0, blended.data(), out);
#else
    blendColumns(columns, x0, x1, sx0, blended.data(), out);
#endif
  }
}

}  // namespace lv::platform
