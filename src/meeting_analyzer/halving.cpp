// The widened Lanczos-3 halving of window pictures (reduce_to_half in
// utils.hpp). Separable: every output row is a weighted sum of whole source
// rows (the vertical pass), then every output pixel a weighted sum of pixels
// of that row (the horizontal pass), with the weights made once per picture
// size. A Retina window is halved back to back while the far end speaks, so
// both passes run in vector code: AVX2 with FMA where the CPU has it, SSE2
// otherwise, plain loops on other architectures.
#include "meeting_analyzer/halving.hpp"

#include "meeting_analyzer/utils.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <utility>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TARVEX_X86_KERNELS 1
#endif

namespace tarvex {
namespace {

// The source pixels and weights of every output position of one axis. Every
// position has the same number of taps, so each pass runs one loop for all:
// a position near an edge starts further in and gives its extra taps weight 0.
struct Taps {
  std::uint32_t src = 0, dst = 0;  // the axis they were made for
  std::uint32_t count = 0;         // taps per position
  std::vector<std::uint32_t> first;
  std::vector<float> weights;  // count per position, back to back
  // Positions shared_from..shared_to - 1 have the very weights of the first
  // of them: away from the edges of an exact halving, all but a few.
  std::uint32_t shared_from = 0, shared_to = 0;
};

double lanczos3(double t) {
  t = std::fabs(t);
  if (t < 1e-12) return 1.0;
  if (t >= 3.0) return 0.0;
  const double a = std::numbers::pi * t;
  return 3.0 * std::sin(a) * std::sin(a / 3.0) / (a * a);
}

// Output position i is centred on source position (i + 0.5) * ratio - 0.5 and
// takes the source pixels within 3 * ratio of it (ratio at least 1); weights
// in double, normalised over those pixels, then stored as floats. With
// `even_count` the tap count is rounded up to an even number, which may reach
// one pixel past the last. Returns whether the taps were made anew.
bool lanczos_taps(std::uint32_t src, std::uint32_t dst, bool even_count, Taps& t) {
  if (t.src == src && t.dst == dst) return false;
  const double ratio = static_cast<double>(src) / dst;
  const double scale = std::max(ratio, 1.0);
  const double support = 3.0 * scale;
  auto reach = [&](std::uint32_t i) {
    const double center = (i + 0.5) * ratio - 0.5;
    const auto lo = static_cast<std::int64_t>(std::max(0.0, std::ceil(center - support)));
    const auto hi = static_cast<std::int64_t>(std::min<double>(src - 1, std::floor(center + support)));
    return std::pair{lo, hi};
  };
  std::int64_t count = 1;
  for (std::uint32_t i = 0; i < dst; ++i) {
    const auto [lo, hi] = reach(i);
    count = std::max(count, hi - lo + 1);
  }
  if (even_count && count % 2 != 0) ++count;
  t.count = static_cast<std::uint32_t>(count);
  t.first.assign(dst, 0);
  t.weights.assign(static_cast<std::size_t>(dst) * t.count, 0.0f);
  std::vector<double> w;
  for (std::uint32_t i = 0; i < dst; ++i) {
    const double center = (i + 0.5) * ratio - 0.5;
    const auto [lo, hi] = reach(i);
    const std::int64_t first = std::max<std::int64_t>(0, std::min<std::int64_t>(lo, src - count));
    t.first[i] = static_cast<std::uint32_t>(first);
    w.clear();
    double sum = 0;
    for (std::int64_t j = lo; j <= hi; ++j) {
      w.push_back(lanczos3((static_cast<double>(j) - center) / scale));
      sum += w.back();
    }
    float* out = t.weights.data() + static_cast<std::size_t>(i) * t.count + (lo - first);
    for (double x : w) *out++ = static_cast<float>(sum != 0 ? x / sum : 0);
  }
  // The run around the middle position, as far as the weights are the same.
  const std::uint32_t mid = dst / 2;
  auto same = [&](std::uint32_t i) {
    return std::equal(t.weights.begin() + static_cast<std::ptrdiff_t>(i) * count,
                      t.weights.begin() + static_cast<std::ptrdiff_t>(i + 1) * count,
                      t.weights.begin() + static_cast<std::ptrdiff_t>(mid) * count);
  };
  std::uint32_t from = mid, to = mid + 1;
  while (from > 0 && same(from - 1)) --from;
  while (to < dst && same(to)) ++to;
  t.shared_from = from;
  t.shared_to = to;
  t.src = src;
  t.dst = dst;
  return true;
}

// What halving works in, kept per thread: an analysis halves the whole window
// and every tile one after another, mostly at the sizes of the call before.
struct HalvingScratch {
  Taps vertical, horizontal;
  std::vector<float> spread;  // the horizontal weights, each four times (one per channel)
  std::vector<const std::uint8_t*> sources;  // the source rows of one output row
  std::vector<float> pair_weights;  // two output rows' vertical weights over the rows they read together
  std::vector<float> row, second_row;  // vertically filtered rows, RGBA floats, and one pixel of zeros
  std::vector<float> sums;  // one output row before rounding, RGBA floats
};

// floor(v + 0.5) clamped to 0..255: the clamp first, then truncation.
std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::min(std::max(v + 0.5f, 0.0f), 255.0f)); }

