#include "checkpoint.hpp"

#include <FLAC/stream_decoder.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>

#include "json/writer.hpp"
#include "logging.hpp"
#include "os_io.hpp"
#include "telemetry.hpp"
#include "utf8.hpp"

namespace tarvex {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tarvex_recorder::checkpoint";

bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// 0 or the errno of the step that failed. Parents are made only when the
// folder itself cannot be, so a folder that exists is never touched.
int create_dir_all(const fs::path& p) {
  if (p.empty()) return 0;
  if (::mkdir(p.c_str(), 0777) == 0) return 0;
  int err = errno;
  if (err != ENOENT) return is_dir(p) ? 0 : err;
  fs::path parent = p.parent_path();
  if (parent.empty() || parent == p) return err;
  if (int r = create_dir_all(parent); r != 0) return r;
  if (::mkdir(p.c_str(), 0777) == 0) return 0;
  err = errno;
  return is_dir(p) ? 0 : err;
}

Error os_error(int err, std::string message) { return Error(os_error_text(err)).context(std::move(message)); }

// Writes and closes; the first failure's errno, or 0.
int write_and_close(int fd, const std::string& text) {
  int err = write_all(fd, text.data(), text.size());
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  return err;
}

const char* kind_name(CheckpointError::Kind k) {
  return k == CheckpointError::Kind::FolderMissing ? "FolderMissing" : "AudioMissing";
}

using json::FieldSpec;
using json::Reader;
using json::RecordSpec;

bool can_look_up(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// ---- FLAC stream header ----

struct HeaderState {
  std::optional<FlacStreamInfo> info;
};

FLAC__StreamDecoderWriteStatus on_header_frame(const FLAC__StreamDecoder*, const FLAC__Frame*,
                                               const FLAC__int32* const[], void*) {
  // Only the metadata is read; a frame means there was no stream header.
  return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
}

void on_header_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* client) {
  if (m->type != FLAC__METADATA_TYPE_STREAMINFO) return;
  static_cast<HeaderState*>(client)->info = FlacStreamInfo{
      m->data.stream_info.channels, m->data.stream_info.sample_rate, m->data.stream_info.bits_per_sample};
}

void on_header_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}

struct HeaderDecoderDeleter {
  void operator()(FLAC__StreamDecoder* d) const {
    FLAC__stream_decoder_finish(d);  // closes the FILE handed to it
    FLAC__stream_decoder_delete(d);
  }
};

// The stream information of an open FLAC file, or the decoder's reason.
std::expected<FlacStreamInfo, std::string> read_stream_info(std::FILE* file) {
  std::unique_ptr<FLAC__StreamDecoder, HeaderDecoderDeleter> decoder(FLAC__stream_decoder_new());
  if (!decoder) {
    std::fclose(file);
    return std::unexpected("out of memory");
  }
  HeaderState state;
  FLAC__StreamDecoderInitStatus init = FLAC__stream_decoder_init_FILE(
      decoder.get(), file, &on_header_frame, &on_header_metadata, &on_header_error, &state);
  if (init != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    // Only a decoder that never took the file leaves it to us.
    if (FLAC__stream_decoder_get_state(decoder.get()) == FLAC__STREAM_DECODER_UNINITIALIZED) std::fclose(file);
    return std::unexpected(FLAC__StreamDecoderInitStatusString[init]);
  }
  if (!FLAC__stream_decoder_process_until_end_of_metadata(decoder.get()) && !state.info)
    return std::unexpected(FLAC__stream_decoder_get_resolved_state_string(decoder.get()));
  if (!state.info) return std::unexpected("no FLAC stream header found");
  return *state.info;
}

// ---- JSON records ----

void read_text(Reader& r, std::optional<std::string>& v) {
  if (r.read_null()) v.reset();
  else v = r.read_string();
}

constexpr FieldSpec kMetadataFields[] = {{"session_id", true}, {"start_timestamp", true}, {"num_bands", true}};
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

CheckpointMetadata read_metadata(Reader& r) {
  CheckpointMetadata v;
  r.read_record({"CheckpointMetadata", kMetadataFields, 3}, [&](std::size_t i) {
    switch (i) {
      case 0: v.session_id = r.read_string(); break;
      case 1: v.start_timestamp = r.read_unsigned(kU64Max, json::kKindU64); break;
      case 2: v.num_bands = r.read_unsigned(kU64Max, json::kKindU64); break;
    }
  });
  return v;
}

constexpr FieldSpec kAttendeeFields[] = {{"name", true}, {"is_speaking", true}, {"image"}};
constexpr FieldSpec kAnalysisFields[] = {{"title"}, {"id"}, {"attendees", true}, {"image"}};

MeetingAttendee read_attendee(Reader& r) {
  MeetingAttendee v;
  r.read_record({"MeetingAttendee", kAttendeeFields, 2}, [&](std::size_t i) {
    switch (i) {
      case 0: v.name = r.read_string(); break;
      case 1: v.is_speaking = r.read_bool(); break;
      case 2: read_text(r, v.image); break;
    }
  });
  return v;
}

MeetingAnalysis read_analysis(Reader& r) {
  MeetingAnalysis v;
  r.read_record({"MeetingAnalysis", kAnalysisFields, 3}, [&](std::size_t i) {
    switch (i) {
      case 0: read_text(r, v.title); break;
      case 1: read_text(r, v.id); break;
      case 2: r.read_list([&] { v.attendees.push_back(read_attendee(r)); }); break;
      case 3: read_text(r, v.image); break;
    }
  });
  return v;
}


}  // namespace

