#pragma once
// The scene: the machine the platform stand-in pretends to be. Read from the
// JSON file named by TARVEX_RECORDER_SCENE, or built in when that is unset.
// docs/scene.md describes the format.
//
// The stand-in also keeps a journal of what was asked of it (permission
// requests, audio streams built, started, paused and dropped) for tests.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio_io/format.hpp"
#include "result.hpp"

namespace tarvex::platform {

constexpr int kSceneVersion = 1;

// ---- permissions ----

enum class PermissionKind { Microphone, ScreenCapture, SystemAudio, Accessibility };
enum class PermissionState { NotDetermined, Restricted, Denied, Authorized };

std::string_view permission_kind_name(PermissionKind k);  // "microphone", "screen_capture", ...
std::string_view permission_state_name(PermissionState s);  // "not_determined", ...

struct PermissionSetting {
  PermissionState status = PermissionState::Authorized;
  // A raw value reported by the platform call in place of `status` (an
  // authorization status or TCC answer the program does not know).
  std::optional<std::int64_t> raw_status;
  // The user's answer when a prompt is shown (only while not determined).
  PermissionState on_request = PermissionState::Authorized;
  // Delay before an asynchronous completion reports the answer.
  std::uint32_t response_delay_ms = 0;
};

struct TccSetting {
  bool library_present = true;
  std::vector<std::string> missing_symbols;  // e.g. "TCCAccessRequest"
};

struct ScenePermissions {
  PermissionSetting microphone, screen_capture, system_audio, accessibility;
  bool av_media_type_audio = true;  // the AVMediaTypeAudio constant is present
  TccSetting tcc;
};

// ---- audio ----

enum class AudioBackend { Simulated, RtAudio };

struct SignalSpec {
  enum class Kind { Silence, Tone, Noise, Wav } kind = Kind::Silence;
  double frequency = 440.0;  // tone
  double amplitude = 0.5;    // tone, noise
  std::uint64_t seed = 1;    // noise
  std::filesystem::path path;  // wav, resolved against the scene file's folder
  enum class AtEnd { Silence, Loop, Stop } at_end = AtEnd::Silence;  // wav
  // Stream: the signal starts with each stream that plays it. Scene: it runs
  // from the moment the scene became active, so devices started at different
  // times hear the same moment together, as they hear one room.
  enum class Clock { Stream, Scene } clock = Clock::Stream;
  // Per-channel signals (interleaved position c takes channels[c % n]); empty:
  // the signal above on every channel.
  std::vector<SignalSpec> channels;
};

struct ConfigRange {
  std::uint16_t channels = 1;
  std::uint32_t min_sample_rate = 48000;
  std::uint32_t max_sample_rate = 48000;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> buffer_size;  // nullopt: unknown
  audio_io::SampleFormat sample_format = audio_io::SampleFormat::F32;
};

struct DeviceFault {
  enum class Kind {
    Stall,          // the device stops delivering buffers after `after_buffers`
    StreamError,    // the error callback is called once after `after_buffers`
    TimestampJump,  // host timestamps jump by `jump_ns` after `after_buffers`
    BuildError,     // building a stream fails with `message`
    StartError,     // starting (play) fails with `message`
    PauseError,     // pausing fails with `message`
    ConfigsError,   // the configuration query fails with `message`
    NameError,      // the name query fails with `message`
  } kind;
  std::uint64_t after_buffers = 0;
  std::int64_t jump_ns = 0;
  std::string message = "simulated device fault";
};

struct DeviceSide {
  std::vector<ConfigRange> configs;
  std::uint16_t default_channels = 1;  // the default configuration
  audio_io::SampleFormat default_format = audio_io::SampleFormat::F32;
  std::uint32_t buffer_frames = 512;  // device-default buffer size
  SignalSpec source;                  // input side: what the device hears
};

struct SceneDevice {
  std::uint32_t id = 0;  // Core Audio object id
  std::string name;
  std::string uid;
  std::uint32_t transport = 0;  // four-character transport type
  double nominal_sample_rate = 48000;
  std::vector<double> available_sample_rates;
  std::optional<DeviceSide> input, output;
  double rate_error = 0;  // the device clock delivers this fraction more frames than announced
  enum class RateSwitch { Accept, Refuse, Ignore } rate_switch = RateSwitch::Accept;
  std::vector<DeviceFault> faults;
};

struct Pacing {
  double speed = 1.0;  // 1: real time; >1 faster; 0: as fast as possible
};

struct SceneAudio {
  AudioBackend backend = AudioBackend::Simulated;
  std::string rtaudio_api;  // "", "pulse", "alsa"
  std::vector<SceneDevice> devices;
  std::optional<std::uint32_t> default_input, default_output, default_system_output;
  Pacing pacing;
  std::uint32_t output_record_limit_frames = 48000 * 10;  // output audio kept per stream
  nlohmann::json system_output;  // what the machine plays (platform/system_output.hpp)
};

// ---- Core Audio faults and scheduled changes ----

struct CoreAudioFault {
  std::string call;                      // e.g. "AudioObjectGetPropertyData"
  std::optional<std::uint32_t> object;   // any object when absent
  std::optional<std::uint32_t> selector; // any selector when absent
  std::int32_t status = 0;
  std::optional<std::uint32_t> count;    // fires this many times; always when absent
  std::uint32_t after = 0;               // matching calls that pass before it fires
};

struct SceneEvent {
  std::uint64_t at_ms = 0;  // after the scene became active
  enum class Kind {
    DefaultOutputDevice,
    DefaultInputDevice,
    DefaultSystemOutputDevice,
    NominalSampleRate,
    StreamFormat,
    ProcessAudio,
  } kind;
  std::uint32_t device = 0;
  double sample_rate = 0;
  std::uint32_t scope = 0;   // stream format
  nlohmann::json format;     // stream format fields
  // process_audio: the process objects of `pid` (all, or the one at `index`
  // of its audio list) get the flags given.
  std::int32_t pid = 0;
  std::optional<std::size_t> index;
  std::optional<std::uint32_t> piri, piro;
};

// ---- processes, AppKit and the other non-audio calls ----

struct AxTree;  // platform/ax_tree.hpp

// One Core Audio process object of a process.
struct SceneProcessAudio {
  std::uint32_t piri = 0, piro = 0;  // kAudioProcessPropertyIsRunningInput / Output
  std::int32_t ppid = 0;             // kAudioProcessPropertyPID
  std::string pbid;                  // kAudioProcessPropertyBundleID
};

// The process's NSWorkspace entry (NSRunningApplication).
struct SceneApplication {
  std::optional<std::string> name;       // localizedName; nil when absent
  std::optional<std::string> bundle_id;  // bundleIdentifier
};

struct SceneProcess {
  std::int32_t pid = 0;
  std::int32_t ppid = 1;
  std::string name;  // proc_name's bytes (any bytes, not only UTF-8)
  std::string comm;  // pbi_comm's bytes, at most 15
  bool libproc = true;  // false: libproc does not know the process
  std::optional<SceneApplication> application;
  std::vector<SceneProcessAudio> audio;
  std::shared_ptr<const AxTree> ax;  // the application's accessibility tree; null: none
};

struct SceneAppKit {
  double backing_scale_factor = 2.0;  // the main screen's
  std::vector<std::string> nil_classes;  // objc_getClass answers nil
  std::vector<std::string> nil_answers;  // selectors answered with nil
};

// A call of the window server, libproc or accessibility that fails.
struct PlatformFault {
  std::string call;  // e.g. "CGWindowListCreateImage"
  std::optional<std::int32_t> pid;      // proc_*, AXUIElementCopyAttributeValue
  std::optional<std::uint32_t> window;  // CGWindowListCreateImage, CGWindowListCopyWindowInfo
  std::optional<std::string> attribute; // AXUIElementCopyAttributeValue
  std::optional<std::uint32_t> options; // CGWindowListCopyWindowInfo: calls with all these options set
  std::int32_t error = 0;               // AXError for accessibility reads
  std::optional<std::uint32_t> count;   // fires this many times; always when absent
  std::uint32_t after = 0;              // matching calls that pass before it fires
};

struct Scene {
  int version = kSceneVersion;
  SceneAudio audio;
  ScenePermissions permissions;
  std::vector<CoreAudioFault> core_audio_faults;
  std::vector<SceneEvent> events;
  std::vector<SceneProcess> processes;
  SceneAppKit app_kit;
  std::vector<std::pair<std::uint32_t, std::filesystem::path>> window_images;  // window number, PNG file
  std::vector<PlatformFault> faults;
  std::filesystem::path base_dir;  // relative paths resolve here
  // The whole document, for keys read when they are used ("windows",
  // which a bad value must not make unloadable, and "frontmost_application").
  nlohmann::json document;

