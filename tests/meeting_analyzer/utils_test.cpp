#include "meeting_analyzer/utils.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <numbers>
#include <random>

#include <opencv2/imgcodecs.hpp>

#include "meeting_analyzer/halving.hpp"
#include "meeting_analyzer/halving_reference.hpp"
#include "meeting_analyzer/thread_records.hpp"
#include "platform/scene.hpp"
#include "rpc/sealed.hpp"

using namespace tarvex;

TEST(GetAllWindows, ReadsEveryEntryWithItsDefaults) {
  platform::use_scene_for_testing(R"({"version": 1, "windows": [
    {"kCGWindowNumber": 1, "kCGWindowOwnerPID": 10},
    {"kCGWindowNumber": 2},
    {"kCGWindowOwnerPID": 10, "kCGWindowName": "no number"},
    null,
    {"kCGWindowNumber": {"int64": 3}, "kCGWindowOwnerPID": 10, "kCGWindowLayer": 0, "kCGWindowIsOnscreen": false,
     "kCGWindowName": "Zoom Meeting", "kCGWindowBounds": {"X": 10, "Y": {"float32": 20.5}, "Width": 800, "Height": 600}},
    {"kCGWindowNumber": 4, "kCGWindowOwnerPID": 11, "kCGWindowLayer": -1, "kCGWindowIsOnscreen": false,
     "kCGWindowBounds": {"Width": 5}},
    {"kCGWindowNumber": 5, "kCGWindowOwnerPID": 11, "kCGWindowLayer": -1, "kCGWindowIsOnscreen": true},
    {"kCGWindowNumber": 6, "kCGWindowOwnerPID": 11, "kCGWindowLayer": -1, "kCGWindowIsOnscreen": 0,
     "kCGWindowName": 17}
  ]})");
  auto windows = get_all_windows();
  ASSERT_TRUE(windows) << windows.error().message();
  const std::vector<WindowInfo> expected = {
      {1, 10, false, 0, "", 0, 0, 0, 0},
      {3, 10, false, 0, "Zoom Meeting", 10, 20.5, 800, 600},
      {4, 11, true, -1, "", 0, 0, 5, 0},
      {5, 11, false, -1, "", 0, 0, 0, 0},
      // Not a boolean: not on screen; not a text: no title.
      {6, 11, true, -1, "", 0, 0, 0, 0},
  };
  EXPECT_EQ(*windows, expected);
  EXPECT_EQ(window_info_text(expected[1]),
            "WindowInfo { window_id: 3, owner_pid: 10, is_minimized: false, window_layer: 0, title: \"Zoom Meeting\", "
            "x: 10.0, y: 20.5, width: 800.0, height: 600.0 }");
}

