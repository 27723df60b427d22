#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>

#include "codec/aac.hpp"
#include "codec/flac.hpp"
#include "codec/sink.hpp"
#include "codec/wav.hpp"
#include "codec/writer.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/tmpfs.hpp"
#include "support/wav.hpp"

using namespace tarvex;
using namespace tarvex::testkit;

namespace {

std::vector<std::int16_t> tone(std::size_t n, double hz = 440.0, double amplitude = 12000.0) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * double(i) / 16000.0)));
  return out;
}

std::vector<std::int16_t> noise(std::size_t n, unsigned seed, int lo = -32768, int hi = 32767) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(lo, hi);
  std::vector<std::int16_t> out(n);
  for (auto& s : out) s = static_cast<std::int16_t>(d(rng));
  return out;
}

std::string tool(const std::string& command) {
  auto r = run_command(command);
  EXPECT_EQ(r.status, 0) << command << "\n" << r.output;
  return trimmed(r.output);
}

std::string metaflac(const std::string& option, const std::string& path) {
  return tool("metaflac " + option + " " + shell_quote(path));
}

// Decodes a FLAC file with the flac tool into interleaved 16-bit samples.
std::vector<std::int16_t> flac_decode(const std::string& path) {
  std::string raw = path + ".raw";
  tool("flac --silent --decode --force-raw-format --endian=little --sign=signed -o " + shell_quote(raw) + " " +
       shell_quote(path));
  return s16le_samples(read_bytes(raw));
}

std::string ffprobe_stream(const std::string& entry, const std::string& path) {
  return tool("ffprobe -v error -select_streams a:0 -show_entries stream=" + entry +
              " -of default=noprint_wrappers=1:nokey=1 " + shell_quote(path));
}

std::vector<std::int16_t> ffmpeg_decode(const std::string& path) {
  std::string raw = path + ".raw";
  tool("ffmpeg -v error -y -i " + shell_quote(path) + " -f s16le -acodec pcm_s16le " + shell_quote(raw));
  return s16le_samples(read_bytes(raw));
}

double rms(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to) {
  double acc = 0;
  for (std::size_t i = from; i < to; ++i) acc += double(s[i]) * s[i];
  return std::sqrt(acc / double(to - from));
}

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t off) {
  return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | (std::uint32_t(b[off + 3]) << 24);
}

std::unique_ptr<OutputSink> open_sink(const std::string& path) {
  auto s = open_output_sink(path);
  EXPECT_TRUE(s) << s.error().message();
  return std::move(*s);
}

}  // namespace

// ---------------------------------------------------------------- sinks

TEST(OutputSink, DiscardSinkAcceptsEverythingAndStaysAtZero) {
  auto sink = open_output_sink(std::nullopt);
  ASSERT_TRUE(sink);
  std::vector<std::uint8_t> bytes(100000, 7);
  EXPECT_TRUE((*sink)->write(bytes));
  EXPECT_EQ((*sink)->seek(SeekFrom::Start, 40), 0u);
  EXPECT_EQ((*sink)->seek(SeekFrom::End, 0), 0u);
  EXPECT_EQ((*sink)->seek(SeekFrom::Current, 0), 0u);
  EXPECT_TRUE((*sink)->flush());
}

TEST(OutputSink, FileIsTruncatedCreatedWithModeBeforeUmaskAndBuffered) {
  TempDir dir;
  std::string path = dir.file("out.bin");
  write_bytes(path, std::vector<std::uint8_t>(50000, 1));
  mode_t old = ::umask(0);
  auto sink = open_output_sink(path);
  std::string fresh = dir.file("fresh.bin");
  auto fresh_sink = open_output_sink(fresh);
  ::umask(old);
  ASSERT_TRUE(sink);
  ASSERT_TRUE(fresh_sink);
  EXPECT_EQ(std::filesystem::file_size(path), 0u) << "an existing file is truncated";
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  std::vector<std::uint8_t> block(8000, 2);
  ASSERT_TRUE((*sink)->write(block));
  EXPECT_EQ(std::filesystem::file_size(path), 0u) << "held in the 8192-byte buffer";
  ASSERT_TRUE((*sink)->write(std::vector<std::uint8_t>(300, 3)));
  EXPECT_EQ(std::filesystem::file_size(path), 8000u) << "the buffer spilled before overflowing";
  ASSERT_TRUE((*sink)->flush());
  EXPECT_EQ(std::filesystem::file_size(path), 8300u);
  sink->reset();
  auto bytes = read_bytes(path);
  EXPECT_EQ(bytes[7999], 2);
  EXPECT_EQ(bytes[8000], 3);
}

