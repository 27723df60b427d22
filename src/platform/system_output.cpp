#include "platform/system_output.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace tarvex::platform {
namespace {

using json = nlohmann::json;

struct Bad {
  std::string message;
};

[[noreturn]] void bad(const std::string& where, const std::string& what) { throw Bad{where + ": " + what}; }

void check_keys(const json& j, const std::string& where, std::initializer_list<std::string_view> allowed) {
  if (!j.is_object()) bad(where, "expected an object");
  for (auto it = j.begin(); it != j.end(); ++it)
    if (std::find(allowed.begin(), allowed.end(), it.key()) == allowed.end())
      bad(where, fmt::format("unknown key \"{}\"", it.key()));
}

std::uint64_t unsigned_int(const json& j, const std::string& where, std::uint64_t max = UINT64_MAX) {
  if (!j.is_number_integer() || (!j.is_number_unsigned() && j.get<std::int64_t>() < 0))
    bad(where, "expected a non-negative integer");
  auto v = j.get<std::uint64_t>();
  if (v > max) bad(where, fmt::format("must be at most {}", max));
  return v;
}

double number(const json& j, const std::string& where) {
  if (!j.is_number()) bad(where, "expected a number");
  return j.get<double>();
}

bool boolean(const json& j, const std::string& where) {
  if (!j.is_boolean()) bad(where, "expected true or false");
  return j.get<bool>();
}

double sample_rate(const json& j, const std::string& where) {
  double r = number(j, where);
  if (!(r > 0) || !std::isfinite(r)) bad(where, "must be a positive number");
  return r;
}

std::uint16_t channels(const json& j, const std::string& where) {
  auto c = unsigned_int(j, where, 64);
  if (c == 0) bad(where, "must be at least 1");
  return static_cast<std::uint16_t>(c);
}

audio_io::SampleFormat sample_format(const json& j, const std::string& where) {
  if (!j.is_string()) bad(where, "expected a text");
  auto f = audio_io::parse_sample_format(j.get<std::string>());
  if (!f) bad(where, "unknown sample format");
  return *f;
}

StreamFormatOverride parse_override(const json& j, const std::string& where) {
  check_keys(j, where,
             {"sample_rate", "format_id", "format_flags", "bytes_per_packet", "frames_per_packet", "bytes_per_frame",
              "channels_per_frame", "bits_per_channel"});
  StreamFormatOverride o;
  if (j.contains("sample_rate")) o.sample_rate = number(j["sample_rate"], where + ".sample_rate");
  auto u32 = [&](const char* k, std::optional<std::uint32_t>& v) {
    if (!j.contains(k)) return;
    const json& x = j[k];
    if (k == std::string_view("format_id") && x.is_string()) {
      auto s = x.get<std::string>();
      if (s.size() != 4) bad(where + "." + k, "a four-character code needs exactly four characters");
      std::uint32_t c = 0;
      for (char ch : s) c = (c << 8) | static_cast<unsigned char>(ch);
      v = c;
      return;
    }
    v = static_cast<std::uint32_t>(unsigned_int(x, where + "." + k, UINT32_MAX));
  };
  u32("format_id", o.format_id);
  u32("format_flags", o.format_flags);
  u32("bytes_per_packet", o.bytes_per_packet);
  u32("frames_per_packet", o.frames_per_packet);
  u32("bytes_per_frame", o.bytes_per_frame);
  u32("channels_per_frame", o.channels_per_frame);
  u32("bits_per_channel", o.bits_per_channel);
  return o;
}

SystemOutputSpec parse(const json& j, const std::filesystem::path& base) {
  SystemOutputSpec s;
  if (j.is_null()) return s;
  const std::string w = "audio.system_output";
  check_keys(j, w,
             {"source", "sample_rate", "channels", "sample_format", "interleaved", "buffer_frames", "rate_error",
              "tap_format", "aggregate_format", "null_buffers", "gaps", "format_changes"});
  if (j.contains("source")) {
    auto src = parse_signal_spec(j["source"], w + ".source", base);
    if (!src) throw Bad{src.error().message()};
    s.source = std::move(*src);
  }
  if (j.contains("sample_rate")) s.format.sample_rate = sample_rate(j["sample_rate"], w + ".sample_rate");
  if (j.contains("channels")) s.format.channels = channels(j["channels"], w + ".channels");
  if (j.contains("sample_format")) s.format.sample_format = sample_format(j["sample_format"], w + ".sample_format");
  if (j.contains("interleaved")) s.format.interleaved = boolean(j["interleaved"], w + ".interleaved");
  if (j.contains("buffer_frames")) {
    s.buffer_frames = static_cast<std::uint32_t>(unsigned_int(j["buffer_frames"], w + ".buffer_frames", 1 << 20));
    if (s.buffer_frames == 0) bad(w + ".buffer_frames", "must be at least 1");
  }
  if (j.contains("rate_error")) {
    s.rate_error = number(j["rate_error"], w + ".rate_error");
    if (!(s.rate_error > -0.5 && s.rate_error < 0.5)) bad(w + ".rate_error", "must lie between -0.5 and 0.5");
  }
  if (j.contains("tap_format")) s.tap_format = parse_override(j["tap_format"], w + ".tap_format");
  if (j.contains("aggregate_format")) s.aggregate_format = parse_override(j["aggregate_format"], w + ".aggregate_format");
  auto list = [&](const char* key) -> const json& {
    if (!j[key].is_array()) bad(w + "." + key, "expected a list");
    return j[key];
  };
  if (j.contains("null_buffers")) {
    int i = 0;
    for (const auto& e : list("null_buffers")) {
      std::string we = fmt::format("{}.null_buffers[{}]", w, i++);
      check_keys(e, we, {"cycle", "buffers"});
      if (!e.contains("cycle")) bad(we, "needs a cycle");
      SystemOutputSpec::NullBuffers n;
      n.cycle = unsigned_int(e["cycle"], we + ".cycle");
      if (e.contains("buffers")) {
        if (!e["buffers"].is_array()) bad(we + ".buffers", "expected a list");
        n.buffers.emplace();
        for (const auto& b : e["buffers"]) n.buffers->push_back(static_cast<std::uint32_t>(unsigned_int(b, we + ".buffers", 63)));
      }
      s.null_buffers.push_back(std::move(n));
    }
  }
  if (j.contains("gaps")) {
    int i = 0;
    for (const auto& e : list("gaps")) {
      std::string we = fmt::format("{}.gaps[{}]", w, i++);
      check_keys(e, we, {"after_cycles", "ms"});
      if (!e.contains("after_cycles") || !e.contains("ms")) bad(we, "needs after_cycles and ms");
      s.gaps.push_back({unsigned_int(e["after_cycles"], we + ".after_cycles"), unsigned_int(e["ms"], we + ".ms", 3600000)});
    }
  }
  if (j.contains("format_changes")) {
    int i = 0;
    for (const auto& e : list("format_changes")) {
      std::string we = fmt::format("{}.format_changes[{}]", w, i++);
      check_keys(e, we, {"after_cycles", "sample_rate", "channels", "sample_format", "interleaved"});
      if (!e.contains("after_cycles")) bad(we, "needs after_cycles");
      SystemOutputSpec::FormatChange c;
      c.after_cycles = unsigned_int(e["after_cycles"], we + ".after_cycles");
      if (e.contains("sample_rate")) c.sample_rate = sample_rate(e["sample_rate"], we + ".sample_rate");
      if (e.contains("channels")) c.channels = channels(e["channels"], we + ".channels");
      if (e.contains("sample_format")) c.sample_format = sample_format(e["sample_format"], we + ".sample_format");
      if (e.contains("interleaved")) c.interleaved = boolean(e["interleaved"], we + ".interleaved");
      s.format_changes.push_back(c);
    }
    std::stable_sort(s.format_changes.begin(), s.format_changes.end(),
                     [](const auto& a, const auto& b) { return a.after_cycles < b.after_cycles; });
  }
  return s;
}

}  // namespace