// Vertical pass: dst[i] = sum over k of weights[k] * rows[k][i]. Alpha rides
// along so that rows stay contiguous; the bytes are read where they lie.
void weighted_rows_plain(const std::uint8_t* const* rows, const float* weights, std::uint32_t count, float* dst,
                         std::size_t from, std::size_t n) {
  for (std::size_t i = from; i < n; ++i) {
    float acc = 0.0f;
    for (std::uint32_t k = 0; k < count; ++k) acc += weights[k] * static_cast<float>(rows[k][i]);
    dst[i] = acc;
  }
}

// Horizontal pass: each output pixel from `count` RGBA pixels of the filtered
// row; the alpha lane is dropped.
void weighted_pixels_plain(const float* row, const Taps& taps, std::uint8_t* dst) {
  for (std::uint32_t x = 0; x < taps.dst; ++x) {
    const float* weights = taps.weights.data() + static_cast<std::size_t>(x) * taps.count;
    const float* src = row + static_cast<std::size_t>(taps.first[x]) * 4;
    float sum[3] = {0.0f, 0.0f, 0.0f};
    for (std::uint32_t k = 0; k < taps.count; ++k)
      for (int c = 0; c < 3; ++c) sum[c] += weights[k] * src[4 * k + c];
    for (int c = 0; c < 3; ++c) dst[3 * x + c] = to_byte(sum[c]);
  }
}

#if TARVEX_X86_KERNELS

// The three colour lanes of `sum` as bytes at dst.
void store_pixel_sse2(__m128 sum, std::uint8_t* dst) {
  const __m128 clamped = _mm_min_ps(_mm_max_ps(_mm_add_ps(sum, _mm_set1_ps(0.5f)), _mm_setzero_ps()), _mm_set1_ps(255.0f));
  const __m128i ints = _mm_cvttps_epi32(clamped);
  const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(ints, ints), _mm_setzero_si128());
  const auto word = static_cast<std::uint32_t>(_mm_cvtsi128_si32(bytes));
  std::memcpy(dst, &word, 3);
}

void weighted_rows_sse2(const std::uint8_t* const* rows, const float* weights, std::uint32_t count, float* dst,
                        std::size_t n) {
  const __m128i zero = _mm_setzero_si128();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (std::uint32_t k = 0; k < count; ++k) {
      const __m128 w = _mm_set1_ps(weights[k]);
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + i));
      const __m128i low = _mm_unpacklo_epi8(bytes, zero), high = _mm_unpackhi_epi8(bytes, zero);
      a0 = _mm_add_ps(a0, _mm_mul_ps(w, _mm_cvtepi32_ps(_mm_unpacklo_epi16(low, zero))));
      a1 = _mm_add_ps(a1, _mm_mul_ps(w, _mm_cvtepi32_ps(_mm_unpackhi_epi16(low, zero))));
      a2 = _mm_add_ps(a2, _mm_mul_ps(w, _mm_cvtepi32_ps(_mm_unpacklo_epi16(high, zero))));
      a3 = _mm_add_ps(a3, _mm_mul_ps(w, _mm_cvtepi32_ps(_mm_unpackhi_epi16(high, zero))));
    }
    _mm_storeu_ps(dst + i, a0);
    _mm_storeu_ps(dst + i + 4, a1);
    _mm_storeu_ps(dst + i + 8, a2);
    _mm_storeu_ps(dst + i + 12, a3);
  }
  weighted_rows_plain(rows, weights, count, dst, i, n);
}

