#include "record/wav_input.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <sndfile.h>

#include "logging.hpp"
#include "os_io.hpp"
#include "record/non_finite.hpp"

namespace tarvex {
namespace {

constexpr std::string_view kTarget = "tarvex_recorder::record::wav_input";
constexpr std::uint16_t kFormatPcm = 0x0001;
constexpr std::uint16_t kFormatFloat = 0x0003;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
constexpr std::uint32_t kUnknownDataSize = 0xFFFF'FFFF;
constexpr sf_count_t kReadFrames = 2048;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct FmtChunk {
  std::uint16_t format = 0;  // the sub-format's tag for an extensible file
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint32_t chunk_size = 0;  // as its header gives it
  std::size_t bytes_read = 0;    // of the chunk's body
};

// The `data` chunk's size as its header gives it, and the bytes after that
// header in the file.
struct DataChunk {
  std::uint32_t declared = 0;
  std::uint64_t available = 0;
};

std::uint16_t u16_at(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32_at(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

class HeaderReader {
 public:
  HeaderReader(int fd, const std::string& path) : fd_(fd), path_(path) {}

  // Whole reads only: a file that ends inside what was asked gives false.
  Result<bool> read(std::uint8_t* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(fd_, out + got, n - got);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return fail(fmt::format("Failed to read wav file {}: {}", path_, os_error_text(errno)));
      if (r == 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }

  Result<void> skip(std::uint64_t n) {
    if (::lseek(fd_, static_cast<off_t>(n), SEEK_CUR) < 0)
      return fail(fmt::format("Failed to read wav file {}: {}", path_, os_error_text(errno)));
    return {};
  }

  // The bytes from the read position to the end of the file.
  Result<std::uint64_t> remaining() {
    const off_t at = ::lseek(fd_, 0, SEEK_CUR);
    struct stat st {};
    if (at < 0 || ::fstat(fd_, &st) != 0)
      return fail(fmt::format("Failed to read wav file {}: {}", path_, os_error_text(errno)));
    return st.st_size > at ? static_cast<std::uint64_t>(st.st_size - at) : 0;
  }

 private:
  int fd_;
  const std::string& path_;
};

// The `fmt ` chunk, read before the file goes to libsndfile: it refuses zero
// channels and a zero rate with texts that do not say what is wrong.
Result<FmtChunk> read_fmt_chunk(int fd, const std::string& path) {
  HeaderReader in(fd, path);
  std::array<std::uint8_t, 12> riff{};
  auto ok = in.read(riff.data(), riff.size());
  if (!ok) return fail(ok.error());
  if (!*ok || std::memcmp(riff.data(), "RIFF", 4) != 0 || std::memcmp(riff.data() + 8, "WAVE", 4) != 0)
    return fail("Invalid wav: not a RIFF/WAVE file");
  for (;;) {
    std::array<std::uint8_t, 8> header{};
    ok = in.read(header.data(), header.size());
    if (!ok) return fail(ok.error());
    if (!*ok) return fail("Invalid wav: no fmt chunk");
    const std::uint32_t size = u32_at(header.data() + 4);
    if (std::memcmp(header.data(), "data", 4) == 0) return fail("Invalid wav: no fmt chunk before the audio data");
    if (std::memcmp(header.data(), "fmt ", 4) != 0) {
      if (auto r = in.skip(static_cast<std::uint64_t>(size) + (size & 1)); !r) return fail(r.error());
      continue;
    }
    if (size < 16) return fail(fmt::format("Invalid wav: fmt chunk of {} bytes", size));
    std::array<std::uint8_t, 40> body{};
    const std::size_t n = std::min<std::size_t>(size, body.size());
    ok = in.read(body.data(), n);
    if (!ok) return fail(ok.error());
    if (!*ok) return fail("Invalid wav: the fmt chunk is cut short");
    FmtChunk f;
    f.format = u16_at(body.data());
    f.channels = u16_at(body.data() + 2);
    f.sample_rate = u32_at(body.data() + 4);
    f.bits_per_sample = u16_at(body.data() + 14);
    f.chunk_size = size;
    f.bytes_read = n;
    if (f.format == kFormatExtensible) {
      if (n < 40) return fail("Invalid wav: extensible fmt chunk without its sub-format");
      f.format = u16_at(body.data() + 24);
    }
    return f;
  }
}

// The first `data` chunk after the fmt chunk, read on from where
// read_fmt_chunk stopped; nothing when the file ends first, which the
// decoder reports itself.
Result<std::optional<DataChunk>> find_data_chunk(int fd, const std::string& path, const FmtChunk& f) {
  HeaderReader in(fd, path);
  if (auto r = in.skip(f.chunk_size - f.bytes_read + (f.chunk_size & 1)); !r) return fail(r.error());
  for (;;) {
    std::array<std::uint8_t, 8> header{};
    auto ok = in.read(header.data(), header.size());
    if (!ok) return fail(ok.error());
    if (!*ok) return std::optional<DataChunk>();
    const std::uint32_t size = u32_at(header.data() + 4);
    if (std::memcmp(header.data(), "data", 4) == 0) {
      auto available = in.remaining();
      if (!available) return fail(available.error());
      return std::optional<DataChunk>(DataChunk{size, *available});
    }
    if (auto r = in.skip(static_cast<std::uint64_t>(size) + (size & 1)); !r) return fail(r.error());
  }
}

std::string encoding_name(std::uint16_t format) {
  switch (format) {
    case 0x0002: return "ADPCM";
    case 0x0006: return "A-law";
    case 0x0007: return "µ-law";
    case 0x0011: return "IMA ADPCM";
    default: return fmt::format("format tag {:#06x}", format);
  }
}

enum class SampleKind { I16, I32, F32 };

Result<SampleKind> sample_kind(const FmtChunk& f) {
  if (f.format != kFormatPcm && f.format != kFormatFloat)
    return fail("Unsupported wav encoding: " + encoding_name(f.format));
  const bool is_float = f.format == kFormatFloat;
  if (is_float && f.bits_per_sample == 32) return SampleKind::F32;
  if (!is_float && f.bits_per_sample == 16) return SampleKind::I16;
  if (!is_float && f.bits_per_sample == 32) return SampleKind::I32;
  return fail(fmt::format("Unsupported wav format: {} {} bits", is_float ? "Float" : "Int", f.bits_per_sample));
}

// Reads every frame with `read_frames(buffer, frames)`, keeping channel 0 as
// `convert(sample)`.
template <class T, class ReadFrames, class Convert>
void read_first_channel(std::size_t channels, ReadFrames read_frames, Convert convert, std::vector<float>& out) {
  std::vector<T> buffer(static_cast<std::size_t>(kReadFrames) * channels);
  for (;;) {
    const sf_count_t got = read_frames(buffer.data(), kReadFrames);
    if (got <= 0) return;
    for (sf_count_t f = 0; f < got; ++f) out.push_back(convert(buffer[static_cast<std::size_t>(f) * channels]));
  }
}

}  // namespace

Result<WavInput> read_wav_first_channel(const std::string& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return fail(fmt::format("Failed to open wav file {}: {}", path, os_error_text(errno)));
  auto header = read_fmt_chunk(file.fd, path);
  if (!header) return fail(header.error());
  if (header->channels == 0) return fail("Invalid wav: channels == 0");
  if (header->sample_rate == 0) return fail("Invalid wav: sample rate == 0");
  auto kind = sample_kind(*header);
  if (!kind) return fail(kind.error());
  // libsndfile reads what a cut-short file holds without a word. A size of
  // 0xFFFFFFFF is a writer's "as long as the file" (one writing to a pipe
  // cannot go back to its header), not a claim.
  auto data = find_data_chunk(file.fd, path, *header);
  if (!data) return fail(data.error());
  if (*data && (*data)->declared != kUnknownDataSize && (*data)->declared > (*data)->available)
    TLOG_WARN(kTarget,
              fmt::format("Truncated wav file: its data chunk claims {} bytes, the file holds {}", (*data)->declared,
                          (*data)->available),
              {{"path", path}});

  if (::lseek(file.fd, 0, SEEK_SET) < 0)
    return fail(fmt::format("Failed to read wav file {}: {}", path, os_error_text(errno)));
  SF_INFO info{};
  SNDFILE* sf = sf_open_fd(file.fd, SFM_READ, &info, SF_FALSE);
  if (!sf) return fail(fmt::format("Failed to read wav file {}: {}", path, sf_strerror(nullptr)));
  const auto channels = static_cast<std::size_t>(info.channels);

  WavInput out;
  out.sample_rate = static_cast<std::uint32_t>(info.samplerate);
  if (info.frames > 0 && info.frames < SF_COUNT_MAX) out.samples.reserve(static_cast<std::size_t>(info.frames));
  switch (*kind) {
    case SampleKind::I16:
      read_first_channel<short>(
          channels, [sf](short* b, sf_count_t n) { return sf_readf_short(sf, b, n); },
          [](short v) { return static_cast<float>(v) / 32767.0f; }, out.samples);
      break;
    case SampleKind::I32:
      read_first_channel<int>(
          channels, [sf](int* b, sf_count_t n) { return sf_readf_int(sf, b, n); },
          [](int v) { return static_cast<float>(v) * (1.0f / 2147483648.0f); }, out.samples);
      break;
    case SampleKind::F32:
      read_first_channel<float>(
          channels, [sf](float* b, sf_count_t n) { return sf_readf_float(sf, b, n); }, [](float v) { return v; },
          out.samples);
      break;
  }
  const int read_error = sf_error(sf);
  sf_close(sf);
  if (read_error != SF_ERR_NO_ERROR)
    return fail(fmt::format("Failed to read wav file {}: {}", path, sf_error_number(read_error)));
  if (*kind == SampleKind::F32) warn_non_finite(kTarget, path, zero_non_finite(out.samples));
  return out;
}

}  // namespace tarvex
