#include "fft.hpp"

#include <fmt/format.h>

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/tx.h>
}
#include <opencv2/core.hpp>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <numbers>
#include <utility>

#include "thread.hpp"

static_assert(sizeof(std::complex<float>) == sizeof(AVComplexFloat), "complex<float> must match AVComplexFloat");

namespace tarvex {
namespace {

// libavutil 57's av_tx splits a length into a power of two times 1, 3, 5, 7, 9
// or 15; any other length it computes as a plain DFT, which takes seconds at
// n = 32000. OpenCV's dft takes those, at KissFFT's speed.
bool av_tx_factors(std::size_t half) {
  while (half % 2 == 0) half /= 2;
  return half == 1 || half == 3 || half == 5 || half == 7 || half == 9 || half == 15;
}

// A real transform of n = 2N points is one complex transform of N points over
// the samples taken in pairs (even as real part, odd as imaginary part) and a
// pass that splits the two halves apart. libavutil 57's own real transform
// (AV_TX_FLOAT_RDFT) cannot serve: a length planned after a longer one gives
// bins wrong by as much as their own size (n = 512 planned after 4096).
struct Plan {
  AVTXContext* ctx = nullptr;
  av_tx_fn fn = nullptr;
  std::vector<std::complex<float>> twiddles;  // exp(-2 pi i k / n), k = 0 .. N
  FftVector<std::complex<float>> in;          // N, for inputs that are not aligned
  FftVector<std::complex<float>> out;         // N
};

// A plan's context keeps scratch memory of its own, so one plan must not run
// on two threads at once. Plans are pooled per (size, direction): a caller
// takes one out, uses it and puts it back, so a size is planned once per
// concurrent user and never again.
class PlanPool {
 public:
  Plan* acquire(std::size_t n, bool inverse) {
    {
      std::lock_guard lk(mu_);
      auto& free = free_[{n, inverse}];
      if (!free.empty()) {
        Plan* plan = free.back();
        free.pop_back();
        return plan;
      }
    }
    auto* plan = new Plan();  // pooled until exit
    const std::size_t half = n / 2;
    const float scale = 1.0f;
    const int rc = av_tx_init(&plan->ctx, &plan->fn, AV_TX_FLOAT_FFT, inverse ? 1 : 0, static_cast<int>(half), &scale, 0);
    if (rc < 0 || plan->ctx == nullptr)
      abort_thread(fmt::format("Failed to plan a real FFT of size {} (error {})", n, rc));
    plan->twiddles.resize(half + 1);
    for (std::size_t k = 0; k <= half; ++k)
      plan->twiddles[k] = std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n));
    plan->in.resize(half);
    plan->out.resize(half);
    return plan;
  }

  void release(std::size_t n, bool inverse, Plan* plan) {
    std::lock_guard lk(mu_);
    free_[{n, inverse}].push_back(plan);
  }

 private:
  std::mutex mu_;
  std::map<std::pair<std::size_t, bool>, std::vector<Plan*>> free_;
};

PlanPool& plan_pool() {
  static PlanPool* pool = new PlanPool();  // lives until exit
  return *pool;
}

class PlanLease {
 public:
  PlanLease(std::size_t n, bool inverse) : n_(n), inverse_(inverse), plan_(plan_pool().acquire(n, inverse)) {}
  PlanLease(const PlanLease&) = delete;
  PlanLease& operator=(const PlanLease&) = delete;
  ~PlanLease() { plan_pool().release(n_, inverse_, plan_); }
  Plan& operator*() const { return *plan_; }
  Plan* operator->() const { return plan_; }

 private:
  std::size_t n_;
  bool inverse_;
  Plan* plan_;
};

constexpr std::size_t kMaxSize = std::size_t{1} << 30;

void check_sizes(const char* what, std::size_t n, std::size_t bins) {
  if (n == 0 || n % 2 != 0 || n > kMaxSize)
    abort_thread(fmt::format("{}: FFT size must be even and positive, got {}", what, n));
  if (bins != n / 2 + 1)
    abort_thread(fmt::format("{}: {} complex bins given for FFT size {}, expected {}", what, bins, n, n / 2 + 1));
}

