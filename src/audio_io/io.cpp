#include "audio_io/io.hpp"

#include <fmt/format.h>

#include "platform/scene.hpp"

namespace tarvex::audio_io {
namespace {
std::string buffer_text(const BufferSize& b) {
  return b ? fmt::format("Range {{ min: {}, max: {} }}", b->min, b->max) : std::string("Unknown");
}
}  // namespace

std::string debug_string(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I24: return "I24";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  return "?";
}

std::string debug_string(const SupportedStreamConfigRange& r) {
  return fmt::format(
      "SupportedStreamConfigRange {{ channels: {}, min_sample_rate: {}, max_sample_rate: {}, buffer_size: {}, "
      "sample_format: {} }}",
      r.channels, r.min_sample_rate, r.max_sample_rate, buffer_text(r.buffer_size), debug_string(r.sample_format));
}

std::string debug_string(const SupportedStreamConfig& c) {
  return fmt::format("SupportedStreamConfig {{ channels: {}, sample_rate: {}, buffer_size: {}, sample_format: {} }}",
                     c.channels, c.sample_rate, buffer_text(c.buffer_size), debug_string(c.sample_format));
}

std::shared_ptr<Host> default_host() {
  auto scene = platform::active_scene();
  if (scene->audio.backend == platform::AudioBackend::RtAudio) return rtaudio_host(scene->audio.rtaudio_api);
  return simulated_host();
}

}  // namespace tarvex::audio_io
