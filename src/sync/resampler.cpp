#include "sync/resampler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace tarvex {
namespace {

constexpr std::size_t kMaxBlock = std::size_t{1} << 20;
constexpr std::size_t kMaxSincLen = 8192;
constexpr std::size_t kMaxOversampling = 4096;
constexpr double kMinRatio = 1.0 / 256.0;
constexpr double kMaxRatio = 256.0;
constexpr std::uint64_t kMaxDenominator = std::uint64_t{1} << 24;

struct Fraction {
  std::uint64_t num;
  std::uint64_t den;
};

// The step between output frames as an exact fraction, so that positions never
// drift: a rate such as 44100 / 16000 is found as 441 / 160 and the converter's
// read position over any number of calls is the exact product. Other values
// end on the nearest convergent within 1e-12, far below any audible effect.
Fraction rationalize(double x) {
  std::uint64_t h_prev = 0, h = 1;  // numerators of the last two convergents
  std::uint64_t k_prev = 1, k = 0;  // their denominators
  double r = x;
  for (int i = 0; i < 64; ++i) {
    const double a = std::floor(r);
    const auto ai = static_cast<std::uint64_t>(a);
    const std::uint64_t h_next = ai * h + h_prev;
    const std::uint64_t k_next = ai * k + k_prev;
    if (k_next > kMaxDenominator) break;
    h_prev = h;
    h = h_next;
    k_prev = k;
    k = k_next;
    if (std::abs(static_cast<double>(h) / static_cast<double>(k) - x) <= 1e-12 * x) break;
    const double frac = r - a;
    if (frac <= 0.0) break;
    r = 1.0 / frac;
  }
  return {h, k};
}

double sinc(double t) {
  if (t == 0.0) return 1.0;
  const double pt = std::numbers::pi * t;
  return std::sin(pt) / pt;
}

using v8f = float __attribute__((vector_size(32)));

// Helpers pass vectors by reference: by value their ABI would differ between
// the AVX2 clone and the default one.
inline void load8(v8f& v, const float* p) { std::memcpy(&v, p, sizeof v); }

inline float hsum(const v8f& v) { return ((v[0] + v[4]) + (v[1] + v[5])) + ((v[2] + v[6]) + (v[3] + v[7])); }

struct Position {
  std::int64_t idx;
  std::uint64_t rem;
};

struct KernelView {
  const float* tables;
  std::size_t len;
  std::uint64_t os;
  std::uint64_t step_num;
  std::uint64_t step_den;
  std::int64_t first_tap;  // buffer index of tap 0 for an output at position 0
};

// The hot loop, cloned for AVX2 machines where available: per output, the dot
// products of the input with the two neighbouring phase tables, blended
// linearly. A phase that falls exactly on a table needs only one product.
// Not under ThreadSanitizer: the clone's resolver runs while the program is
// being relocated, before TSan's runtime is up, and its instrumented entry
// crashes the process at load.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(TARVEX_TSAN)
__attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
void convolve_kernel(const KernelView& k, const float* buf, float* out, std::size_t count, Position pos) {
  const std::size_t len = k.len;
  const std::size_t vec_len = len - len % 16;
  const std::uint64_t step_int = k.step_num / k.step_den;
  const std::uint64_t step_rem = k.step_num % k.step_den;
  const float inv_den = 1.0f / static_cast<float>(k.step_den);
  for (std::size_t j = 0; j < count; ++j) {
    const std::uint64_t t = pos.rem * k.os;
    const std::uint64_t phase = t / k.step_den;
    const std::uint64_t part = t % k.step_den;
    const float* x = buf + (k.first_tap + pos.idx);
    const float* t0 = k.tables + phase * len;
    if (part == 0) {
      v8f a0 = {}, a1 = {}, x0, x1, c0, c1;
      std::size_t i = 0;
      for (; i < vec_len; i += 16) {
        load8(x0, x + i);
        load8(x1, x + i + 8);
        load8(c0, t0 + i);
        load8(c1, t0 + i + 8);
        a0 += x0 * c0;
        a1 += x1 * c1;
      }
      float d0 = hsum(a0 + a1);
      for (; i < len; ++i) d0 += x[i] * t0[i];
      out[j] = d0;
    } else {
      const float* t1 = t0 + len;
      v8f a0 = {}, a1 = {}, b0 = {}, b1 = {}, x0, x1, c0, c1;
      std::size_t i = 0;
      for (; i < vec_len; i += 16) {
        load8(x0, x + i);
        load8(x1, x + i + 8);
        load8(c0, t0 + i);
        load8(c1, t0 + i + 8);
        a0 += x0 * c0;
        a1 += x1 * c1;
        load8(c0, t1 + i);
        load8(c1, t1 + i + 8);
        b0 += x0 * c0;
        b1 += x1 * c1;
      }
      float d0 = hsum(a0 + a1);
      float d1 = hsum(b0 + b1);
      for (; i < len; ++i) {
        d0 += x[i] * t0[i];
        d1 += x[i] * t1[i];
      }
      const float a = static_cast<float>(part) * inv_den;
      out[j] = d0 + a * (d1 - d0);
    }
    pos.rem += step_rem;
    pos.idx += static_cast<std::int64_t>(step_int);
    if (pos.rem >= k.step_den) {
      pos.rem -= k.step_den;
      ++pos.idx;
    }
  }
}

}  // namespace