TEST(OutputSink, MissingFolderGivesTheFileSystemError) {
  TempDir dir;
  auto sink = open_output_sink(dir.file("no/such/folder/out.wav"));
  ASSERT_FALSE(sink);
  EXPECT_EQ(sink.error().message(), "No such file or directory (os error 2)");
}

// ---------------------------------------------------------------- factory

TEST(CreateAudioWriter, FormatFollowsTheCaseSensitiveSuffix) {
  enum Kind { Wav, Flac, Aac };
  struct Case {
    const char* name;
    Kind kind;
  } cases[] = {
      {"meeting.wav", Wav},      {"meeting.FLAC", Wav},        {"meeting.flac", Flac}, {"meeting.aac", Aac},
      {"meeting.m4a", Aac},      {"MEETING.AAC", Wav},         {"meeting", Wav},       {"meeting.flac.txt", Wav},
      {"meeting.M4A", Wav},
  };
  TempDir dir;
  auto samples = tone(16000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(c.name);
    {
      auto w = create_audio_writer(path);
      ASSERT_TRUE(w) << w.error().message();
      ASSERT_TRUE((*w)->write_samples(samples));
      ASSERT_TRUE((*w)->finish());
    }
    auto bytes = read_bytes(path);
    ASSERT_GE(bytes.size(), 8u);
    switch (c.kind) {
      case Wav:
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
        EXPECT_EQ(tool("soxi -t " + shell_quote(path)), "wav");
        EXPECT_EQ(tool("soxi -s " + shell_quote(path)), "16000");
        break;
      case Flac:
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "fLaC");
        EXPECT_EQ(metaflac("--show-channels", path), "1");
        break;
      case Aac:
        // ADTS syncword, no MP4 container for either suffix.
        EXPECT_EQ(bytes[0], 0xFF);
        EXPECT_EQ(bytes[1] & 0xF0, 0xF0);
        EXPECT_EQ(tool("ffprobe -v error -show_entries format=format_name -of default=nw=1:nk=1 " + shell_quote(path)),
                  "aac");
        break;
    }
  }
}

TEST(CreateAudioWriter, NoPathWritesWavToNowhere) {
  auto w = create_audio_writer(std::nullopt);
  ASSERT_TRUE(w);
  EXPECT_NE(dynamic_cast<WavWriter*>(w->get()), nullptr);
  EXPECT_TRUE((*w)->write_samples(tone(4096)));
  EXPECT_TRUE((*w)->finish());
}

TEST(CreateAudioWriter, MissingFolderFailsWithTheSinkErrorForEveryFormat) {
  TempDir dir;
  LogCapture logs;
  for (const char* name : {"out.wav", "out.flac", "out.aac", "out.m4a"}) {
    SCOPED_TRACE(name);
    auto w = create_audio_writer(dir.file(std::string("missing/") + name));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "No such file or directory (os error 2)");
  }
  EXPECT_TRUE(logs.records("Failed to create AAC encoder").empty()) << "the sink fails before any encoder is made";
}

// ---------------------------------------------------------------- WAV

TEST(WavWriter, HeaderIsCanonicalAndSizesArePatchedAtFinish) {
  TempDir dir;
  std::string path = dir.file("a.wav");
  auto w = create_audio_writer(path);
  ASSERT_TRUE(w);
  std::vector<std::int16_t> samples = {0, 1, -1, 32767, -32768, 258};
  ASSERT_TRUE((*w)->write_samples(samples));
  ASSERT_TRUE((*w)->finish());
  auto b = read_bytes(path);
  ASSERT_EQ(b.size(), 44u + 12u);
  const std::uint8_t expected[44] = {'R', 'I', 'F', 'F', 48, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                     16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0x3E, 0, 0, 0x00, 0x7D, 0, 0,
                                     2, 0, 16, 0, 'd', 'a', 't', 'a', 12, 0, 0, 0};
  EXPECT_EQ(std::memcmp(b.data(), expected, 44), 0);
  EXPECT_EQ(s16le_samples(b, 44), samples);
}