CheckpointPaths checkpoint_file_names(std::string_view folder) {
  fs::path f{std::string(folder)};
  return {f, f / "metadata.json", f / "audio.flac", f / "meeting_analysis.json"};
}

std::string CheckpointError::display() const {
  const std::string folder = path_to_string_lossy(folder_);
  if (kind_ == Kind::FolderMissing) return "Checkpoint folder does not exist: " + folder;
  return "audio.flac not found in checkpoint folder: " + folder;
}

std::string CheckpointError::debug() const {
  return std::string(kind_name(kind_)) + " { folder: " + log::debug_quote(path_to_string_lossy(folder_)) + " }";
}

std::string CheckpointError::debug_alternate() const {
  return std::string(kind_name(kind_)) + " {\n    folder: " + log::debug_quote(path_to_string_lossy(folder_)) + ",\n}";
}

Result<> create_checkpoint_folder(const fs::path& folder) {
  if (int err = create_dir_all(folder); err != 0)
    return std::unexpected(os_error(err, "Failed to create checkpoint folder: " + path_to_string_lossy(folder)));
  return {};
}

std::string checkpoint_metadata_text(const CheckpointMetadata& m) {
  std::string out;
  out.reserve(128);
  out += "{\n  \"session_id\": ";
  json::append_string(out, m.session_id);
  out += ",\n  \"start_timestamp\": " + std::to_string(m.start_timestamp);
  out += ",\n  \"num_bands\": " + std::to_string(m.num_bands);
  out += "\n}";
  return out;
}

Result<> write_checkpoint_metadata(const fs::path& metadata_path, const CheckpointMetadata& metadata) {
  const std::string text = checkpoint_metadata_text(metadata);
  const std::string failure = "Failed to write metadata file: " + path_to_string_lossy(metadata_path);
  int fd = ::open(metadata_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error(errno, failure));
  if (int err = write_and_close(fd, text); err != 0) return std::unexpected(os_error(err, failure));
  return {};
}

Result<> append_meeting_analysis(const fs::path& analysis_path, const MeetingAnalysis& analysis) {
  std::string line = meeting_analysis_json(analysis);
  line += '\n';
  const std::string path = path_to_string_lossy(analysis_path);
  int fd = ::open(analysis_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error(errno, "Failed to open meeting_analysis file: " + path));
  // The whole line in one buffer: with O_APPEND, sessions sharing the folder append whole lines.
  if (int err = write_and_close(fd, line); err != 0)
    return std::unexpected(os_error(err, "Failed to write to meeting_analysis file: " + path));
  return {};
}

std::string path_to_string_lossy(const fs::path& path) { return utf8_lossy(path.native()); }

Result<void> check_checkpoint_folder(const CheckpointPaths& paths) {
  if (!can_look_up(paths.folder))
    return fail(CheckpointError::folder_missing(paths.folder).to_error());
  if (!can_look_up(paths.audio_path))
    return fail(CheckpointError::audio_missing(paths.folder).to_error());
  return {};
}

Result<FlacStreamInfo> validate_checkpoint_audio(const fs::path& audio_path) {
  const std::string path = path_to_string_lossy(audio_path);
  TLOG_DEBUG(kTarget, "Validating FLAC file: " + path);
  std::FILE* file = std::fopen(audio_path.c_str(), "rbe");
  if (!file) return fail(os_error(errno, "Failed to open audio.flac file: " + path));
  auto info = read_stream_info(file);  // closes the file
  if (!info) return fail(Error(info.error()).context("Invalid FLAC file format: " + path));
  if (info->channels != 2)
    return fail(fmt::format("Invalid FLAC file: expected 2 channels (stereo), found {} channels", info->channels));
  if (info->sample_rate != 16000)
    TLOG_WARN(kTarget, fmt::format("FLAC file has unexpected sample rate: {} Hz (expected 16000 Hz)", info->sample_rate));
  if (info->bits_per_sample != 16)
    TLOG_WARN(kTarget, fmt::format("FLAC file has unexpected bits per sample: {} (expected 16)", info->bits_per_sample));
  TLOG_DEBUG(kTarget, fmt::format("FLAC file validation passed: {} channels, {} Hz, {} bits/sample", info->channels,
                                  info->sample_rate, info->bits_per_sample));
  return *info;
}

std::expected<CheckpointMetadata, json::ParseError> parse_checkpoint_metadata(std::string_view text) {
  return json::parse<CheckpointMetadata>(text, read_metadata);
}

Result<CheckpointMetadata> load_checkpoint_metadata(const fs::path& metadata_path) {
  std::string text;
  if (int err = read_file(metadata_path, text); err != 0)
    return fail(os_error(err, "Failed to read metadata file: " + path_to_string_lossy(metadata_path)));
  auto metadata = parse_checkpoint_metadata(text);
  if (!metadata)
    return fail(Error(metadata.error().to_string()).context("Failed to deserialize checkpoint metadata"));
  return std::move(*metadata);
}

std::vector<std::string_view> split_json_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!trim_unicode(line).empty()) lines.push_back(line);
  }
  return lines;
}

std::expected<MeetingAnalysis, json::ParseError> parse_meeting_analysis(std::string_view text) {
  return json::parse<MeetingAnalysis>(text, read_analysis);
}

}  // namespace tarvex
