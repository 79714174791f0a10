#include "platform/graphics/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/graphics/cpu.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define LV_RESAMPLE_X86 1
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
// One pass for the common counts (up to six rows: every shrink down to a fifth), the general
// loop otherwise. Exact either way: the weights add up to kOne, so the sum fits 16 bits.
template <int kCount>
__attribute__((always_inline)) inline void blendRowsOf(const uint8_t* const* rows,
                                                       const int16_t* weights, size_t length,
                                                       uint16_t* out) {
  const uint8_t* r[kCount];
  uint16_t w[kCount];
  for (int k = 0; k < kCount; ++k) {
    r[k] = rows[k];
    w[k] = uint16_t(weights[k]);
  }
  for (size_t i = 0; i < length; ++i) {
    uint16_t sum = uint16_t(w[0] * r[0][i]);
    for (int k = 1; k < kCount; ++k) sum = uint16_t(sum + w[k] * r[k][i]);
    out[i] = uint16_t(sum >> 1);
  }
}

// The general loop: row by row over the whole length. The plain path, and the reference the
// others are tested against.
void blendRowsPlain(const uint8_t* const* rows, const int16_t* weights, int count, size_t length,
                    uint16_t* out) {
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

__attribute__((always_inline)) inline void blendRowsBody(const uint8_t* const* rows,
                                                         const int16_t* weights, int count,
                                                         size_t length, uint16_t* out) {
  switch (count) {
    case 1:
      return blendRowsOf<1>(rows, weights, length, out);
    case 2:
      return blendRowsOf<2>(rows, weights, length, out);
    case 3:
      return blendRowsOf<3>(rows, weights, length, out);
    case 4:
      return blendRowsOf<4>(rows, weights, length, out);
    case 5:
      return blendRowsOf<5>(rows, weights, length, out);
    case 6:
      return blendRowsOf<6>(rows, weights, length, out);
    default:
      return blendRowsPlain(rows, weights, count, length, out);
  }
}

// The same loop built for AVX2: twice as fast where AVX2 is there. (No ifunc resolver: those
// run before a sanitizer's runtime is ready; the level comes from the dispatch point.)
#if LV_RESAMPLE_X86
__attribute__((target("avx2"))) void blendRowsAvx2(const uint8_t* const* rows,
                                                   const int16_t* weights, int count, size_t length,
                                                   uint16_t* out) {
  blendRowsBody(rows, weights, count, length, out);
}
#endif

void blendRows(CpuLevel level, const uint8_t* const* rows, const int16_t* weights, int count,
               size_t length, uint16_t* out) {
#if LV_RESAMPLE_X86
  if (level >= CpuLevel::avx2) return blendRowsAvx2(rows, weights, count, length, out);
#endif
  if (level == CpuLevel::plain) return blendRowsPlain(rows, weights, count, length, out);
  blendRowsBody(rows, weights, count, length, out);
}

// Horizontal step: output pixels [x0, x1) of one row from the blended row, whose pixel 0 is
// source column sx0 and which has `stride` spare pixels at its end (read by taps of weight 0).
// Output pixel x0 goes to out[0]. With an ignored source alpha the fourth byte is set to 255.
struct Columns {
  const Axis& axis;
  int sx0;
  const uint16_t* blended;
  const uint16_t* input(int x) const { return blended + size_t(axis.first[size_t(x)] - sx0) * 4; }
};

void blendColumnsPlain(const Columns& columns, int x0, int x1, bool opaque, uint8_t* out) {
  const int stride = columns.axis.stride;
  for (int x = x0; x < x1; ++x, out += 4) {
    const int16_t* weights = columns.axis.weights.data() + size_t(x) * size_t(stride);
    const uint16_t* in = columns.input(x);
    for (int c = 0; c < 4; ++c) {
      int sum = 0;
      for (int k = 0; k < stride; ++k) sum += weights[k] * in[k * 4 + c];
      out[c] = uint8_t(std::min(255, (sum + (1 << 14)) >> 15));
    }
    if (opaque) out[3] = 255;
  }
}

#if LV_RESAMPLE_X86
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

// The weights of one pair of taps for two neighbouring output pixels x and x + 1, one in each
// 128-bit lane, ready for the AVX2 kernel (which would otherwise put them together per pixel).
struct LanePairWeight {
  alignas(32) __m128i lanes[2];
};

std::vector<LanePairWeight> lanePairWeights(const std::vector<PairWeight>& pairs, int width,
                                            int perPixel) {
  std::vector<LanePairWeight> lanes(size_t(width) * size_t(perPixel));
  for (int x = 0; x < width; ++x) {
    for (int p = 0; p < perPixel; ++p) {
      LanePairWeight& each = lanes[size_t(x) * size_t(perPixel) + size_t(p)];
      each.lanes[0] = pairs[size_t(x) * size_t(perPixel) + size_t(p)].value;
      each.lanes[1] = x + 1 < width ? pairs[size_t(x + 1) * size_t(perPixel) + size_t(p)].value
                                    : _mm_setzero_si128();
    }
  }
  return lanes;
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
void blendColumnsSse2Of(const Columns& columns, const PairWeight* weights, int x0, int x1,
                        bool opaque, uint8_t* out) {
  const int pairs = columns.axis.stride / 2;
  auto weightsOf = [&](int x) { return weights + size_t(x) * size_t(pairs); };
  const __m128i alpha = _mm_set1_epi32(opaque ? int(0xFF000000u) : 0);
  int x = x0;
  for (; x + 4 <= x1; x += 4, out += 16) {
    const __m128i a = blendPixel<kPairs>(columns.input(x), weightsOf(x), pairs);
    const __m128i b = blendPixel<kPairs>(columns.input(x + 1), weightsOf(x + 1), pairs);
    const __m128i c = blendPixel<kPairs>(columns.input(x + 2), weightsOf(x + 2), pairs);
    const __m128i d = blendPixel<kPairs>(columns.input(x + 3), weightsOf(x + 3), pairs);
    const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_or_si128(packed, alpha));
  }
  for (; x < x1; ++x, out += 4) {
    const __m128i a = blendPixel<kPairs>(columns.input(x), weightsOf(x), pairs);
    const int pixel =
        _mm_cvtsi128_si32(_mm_or_si128(_mm_packus_epi16(_mm_packs_epi32(a, a), a), alpha));
    std::memcpy(out, &pixel, 4);
  }
}

// Two output pixels at a time, one in each 128-bit lane, with the same arithmetic as SSE2.
template <int kPairs>
__attribute__((target("avx2"), always_inline)) inline __m256i blendPixelPair(
    const uint16_t* in0, const uint16_t* in1, const LanePairWeight* weights, int pairs) {
  if constexpr (kPairs > 0) pairs = kPairs;
  __m256i sum = _mm256_setzero_si256();
  for (int p = 0; p < pairs; ++p) {
    const __m256i pair = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in0 + p * 8))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(in1 + p * 8)), 1);
    const __m256i weight = _mm256_load_si256(reinterpret_cast<const __m256i*>(weights[p].lanes));
    // Channel by channel in one shuffle: a0 b0 a1 b1 a2 b2 a3 b3 within each lane.
    const __m256i interleaved = _mm256_shuffle_epi8(
        pair, _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 8, 9, 2,
                               3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15));
    sum = _mm256_add_epi32(sum, _mm256_madd_epi16(interleaved, weight));
  }
  return _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(1 << 14)), 15);
}

