#include "audio_io/format.hpp"

#include <cmath>
#include <cstring>
#include <limits>

namespace tarvex::audio_io {
namespace {

template <class I>
I trunc_saturate(double v, double lo, double hi) {
  if (std::isnan(v)) return 0;
  double t = std::trunc(v);
  if (t < lo) t = lo;
  if (t > hi) t = hi;
  return static_cast<I>(t);
}

template <class T>
void store(void* out, T v) {
  std::memcpy(out, &v, sizeof v);
}
template <class T>
T load(const void* in) {
  T v;
  std::memcpy(&v, in, sizeof v);
  return v;
}

}  // namespace

std::string_view sample_format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8: return "i8";
    case SampleFormat::I16: return "i16";
    case SampleFormat::I24: return "i24";
    case SampleFormat::I32: return "i32";
    case SampleFormat::I64: return "i64";
    case SampleFormat::U8: return "u8";
    case SampleFormat::U16: return "u16";
    case SampleFormat::U32: return "u32";
    case SampleFormat::U64: return "u64";
    case SampleFormat::F32: return "f32";
    case SampleFormat::F64: return "f64";
  }
  return "?";
}

std::optional<SampleFormat> parse_sample_format(std::string_view name) {
  for (auto f : {SampleFormat::I8, SampleFormat::I16, SampleFormat::I24, SampleFormat::I32, SampleFormat::I64,
                 SampleFormat::U8, SampleFormat::U16, SampleFormat::U32, SampleFormat::U64, SampleFormat::F32,
                 SampleFormat::F64})
    if (sample_format_name(f) == name) return f;
  return std::nullopt;
}

void write_sample(SampleFormat f, double v, void* out) {
  constexpr double k63 = 9223372036854775808.0;
  switch (f) {
    case SampleFormat::F32: store(out, static_cast<float>(v)); break;
    case SampleFormat::F64: store(out, v); break;
    case SampleFormat::I8: store(out, trunc_saturate<std::int8_t>(v * 128.0, -128, 127)); break;
    case SampleFormat::I16: store(out, trunc_saturate<std::int16_t>(v * 32768.0, -32768, 32767)); break;
    case SampleFormat::I24: store(out, trunc_saturate<std::int32_t>(v * 8388608.0, -8388608, 8388607)); break;
    case SampleFormat::I32:
      store(out, trunc_saturate<std::int32_t>(v * 2147483648.0, -2147483648.0, 2147483647.0));
      break;
    case SampleFormat::I64: {
      // 2^63 - 1 is not a double; anything at or above 2^63 saturates.
      double t = std::isnan(v) ? 0 : std::trunc(v * k63);
      std::int64_t i = t >= k63    ? std::numeric_limits<std::int64_t>::max()
                       : t <= -k63 ? std::numeric_limits<std::int64_t>::min()
                                   : static_cast<std::int64_t>(t);
      store(out, i);
      break;
    }
    case SampleFormat::U8: {
      std::int8_t s;
      write_sample(SampleFormat::I8, v, &s);
      store(out, static_cast<std::uint8_t>(static_cast<int>(s) + 128));
      break;
    }
    case SampleFormat::U16: {
      std::int16_t s;
      write_sample(SampleFormat::I16, v, &s);
      store(out, static_cast<std::uint16_t>(static_cast<int>(s) + 32768));
      break;
    }
    case SampleFormat::U32: {
      std::int32_t s;
      write_sample(SampleFormat::I32, v, &s);
      store(out, static_cast<std::uint32_t>(static_cast<std::int64_t>(s) + 2147483648LL));
      break;
    }
    case SampleFormat::U64: {
      std::int64_t s;
      write_sample(SampleFormat::I64, v, &s);
      store(out, static_cast<std::uint64_t>(s) ^ (std::uint64_t{1} << 63));
      break;
    }
  }
}

double read_sample(SampleFormat f, const void* in) {
  switch (f) {
    case SampleFormat::F32: return load<float>(in);
    case SampleFormat::F64: return load<double>(in);
    case SampleFormat::I8: return load<std::int8_t>(in) / 128.0;
    case SampleFormat::I16: return load<std::int16_t>(in) / 32768.0;
    case SampleFormat::I24: return load<std::int32_t>(in) / 8388608.0;
    case SampleFormat::I32: return load<std::int32_t>(in) / 2147483648.0;
    case SampleFormat::I64: return static_cast<double>(load<std::int64_t>(in)) / 9223372036854775808.0;
    case SampleFormat::U8: return (load<std::uint8_t>(in) - 128.0) / 128.0;
    case SampleFormat::U16: return (load<std::uint16_t>(in) - 32768.0) / 32768.0;
    case SampleFormat::U32: return (load<std::uint32_t>(in) - 2147483648.0) / 2147483648.0;
    case SampleFormat::U64:
      return static_cast<double>(static_cast<std::int64_t>(load<std::uint64_t>(in) ^ (std::uint64_t{1} << 63))) /
             9223372036854775808.0;
  }
  return 0;
}

}  // namespace tarvex::audio_io
