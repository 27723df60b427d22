#pragma once
// Sample formats of the audio input and output layer.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvex::audio_io {

enum class SampleFormat : std::uint8_t { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

// Bytes of one sample in memory (24-bit samples live in 4 bytes).
constexpr std::size_t sample_size(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8:
    case SampleFormat::U8: return 1;
    case SampleFormat::I16:
    case SampleFormat::U16: return 2;
    case SampleFormat::I24:
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32: return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64: return 8;
  }
  return 0;
}

// "i8", "i16", "i24", "i32", "i64", "u8", "u16", "u32", "u64", "f32", "f64".
std::string_view sample_format_name(SampleFormat f);
std::optional<SampleFormat> parse_sample_format(std::string_view name);

// Writes `value` (nominally in [-1, 1]) as one sample of format `f` at `out`:
// scaled by 2^(bits-1), truncated toward zero and saturated; unsigned formats
// are offset by half their range.
void write_sample(SampleFormat f, double value, void* out);
// Reads one sample of format `f` as a value in [-1, 1).
double read_sample(SampleFormat f, const void* in);

}  // namespace tarvex::audio_io