TEST(WavWriter, SizesAreZeroUntilTheFirstFinish) {
  TempDir dir;
  std::string path = dir.file("a.wav");
  auto w = create_audio_writer(path);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->write_samples(tone(10000)));  // spills the sink buffer to disk
  auto b = read_bytes(path);
  ASSERT_GE(b.size(), 44u);
  EXPECT_EQ(u32_at(b, 4), 0u);
  EXPECT_EQ(u32_at(b, 40), 0u);
}

TEST(WavWriter, ReadableByAnotherToolAfterEachFinishAndAfterRelease) {
  TempDir dir;
  std::string path = dir.file("grow.wav");
  auto w = create_audio_writer(path);
  ASSERT_TRUE(w);
  auto all = noise(1600, 5);
  std::span<const std::int16_t> s(all);
  struct Step {
    std::size_t write;
    bool finish;
  } steps[] = {{1000, true}, {500, true}, {100, false}};
  std::size_t written = 0;
  for (const auto& step : steps) {
    ASSERT_TRUE((*w)->write_samples(s.subspan(written, step.write)));
    written += step.write;
    if (!step.finish) continue;
    ASSERT_TRUE((*w)->finish());
    SCOPED_TRACE(written);
    EXPECT_EQ(tool("soxi -s " + shell_quote(path)), std::to_string(written));
    std::string raw = dir.file("grow.raw");
    tool("sox " + shell_quote(path) + " -t raw -e signed -b 16 -L " + shell_quote(raw));
    EXPECT_EQ(s16le_samples(read_bytes(raw)), std::vector<std::int16_t>(all.begin(), all.begin() + written));
  }
  w->reset();  // release completes the header without a finish
  EXPECT_EQ(tool("soxi -s " + shell_quote(path)), "1600");
}

TEST(WavWriter, HeaderSizesClampAtTheir32BitLimit) {
  struct Case {
    std::uint64_t data;
    std::uint32_t riff, size;
  } cases[] = {
      {0, 36, 0},
      {32000, 32036, 32000},
      {0xFFFFFFDAull, 0xFFFFFFFEu, 0xFFFFFFDAu},
      {0xFFFFFFDCull, 0xFFFFFFFEu, 0xFFFFFFDAu},
      {5'000'000'000ull, 0xFFFFFFFEu, 0xFFFFFFDAu},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto h = wav_header(c.data);
    std::vector<std::uint8_t> b(h.begin(), h.end());
    EXPECT_EQ(u32_at(b, 4), c.riff);
    EXPECT_EQ(u32_at(b, 40), c.size);
    EXPECT_EQ(u32_at(b, 40) % 2, 0u) << "whole frames only";
  }
}

// ---------------------------------------------------------------- FLAC

TEST(FlacWriter, StreamsCheckedByTheFlacTools) {
  struct Case {
    unsigned channels;
    std::size_t frames;
  } cases[] = {{1, 10000}, {2, 10000}, {1, 4096}, {2, 1}};
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels, " << c.frames << " frames");
    std::string path = dir.file("c" + std::to_string(c.channels) + "_" + std::to_string(c.frames) + ".flac");
    auto input = noise(c.frames * c.channels, 11, -20000, 20000);
    input[0] = -32768;
    if (input.size() > 1) input[1] = 32767;
    {
      auto w = FlacWriter::create(open_sink(path), c.channels);
      ASSERT_TRUE(w) << w.error().message();
      // Uneven pieces: blocks are cut by the encoder, not by the calls.
      std::size_t done = 0, piece = 777 * c.channels;
      while (done < input.size()) {
        std::size_t n = std::min(piece, input.size() - done);
        ASSERT_TRUE((*w)->write_frames(std::span(input).subspan(done, n)));
        ASSERT_TRUE((*w)->finish());
        done += n;
      }
    }
    auto t = run_command("flac --silent --test " + shell_quote(path));
    EXPECT_EQ(t.status, 0) << t.output;
    EXPECT_EQ(metaflac("--show-sample-rate", path), "16000");
    EXPECT_EQ(metaflac("--show-bps", path), "16");
    EXPECT_EQ(metaflac("--show-channels", path), std::to_string(c.channels));
    EXPECT_EQ(metaflac("--show-min-blocksize", path), "4096");
    EXPECT_EQ(metaflac("--show-max-blocksize", path), "4096");
    EXPECT_EQ(metaflac("--show-total-samples", path), std::to_string(c.frames));
    EXPECT_NE(metaflac("--show-md5sum", path), "00000000000000000000000000000000");
    EXPECT_EQ(flac_decode(path), input) << "bit-exact";
  }
}