void weighted_pixels_sse2(const float* row, const Taps& taps, std::uint8_t* dst) {
  for (std::uint32_t x = 0; x < taps.dst; ++x) {
    const float* weights = taps.weights.data() + static_cast<std::size_t>(x) * taps.count;
    const float* src = row + static_cast<std::size_t>(taps.first[x]) * 4;
    __m128 sum = _mm_setzero_ps();
    for (std::uint32_t k = 0; k < taps.count; ++k)
      sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(weights[k]), _mm_loadu_ps(src + 4 * k)));
    store_pixel_sse2(sum, dst + 3 * x);
  }
}

// Eight bytes as eight floats.
__attribute__((target("avx2,fma"))) inline __m256 load8_avx2(const std::uint8_t* p) {
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

// Two output rows at once: they read mostly the same source rows, which are
// then turned into floats once for both. `rows` are the `count` rows the two
// read together; each row's weights are 0 for the rows it does not read.
__attribute__((target("avx2,fma"))) void weighted_row_pair_avx2(const std::uint8_t* const* rows, const float* weights_a,
                                                                  const float* weights_b, std::uint32_t count,
                                                                  float* dst_a, float* dst_b, std::size_t n) {
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, b0 = a0, b1 = a0, b2 = a0, b3 = a0;
    for (std::uint32_t k = 0; k < count; ++k) {
      const __m256 wa = _mm256_set1_ps(weights_a[k]), wb = _mm256_set1_ps(weights_b[k]);
      const std::uint8_t* src = rows[k] + i;
      const __m256 v0 = load8_avx2(src), v1 = load8_avx2(src + 8), v2 = load8_avx2(src + 16),
                   v3 = load8_avx2(src + 24);
      a0 = _mm256_fmadd_ps(wa, v0, a0);
      a1 = _mm256_fmadd_ps(wa, v1, a1);
      a2 = _mm256_fmadd_ps(wa, v2, a2);
      a3 = _mm256_fmadd_ps(wa, v3, a3);
      b0 = _mm256_fmadd_ps(wb, v0, b0);
      b1 = _mm256_fmadd_ps(wb, v1, b1);
      b2 = _mm256_fmadd_ps(wb, v2, b2);
      b3 = _mm256_fmadd_ps(wb, v3, b3);
    }
    _mm256_storeu_ps(dst_a + i, a0);
    _mm256_storeu_ps(dst_a + i + 8, a1);
    _mm256_storeu_ps(dst_a + i + 16, a2);
    _mm256_storeu_ps(dst_a + i + 24, a3);
    _mm256_storeu_ps(dst_b + i, b0);
    _mm256_storeu_ps(dst_b + i + 8, b1);
    _mm256_storeu_ps(dst_b + i + 16, b2);
    _mm256_storeu_ps(dst_b + i + 24, b3);
  }
  weighted_rows_plain(rows, weights_a, count, dst_a, i, n);
  weighted_rows_plain(rows, weights_b, count, dst_b, i, n);
}

// The three colour lanes of each of four RGBA sums as bytes at dst (twelve
// bytes).
__attribute__((target("avx2,fma"))) inline void store_four_pixels_avx2(const float* sums, std::uint8_t* dst) {
  const __m256 half = _mm256_set1_ps(0.5f), zero = _mm256_setzero_ps(), top = _mm256_set1_ps(255.0f);
  const __m256 a = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(_mm256_loadu_ps(sums), half), zero), top);
  const __m256 b = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(_mm256_loadu_ps(sums + 8), half), zero), top);
  const __m256i words = _mm256_packs_epi32(_mm256_cvttps_epi32(a), _mm256_cvttps_epi32(b));
  // packs works within each half: the pixels come out in the order 0 2 1 3.
  const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
  const __m128i rgb = _mm_shuffle_epi8(bytes, _mm_setr_epi8(0, 1, 2, 8, 9, 10, 4, 5, 6, 12, 13, 14, -1, -1, -1, -1));
  std::uint8_t out[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), rgb);
  std::memcpy(dst, out, 12);
}