  const SceneDevice* find_device(std::uint32_t id) const;
  const SceneProcess* find_process(std::int32_t pid) const;
};

// Parses a scene. `base_dir` resolves relative paths (WAV files).
Result<Scene> load_scene_from_json(std::string_view text, const std::filesystem::path& base_dir = {});
Result<Scene> load_scene_from_file(const std::filesystem::path& path);
Scene builtin_scene();
// One signal value ("silence", or an object with "kind" and its keys), for
// other readers of the scene; `where` names it in error texts.
Result<SignalSpec> parse_signal_spec(const nlohmann::json& j, std::string_view where, const std::filesystem::path& base);

// The active scene. On first use it comes from TARVEX_RECORDER_SCENE (a file
// that does not load aborts the calling thread) or the built-in one.
std::shared_ptr<const Scene> active_scene();

// Makes `scene` the active one and resets all stand-in state (Core Audio
// objects, permission states, the journal). For tests; nothing may be running.
void activate_scene(Scene scene);
// Parses and activates; aborts the calling thread when the text does not parse.
void use_scene_for_testing(std::string_view json_text);
// The host clock (ns) when the active scene became active: time zero of
// signals on the scene's clock.
std::uint64_t scene_activated_ns();

// ---- journal ----

struct PermissionRequestRecord {
  PermissionKind kind;
  bool prompt_shown;        // the user was asked (the state was not determined)
  PermissionState result;   // the state after the request
};

struct StreamRecord {
  std::uint64_t stream_id;
  std::uint32_t device;
  bool input;
  enum class Event { Built, Started, Paused, Dropped } event;
  std::uint64_t host_ns;  // host clock, nanoseconds
};

struct Journal {
  std::vector<PermissionRequestRecord> permission_requests;
  std::vector<StreamRecord> streams;
};

Journal journal_snapshot();
void journal_record_permission_request(PermissionRequestRecord r);
void journal_record_stream(StreamRecord r);

}  // namespace tarvex::platform

namespace tarvex::platform {
// Increases with every activation; stand-in state built from an older
// generation is rebuilt from the active scene on next use.
std::uint64_t scene_generation();
}  // namespace tarvex::platform
