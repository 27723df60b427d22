#include "codec/wav.hpp"

#include <algorithm>
#include <cstring>

namespace tarvex {
namespace {

// Largest even data size whose RIFF size (36 + data) still fits in 32 bits.
constexpr std::uint64_t kMaxDataBytes = 0xFFFFFFFFull - 36 - 1;

void put_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}
void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
std::uint32_t clamped_data_bytes(std::uint64_t data_bytes) {
  return static_cast<std::uint32_t>(std::min(data_bytes, kMaxDataBytes));
}

}  // namespace

std::array<std::uint8_t, 44> wav_header(std::uint64_t data_bytes) {
  std::array<std::uint8_t, 44> h{};
  std::uint32_t data = clamped_data_bytes(data_bytes);
  std::memcpy(&h[0], "RIFF", 4);
  put_u32(&h[4], 36 + data);
  std::memcpy(&h[8], "WAVE", 4);
  std::memcpy(&h[12], "fmt ", 4);
  put_u32(&h[16], 16);
  put_u16(&h[20], 1);
  put_u16(&h[22], 1);
  put_u32(&h[24], kWriterSampleRate);
  put_u32(&h[28], kWriterSampleRate * 2);
  put_u16(&h[32], 2);
  put_u16(&h[34], 16);
  std::memcpy(&h[36], "data", 4);
  put_u32(&h[40], data);
  return h;
}

Result<std::unique_ptr<WavWriter>> WavWriter::create(std::unique_ptr<OutputSink> sink) {
  std::unique_ptr<WavWriter> w(new WavWriter(std::move(sink)));
  auto header = wav_header(0);
  // Both size fields stay 0 until the first finish.
  put_u32(&header[4], 0);
  if (auto r = w->sink_->write(header); !r) return std::unexpected(r.error());
  return w;
}

WavWriter::~WavWriter() {
  if (!failure_) (void)patch_header();
}

Result<void> WavWriter::failed(Error e) {
  // The header promised no more than it said at its last patch; make it
  // promise exactly what the disk kept. Cutting and patching in place need no
  // new space.
  if (auto size = sink_->stored_size(); size && *size >= 44) {
    const std::uint64_t data = (*size - 44) & ~std::uint64_t{1};
    if (sink_->cut(44 + data)) {
      auto header = wav_header(data);
      (void)sink_->overwrite(4, std::span(header).subspan(4, 4));
      (void)sink_->overwrite(40, std::span(header).subspan(40, 4));
    }
  }
  failure_ = e;
  return std::unexpected(std::move(e));
}

Result<void> WavWriter::write_samples(std::span<const std::int16_t> samples) {
  if (failure_) return std::unexpected(*failure_);
  scratch_.resize(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    auto v = static_cast<std::uint16_t>(samples[i]);
    scratch_[2 * i] = static_cast<std::uint8_t>(v);
    scratch_[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  if (auto r = sink_->write(scratch_); !r) return failed(r.error());
  data_bytes_ += scratch_.size();
  return {};
}

Result<void> WavWriter::finish() {
  if (failure_) return std::unexpected(*failure_);
  if (auto r = patch_header(); !r) return failed(r.error());
  return {};
}

Result<void> WavWriter::patch_header() {
  std::uint32_t data = clamped_data_bytes(data_bytes_);
  std::uint8_t riff[4];
  std::uint8_t size[4];
  put_u32(riff, 36 + data);
  put_u32(size, data);
  if (auto r = sink_->seek(SeekFrom::Start, 4); !r) return std::unexpected(r.error());
  if (auto r = sink_->write(riff); !r) return r;
  if (auto r = sink_->seek(SeekFrom::Start, 40); !r) return std::unexpected(r.error());
  if (auto r = sink_->write(size); !r) return r;
  if (auto r = sink_->seek(SeekFrom::End, 0); !r) return std::unexpected(r.error());
  return sink_->flush();
}

}  // namespace tarvex
