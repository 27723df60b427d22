#pragma once
// PNG files to and from 8-bit pixels (libspng).
#include <cstdint>
#include <span>
#include <vector>

#include "result.hpp"

namespace tarvex {

// Four 8-bit channels per pixel, rows back to back.
struct PngPixels {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
};

// Any PNG as 8-bit B, G, R, A. Every colour type and bit depth is read as the
// file holds it and then brought to that form: gray and palette pictures to
// colour, 16-bit samples to 8 bits by v / 257 rounded, 1- to 4-bit gray
// scaled to 0..255. A colour or palette picture's transparency (tRNS) becomes
// its alpha; a gray picture's is ignored; without alpha every pixel is
// opaque. No gamma or colour-space change.
Result<PngPixels> decode_png_bgra(std::span<const std::uint8_t> png);

// An 8-bit RGBA PNG of `rgba`, which holds width * height pixels in that
// order; both sides at least 1.
Result<std::vector<std::uint8_t>> encode_png_rgba(std::uint32_t width, std::uint32_t height,
                                                  std::span<const std::uint8_t> rgba);

}  // namespace tarvex