template <int kPairs>
__attribute__((target("avx2"))) void blendColumnsAvx2Of(const Columns& columns,
                                                        const PairWeight* weights,
                                                        const LanePairWeight* lanes, int x0, int x1,
                                                        bool opaque, uint8_t* out) {
  const int pairs = columns.axis.stride / 2;
  const auto two = [&](int x) __attribute__((target("avx2"))) {
    return blendPixelPair<kPairs>(columns.input(x), columns.input(x + 1),
                                  lanes + size_t(x) * size_t(pairs), pairs);
  };
  const __m256i alpha = _mm256_set1_epi32(opaque ? int(0xFF000000u) : 0);
  // Packing works within lanes: pixels come out as x, x+2, x+4, x+6, x+1, x+3, x+5, x+7.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  int x = x0;
  for (; x + 8 <= x1; x += 8, out += 32) {
    const __m256i ab = _mm256_packs_epi32(two(x), two(x + 2));
    const __m256i cd = _mm256_packs_epi32(two(x + 4), two(x + 6));
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(ab, cd), order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_or_si256(packed, alpha));
  }
  if (x < x1) blendColumnsSse2Of<kPairs>(columns, weights, x, x1, opaque, out);
}

// Unrolled for the common tap counts: up to six taps cover every shrink down to a fifth.
template <template <int> class Kernel>
void withPairs(int pairs, auto&&... args) {
  switch (pairs) {
    case 1:
      return Kernel<1>::run(args...);
    case 2:
      return Kernel<2>::run(args...);
    case 3:
      return Kernel<3>::run(args...);
    default:
      return Kernel<0>::run(args...);
  }
}
template <int kPairs>
struct Sse2Kernel {
  static void run(const Columns& c, const PairWeight* w, int x0, int x1, bool o, uint8_t* out) {
    blendColumnsSse2Of<kPairs>(c, w, x0, x1, o, out);
  }
};
template <int kPairs>
struct Avx2Kernel {
  static void run(const Columns& c, const PairWeight* w, const LanePairWeight* lanes, int x0,
                  int x1, bool o, uint8_t* out) {
    blendColumnsAvx2Of<kPairs>(c, w, lanes, x0, x1, o, out);
  }
};
#endif

}  // namespace

