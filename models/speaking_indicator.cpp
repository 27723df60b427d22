// Draws the Google Meet analyzer's speaking-indicator template: a light-blue
// disc filling a 50 x 50 square on white, with three dark-blue bars with
// rounded ends side by side across it, the middle one taller. Writes it as an
// 8-bit RGB PNG stored as raw DEFLATE (no zlib header), the form the program
// embeds.
//
// usage: speaking_indicator OUT
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

namespace {

constexpr int kSide = 50;
const cv::Vec3b kWhite(255, 255, 255);
const cv::Vec3b kDisc(250, 199, 168);  // B, G, R
const cv::Vec3b kBar(111, 46, 18);

struct Bar {
  double center_x, top, bottom;
};
constexpr double kBarHalfWidth = 3.5;
constexpr Bar kBars[] = {{15, 18, 32}, {25, 11, 39}, {35, 18, 32}};

// Inside the bar's outline: within half its width of its vertical axis,
// which rounds both ends.
bool in_bar(const Bar& b, double x, double y) {
  const double axis_y = std::clamp(y, b.top + kBarHalfWidth, b.bottom - kBarHalfWidth);
  return std::hypot(x - b.center_x, y - axis_y) <= kBarHalfWidth;
}

cv::Mat draw() {
  cv::Mat picture(kSide, kSide, CV_8UC3, cv::Scalar(255, 255, 255));
  const double r = kSide / 2.0;
  for (int row = 0; row < kSide; ++row) {
    for (int col = 0; col < kSide; ++col) {
      // Pixel centres, so the drawing is symmetric about the square's centre.
      const double x = col + 0.5, y = row + 0.5;
      cv::Vec3b colour = kWhite;
      if (std::hypot(x - r, y - r) <= r) colour = kDisc;
      for (const Bar& b : kBars)
        if (in_bar(b, x, y)) colour = kBar;
      picture.at<cv::Vec3b>(row, col) = colour;
    }
  }
  return picture;
}

std::vector<unsigned char> deflate_raw(const std::vector<unsigned char>& data) {
  z_stream zs{};
  if (deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::vector<unsigned char> out(deflateBound(&zs, data.size()));
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::vector<unsigned char>{};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT\n", argv[0]);
    return 2;
  }
  std::vector<unsigned char> png;
  if (!cv::imencode(".png", draw(), png, {cv::IMWRITE_PNG_COMPRESSION, 9})) {
    std::fprintf(stderr, "PNG encoding failed\n");
    return 1;
  }
  const std::vector<unsigned char> packed = deflate_raw(png);
  if (packed.empty()) {
    std::fprintf(stderr, "DEFLATE failed\n");
    return 1;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(packed.data()), static_cast<std::streamsize>(packed.size()));
  if (!out.flush()) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
