#include "codec/writer.hpp"

#include "codec/aac.hpp"
#include "codec/flac.hpp"
#include "codec/sink.hpp"
#include "codec/wav.hpp"

namespace tarvex {

Result<std::unique_ptr<AudioWriter>> create_audio_writer(const std::optional<std::string>& path) {
  auto sink = open_output_sink(path);
  if (!sink) return std::unexpected(sink.error());
  auto upcast = [](auto r) -> Result<std::unique_ptr<AudioWriter>> {
    if (!r) return std::unexpected(r.error());
    return std::unique_ptr<AudioWriter>(std::move(*r));
  };
  if (path && path->ends_with(".flac")) return upcast(FlacWriter::create(std::move(*sink), 1));
  if (path && (path->ends_with(".aac") || path->ends_with(".m4a"))) return upcast(AacWriter::create(std::move(*sink)));
  return upcast(WavWriter::create(std::move(*sink)));
}

}  // namespace tarvex