struct Resampler::Plan {
  bool identity = false;
  Axis columns;
  Axis rows;
#if LV_RESAMPLE_X86
  std::vector<PairWeight> pairs;
  std::vector<LanePairWeight> lanes;
#endif
  std::vector<uint16_t> blended;
  std::vector<const uint8_t*> sourceRows;
};

Resampler::Resampler(int sourceWidth, int sourceHeight, int width, int height)
    : mSourceWidth(sourceWidth),
      mSourceHeight(sourceHeight),
      mWidth(width),
      mHeight(height),
      mPlan(std::make_unique<Plan>()) {
  if (sourceWidth <= 0 || sourceHeight <= 0 || width <= 0 || height <= 0) return;
  if (width == sourceWidth && height == sourceHeight) {
    mPlan->identity = true;
    return;
  }
  mPlan->columns = planAxis(sourceWidth, width, true);
  mPlan->rows = planAxis(sourceHeight, height, false);
#if LV_RESAMPLE_X86
  mPlan->pairs = pairWeights(mPlan->columns);
  mPlan->lanes = lanePairWeights(mPlan->pairs, width, mPlan->columns.stride / 2);
#endif
  // Spare pixels after the row, read by padding taps of weight 0.
  mPlan->blended.assign(size_t(sourceWidth) * 4 + size_t(mPlan->columns.stride) * 4 + 8, 0);
  mPlan->sourceRows.resize(size_t(mPlan->rows.stride));
}

Resampler::~Resampler() = default;

void Resampler::resampleRow(const PixelView& source, int y, int x0, int x1, uint8_t* out,
                            SourceAlpha alpha) {
  if (!source.pixels || x0 >= x1 || y < 0 || y >= mHeight) return;
  const bool opaque = alpha == SourceAlpha::ignored;
  Plan& plan = *mPlan;
  if (plan.identity) {
    const uint8_t* row = source.pixels + y * source.bytesPerRow + x0 * 4;
    const size_t bytes = size_t(x1 - x0) * 4;
    if (!opaque) {
      std::memcpy(out, row, bytes);
      return;
    }
    for (size_t i = 0; i < bytes; i += 4) {
      uint32_t pixel;
      std::memcpy(&pixel, row + i, 4);
      pixel |= 0xFF000000u;
      std::memcpy(out + i, &pixel, 4);
    }
    return;
  }

  const CpuLevel level = cpuLevel();
  // The source columns that output columns [x0, x1) draw on.
  const Axis& columns = plan.columns;
  const int sx0 = columns.first[size_t(x0)];
  const int sx1 = columns.first[size_t(x1 - 1)] + columns.count[size_t(x1 - 1)];
  const size_t length = size_t(sx1 - sx0) * 4;
  const int first = plan.rows.first[size_t(y)];
  const int count = plan.rows.count[size_t(y)];
  for (int k = 0; k < count; ++k) {
    plan.sourceRows[size_t(k)] = source.pixels + (first + k) * source.bytesPerRow + sx0 * 4;
  }
  blendRows(level, plan.sourceRows.data(),
            plan.rows.weights.data() + size_t(y) * size_t(plan.rows.stride), count, length,
            plan.blended.data());

  const Columns blended{columns, sx0, plan.blended.data()};
#if LV_RESAMPLE_X86
  if (level >= CpuLevel::avx2) {
    return withPairs<Avx2Kernel>(columns.stride / 2, blended, plan.pairs.data(), plan.lanes.data(),
                                 x0, x1, opaque, out);
  }
  if (level >= CpuLevel::sse2) {
    return withPairs<Sse2Kernel>(columns.stride / 2, blended, plan.pairs.data(), x0, x1, opaque,
                                 out);
  }
#endif
  blendColumnsPlain(blended, x0, x1, opaque, out);
}

void resamplePixels(const PixelView& source, int width, int height,
                    const MutablePixelView& destination, int offsetX, int offsetY,
                    SourceAlpha alpha) {
  if (!source.pixels || source.width <= 0 || source.height <= 0 || width <= 0 || height <= 0) {
    return;
  }
  // The output columns and rows that land inside the destination.
  const int x0 = std::max(0, -offsetX);
  const int x1 = std::min(width, destination.width - offsetX);
  const int y0 = std::max(0, -offsetY);
  const int y1 = std::min(height, destination.height - offsetY);
  if (x0 >= x1 || y0 >= y1) return;

  Resampler resampler(source.width, source.height, width, height);
  for (int y = y0; y < y1; ++y) {
    uint8_t* out =
        destination.pixels + (y + offsetY) * destination.bytesPerRow + (x0 + offsetX) * 4;
    resampler.resampleRow(source, y, x0, x1, out, alpha);
  }
}

}  // namespace lv::platform
