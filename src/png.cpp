#include "png.hpp"

#include <spng.h>
#include <zlib.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

namespace tarvex {
namespace {

// Pictures beyond these are refused before anything is allocated for them.
constexpr std::uint32_t kMaxSide = 1u << 20;
constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 30;

struct ContextFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Context = std::unique_ptr<spng_ctx, ContextFree>;

std::unexpected<Error> png_failure(const char* what, int rc) {
  return fail(fmt::format("{}: {}", what, spng_strerror(rc)));
}

}  // namespace

Result<PngPixels> decode_png_bgra(std::span<const std::uint8_t> png) {
  Context ctx(spng_ctx_new(0));
  if (!ctx) return fail("PNG decoder could not be made");
  spng_set_image_limits(ctx.get(), kMaxSide, kMaxSide);
  if (int rc = spng_set_png_buffer(ctx.get(), png.data(), png.size())) return png_failure("PNG not read", rc);
  spng_ihdr ihdr{};
  if (int rc = spng_get_ihdr(ctx.get(), &ihdr)) return png_failure("PNG not read", rc);
  if (static_cast<std::uint64_t>(ihdr.width) * ihdr.height > kMaxPixels)
    return fail(fmt::format("PNG of {}x{} pixels is too large", ihdr.width, ihdr.height));

  // Transparency counts for colour and palette pictures only.
  const bool gray =
      ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE || ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
  const int flags = gray ? 0 : SPNG_DECODE_TRNS;
  const bool wide = ihdr.bit_depth == 16;
  const int format = wide ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
  std::size_t size = 0;
  if (int rc = spng_decoded_image_size(ctx.get(), format, &size)) return png_failure("PNG not read", rc);

  PngPixels out{ihdr.width, ihdr.height, {}};
  const std::size_t count = static_cast<std::size_t>(ihdr.width) * ihdr.height;
  out.pixels.resize(count * 4);
  if (wide) {
    std::vector<std::uint16_t> samples(size / 2);
    if (int rc = spng_decode_image(ctx.get(), samples.data(), size, format, flags)) return png_failure("PNG not read", rc);
    // v / 257 to the nearest: never a tie, since 257 is odd.
    for (std::size_t i = 0; i < count * 4; ++i) out.pixels[i] = static_cast<std::uint8_t>((samples[i] + 128u) / 257u);
  } else {
    if (int rc = spng_decode_image(ctx.get(), out.pixels.data(), size, format, flags))
      return png_failure("PNG not read", rc);
  }
  for (std::size_t i = 0; i < count; ++i) std::swap(out.pixels[4 * i], out.pixels[4 * i + 2]);
  return out;
}

Result<std::vector<std::uint8_t>> encode_png_rgba(std::uint32_t width, std::uint32_t height,
                                                  std::span<const std::uint8_t> rgba) {
  if (width == 0 || height == 0)
    return fail(fmt::format("Cannot encode an empty {}x{} picture as PNG", width, height));
  if (rgba.size() != static_cast<std::size_t>(width) * height * 4)
    return fail(fmt::format("Image data of {} bytes does not fit a {}x{} RGBA image", rgba.size(), width, height));
  Context ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return fail("PNG encoder could not be made");
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  // Fast rather than small, as the files are for looking at: one filter for
  // every row, the fastest deflate level, run-length matches.
  spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_SUB);
  spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, Z_BEST_SPEED);
  spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_STRATEGY, Z_RLE);
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  if (int rc = spng_set_ihdr(ctx.get(), &ihdr)) return png_failure("PNG encoding failed", rc);
  if (int rc = spng_encode_image(ctx.get(), rgba.data(), rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE))
    return png_failure("PNG encoding failed", rc);
  int rc = 0;
  std::size_t size = 0;
  std::unique_ptr<void, decltype(&std::free)> bytes(spng_get_png_buffer(ctx.get(), &size, &rc), &std::free);
  if (!bytes) return png_failure("PNG encoding failed", rc);
  const auto* first = static_cast<const std::uint8_t*>(bytes.get());
  return std::vector<std::uint8_t>(first, first + size);
}

}  // namespace tarvex