AudioStreamBasicDescription StreamFormatOverride::apply(AudioStreamBasicDescription f) const {
  if (sample_rate) f.mSampleRate = *sample_rate;
  if (format_id) f.mFormatID = *format_id;
  if (format_flags) f.mFormatFlags = *format_flags;
  if (bytes_per_packet) f.mBytesPerPacket = *bytes_per_packet;
  if (frames_per_packet) f.mFramesPerPacket = *frames_per_packet;
  if (bytes_per_frame) f.mBytesPerFrame = *bytes_per_frame;
  if (channels_per_frame) f.mChannelsPerFrame = *channels_per_frame;
  if (bits_per_channel) f.mBitsPerChannel = *bits_per_channel;
  return f;
}

Result<SystemOutputSpec> parse_system_output(const nlohmann::json& j, const std::filesystem::path& base) {
  try {
    return parse(j, base);
  } catch (const Bad& e) {
    return fail(e.message);
  } catch (const json::exception& e) {
    return fail(std::string("audio.system_output: ") + e.what());
  }
}

std::uint32_t packed_sample_size(audio_io::SampleFormat f) {
  return f == audio_io::SampleFormat::I24 ? 3 : static_cast<std::uint32_t>(audio_io::sample_size(f));
}

AudioStreamBasicDescription describe_system_output(double rate, const SystemOutputFormat& f) {
  using audio_io::SampleFormat;
  const auto sf = f.sample_format;
  const bool is_float = sf == SampleFormat::F32 || sf == SampleFormat::F64;
  const bool is_signed = sf == SampleFormat::I8 || sf == SampleFormat::I16 || sf == SampleFormat::I24 ||
                         sf == SampleFormat::I32 || sf == SampleFormat::I64;
  const UInt32 size = packed_sample_size(sf);
  AudioStreamBasicDescription d{};
  d.mSampleRate = rate;
  d.mFormatID = kAudioFormatLinearPCM;
  d.mFormatFlags = (is_float ? kAudioFormatFlagIsFloat : 0) | (is_signed ? kAudioFormatFlagIsSignedInteger : 0) |
                   kAudioFormatFlagIsPacked | (f.interleaved ? 0 : kAudioFormatFlagIsNonInterleaved);
  d.mBitsPerChannel = size * 8;
  d.mChannelsPerFrame = f.channels;
  // A non-interleaved stream describes one channel's buffer.
  d.mBytesPerFrame = f.interleaved ? size * f.channels : size;
  d.mFramesPerPacket = 1;
  d.mBytesPerPacket = d.mBytesPerFrame;
  return d;
}

void write_packed_sample(audio_io::SampleFormat f, double value, std::uint8_t* out) {
  if (f != audio_io::SampleFormat::I24) {
    audio_io::write_sample(f, value, out);
    return;
  }
  double scaled = std::trunc(value * 8388608.0);
  std::int32_t v = static_cast<std::int32_t>(std::clamp(std::isnan(scaled) ? 0.0 : scaled, -8388608.0, 8388607.0));
  auto u = static_cast<std::uint32_t>(v);
  out[0] = static_cast<std::uint8_t>(u);
  out[1] = static_cast<std::uint8_t>(u >> 8);
  out[2] = static_cast<std::uint8_t>(u >> 16);
}

}  // namespace tarvex::platform