// The product as written out: std::complex's operator recovers NaN products,
// which keeps the loops scalar.
std::complex<float> mul(std::complex<float> a, std::complex<float> b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

bool aligned(const void* p) {
  static const std::size_t need = av_cpu_max_align();
  if (need > kFftAlignment) abort_thread(fmt::format("FFT buffers need {}-byte alignment", need));
  return reinterpret_cast<std::uintptr_t>(p) % need == 0;
}

template <class F>
void opencv_call(const char* what, F&& f) {
  try {
    f();
  } catch (const cv::Exception& e) {
    abort_thread(fmt::format("{}: {}", what, e.what()));
  }
}

// OpenCV's packed form of a real transform of even n: Re0, Re1, Im1, ...,
// Re(n/2-1), Im(n/2-1), Re(n/2).
void opencv_forward(std::span<const float> in, std::span<std::complex<float>> out) {
  const std::size_t n = in.size();
  opencv_call("rfft_forward", [&] {
    const cv::Mat src(1, static_cast<int>(n), CV_32F, const_cast<float*>(in.data()));
    cv::Mat packed;
    cv::dft(src, packed);
    const float* p = packed.ptr<float>();
    out[0] = {p[0], 0.0f};
    for (std::size_t k = 1; k < n / 2; ++k) out[k] = {p[2 * k - 1], p[2 * k]};
    out[n / 2] = {p[n - 1], 0.0f};
  });
}

void opencv_inverse(std::span<const std::complex<float>> in, std::span<float> out) {
  const std::size_t n = out.size();
  opencv_call("rfft_inverse", [&] {
    cv::Mat packed(1, static_cast<int>(n), CV_32F);
    float* p = packed.ptr<float>();
    p[0] = in[0].real();
    for (std::size_t k = 1; k < n / 2; ++k) {
      p[2 * k - 1] = in[k].real();
      p[2 * k] = in[k].imag();
    }
    p[n - 1] = in[n / 2].real();
    cv::Mat dst(1, static_cast<int>(n), CV_32F, out.data());
    cv::dft(packed, dst, cv::DFT_INVERSE | cv::DFT_REAL_OUTPUT);
  });
}

}  // namespace

void rfft_forward(std::span<const float> in, std::span<std::complex<float>> out) {
  check_sizes("rfft_forward", in.size(), out.size());
  const std::size_t half = in.size() / 2;
  if (!av_tx_factors(half)) return opencv_forward(in, out);
  PlanLease plan(in.size(), false);
  // The samples in pairs are the complex input; the transform only reads it.
  auto* z = reinterpret_cast<std::complex<float>*>(const_cast<float*>(in.data()));
  if (!aligned(z)) {
    std::copy(in.begin(), in.end(), reinterpret_cast<float*>(plan->in.data()));
    z = plan->in.data();
  }
  plan->fn(plan->ctx, plan->out.data(), z, sizeof(AVComplexFloat));
  // Z[k] = E[k] + i O[k] with E and O the spectra of the even and the odd
  // samples; X[k] = E[k] + w^k O[k].
  const std::complex<float>* Z = plan->out.data();
  const std::complex<float>* w = plan->twiddles.data();
  out[0] = {Z[0].real() + Z[0].imag(), 0.0f};
  out[half] = {Z[0].real() - Z[0].imag(), 0.0f};
  for (std::size_t k = 1; k < half; ++k) {
    const std::complex<float> a = Z[k], b = std::conj(Z[half - k]);
    const std::complex<float> even = 0.5f * (a + b);
    const std::complex<float> diff = 0.5f * (a - b);
    const std::complex<float> odd{diff.imag(), -diff.real()};  // diff / i
    out[k] = even + mul(w[k], odd);
  }
}

void rfft_inverse(std::span<const std::complex<float>> in, std::span<float> out) {
  check_sizes("rfft_inverse", out.size(), in.size());
  const std::size_t half = out.size() / 2;
  if (!av_tx_factors(half)) return opencv_inverse(in, out);
  PlanLease plan(out.size(), true);
  // The reverse of the forward split, times 2 so that the N-point inverse
  // gives n times the samples; the imaginary parts of bins 0 and N are ignored.
  std::complex<float>* Z = plan->in.data();
  const std::complex<float>* w = plan->twiddles.data();
  Z[0] = {in[0].real() + in[half].real(), in[0].real() - in[half].real()};
  for (std::size_t k = 1; k < half; ++k) {
    const std::complex<float> a = in[k], b = std::conj(in[half - k]);
    const std::complex<float> even = a + b;
    const std::complex<float> odd = mul(std::conj(w[k]), a - b);
    Z[k] = even + std::complex<float>{-odd.imag(), odd.real()};  // even + i odd
  }
  auto* z = reinterpret_cast<std::complex<float>*>(out.data());
  std::complex<float>* dst = aligned(z) ? z : plan->out.data();
  plan->fn(plan->ctx, dst, Z, sizeof(AVComplexFloat));
  if (dst != z) std::copy_n(reinterpret_cast<const float*>(dst), out.size(), out.begin());
}

}  // namespace tarvex