// One output pixel, two taps at a time: eight floats of the row are two
// neighbouring pixels, and `weights` holds each weight four times, so one
// product covers both taps. Two sums, so that each waits on half as many
// products.
template <std::uint32_t Pairs>
__attribute__((target("avx2,fma"))) inline __m128 weighted_pixel_avx2(const float* weights, const float* src,
                                                                        std::uint32_t pairs) {
  if constexpr (Pairs != 0) pairs = Pairs;
  __m256 even = _mm256_setzero_ps(), odd = even;
  std::uint32_t j = 0;
  for (; j + 2 <= pairs; j += 2) {
    even = _mm256_fmadd_ps(_mm256_loadu_ps(weights + 8 * j), _mm256_loadu_ps(src + 8 * j), even);
    odd = _mm256_fmadd_ps(_mm256_loadu_ps(weights + 8 * j + 8), _mm256_loadu_ps(src + 8 * j + 8), odd);
  }
  if (j < pairs) even = _mm256_fmadd_ps(_mm256_loadu_ps(weights + 8 * j), _mm256_loadu_ps(src + 8 * j), even);
  const __m256 sum = _mm256_add_ps(even, odd);
  return _mm_add_ps(_mm256_castps256_ps128(sum), _mm256_extractf128_ps(sum, 1));
}

// The sums of a whole row are made first and turned into bytes after, four
// pixels at a time. Where the positions share their weights (the run the taps
// found), those stay in registers instead of streaming from `spread`.
template <std::uint32_t Pairs>
__attribute__((target("avx2,fma"))) void weighted_pixels_avx2(const float* row, const Taps& taps, const float* spread,
                                                                float* sums, std::uint8_t* dst) {
  const std::uint32_t pairs = Pairs != 0 ? Pairs : taps.count / 2;
  auto one = [&](std::uint32_t x) {
    const float* weights = spread + static_cast<std::size_t>(x) * pairs * 8;
    _mm_storeu_ps(sums + 4 * x, weighted_pixel_avx2<Pairs>(weights, row + static_cast<std::size_t>(taps.first[x]) * 4, pairs));
  };
  std::uint32_t x = 0;
  for (; x < taps.shared_from; ++x) one(x);
  if constexpr (Pairs == 6) {
    if (x < taps.shared_to) {
      const float* w = spread + static_cast<std::size_t>(x) * 48;
      const __m256 w0 = _mm256_loadu_ps(w), w1 = _mm256_loadu_ps(w + 8), w2 = _mm256_loadu_ps(w + 16),
                   w3 = _mm256_loadu_ps(w + 24), w4 = _mm256_loadu_ps(w + 32), w5 = _mm256_loadu_ps(w + 40);
      for (; x < taps.shared_to; ++x) {
        // The products and sums in the order weighted_pixel_avx2 takes them.
        const float* src = row + static_cast<std::size_t>(taps.first[x]) * 4;
        __m256 even = _mm256_fmadd_ps(w0, _mm256_loadu_ps(src), _mm256_setzero_ps());
        __m256 odd = _mm256_fmadd_ps(w1, _mm256_loadu_ps(src + 8), _mm256_setzero_ps());
        even = _mm256_fmadd_ps(w2, _mm256_loadu_ps(src + 16), even);
        odd = _mm256_fmadd_ps(w3, _mm256_loadu_ps(src + 24), odd);
        even = _mm256_fmadd_ps(w4, _mm256_loadu_ps(src + 32), even);
        odd = _mm256_fmadd_ps(w5, _mm256_loadu_ps(src + 40), odd);
        const __m256 sum = _mm256_add_ps(even, odd);
        _mm_storeu_ps(sums + 4 * x, _mm_add_ps(_mm256_castps256_ps128(sum), _mm256_extractf128_ps(sum, 1)));
      }
    }
  }
  for (; x < taps.dst; ++x) one(x);
  x = 0;
  for (; x + 4 <= taps.dst; x += 4) store_four_pixels_avx2(sums + 4 * x, dst + 3 * x);
  for (; x < taps.dst; ++x)
    for (int c = 0; c < 3; ++c) dst[3 * x + c] = to_byte(sums[4 * x + c]);
}

#endif

}  // namespace

bool halving_kernels_available(HalvingKernels kernels) {
  switch (kernels) {
    case HalvingKernels::plain:
      return true;
#if TARVEX_X86_KERNELS
    case HalvingKernels::sse2:
      return true;
    case HalvingKernels::avx2: {
      static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
      return yes;
    }
#endif
    default:
      return false;
  }
}

RgbImage reduce_to_half(const RgbaImage& image) {
  for (auto kernels : {HalvingKernels::avx2, HalvingKernels::sse2})
    if (halving_kernels_available(kernels)) return reduce_to_half(image, kernels);
  return reduce_to_half(image, HalvingKernels::plain);
}