ResamplerSettings fixed_output_settings(double ratio, std::size_t output_frames) {
  ResamplerSettings s;
  s.ratio = ratio;
  s.block_size = output_frames;
  s.block = ResamplerBlock::FixedOutput;
  return s;
}

ResamplerSettings fixed_input_settings(double ratio, std::size_t input_frames) {
  ResamplerSettings s;
  s.ratio = ratio;
  s.block_size = input_frames;
  s.block = ResamplerBlock::FixedInput;
  return s;
}

Result<BlockResampler> BlockResampler::create(const ResamplerSettings& s) {
  if (!std::isfinite(s.ratio) || s.ratio < kMinRatio || s.ratio > kMaxRatio)
    return fail(fmt::format("Resampling ratio {} is outside {} to {}", s.ratio, kMinRatio, kMaxRatio));
  if (s.channels == 0) return fail("Resampler needs at least one channel");
  if (s.block_size == 0 || s.block_size > kMaxBlock)
    return fail(fmt::format("Block size {} is outside 1 to {}", s.block_size, kMaxBlock));
  if (s.sinc_len < 2 || s.sinc_len % 2 != 0 || s.sinc_len > kMaxSincLen)
    return fail(fmt::format("Sinc length {} must be an even number from 2 to {}", s.sinc_len, kMaxSincLen));
  if (!(s.f_cutoff > 0.0 && s.f_cutoff <= 1.0))
    return fail(fmt::format("Cutoff {} must be above 0 and at most 1", s.f_cutoff));
  if (s.oversampling_factor == 0 || s.oversampling_factor > kMaxOversampling)
    return fail(fmt::format("Oversampling factor {} is outside 1 to {}", s.oversampling_factor, kMaxOversampling));

  BlockResampler r;
  r.settings_ = s;
  r.half_ = s.sinc_len / 2;
  r.history_ = s.sinc_len;
  const Fraction step = rationalize(1.0 / s.ratio);
  r.step_num_ = step.num;
  r.step_den_ = step.den;

  // Phase tables: table i holds the kernel for an output centred i/os of a
  // frame after input frame idx, tap m weighting input frame idx - (half-1) + m.
  const std::size_t len = s.sinc_len;
  const std::size_t os = s.oversampling_factor;
  const double half = static_cast<double>(r.half_);
  const double fc = s.f_cutoff * std::min(1.0, s.ratio);
  std::vector<double> kernel((os + 1) * len);
  for (std::size_t i = 0; i <= os; ++i) {
    for (std::size_t m = 0; m < len; ++m) {
      const double x = static_cast<double>(i) / static_cast<double>(os) + (half - 1.0) - static_cast<double>(m);
      const double w = std::abs(x) < half ? 0.5 * (1.0 + std::cos(std::numbers::pi * x / half)) : 0.0;
      kernel[i * len + m] = fc * sinc(fc * x) * w;
    }
  }
  // Unity gain at DC, averaged over the phases.
  double dc = 0.0;
  for (std::size_t i = 0; i < os * len; ++i) dc += kernel[i];
  dc /= static_cast<double>(os);
  r.tables_.resize(kernel.size());
  for (std::size_t i = 0; i < kernel.size(); ++i) r.tables_[i] = static_cast<float>(kernel[i] / dc);

  if (s.block == ResamplerBlock::FixedOutput) {
    r.max_input_ = r.frames_needed();  // the start position asks for the most
    r.max_output_ = s.block_size;
  } else {
    r.max_input_ = s.block_size;
    // The next output is never before -half, so at most this many fit in one block.
    r.max_output_ = static_cast<std::size_t>(((s.block_size + 1) * r.step_den_ + r.step_num_ - 1) / r.step_num_);
  }
  r.buffers_.assign(s.channels, std::vector<float>(r.history_ + r.max_input_, 0.0f));
  return r;
}