TEST(GetAllWindows, NoListIsAnErrorWithItsRecord) {
  const std::string error = "ERROR Failed to get window list error_type=\"window_list_failed\"";
  struct Case {
    const char* scene;
    std::vector<std::string> records;
  };
  const Case cases[] = {
      {R"({"version": 1, "windows": "none"})", {"WARN The scene's windows cannot be listed: \"windows\" is not an array", error}},
      {R"({"version": 1, "faults": [{"call": "CGWindowListCopyWindowInfo"}]})", {error}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scene);
    platform::use_scene_for_testing(c.scene);
    testkit::ThreadRecords records;
    auto windows = get_all_windows();
    ASSERT_FALSE(windows);
    EXPECT_EQ(windows.error().message(), "Failed to get window list");
    EXPECT_EQ(records.messages(), c.records);
  }
  platform::use_scene_for_testing(R"({"version": 1})");
  auto none = get_all_windows();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(DeviceScaleFactor, ComesFromTheMainScreenOrFallsBackWithOneWarning) {
  struct Case {
    const char* app_kit;
    double scale;
    std::vector<std::string> records;
  };
  const Case cases[] = {
      {R"({"backing_scale_factor": 1.0})", 1.0, {}},
      {R"({"backing_scale_factor": 3.0, "nil_classes": ["NSScreen"]})", 2.0, {"WARN Failed to get NSScreen class"}},
      {R"({"backing_scale_factor": 3.0, "nil_answers": ["mainScreen"]})", 2.0, {"WARN Failed to get main screen"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app_kit);
    platform::use_scene_for_testing(std::string(R"({"version": 1, "app_kit": )") + c.app_kit + "}");
    testkit::ThreadRecords records;
    EXPECT_EQ(get_device_scale_factor(), c.scale);
    EXPECT_EQ(records.messages(), c.records);
  }
}

namespace {

RgbaImage solid(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> rgba) {
  RgbaImage img{w, h, {}};
  for (std::uint32_t i = 0; i < w * h; ++i) img.pixels.insert(img.pixels.end(), rgba.begin(), rgba.end());
  return img;
}

// The JPEG's segments by marker (the first of each kind), and its DQT/DHT lists.
struct Jpeg {
  std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> segments;
  const std::vector<std::uint8_t>* first(std::uint8_t marker) const {
    for (const auto& [m, body] : segments)
      if (m == marker) return &body;
    return nullptr;
  }
};

Jpeg parse_jpeg(const std::vector<std::uint8_t>& b) {
  Jpeg j;
  EXPECT_TRUE(b.size() > 4 && b[0] == 0xFF && b[1] == 0xD8);
  std::size_t i = 2;
  while (i + 4 <= b.size() && b[i] == 0xFF) {
    const std::uint8_t marker = b[i + 1];
    const std::size_t length = (b[i + 2] << 8) | b[i + 3];
    j.segments.emplace_back(marker, std::vector<std::uint8_t>(b.begin() + i + 4, b.begin() + i + 2 + length));
    if (marker == 0xDA) break;  // the scan follows
    i += 2 + length;
  }
  return j;
}

std::vector<std::uint8_t> data_url_bytes(const std::string& url) {
  const std::string prefix = "data:image/jpeg;base64,";
  EXPECT_EQ(url.substr(0, prefix.size()), prefix);
  auto bytes = base64_decode_strict(url.substr(prefix.size()));
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

// ITU-T T.81 Annex K.1, in natural (row by row) order.
constexpr std::array<int, 64> kLuminance = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  14, 13, 16, 24, 40,  57,
    69, 56, 14, 17, 22,  29,  51,  87,  80, 62, 18, 22, 37,  56,  68,  109, 103, 77, 24, 35, 55, 64,
    81, 104, 113, 92, 49, 64, 78, 87,  103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::array<int, 64> kChrominance = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// Position in natural order of the k-th coefficient in zig-zag order.
constexpr std::array<int, 64> kZigZag = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                         12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                         35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                         58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

std::vector<std::uint8_t> half_scaled_zigzag(const std::array<int, 64>& table) {
  std::vector<std::uint8_t> out;
  for (int k = 0; k < 64; ++k) out.push_back(static_cast<std::uint8_t>(std::max(1, (table[kZigZag[k]] * 50 + 50) / 100)));
  return out;
}

}  // namespace

TEST(ImageToJpegDataUrl, ThreeByFiveGivesAOneByTwoBaselineJfif) {
  auto url = image_to_jpeg_data_url(solid(3, 5, {200, 40, 90, 255}));
  ASSERT_TRUE(url) << url.error().message();
  const auto bytes = data_url_bytes(*url);
  const Jpeg j = parse_jpeg(bytes);

  const auto* app0 = j.first(0xE0);
  ASSERT_NE(app0, nullptr);
  EXPECT_EQ(std::string(app0->begin(), app0->begin() + 5), std::string("JFIF\0", 5));

  // Baseline frame: 8-bit samples, 2 rows of 1 column, Y Cb Cr with ids 1..3,
  // all sampled 1x1, Y on table 0 and both chroma components on table 1.
  ASSERT_EQ(j.first(0xC2), nullptr);
  const auto* sof = j.first(0xC0);
  ASSERT_NE(sof, nullptr);
  EXPECT_EQ(*sof, (std::vector<std::uint8_t>{8, 0, 2, 0, 1, 3, 1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1}));

  std::vector<std::vector<std::uint8_t>> tables(2);
  for (const auto& [marker, body] : j.segments) {
    if (marker != 0xDB) continue;
    for (std::size_t i = 0; i + 65 <= body.size(); i += 65) {
      ASSERT_EQ(body[i] >> 4, 0) << "8-bit tables";
      tables.at(body[i] & 15).assign(body.begin() + i + 1, body.begin() + i + 65);
    }
  }
  EXPECT_EQ(tables[0], half_scaled_zigzag(kLuminance));
  EXPECT_EQ(tables[1], half_scaled_zigzag(kChrominance));

  // The standard Huffman tables (Annex K.3): code counts per length.
  std::map<std::uint8_t, std::vector<std::uint8_t>> counts;
  for (const auto& [marker, body] : j.segments) {
    for (std::size_t i = 0; marker == 0xC4 && i + 17 <= body.size();) {
      std::vector<std::uint8_t> c(body.begin() + i + 1, body.begin() + i + 17);
      counts[body[i]] = c;
      std::size_t n = 0;
      for (auto x : c) n += x;
      i += 17 + n;
    }
  }
  EXPECT_EQ(counts[0x00], (std::vector<std::uint8_t>{0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(counts[0x01], (std::vector<std::uint8_t>{0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(counts[0x10], (std::vector<std::uint8_t>{0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D}));
  EXPECT_EQ(counts[0x11], (std::vector<std::uint8_t>{0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77}));

  cv::Mat decoded = cv::imdecode(bytes, cv::IMREAD_COLOR);
  ASSERT_EQ(decoded.cols, 1);
  ASSERT_EQ(decoded.rows, 2);
  const cv::Vec3b bgr = decoded.at<cv::Vec3b>(1, 0);
  EXPECT_NEAR(bgr[2], 200, 3);
  EXPECT_NEAR(bgr[1], 40, 3);
  EXPECT_NEAR(bgr[0], 90, 3);
}

TEST(ImageToJpegDataUrl, FailsWhenAHalvedSideIsEmpty) {
  for (auto [w, h] : {std::pair{1u, 1u}, std::pair{1u, 8u}, std::pair{8u, 1u}, std::pair{0u, 0u}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    auto url = image_to_jpeg_data_url(solid(w, h, {1, 2, 3, 255}));
    ASSERT_FALSE(url);
    EXPECT_FALSE(url.error().message().empty());
  }
  RgbaImage short_data{4, 4, std::vector<std::uint8_t>(10)};
  EXPECT_FALSE(image_to_jpeg_data_url(short_data));
}

TEST(ReduceToHalf, LanczosFilterRemovesDetailAboveTheNewNyquistAndKeepsTheRest) {
  // Columns vary as sines around 128 with an amplitude of 100 (200 levels).
  auto stripes = [](double cycles_per_pixel) {
    RgbaImage img{240, 16, {}};
    for (std::uint32_t y = 0; y < img.height; ++y)
      for (std::uint32_t x = 0; x < img.width; ++x) {
        const auto v = static_cast<std::uint8_t>(std::lround(128 + 100 * std::sin(2 * std::numbers::pi * cycles_per_pixel * x)));
        img.pixels.insert(img.pixels.end(), {v, v, v, 255});
      }
    return img;
  };
  auto range = [](const RgbImage& r) {
    // Away from the edges, where fewer taps fall inside the picture.
    int lo = 255, hi = 0;
    for (std::uint32_t y = 0; y < r.height; ++y)
      for (std::uint32_t x = 8; x + 8 < r.width; ++x) {
        const int v = r.pixels[(y * r.width + x) * 3];
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
    return hi - lo;
  };
  const RgbImage fine = reduce_to_half(stripes(0.4));  // the halved picture holds up to 0.25
  ASSERT_EQ(fine.width, 120u);
  ASSERT_EQ(fine.height, 8u);
  EXPECT_LT(range(fine), 5);
  EXPECT_GT(range(reduce_to_half(stripes(1.0 / 40.0))), 190);

  const RgbImage flat = reduce_to_half(solid(7, 9, {12, 130, 250, 0}));
  ASSERT_EQ(flat.width, 3u);
  ASSERT_EQ(flat.height, 4u);
  for (std::size_t i = 0; i < flat.pixels.size(); i += 3)
    EXPECT_EQ((std::array<int, 3>{flat.pixels[i], flat.pixels[i + 1], flat.pixels[i + 2]}), (std::array<int, 3>{12, 130, 250}));
}

namespace {

// Pictures that stress the filter: noise in every channel, hard black and
// white blocks (the filter overshoots, so the clamps work), and a smooth ramp
// (sums close to the rounding points everywhere).
RgbaImage pattern(int kind, std::uint32_t w, std::uint32_t h) {
  RgbaImage img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  std::mt19937 gen(w * 7919u + h);
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (std::uint32_t c = 0; c < 4; ++c) {
        int v = byte(gen);
        if (kind == 1) v = ((x / (1 + c) + y / 2) % 2) * 255;
        if (kind == 2) v = static_cast<int>((x * 255 + c * 37 * w) / std::max(w, 1u) + y * 3) % 256;
        img.pixels[(static_cast<std::size_t>(y) * w + x) * 4 + c] = static_cast<std::uint8_t>(v);
      }
  return img;
}

}  // namespace

TEST(ReduceToHalf, EveryKernelAgreesWithTheFirstImplementationToOneLevel) {
  // Odd sides, sides that halve to one pixel, and the sizes met twice in a
  // row and again after others (the weights are kept between calls).
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes = {
      {2, 2},   {3, 3},   {2, 9},   {9, 2},   {3, 1001}, {1001, 3}, {5, 4},     {7, 9},     {7, 9},
      {13, 11}, {26, 24}, {64, 48}, {101, 67}, {333, 5}, {641, 361}, {2880, 12}, {13, 11}, {1, 4}};
  const std::string names[] = {"plain", "sse2", "avx2"};
  for (auto kernels : {HalvingKernels::plain, HalvingKernels::sse2, HalvingKernels::avx2}) {
    if (!halving_kernels_available(kernels)) continue;
    for (int kind = 0; kind < 3; ++kind)
      for (auto [w, h] : sizes) {
        SCOPED_TRACE(testing::Message() << names[static_cast<int>(kernels)] << " kind " << kind << " " << w << "x" << h);
        const RgbaImage img = pattern(kind, w, h);
        const RgbImage want = reference::reduce_to_half(img);
        const RgbImage got = reduce_to_half(img, kernels);
        ASSERT_EQ(got.width, want.width);
        ASSERT_EQ(got.height, want.height);
        ASSERT_EQ(got.pixels.size(), want.pixels.size());
        int worst = 0;
        std::size_t off = 0;
        for (std::size_t i = 0; i < got.pixels.size(); ++i) {
          const int d = std::abs(got.pixels[i] - want.pixels[i]);
          worst = std::max(worst, d);
          off += d != 0;
        }
        EXPECT_LE(worst, 1);
        // Summing in another order moves a level only where a sum lies within
        // a rounding error of a half: rarely in noise, but the blocks and the
        // ramp give many sums of exactly a half.
        if (kind == 0) {
          EXPECT_LE(off, got.pixels.size() / 100 + 1);
        }
      }
  }
  EXPECT_TRUE(halving_kernels_available(HalvingKernels::plain));
}