TEST(FlacWriter, StereoInputMustBeWholeFrames) {
  auto w = FlacWriter::create(std::move(*open_output_sink(std::nullopt)), 2);
  ASSERT_TRUE(w);
  std::vector<std::int16_t> odd(3, 0);
  EXPECT_FALSE((*w)->write_frames(odd));
}

TEST(FlacWriter, SinkFailureIsReportedAsTheFileSystemError) {
  auto w = FlacWriter::create(open_sink("/dev/full"), 1);
  ASSERT_TRUE(w) << w.error().message();
  Result<void> r;
  for (int i = 0; i < 50 && r; ++i) r = (*w)->write_samples(noise(4096, i));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "No space left on device (os error 28)");
}

// ---------------------------------------------------------------- AAC

TEST(AacWriter, FramesOf1024AndEveryWrittenSampleReachesTheFile) {
  TempDir dir;
  std::string path = dir.file("short.m4a");
  {
    auto w = AacWriter::create(open_sink(path));
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->write_samples({}));
    EXPECT_EQ((*w)->frames_encoded(), 0u);
    ASSERT_TRUE((*w)->write_samples(tone(2500)));
    EXPECT_EQ((*w)->frames_encoded(), 2u);
    EXPECT_EQ((*w)->pending_samples(), 452u);
  }
  EXPECT_EQ(ffprobe_stream("codec_name", path), "aac");
  EXPECT_EQ(ffprobe_stream("profile", path), "LC");
  EXPECT_EQ(ffprobe_stream("sample_rate", path), "16000");
  EXPECT_EQ(ffprobe_stream("channels", path), "1");
  // Three input frames (the last padded with 572 zeros) behind the encoder's
  // 1024-sample priming: four packets once the encoder is drained.
  auto packets = tool("ffprobe -v error -count_packets -select_streams a:0 -show_entries stream=nb_read_packets "
                      "-of default=nw=1:nk=1 " +
                      shell_quote(path));
  EXPECT_EQ(packets, "4");
  EXPECT_GE(ffmpeg_decode(path).size(), 2500u + 1024u);
}

TEST(AacWriter, ReleaseDrainsTheEncoderSoTheLastSamplesAreHeard) {
  TempDir dir;
  std::string path = dir.file("tone.aac");
  auto input = tone(16000, 1000.0, 10000.0);
  {
    auto w = create_audio_writer(path);
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->write_samples(input));
    ASSERT_TRUE((*w)->finish());
    // finish flushes the sink: what is encoded so far is on disk and parses.
    EXPECT_GT(std::filesystem::file_size(path), 0u);
    EXPECT_EQ(ffprobe_stream("codec_name", path), "aac");
  }
  auto decoded = ffmpeg_decode(path);
  constexpr std::size_t kPriming = 1024;
  ASSERT_GE(decoded.size(), input.size() + kPriming);
  double expected = rms(input, 15000, 16000);
  EXPECT_NEAR(rms(decoded, kPriming + 15000, kPriming + 16000), expected, 0.25 * expected)
      << "the final 1000 samples are in the file";
  EXPECT_NEAR(rms(decoded, kPriming + 2000, kPriming + 3000), expected, 0.25 * expected);
}

TEST(AacWriter, SinkFailureIsReturned) {
  auto aac = AacWriter::create(open_sink("/dev/full"));
  ASSERT_TRUE(aac);
  Result<void> r;
  for (int i = 0; i < 100 && r; ++i) r = (*aac)->write_samples(noise(2048, i));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "No space left on device (os error 28)");
}

