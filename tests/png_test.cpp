#include "png.hpp"

#include <gtest/gtest.h>
#include <spng.h>

#include <cstring>
#include <memory>
#include <random>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

using namespace tarvex;

namespace {

// What the window pictures were read as before: OpenCV's IMREAD_UNCHANGED,
// then 8-bit BGRA.
std::vector<std::uint8_t> opencv_bgra(const std::vector<std::uint8_t>& png, int& width, int& height) {
  cv::Mat read = cv::imdecode(png, cv::IMREAD_UNCHANGED);
  if (read.empty()) return {};
  if (read.depth() != CV_8U) read.convertTo(read, CV_8U, read.depth() == CV_16U ? 1.0 / 257.0 : 1.0);
  cv::Mat bgra;
  switch (read.channels()) {
    case 1: cv::cvtColor(read, bgra, cv::COLOR_GRAY2BGRA); break;
    case 3: cv::cvtColor(read, bgra, cv::COLOR_BGR2BGRA); break;
    case 4: bgra = read; break;
    default: return {};
  }
  width = bgra.cols;
  height = bgra.rows;
  return std::vector<std::uint8_t>(bgra.data, bgra.data + bgra.total() * 4);
}

struct PngCase {
  const char* name;
  std::uint8_t color_type, bit_depth;
  bool transparency = false;  // a tRNS chunk
  bool interlaced = false;
};

int channels(std::uint8_t color_type) {
  switch (color_type) {
    case SPNG_COLOR_TYPE_TRUECOLOR: return 3;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: return 2;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA: return 4;
    default: return 1;
  }
}

// A PNG of random samples in the case's exact layout; a tRNS colour is the
// first pixel's, so that it occurs.
std::vector<std::uint8_t> png_of(const PngCase& c, std::uint32_t w, std::uint32_t h) {
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{w, h, c.bit_depth, c.color_type, 0, 0, static_cast<std::uint8_t>(c.interlaced ? 1 : 0)};
  EXPECT_EQ(spng_set_ihdr(ctx.get(), &ihdr), 0);
  const std::size_t row = (static_cast<std::size_t>(w) * channels(c.color_type) * c.bit_depth + 7) / 8;
  std::vector<std::uint8_t> raw(row * h);
  std::mt19937 gen(c.color_type * 100 + c.bit_depth);
  for (auto& b : raw) b = static_cast<std::uint8_t>(gen());
  if (c.color_type == SPNG_COLOR_TYPE_INDEXED) {
    spng_plte plte{};
    plte.n_entries = 1u << c.bit_depth;
    for (std::uint32_t i = 0; i < plte.n_entries; ++i)
      plte.entries[i] = {static_cast<std::uint8_t>(gen()), static_cast<std::uint8_t>(gen()),
                         static_cast<std::uint8_t>(gen()), 255};
    EXPECT_EQ(spng_set_plte(ctx.get(), &plte), 0);
  }
  if (c.transparency) {
    spng_trns trns{};
    // Samples as the file stores them: big-endian 16-bit words.
    auto sample = [&](std::size_t i) -> std::uint16_t {
      if (c.bit_depth == 16) return static_cast<std::uint16_t>(raw[2 * i] << 8 | raw[2 * i + 1]);
      if (c.bit_depth == 8) return raw[i];
      return static_cast<std::uint16_t>(raw[0] >> (8 - c.bit_depth));
    };
    if (c.color_type == SPNG_COLOR_TYPE_GRAYSCALE) trns.gray = sample(0);
    if (c.color_type == SPNG_COLOR_TYPE_TRUECOLOR) {
      trns.red = sample(0);
      trns.green = sample(1);
      trns.blue = sample(2);
    }
    if (c.color_type == SPNG_COLOR_TYPE_INDEXED) {
      trns.n_type3_entries = (1u << c.bit_depth) / 2 + 1;  // the later entries stay opaque
      for (std::uint32_t i = 0; i < trns.n_type3_entries; ++i) trns.type3_alpha[i] = static_cast<std::uint8_t>(gen());
    }
    EXPECT_EQ(spng_set_trns(ctx.get(), &trns), 0);
  }
  if (c.bit_depth == 16)  // the encoder takes host-order samples
    for (std::size_t i = 0; i + 1 < raw.size(); i += 2) std::swap(raw[i], raw[i + 1]);
  EXPECT_EQ(spng_encode_image(ctx.get(), raw.data(), raw.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0) << c.name;
  std::size_t size = 0;
  int rc = 0;
  std::unique_ptr<void, decltype(&std::free)> bytes(spng_get_png_buffer(ctx.get(), &size, &rc), &std::free);
  if (!bytes) return {};
  const auto* p = static_cast<const std::uint8_t*>(bytes.get());
  return {p, p + size};
}

}  // namespace

TEST(DecodePng, EveryLayoutReadsAsOpenCvReadItUnchangedThenAsBgra) {
  const PngCase cases[] = {
      {"gray 1", SPNG_COLOR_TYPE_GRAYSCALE, 1},
      {"gray 2", SPNG_COLOR_TYPE_GRAYSCALE, 2},
      {"gray 4", SPNG_COLOR_TYPE_GRAYSCALE, 4},
      {"gray 8", SPNG_COLOR_TYPE_GRAYSCALE, 8},
      {"gray 16", SPNG_COLOR_TYPE_GRAYSCALE, 16},
      {"gray 8 tRNS", SPNG_COLOR_TYPE_GRAYSCALE, 8, true},
      {"gray 2 tRNS", SPNG_COLOR_TYPE_GRAYSCALE, 2, true},
      {"gray+alpha 8", SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8},
      {"gray+alpha 16", SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 16},
      {"rgb 8", SPNG_COLOR_TYPE_TRUECOLOR, 8},
      {"rgb 16", SPNG_COLOR_TYPE_TRUECOLOR, 16},
      {"rgb 8 tRNS", SPNG_COLOR_TYPE_TRUECOLOR, 8, true},
      {"rgb 16 tRNS", SPNG_COLOR_TYPE_TRUECOLOR, 16, true},
      {"rgba 8", SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8},
      {"rgba 16", SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16},
      {"palette 1", SPNG_COLOR_TYPE_INDEXED, 1},
      {"palette 4", SPNG_COLOR_TYPE_INDEXED, 4},
      {"palette 8", SPNG_COLOR_TYPE_INDEXED, 8},
      {"palette 2 tRNS", SPNG_COLOR_TYPE_INDEXED, 2, true},
      {"palette 8 tRNS", SPNG_COLOR_TYPE_INDEXED, 8, true},
      {"rgba 8 interlaced", SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, false, true},
      {"gray 1 interlaced", SPNG_COLOR_TYPE_GRAYSCALE, 1, false, true},
  };
  for (const auto& c : cases)
    for (auto [w, h] : {std::pair{13u, 7u}, std::pair{1u, 1u}}) {
      SCOPED_TRACE(testing::Message() << c.name << " " << w << "x" << h);
      const auto png = png_of(c, w, h);
      ASSERT_FALSE(png.empty());
      int width = 0, height = 0;
      const auto want = opencv_bgra(png, width, height);
      ASSERT_FALSE(want.empty());
      auto got = decode_png_bgra(png);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->width, static_cast<std::uint32_t>(width));
      EXPECT_EQ(got->height, static_cast<std::uint32_t>(height));
      EXPECT_EQ(got->pixels, want);
    }
}

