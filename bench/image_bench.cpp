// Window pictures to JPEG data URLs at the sizes of Retina captures
// (2880 x 1800 and 5120 x 2880): our widened Lanczos-3 halving and the JPEG
// encoding apart, then the whole conversion; beside OpenCV's INTER_AREA and
// INTER_LANCZOS4 halving with the same encoder. items_per_second counts
// source pixels.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <random>

#include <opencv2/imgproc.hpp>

#include "meeting_analyzer/utils.hpp"

namespace {

using tarvex::RgbaImage;
using tarvex::RgbImage;

// A picture with flat areas, edges and noise, as a meeting window has.
const RgbaImage& picture(std::uint32_t w, std::uint32_t h) {
  static std::map<std::pair<std::uint32_t, std::uint32_t>, RgbaImage> cache;
  auto& img = cache[{w, h}];
  if (img.pixels.empty()) {
    img = RgbaImage{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
    std::mt19937 gen(7);
    std::uniform_int_distribution<int> noise(-12, 12);
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        std::uint8_t* p = &img.pixels[(static_cast<std::size_t>(y) * w + x) * 4];
        const bool tile = (x / 320 + y / 180) % 2 == 0;
        for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(std::clamp((tile ? 60 + 40 * c : 200) + noise(gen), 0, 255));
        p[3] = 255;
      }
  }
  return img;
}

std::uint32_t width(const benchmark::State& s) { return static_cast<std::uint32_t>(s.range(0)); }
std::uint32_t height(const benchmark::State& s) { return static_cast<std::uint32_t>(s.range(1)); }

void pixels_processed(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * width(state) * height(state));
}

void BM_LanczosHalving(benchmark::State& state) {
  const RgbaImage& img = picture(width(state), height(state));
  for (auto _ : state) benchmark::DoNotOptimize(tarvex::reduce_to_half(img));
  pixels_processed(state);
}

void BM_JpegEncodingOfTheHalf(benchmark::State& state) {
  const RgbImage half = tarvex::reduce_to_half(picture(width(state), height(state)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto jpeg = tarvex::encode_jpeg(half);
    if (!jpeg) state.SkipWithError(jpeg.error().message().c_str());
    bytes = jpeg ? jpeg->size() : 0;
    benchmark::DoNotOptimize(jpeg);
  }
  pixels_processed(state);
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}

void BM_ImageToJpegDataUrl(benchmark::State& state) {
  const RgbaImage& img = picture(width(state), height(state));
  for (auto _ : state) benchmark::DoNotOptimize(tarvex::image_to_jpeg_data_url(img));
  pixels_processed(state);
}

// OpenCV's halving of the RGB picture, then the same encoder.
template <int Interpolation>
void BM_OpenCvHalvingAndJpeg(benchmark::State& state) {
  const RgbaImage& img = picture(width(state), height(state));
  cv::Mat rgba(static_cast<int>(img.height), static_cast<int>(img.width), CV_8UC4, const_cast<std::uint8_t*>(img.pixels.data()));
  for (auto _ : state) {
    cv::Mat rgb, half;
    cv::cvtColor(rgba, rgb, cv::COLOR_RGBA2RGB);
    cv::resize(rgb, half, cv::Size(rgb.cols / 2, rgb.rows / 2), 0, 0, Interpolation);
    RgbImage out{static_cast<std::uint32_t>(half.cols), static_cast<std::uint32_t>(half.rows),
                 std::vector<std::uint8_t>(half.data, half.data + half.total() * 3)};
    benchmark::DoNotOptimize(tarvex::encode_jpeg(out));
  }
  pixels_processed(state);
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Args({2880, 1800})->Args({5120, 2880})->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_LanczosHalving)->Apply(sizes);
BENCHMARK(BM_JpegEncodingOfTheHalf)->Apply(sizes);
BENCHMARK(BM_ImageToJpegDataUrl)->Apply(sizes);
BENCHMARK(BM_OpenCvHalvingAndJpeg<cv::INTER_AREA>)->Name("BM_OpenCvInterAreaAndJpeg")->Apply(sizes);
BENCHMARK(BM_OpenCvHalvingAndJpeg<cv::INTER_LANCZOS4>)->Name("BM_OpenCvInterLanczos4AndJpeg")->Apply(sizes);