RgbImage reduce_to_half(const RgbaImage& image, HalvingKernels kernels) {
  const std::uint32_t w = image.width, h = image.height;
  RgbImage out{w / 2, h / 2, {}};
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  if (out.width == 0 || out.height == 0) return out;

  thread_local HalvingScratch scratch;
  const Taps& vertical = scratch.vertical;
  const Taps& horizontal = scratch.horizontal;
  lanczos_taps(h, out.height, false, scratch.vertical);
  if (lanczos_taps(w, out.width, true, scratch.horizontal)) {
    scratch.spread.resize(horizontal.weights.size() * 4);
    for (std::size_t i = 0; i < horizontal.weights.size(); ++i)
      std::fill_n(scratch.spread.begin() + static_cast<std::ptrdiff_t>(4 * i), 4, horizontal.weights[i]);
  }
  const std::size_t line = static_cast<std::size_t>(w) * 4;
  scratch.row.assign(line + 4, 0.0f);
  scratch.sources.resize(vertical.count);
  auto row_of = [&](std::uint32_t r) { return image.pixels.data() + static_cast<std::size_t>(r) * line; };
  auto out_row = [&](std::uint32_t y) { return out.pixels.data() + static_cast<std::size_t>(y) * out.width * 3; };
  // Output rows one at a time: the vertical pass, then the horizontal one.
  auto each_row = [&](auto&& vertical_pass, auto&& horizontal_pass) {
    for (std::uint32_t y = 0; y < out.height; ++y) {
      for (std::uint32_t k = 0; k < vertical.count; ++k) scratch.sources[k] = row_of(vertical.first[y] + k);
      vertical_pass(scratch.sources.data(), vertical.weights.data() + static_cast<std::size_t>(y) * vertical.count,
                    vertical.count, scratch.row.data(), line);
      horizontal_pass(scratch.row.data(), out_row(y));
    }
  };

#if TARVEX_X86_KERNELS
  if (kernels == HalvingKernels::avx2) {
    scratch.second_row.assign(line + 4, 0.0f);
    scratch.sums.resize(static_cast<std::size_t>(out.width) * 4);
    // A halving reads 12 columns per output pixel, except in tiny pictures.
    auto horizontal_pass = [&](const float* row, std::uint8_t* dst) {
      if (horizontal.count == 12)
        weighted_pixels_avx2<6>(row, horizontal, scratch.spread.data(), scratch.sums.data(), dst);
      else
        weighted_pixels_avx2<0>(row, horizontal, scratch.spread.data(), scratch.sums.data(), dst);
    };
    // Rows y and y + 1 together, each with its weights where its rows lie
    // among those the two read; a last row alone pairs with weights of 0.
    for (std::uint32_t y = 0; y < out.height; y += 2) {
      const bool pair = y + 1 < out.height;
      const std::uint32_t first = vertical.first[y];
      const std::uint32_t shift = pair ? vertical.first[y + 1] - first : 0;
      const std::uint32_t count = vertical.count + shift;
      scratch.sources.resize(count);
      scratch.pair_weights.assign(2 * static_cast<std::size_t>(count), 0.0f);
      for (std::uint32_t k = 0; k < count; ++k) scratch.sources[k] = row_of(first + k);
      const float* wa = vertical.weights.data() + static_cast<std::size_t>(y) * vertical.count;
      std::copy_n(wa, vertical.count, scratch.pair_weights.begin());
      if (pair) std::copy_n(wa + vertical.count, vertical.count, scratch.pair_weights.begin() + count + shift);
      weighted_row_pair_avx2(scratch.sources.data(), scratch.pair_weights.data(), scratch.pair_weights.data() + count,
                             count, scratch.row.data(), scratch.second_row.data(), line);
      horizontal_pass(scratch.row.data(), out_row(y));
      if (pair) horizontal_pass(scratch.second_row.data(), out_row(y + 1));
    }
    return out;
  }
  if (kernels == HalvingKernels::sse2) {
    each_row(weighted_rows_sse2,
             [&](const float* row, std::uint8_t* dst) { weighted_pixels_sse2(row, horizontal, dst); });
    return out;
  }
#endif
  each_row(
      [](const std::uint8_t* const* rows, const float* weights, std::uint32_t count, float* dst, std::size_t n) {
        weighted_rows_plain(rows, weights, count, dst, 0, n);
      },
      [&](const float* row, std::uint8_t* dst) { weighted_pixels_plain(row, horizontal, dst); });
  return out;
}

}  // namespace tarvex
