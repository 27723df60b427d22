#pragma once
// The scene's "system output": what every process on the machine plays
// together, as a process tap hears it. The tap stand-in (core_audio_tap.hpp)
// delivers it; docs/scene.md ("audio.system_output") describes the keys.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio_io/format.hpp"
#include "platform/core_audio.hpp"
#include "platform/scene.hpp"
#include "result.hpp"

namespace tarvex::platform {

// The format the tap delivers. 24-bit samples are packed in 3 bytes.
struct SystemOutputFormat {
  std::optional<double> sample_rate;  // absent: the default system output device's nominal rate
  std::uint16_t channels = 2;         // of a stereo tap; a mono tap mixes down to 1
  audio_io::SampleFormat sample_format = audio_io::SampleFormat::F32;
  bool interleaved = true;
  bool operator==(const SystemOutputFormat&) const = default;
};

// Replacements for fields of a reported stream format, so that a scene can
// make the tap or the aggregate device describe its stream wrongly.
struct StreamFormatOverride {
  std::optional<double> sample_rate;
  std::optional<std::uint32_t> format_id, format_flags, bytes_per_packet, frames_per_packet, bytes_per_frame,
      channels_per_frame, bits_per_channel;
  AudioStreamBasicDescription apply(AudioStreamBasicDescription f) const;
};

struct SystemOutputSpec {
  SignalSpec source;  // silence by default
  SystemOutputFormat format;
  std::uint32_t buffer_frames = 512;  // frames per I/O cycle
  double rate_error = 0;              // drift: the tap clock delivers this fraction more frames than announced
  std::optional<StreamFormatOverride> tap_format, aggregate_format;

  struct NullBuffers {
    std::uint64_t cycle = 0;                      // I/O cycle of an aggregate device, from 0 at its start
    std::optional<std::vector<std::uint32_t>> buffers;  // absent: every buffer of that cycle
  };
  std::vector<NullBuffers> null_buffers;

  struct Gap {
    std::uint64_t after_cycles = 0;  // after this many cycles of an aggregate device
    std::uint64_t ms = 0;            // no cycle for this long (host time and audio skip ahead)
  };
  std::vector<Gap> gaps;

  struct FormatChange {
    std::uint64_t after_cycles = 0;  // machine-wide count of delivered cycles since the scene became active
    std::optional<double> sample_rate;
    std::optional<std::uint16_t> channels;
    std::optional<audio_io::SampleFormat> sample_format;
    std::optional<bool> interleaved;
  };
  std::vector<FormatChange> format_changes;  // in order of after_cycles
};

// Parses the "system_output" value of a scene ("audio.system_output"); `base`
// resolves a WAV source's relative path. Null gives the defaults.
Result<SystemOutputSpec> parse_system_output(const nlohmann::json& j, const std::filesystem::path& base);

// Bytes of one delivered sample (3 for 24-bit).
std::uint32_t packed_sample_size(audio_io::SampleFormat f);

// The stream format a tap reports for what it delivers.
AudioStreamBasicDescription describe_system_output(double sample_rate, const SystemOutputFormat& f);

// Writes one sample of `f` (packed, little-endian) from a value in [-1, 1].
void write_packed_sample(audio_io::SampleFormat f, double value, std::uint8_t* out);

}  // namespace tarvex::platform
