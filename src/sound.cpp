#include "sound.hpp"

#include <random>

#include <fmt/format.h>

#include "logging.hpp"

namespace tarvex {
namespace {
constexpr std::string_view kTarget = "tarvex_recorder::sound";

std::mt19937& audio_thread_rng() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return rng;
}
}  // namespace

float white_noise_value(std::uint32_t word) {
  float u = static_cast<float>(word >> 9) * (1.0f / 8388608.0f);
  return (2.0f * u - 1.0f) * WHITE_NOISE_AMPLITUDE;
}

void white_noise_data_callback(const WhiteNoiseState& state, audio_io::Data& out,
                               std::chrono::steady_clock::time_point now) {
  std::uint64_t elapsed_ms = 0;
  if (now > state.start) {
    auto d = now - state.start;
    auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d - s);
    elapsed_ms = static_cast<std::uint64_t>(s.count()) * 1000 + static_cast<std::uint64_t>(ns.count()) / 1000000;
  }
  const std::size_t size = audio_io::sample_size(out.format);
  auto* bytes = static_cast<std::uint8_t*>(out.data);
  if (elapsed_ms >= state.duration_ms) {
    for (std::size_t i = 0; i < out.len; ++i) audio_io::write_sample(out.format, 0.0, bytes + i * size);
    return;
  }
  const std::size_t channels = state.channels == 0 ? 1 : state.channels;
  auto& rng = audio_thread_rng();
  for (std::size_t frame = 0; frame * channels < out.len; ++frame) {
    const float r = white_noise_value(static_cast<std::uint32_t>(rng()));
    for (std::size_t c = 0; c < channels && frame * channels + c < out.len; ++c)
      audio_io::write_sample(out.format, r, bytes + (frame * channels + c) * size);
  }
}

void white_noise_error_callback(const std::string& error) {
  TLOG_ERROR(kTarget, "Error building white noise stream",
             {{"error", log::display(error)}, {"error_type", "white_noise_stream_error"}});
}

Result<std::unique_ptr<audio_io::Stream>> play_white_noise(std::uint64_t duration_ms) {
  auto host = audio_io::default_host();
  auto device = host->default_output_device();
  if (!device) return fail("Default output device is not available");
  auto name = device->name();
  if (!name) return fail(name.error());
  TLOG_INFO(kTarget, fmt::format("Output device : {}", *name));
  auto config = device->default_output_config();
  if (!config) return fail(config.error());
  TLOG_INFO(kTarget, fmt::format("Default output config : {}", audio_io::debug_string(*config)));

  WhiteNoiseState state{config->sample_format, config->channels, config->sample_rate, duration_ms,
                        std::chrono::steady_clock::now()};
  auto stream = device->build_output_stream(
      audio_io::StreamConfig{config->channels, config->sample_rate, std::nullopt}, config->sample_format,
      [state](audio_io::Data& out, const audio_io::OutputCallbackInfo&) {
        white_noise_data_callback(state, out, std::chrono::steady_clock::now());
      },
      &white_noise_error_callback);
  if (!stream) return fail(stream.error());
  if (auto r = (*stream)->play(); !r) return fail(r.error());
  return std::move(*stream);
}

}  // namespace tarvex