// ---------------------------------------------------------------- full disk

namespace {

// The lengths of the ADTS frames a stream is made of; empty when the bytes
// are not whole frames end to end.
std::vector<std::size_t> adts_frames(const std::vector<std::uint8_t>& b) {
  std::vector<std::size_t> out;
  std::size_t at = 0;
  while (at < b.size()) {
    if (at + 7 > b.size() || b[at] != 0xFF || (b[at + 1] & 0xF0) != 0xF0) return {};
    const std::size_t n = ((b[at + 3] & 3u) << 11) | (b[at + 4] << 3) | (b[at + 5] >> 5);
    if (n < 7 || at + n > b.size()) return {};
    out.push_back(n);
    at += n;
  }
  return out;
}

}  // namespace

// A disk that fills up mid-stream: the writer reports the file system's
// error, and what the disk kept is a whole file that says what it holds (the
// last whole frame, a header or stream information counting exactly that).
TEST(AudioWriters, AFullDiskLeavesAWholeFileOfWhatTheDiskHolds) {
  TempDir dir;
  testkit::SmallTmpfs disk(dir.path() / "disk", 48);
  if (disk.refusal()) GTEST_SKIP() << *disk.refusal();
  struct Case {
    const char* name;
    unsigned channels;
  } cases[] = {{"out.wav", 1}, {"out.flac", 1}, {"stereo.flac", 2}, {"out.aac", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = disk.file(c.name);
    std::unique_ptr<AudioWriter> w;
    if (c.channels == 2) {
      auto f = FlacWriter::create(open_sink(path), 2);
      ASSERT_TRUE(f);
      w = std::move(*f);
    } else {
      auto f = create_audio_writer(path);
      ASSERT_TRUE(f);
      w = std::move(*f);
    }
    // Everything handed over, the block that failed included.
    std::vector<std::int16_t> written;
    Result<void> r;
    for (unsigned i = 0; i < 200 && r; ++i) {
      auto block = noise(2048 * c.channels, 100 + i, -20000, 20000);
      written.insert(written.end(), block.begin(), block.end());
      r = w->write_samples(block);
      if (r) r = w->finish();
    }
    ASSERT_FALSE(r) << "the disk never filled";
    EXPECT_EQ(r.error().message(), "No space left on device (os error 28)");
    // Nothing more is tried: every later call gives the same failure.
    EXPECT_FALSE(w->write_samples(noise(64, 1)));
    EXPECT_FALSE(w->finish());
    auto closed = w->close();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), r.error().message());
    w.reset();
    // The checks write beside the file, and the disk is full.
    const std::string kept = dir.file(c.name);
    std::filesystem::copy_file(path, kept);

    const std::string name = c.name;
    std::vector<std::int16_t> decoded;
    if (name.ends_with(".wav")) {
      const WavContent f = read_s16_wav(kept);
      EXPECT_TRUE(f.sizes_match) << "the header does not describe the file";
      decoded = f.samples;
    } else if (name.ends_with(".flac")) {
      auto t = run_command("flac --silent --test " + shell_quote(kept));
      EXPECT_EQ(t.status, 0) << t.output;
      decoded = flac_decode(kept);
      EXPECT_EQ(metaflac("--show-total-samples", kept), std::to_string(decoded.size() / c.channels));
      EXPECT_EQ(decoded.size() % (kFlacBlockSize * c.channels), 0u) << "whole frames only";
    } else {
      const auto frames = adts_frames(read_bytes(kept));
      EXPECT_FALSE(frames.empty()) << "not whole ADTS frames";
      auto t = run_command("ffmpeg -v error -i " + shell_quote(kept) + " -f null -");
      EXPECT_EQ(t.status, 0);
      EXPECT_EQ(t.output, "") << "the decoder complained";
    }
    if (!name.ends_with(".aac")) {
      EXPECT_GT(decoded.size(), 0u);
      ASSERT_LE(decoded.size(), written.size());
      EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), written.begin()))
          << "what the file holds is not what was written";
    }
    std::filesystem::remove(path);
    std::filesystem::remove(kept);
  }
}
