#pragma once
// Raw deflate (no zlib header or trailer): the form model sessions inflate.
#include <zlib.h>

#include <cstdint>
#include <span>
#include <vector>

namespace tarvex::testkit {

inline std::vector<std::uint8_t> deflate_raw(std::span<const std::uint8_t> data, int level = 9) {
  z_stream zs{};
  deflateInit2(&zs, level, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  std::vector<std::uint8_t> out(deflateBound(&zs, data.size()));
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace tarvex::testkit