std::size_t BlockResampler::frames_needed() const {
  if (settings_.block == ResamplerBlock::FixedInput) return settings_.block_size;
  // Up to the input frame after the block's last output, rounded up, plus the look-ahead.
  const std::uint64_t total = pos_rem_ + settings_.block_size * step_num_;
  const auto whole = static_cast<std::int64_t>((total + step_den_ - 1) / step_den_);
  return static_cast<std::size_t>(pos_int_ + whole + static_cast<std::int64_t>(half_));
}

std::size_t BlockResampler::output_count_for(std::size_t input_frames) const {
  if (settings_.block == ResamplerBlock::FixedOutput) return settings_.block_size;
  // Outputs whose last tap, floor(pos) + half, falls inside this block.
  const std::int64_t limit = static_cast<std::int64_t>(input_frames) - static_cast<std::int64_t>(half_);
  const std::int64_t span =
      (limit - pos_int_) * static_cast<std::int64_t>(step_den_) - static_cast<std::int64_t>(pos_rem_);
  if (span <= 0) return 0;
  const auto num = static_cast<std::uint64_t>(span);
  return static_cast<std::size_t>((num + step_num_ - 1) / step_num_);
}

void BlockResampler::convolve(const float* buf, float* out, std::size_t count) const {
  const KernelView k{
      tables_.data(), settings_.sinc_len, settings_.oversampling_factor,
      step_num_,      step_den_,          static_cast<std::int64_t>(history_) - static_cast<std::int64_t>(half_ - 1)};
  convolve_kernel(k, buf, out, count, Position{pos_int_, pos_rem_});
}

void BlockResampler::advance(std::size_t outputs, std::size_t inputs) {
  const std::uint64_t total = pos_rem_ + outputs * step_num_;
  pos_int_ += static_cast<std::int64_t>(total / step_den_) - static_cast<std::int64_t>(inputs);
  pos_rem_ = total % step_den_;
}

Result<std::size_t> BlockResampler::resample_chunk_into(std::span<const std::span<const float>> input,
                                                        std::span<const std::span<float>> output) {
  const std::size_t channels = settings_.channels;
  if (input.size() != channels)
    return fail(fmt::format("Wrong number of input channels: expected {}, got {}", channels, input.size()));
  if (output.size() != channels)
    return fail(fmt::format("Wrong number of output channels: expected {}, got {}", channels, output.size()));
  const std::size_t need = frames_needed();
  for (std::size_t c = 0; c < channels; ++c) {
    if (input[c].size() != need)
      return fail(
          fmt::format("Wrong number of frames in input channel {}: expected {}, got {}", c, need, input[c].size()));
  }
  const std::size_t count = output_count_for(need);
  for (std::size_t c = 0; c < channels; ++c) {
    if (output[c].size() < count)
      return fail(fmt::format("Output channel {} holds {} frames, {} needed", c, output[c].size(), count));
  }

  for (std::size_t c = 0; c < channels; ++c) {
    float* buf = buffers_[c].data();
    std::memcpy(buf + history_, input[c].data(), need * sizeof(float));
    convolve(buf, output[c].data(), count);
    // Keep the newest history_ frames (earlier input and zeros included) for the next call.
    std::memmove(buf, buf + need, history_ * sizeof(float));
  }
  advance(count, need);
  return count;
}

Result<std::vector<std::vector<float>>> BlockResampler::resample_chunk(std::span<const std::span<const float>> input) {
  std::vector<std::vector<float>> out(settings_.channels, std::vector<float>(max_output_));
  std::vector<std::span<float>> views(out.begin(), out.end());
  auto written = resample_chunk_into(input, views);
  if (!written) return fail(written.error());
  for (auto& ch : out) ch.resize(*written);
  return out;
}

Result<std::vector<std::vector<float>>> BlockResampler::resample_chunk(const std::vector<std::vector<float>>& input) {
  std::vector<std::span<const float>> views(input.begin(), input.end());
  return resample_chunk(std::span<const std::span<const float>>(views));
}

Result<std::vector<float>> BlockResampler::resample_chunk(std::span<const float> input) {
  const std::span<const float> views[1] = {input};
  auto out = resample_chunk(std::span<const std::span<const float>>(views));
  if (!out) return fail(out.error());
  return std::move(out->front());
}

}  // namespace tarvex
