#pragma once
// Real FFT: forward and inverse, unnormalised, any even size. Plans are
// cached per size, built once, and safe to use from several threads.
#include <complex>
#include <cstddef>
#include <new>
#include <span>
#include <vector>

namespace tarvex {

// in: n real samples; out: n/2 + 1 complex bins.
void rfft_forward(std::span<const float> in, std::span<std::complex<float>> out);
// in: n/2 + 1 complex bins; out: n real samples, scaled by n (unnormalised).
void rfft_inverse(std::span<const std::complex<float>> in, std::span<float> out);

// Buffers at this alignment are transformed where they lie; others are copied
// through the plan's own aligned buffers first.
inline constexpr std::size_t kFftAlignment = 64;

template <class T>
struct FftAllocator {
  using value_type = T;
  FftAllocator() = default;
  template <class U>
  FftAllocator(const FftAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{kFftAlignment}));
  }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, std::align_val_t{kFftAlignment}); }
  template <class U>
  bool operator==(const FftAllocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using FftVector = std::vector<T, FftAllocator<T>>;

}  // namespace tarvex
