#include "fft.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "support/thread_abort.hpp"
#include "thread.hpp"

using namespace tarvex;

namespace {

std::vector<float> noise(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> x(n);
  for (auto& v : x) v = dist(gen);
  return x;
}

// The largest distance of `got` from the direct DFT of `x`, over every
// `step`-th bin.
double worst_against_direct_dft(const std::vector<float>& x, const std::vector<std::complex<float>>& got,
                                std::size_t step = 1) {
  const std::size_t n = x.size();
  double worst = 0.0;
  for (std::size_t k = 0; k <= n / 2; k += step) {
    std::complex<double> want = 0.0;
    for (std::size_t t = 0; t < n; ++t)
      want += static_cast<double>(x[t]) *
              std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(k * t % n) / static_cast<double>(n));
    worst = std::max(worst, std::abs(std::complex<double>(got[k]) - want));
  }
  return worst;
}

}  // namespace

TEST(RealFft, ForwardMatchesDirectDftUnnormalised) {
  for (std::size_t n : {2u, 6u, 10u, 64u, 1000u, 2048u}) {
    SCOPED_TRACE(n);
    const auto x = noise(n, static_cast<unsigned>(n));
    std::vector<std::complex<float>> got(n / 2 + 1);
    rfft_forward(x, got);
    EXPECT_LT(worst_against_direct_dft(x, got), 1e-3 * std::sqrt(static_cast<double>(n)));
  }
}

// Every size is planned on first use, in whatever order callers come: a size
// planned after a longer or a shorter one transforms as well.
TEST(RealFft, SizesPlannedInAnyOrderAgreeWithTheDirectDft) {
  for (std::size_t n : {4096u, 512u, 64u, 65536u, 1024u, 12u, 49152u, 2048u}) {
    SCOPED_TRACE(n);
    const auto x = noise(n, static_cast<unsigned>(n) + 1);
    std::vector<std::complex<float>> got(n / 2 + 1);
    rfft_forward(x, got);
    EXPECT_LT(worst_against_direct_dft(x, got, 1 + n / 128), 1e-3 * std::sqrt(static_cast<double>(n)));
  }
}

TEST(RealFft, InverseOfForwardIsInputTimesN) {
  // Sizes of the delay estimate (up to 65536, including 3 * 2^14) and others;
  // 40000 is one libavutil does not factor.
  for (std::size_t n : {2u, 12u, 4096u, 32768u, 40000u, 49152u, 65536u}) {
    SCOPED_TRACE(n);
    const auto x = noise(n, 7);
    std::vector<std::complex<float>> spec(n / 2 + 1);
    std::vector<float> back(n);
    rfft_forward(x, spec);
    rfft_inverse(spec, back);
    double worst = 0.0;
    for (std::size_t i = 0; i < n; ++i) worst = std::max(worst, std::abs(back[i] / static_cast<double>(n) - x[i]));
    EXPECT_LT(worst, 1e-4);
  }
}

// Buffers the library cannot use where they lie go through copies, with the
// same results; the input is left as it was.
TEST(RealFft, UnalignedBuffersGiveTheSameResults) {
  for (std::size_t n : {512u, 1000u, 65536u}) {
    SCOPED_TRACE(n);
    const auto x = noise(n, 5);
    FftVector<float> aligned_in(x.begin(), x.end());
    FftVector<std::complex<float>> aligned_bins(n / 2 + 1);
    FftVector<float> aligned_back(n);
    rfft_forward(aligned_in, aligned_bins);
    rfft_inverse(aligned_bins, aligned_back);

    std::vector<float> shifted_in(n + 1);
    std::copy(x.begin(), x.end(), shifted_in.begin() + 1);
    std::vector<std::complex<float>> shifted_bins(n / 2 + 2);
    std::vector<float> shifted_back(n + 1);
    const std::span<const float> in(shifted_in.data() + 1, n);
    const std::span<std::complex<float>> bins(shifted_bins.data() + 1, n / 2 + 1);
    rfft_forward(in, bins);
    rfft_inverse(bins, std::span<float>(shifted_back.data() + 1, n));

    EXPECT_TRUE(std::equal(in.begin(), in.end(), x.begin()));
    EXPECT_TRUE(std::equal(aligned_in.begin(), aligned_in.end(), x.begin()));
    EXPECT_TRUE(std::equal(bins.begin(), bins.end(), aligned_bins.begin()));
    EXPECT_TRUE(std::equal(aligned_back.begin(), aligned_back.end(), shifted_back.begin() + 1));
    EXPECT_EQ(aligned_bins[0].imag(), 0.0f);
    EXPECT_EQ(aligned_bins[n / 2].imag(), 0.0f);
  }
}

TEST(RealFft, ConcurrentCallersGetTheSameResults) {
  const auto x = noise(4096, 3);
  std::vector<std::complex<float>> want(2049);
  rfft_forward(x, want);
  std::vector<JoinHandle<bool>> threads;
  for (int t = 0; t < 4; ++t) {
    auto h = spawn_thread("fft-" + std::to_string(t), [&x, &want] {
      std::vector<std::complex<float>> got(2049);
      std::vector<float> back(4096);
      for (int i = 0; i < 200; ++i) {
        rfft_forward(x, got);
        if (got != want) return false;
        rfft_inverse(got, back);
      }
      return true;
    });
    ASSERT_TRUE(h.has_value());
    threads.push_back(std::move(*h));
  }
  for (auto& h : threads) {
    auto ok = h.join();
    ASSERT_TRUE(ok.has_value());
    EXPECT_TRUE(*ok);
  }
}

TEST(RealFft, WrongSizesAbortTheCallingThread) {
  struct Case {
    std::string name;
    std::size_t n, bins;
    bool inverse;
  };
  const Case cases[] = {
      {"odd size", 7, 4, false},
      {"empty", 0, 1, false},
      {"too few bins", 8, 4, false},
      {"too many bins for inverse", 8, 6, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(testkit::aborts_with(
        "fft-abort",
        [c] {
          std::vector<float> real(c.n);
          std::vector<std::complex<float>> bins(c.bins);
          if (c.inverse)
            rfft_inverse(bins, real);
          else
            rfft_forward(real, bins);
        },
        "FFT"));
  }
}