TEST(DecodePng, FilesOpenCvWroteReadTheSame) {
  std::mt19937 gen(5);
  for (int type : {CV_8UC1, CV_8UC3, CV_8UC4, CV_16UC1, CV_16UC3, CV_16UC4}) {
    SCOPED_TRACE(type);
    cv::Mat m(9, 11, type);
    cv::randu(m, 0, CV_MAT_DEPTH(type) == CV_16U ? 65536 : 256);
    std::vector<std::uint8_t> png;
    ASSERT_TRUE(cv::imencode(".png", m, png));
    int width = 0, height = 0;
    const auto want = opencv_bgra(png, width, height);
    auto got = decode_png_bgra(png);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->pixels, want);
  }
}

TEST(DecodePng, WhatIsNotAWholePngIsAnError) {
  const auto png = png_of({"rgb 8", SPNG_COLOR_TYPE_TRUECOLOR, 8}, 40, 30);
  ASSERT_TRUE(decode_png_bgra(png));
  std::vector<std::uint8_t> corrupt = png;
  corrupt[png.size() / 2] ^= 0x55;  // inside the image data: its CRC no longer holds
  const std::vector<std::vector<std::uint8_t>> bad = {
      {}, {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'}, {png.begin(), png.begin() + 20},
      {png.begin(), png.begin() + static_cast<std::ptrdiff_t>(png.size() - 20)}, corrupt};
  for (std::size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(i);
    auto got = decode_png_bgra(bad[i]);
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().message().empty());
  }
}

TEST(EncodePng, WritesAnEightBitRgbaFileOfThePixels) {
  for (auto [w, h] : {std::pair{1u, 1u}, std::pair{17u, 5u}}) {
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
    std::mt19937 gen(w);
    for (auto& b : rgba) b = static_cast<std::uint8_t>(gen());
    auto png = encode_png_rgba(w, h, rgba);
    ASSERT_TRUE(png) << png.error().message();
    // IHDR right after the signature: bit depth 8, colour type 6, not interlaced.
    ASSERT_GT(png->size(), 33u);
    EXPECT_EQ(std::string(png->begin() + 12, png->begin() + 16), "IHDR");
    EXPECT_EQ((*png)[24], 8);
    EXPECT_EQ((*png)[25], 6);
    EXPECT_EQ((*png)[28], 0);
    cv::Mat read = cv::imdecode(*png, cv::IMREAD_UNCHANGED);
    ASSERT_EQ(read.type(), CV_8UC4);
    ASSERT_EQ(read.cols, static_cast<int>(w));
    ASSERT_EQ(read.rows, static_cast<int>(h));
    cv::Mat back;
    cv::cvtColor(read, back, cv::COLOR_BGRA2RGBA);
    EXPECT_EQ(std::vector<std::uint8_t>(back.data, back.data + back.total() * 4), rgba);
  }
}

TEST(EncodePng, EmptyOrMismatchedPicturesAreErrors) {
  EXPECT_FALSE(encode_png_rgba(0, 4, {}));
  EXPECT_FALSE(encode_png_rgba(4, 0, {}));
  const std::vector<std::uint8_t> short_data(15);
  auto r = encode_png_rgba(2, 2, short_data);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Image data of 15 bytes does not fit a 2x2 RGBA image");
}
