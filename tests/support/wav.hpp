#pragma once
// WAV files for tests: written by libsndfile in any of its WAV encodings, and
// the header fields a test may need to spoil afterwards.
#include <sndfile.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/files.hpp"

namespace tarvex::testkit {

// `interleaved` holds frames of `channels` samples in [-1, 1]; `subtype` is a
// libsndfile sub-format (SF_FORMAT_PCM_16, SF_FORMAT_FLOAT, ...). `extensible`
// writes WAVE_FORMAT_EXTENSIBLE. Samples beyond the integer range saturate.
inline void write_wav(const std::string& path, const std::vector<float>& interleaved, int channels, int rate,
                      int subtype = SF_FORMAT_FLOAT, bool extensible = false) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = (extensible ? SF_FORMAT_WAVEX : SF_FORMAT_WAV) | subtype;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) throw std::runtime_error("cannot write " + path + ": " + sf_strerror(nullptr));
  sf_command(f, SFC_SET_CLIPPING, nullptr, SF_TRUE);  // 1.0 in 32 bits saturates instead of wrapping
  sf_writef_float(f, interleaved.data(), static_cast<sf_count_t>(interleaved.size() / static_cast<std::size_t>(channels)));
  sf_close(f);
}

// Frames of two channels from two equally long tracks.
inline std::vector<float> interleave(const std::vector<float>& left, const std::vector<float>& right) {
  std::vector<float> out;
  out.reserve(left.size() * 2);
  for (std::size_t i = 0; i < left.size(); ++i) {
    out.push_back(left[i]);
    out.push_back(right[i]);
  }
  return out;
}

// Overwrites the little-endian field of `bytes` bytes at `offset` of the
// canonical 44-byte header that write_wav gives a plain file (channels at 22,
// sample rate at 24).
inline void patch_wav_header(const std::string& path, std::size_t offset, std::uint32_t value, int bytes) {
  auto data = read_bytes(path);
  for (int i = 0; i < bytes; ++i) data.at(offset + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(value >> (8 * i));
  write_bytes(path, data);
}

// A mono 32-bit float WAV with a canonical 44-byte header and the samples'
// bits as they are: NaN and infinities stay what they are, which a writer
// need not promise.
inline void write_float_wav_bits(const std::string& path, const std::vector<float>& samples, std::uint32_t rate) {
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 4);
  std::vector<std::uint8_t> b(44 + data_bytes);
  std::size_t at = 0;
  auto text = [&](const char* t) {
    std::memcpy(&b[at], t, 4);
    at += 4;
  };
  auto le = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b[at++] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  text("RIFF"), le(36 + data_bytes, 4), text("WAVE");
  text("fmt "), le(16, 4), le(3, 2), le(1, 2), le(rate, 4), le(rate * 4, 4), le(4, 2), le(32, 2);
  text("data"), le(data_bytes, 4);
  if (data_bytes) std::memcpy(&b[at], samples.data(), data_bytes);
  write_bytes(path, b);
}

// The 16-bit samples of a canonical 44-byte-header file, and whether its RIFF
// and data sizes describe the file as it is (a file the writer finished).
struct WavContent {
  std::vector<std::int16_t> samples;
  bool sizes_match = false;
};
inline WavContent read_s16_wav(const std::string& path) {
  const auto bytes = read_bytes(path);
  WavContent c;
  if (bytes.size() < 44) return c;
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[at + 2]) << 16) | (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
  };
  c.sizes_match = u32(4) == bytes.size() - 8 && u32(40) == bytes.size() - 44;
  c.samples = s16le_samples(bytes, 44);
  return c;
}

}  // namespace tarvex::testkit
