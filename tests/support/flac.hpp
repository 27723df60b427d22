#pragma once
// FLAC fixtures: files as the audio worker writes them, and, through the flac
// tool, rates, sample sizes and channel counts our writer never uses.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "codec/flac.hpp"
#include "codec/sink.hpp"
#include "support/files.hpp"

namespace tarvex::testkit {

// Interleaved integer samples of `bits` bits, `channels` per frame.
inline void flac_tool_encode(const std::string& path, const std::vector<std::int32_t>& interleaved, unsigned channels,
                             unsigned rate, unsigned bits) {
  std::vector<std::uint8_t> raw;
  for (auto v : interleaved)
    for (unsigned b = 0; b < bits / 8; ++b) raw.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * b)));
  write_bytes(path + ".raw", raw);
  auto r = run_command(fmt::format(
      "flac --silent --force --force-raw-format --endian=little --sign=signed --channels={} --bps={} "
      "--sample-rate={} --blocksize=4096 -o {} {}",
      channels, bits, rate, shell_quote(path), shell_quote(path + ".raw")));
  ASSERT_EQ(r.status, 0) << r.output;
}

// 16 kHz, 16 bits, through the audio worker's own FLAC writer.
inline void worker_encode(const std::string& path, const std::vector<std::int32_t>& interleaved, unsigned channels = 2) {
  auto sink = open_output_sink(path);
  ASSERT_TRUE(sink);
  auto w = FlacWriter::create(std::move(*sink), channels);
  ASSERT_TRUE(w);
  std::vector<std::int16_t> s(interleaved.begin(), interleaved.end());
  ASSERT_TRUE((*w)->write_frames(s));
}

}  // namespace tarvex::testkit
