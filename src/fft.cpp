#include "fft.hpp"

#include <fmt/format.h>
#include <kissfft/kiss_fftr.h>

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "thread.hpp"

static_assert(sizeof(std::complex<float>) == sizeof(kiss_fft_cpx), "complex<float> must match kiss_fft_cpx");

namespace tarvex {
namespace {

// A KissFFT real plan keeps a scratch buffer inside it, so one plan must not
// run on two threads at once. Plans are pooled per (size, direction): a caller
// takes one out, uses it and puts it back, so a size is planned once per
// concurrent user and never again.
class PlanPool {
 public:
  kiss_fftr_cfg acquire(std::size_t n, bool inverse) {
    {
      std::lock_guard lk(mu_);
      auto& free = free_[{n, inverse}];
      if (!free.empty()) {
        kiss_fftr_cfg cfg = free.back();
        free.pop_back();
        return cfg;
      }
    }
    kiss_fftr_cfg cfg = kiss_fftr_alloc(static_cast<int>(n), inverse ? 1 : 0, nullptr, nullptr);
    if (cfg == nullptr) abort_thread(fmt::format("Failed to plan a real FFT of size {}", n));
    return cfg;
  }

  void release(std::size_t n, bool inverse, kiss_fftr_cfg cfg) {
    std::lock_guard lk(mu_);
    free_[{n, inverse}].push_back(cfg);
  }

 private:
  std::mutex mu_;
  std::map<std::pair<std::size_t, bool>, std::vector<kiss_fftr_cfg>> free_;
};

PlanPool& plan_pool() {
  static PlanPool* pool = new PlanPool();  // lives until exit
  return *pool;
}

class PlanLease {
 public:
  PlanLease(std::size_t n, bool inverse) : n_(n), inverse_(inverse), cfg_(plan_pool().acquire(n, inverse)) {}
  PlanLease(const PlanLease&) = delete;
  PlanLease& operator=(const PlanLease&) = delete;
  ~PlanLease() { plan_pool().release(n_, inverse_, cfg_); }
  kiss_fftr_cfg get() const { return cfg_; }

 private:
  std::size_t n_;
  bool inverse_;
  kiss_fftr_cfg cfg_;
};

constexpr std::size_t kMaxSize = std::size_t{1} << 30;

void check_sizes(const char* what, std::size_t n, std::size_t bins) {
  if (n == 0 || n % 2 != 0 || n > kMaxSize)
    abort_thread(fmt::format("{}: FFT size must be even and positive, got {}", what, n));
  if (bins != n / 2 + 1)
    abort_thread(fmt::format("{}: {} complex bins given for FFT size {}, expected {}", what, bins, n, n / 2 + 1));
}

}  // namespace

void rfft_forward(std::span<const float> in, std::span<std::complex<float>> out) {
  check_sizes("rfft_forward", in.size(), out.size());
  PlanLease plan(in.size(), false);
  kiss_fftr(plan.get(), in.data(), reinterpret_cast<kiss_fft_cpx*>(out.data()));
}

void rfft_inverse(std::span<const std::complex<float>> in, std::span<float> out) {
  check_sizes("rfft_inverse", out.size(), in.size());
  PlanLease plan(out.size(), true);
  kiss_fftri(plan.get(), reinterpret_cast<const kiss_fft_cpx*>(in.data()), out.data());
}

}  // namespace tarvex
