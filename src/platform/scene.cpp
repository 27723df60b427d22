#include "platform/scene.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <time.h>

#include <fmt/format.h>

#include "platform/accessibility.hpp"
#include "platform/ax_tree.hpp"
#include "platform/core_audio_internal.hpp"
#include "platform/four_cc.hpp"
#include "platform/scene_values.hpp"
#include "platform/system_output.hpp"
#include "thread.hpp"

namespace tarvex::platform {
namespace {

using json = nlohmann::json;

struct ParseError {
  std::string message;
};

[[noreturn]] void bad(const std::string& where, const std::string& what) { throw ParseError{where + ": " + what}; }

void check_keys(const json& j, const std::string& where, std::initializer_list<std::string_view> allowed) {
  if (!j.is_object()) bad(where, "expected an object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool ok = false;
    for (auto a : allowed) ok = ok || it.key() == a;
    if (!ok) bad(where, fmt::format("unknown key \"{}\"", it.key()));
  }
}

template <class T>
T num(const json& j, const std::string& where) {
  if (!j.is_number()) bad(where, "expected a number");
  if constexpr (std::is_integral_v<T>) {
    if (!j.is_number_integer()) bad(where, "expected an integer");
    if constexpr (std::is_unsigned_v<T>) {
      if (j.is_number_integer() && !j.is_number_unsigned() && j.get<std::int64_t>() < 0) bad(where, "expected a non-negative integer");
    }
  }
  return j.get<T>();
}

std::string str(const json& j, const std::string& where) {
  if (!j.is_string()) bad(where, "expected a text");
  return j.get<std::string>();
}

bool boolean(const json& j, const std::string& where) {
  if (!j.is_boolean()) bad(where, "expected true or false");
  return j.get<bool>();
}

// A four-character code given as its four characters or as a number.
std::uint32_t code(const json& j, const std::string& where) {
  if (j.is_number_integer()) return static_cast<std::uint32_t>(j.get<std::int64_t>());
  if (j.is_string()) {
    if (auto c = parse_four_cc(j.get<std::string>())) return *c;
    bad(where, "a four-character code needs exactly four characters");
  }
  bad(where, "expected a four-character code or a number");
}

PermissionState parse_state(const json& j, const std::string& where) {
  std::string s = str(j, where);
  for (auto st : {PermissionState::NotDetermined, PermissionState::Restricted, PermissionState::Denied,
                  PermissionState::Authorized})
    if (permission_state_name(st) == s) return st;
  bad(where, fmt::format("unknown permission state \"{}\"", s));
}

PermissionSetting parse_permission(const json& j, const std::string& where) {
  PermissionSetting p;
  auto status = [&](const json& v, const std::string& w) {
    if (v.is_number_integer()) {
      p.raw_status = v.get<std::int64_t>();
      p.status = PermissionState::NotDetermined;
    } else {
      p.status = parse_state(v, w);
    }
  };
  if (j.is_string() || j.is_number()) {
    status(j, where);
    return p;
  }
  check_keys(j, where, {"status", "on_request", "response_delay_ms"});
  if (j.contains("status")) status(j["status"], where + ".status");
  if (j.contains("on_request")) p.on_request = parse_state(j["on_request"], where + ".on_request");
  if (j.contains("response_delay_ms")) p.response_delay_ms = num<std::uint32_t>(j["response_delay_ms"], where + ".response_delay_ms");
  return p;
}

ScenePermissions parse_permissions(const json& j) {
  ScenePermissions p;
  const std::string w = "permissions";
  check_keys(j, w, {"microphone", "screen_capture", "system_audio", "accessibility", "av_media_type_audio", "tcc"});
  if (j.contains("microphone")) p.microphone = parse_permission(j["microphone"], w + ".microphone");
  if (j.contains("screen_capture")) p.screen_capture = parse_permission(j["screen_capture"], w + ".screen_capture");
  if (j.contains("system_audio")) p.system_audio = parse_permission(j["system_audio"], w + ".system_audio");
  if (j.contains("accessibility")) p.accessibility = parse_permission(j["accessibility"], w + ".accessibility");
  if (j.contains("av_media_type_audio")) p.av_media_type_audio = boolean(j["av_media_type_audio"], w + ".av_media_type_audio");
  if (j.contains("tcc")) {
    const json& t = j["tcc"];
    check_keys(t, w + ".tcc", {"library", "missing_symbols"});
    if (t.contains("library")) {
      std::string v = str(t["library"], w + ".tcc.library");
      if (v == "present") p.tcc.library_present = true;
      else if (v == "missing") p.tcc.library_present = false;
      else bad(w + ".tcc.library", "expected \"present\" or \"missing\"");
    }
    if (t.contains("missing_symbols")) {
      if (!t["missing_symbols"].is_array()) bad(w + ".tcc.missing_symbols", "expected a list");
      for (const auto& s : t["missing_symbols"]) p.tcc.missing_symbols.push_back(str(s, w + ".tcc.missing_symbols"));
    }
  }
  return p;
}

audio_io::SampleFormat parse_format(const json& j, const std::string& where) {
  auto f = audio_io::parse_sample_format(str(j, where));
  if (!f) bad(where, "unknown sample format");
  return *f;
}

SignalSpec parse_signal(const json& j, const std::string& where, const std::filesystem::path& base) {
  SignalSpec s;
  if (j.is_string()) {
    std::string k = str(j, where);
    if (k == "silence") return s;
    bad(where, "only \"silence\" may be given as a text; use an object");
  }
  check_keys(j, where, {"kind", "frequency", "amplitude", "seed", "path", "at_end", "clock", "channels"});
  std::string kind = j.contains("kind") ? str(j["kind"], where + ".kind") : "silence";
  if (kind == "silence") s.kind = SignalSpec::Kind::Silence;
  else if (kind == "tone") s.kind = SignalSpec::Kind::Tone;
  else if (kind == "noise") s.kind = SignalSpec::Kind::Noise;
  else if (kind == "wav") s.kind = SignalSpec::Kind::Wav;
  else bad(where + ".kind", fmt::format("unknown signal kind \"{}\"", kind));
  if (j.contains("frequency")) s.frequency = num<double>(j["frequency"], where + ".frequency");
  if (j.contains("amplitude")) s.amplitude = num<double>(j["amplitude"], where + ".amplitude");
  if (j.contains("seed")) s.seed = num<std::uint64_t>(j["seed"], where + ".seed");
  if (j.contains("path")) {
    std::filesystem::path p = str(j["path"], where + ".path");
    s.path = p.is_absolute() || base.empty() ? p : base / p;
  }
  if (s.kind == SignalSpec::Kind::Wav && s.path.empty()) bad(where, "a wav signal needs a path");
  if (j.contains("at_end")) {
    std::string a = str(j["at_end"], where + ".at_end");
    if (a == "silence") s.at_end = SignalSpec::AtEnd::Silence;
    else if (a == "loop") s.at_end = SignalSpec::AtEnd::Loop;
    else if (a == "stop") s.at_end = SignalSpec::AtEnd::Stop;
    else bad(where + ".at_end", "expected \"silence\", \"loop\" or \"stop\"");
  }
  if (j.contains("clock")) {
    std::string c = str(j["clock"], where + ".clock");
    if (c == "stream") s.clock = SignalSpec::Clock::Stream;
    else if (c == "scene") s.clock = SignalSpec::Clock::Scene;
    else bad(where + ".clock", "expected \"stream\" or \"scene\"");
  }
  if (j.contains("channels")) {
    if (!j["channels"].is_array()) bad(where + ".channels", "expected a list");
    int i = 0;
    for (const auto& c : j["channels"]) {
      s.channels.push_back(parse_signal(c, fmt::format("{}.channels[{}]", where, i++), base));
      // A channel follows the clock of its signal unless it names its own.
      if (!(c.is_object() && c.contains("clock"))) s.channels.back().clock = s.clock;
    }
  }
  return s;
}

ConfigRange parse_range(const json& j, const std::string& where, double nominal) {
  check_keys(j, where, {"channels", "sample_rate", "min_sample_rate", "max_sample_rate", "buffer_size", "sample_format"});
  ConfigRange r;
  r.min_sample_rate = r.max_sample_rate = static_cast<std::uint32_t>(nominal);
  if (j.contains("channels")) r.channels = num<std::uint16_t>(j["channels"], where + ".channels");
  if (j.contains("sample_rate")) r.min_sample_rate = r.max_sample_rate = num<std::uint32_t>(j["sample_rate"], where + ".sample_rate");
  if (j.contains("min_sample_rate")) r.min_sample_rate = num<std::uint32_t>(j["min_sample_rate"], where + ".min_sample_rate");
  if (j.contains("max_sample_rate")) r.max_sample_rate = num<std::uint32_t>(j["max_sample_rate"], where + ".max_sample_rate");
  if (r.min_sample_rate > r.max_sample_rate) bad(where, "min_sample_rate is above max_sample_rate");
  if (j.contains("buffer_size")) {
    const json& b = j["buffer_size"];
    if (b.is_string() && b.get<std::string>() == "unknown") {
      r.buffer_size.reset();
    } else {
      check_keys(b, where + ".buffer_size", {"min", "max"});
      r.buffer_size = std::pair{num<std::uint32_t>(b.value("min", json(1)), where + ".buffer_size.min"),
                                num<std::uint32_t>(b.value("max", json(8192)), where + ".buffer_size.max")};
    }
  } else {
    r.buffer_size = std::pair<std::uint32_t, std::uint32_t>{14, 4096};
  }
  if (j.contains("sample_format")) r.sample_format = parse_format(j["sample_format"], where + ".sample_format");
  if (r.channels == 0) bad(where + ".channels", "a configuration needs at least one channel");
  return r;
}

DeviceSide parse_side(const json& j, const std::string& where, double nominal, const std::filesystem::path& base,
                      bool input) {
  check_keys(j, where, {"configs", "channels", "sample_format", "buffer_frames", "source"});
  DeviceSide s;
  if (j.contains("channels")) s.default_channels = num<std::uint16_t>(j["channels"], where + ".channels");
  else s.default_channels = input ? 1 : 2;
  if (j.contains("sample_format")) s.default_format = parse_format(j["sample_format"], where + ".sample_format");
  if (j.contains("buffer_frames")) s.buffer_frames = num<std::uint32_t>(j["buffer_frames"], where + ".buffer_frames");
  if (s.buffer_frames == 0) bad(where + ".buffer_frames", "must be at least 1");
  if (j.contains("configs")) {
    if (!j["configs"].is_array()) bad(where + ".configs", "expected a list");
    int i = 0;
    for (const auto& c : j["configs"]) s.configs.push_back(parse_range(c, fmt::format("{}.configs[{}]", where, i++), nominal));
  } else {
    ConfigRange r;
    r.channels = s.default_channels;
    r.min_sample_rate = r.max_sample_rate = static_cast<std::uint32_t>(nominal);
    r.buffer_size = std::pair<std::uint32_t, std::uint32_t>{14, 4096};
    r.sample_format = s.default_format;
    s.configs.push_back(r);
  }
  if (j.contains("source")) {
    if (!input) bad(where + ".source", "only an input side has a source");
    s.source = parse_signal(j["source"], where + ".source", base);
  }
  return s;
}

DeviceFault parse_fault(const json& j, const std::string& where) {
  check_keys(j, where, {"kind", "after_buffers", "jump_ns", "message"});
  DeviceFault f{};
  std::string k = str(j.value("kind", json("")), where + ".kind");
  static const std::pair<std::string_view, DeviceFault::Kind> kinds[] = {
      {"stall", DeviceFault::Kind::Stall},           {"stream_error", DeviceFault::Kind::StreamError},
      {"timestamp_jump", DeviceFault::Kind::TimestampJump}, {"build_error", DeviceFault::Kind::BuildError},
      {"start_error", DeviceFault::Kind::StartError}, {"pause_error", DeviceFault::Kind::PauseError},
      {"configs_error", DeviceFault::Kind::ConfigsError}, {"name_error", DeviceFault::Kind::NameError}};
  bool found = false;
  for (auto& [n, v] : kinds)
    if (n == k) {
      f.kind = v;
      found = true;
    }
  if (!found) bad(where + ".kind", fmt::format("unknown device fault \"{}\"", k));
  if (j.contains("after_buffers")) f.after_buffers = num<std::uint64_t>(j["after_buffers"], where + ".after_buffers");
  if (j.contains("jump_ns")) f.jump_ns = num<std::int64_t>(j["jump_ns"], where + ".jump_ns");
  if (j.contains("message")) f.message = str(j["message"], where + ".message");
  return f;
}

SceneDevice parse_device(const json& j, const std::string& where, const std::filesystem::path& base) {
  check_keys(j, where, {"id", "name", "uid", "transport", "nominal_sample_rate", "available_sample_rates", "input",
                        "output", "rate_error", "rate_switch", "faults"});
  SceneDevice d;
  if (!j.contains("id")) bad(where, "a device needs an id");
  d.id = num<std::uint32_t>(j["id"], where + ".id");
  if (d.id < 2) bad(where + ".id", "ids 0 and 1 are reserved");
  d.name = j.contains("name") ? str(j["name"], where + ".name") : fmt::format("Device {}", d.id);
  d.uid = j.contains("uid") ? str(j["uid"], where + ".uid") : fmt::format("SimulatedDevice{}", d.id);
  d.transport = j.contains("transport") ? code(j["transport"], where + ".transport") : four_cc("virt");
  if (j.contains("nominal_sample_rate")) d.nominal_sample_rate = num<double>(j["nominal_sample_rate"], where + ".nominal_sample_rate");
  if (j.contains("available_sample_rates")) {
    for (const auto& r : j["available_sample_rates"]) d.available_sample_rates.push_back(num<double>(r, where + ".available_sample_rates"));
  }
  if (j.contains("input")) d.input = parse_side(j["input"], where + ".input", d.nominal_sample_rate, base, true);
  if (j.contains("output")) d.output = parse_side(j["output"], where + ".output", d.nominal_sample_rate, base, false);
  if (d.available_sample_rates.empty()) {
    d.available_sample_rates.push_back(d.nominal_sample_rate);
    for (const auto* side : {d.input ? &*d.input : nullptr, d.output ? &*d.output : nullptr}) {
      if (!side) continue;
      for (const auto& c : side->configs)
        for (double r : {double(c.min_sample_rate), double(c.max_sample_rate)})
          if (std::find(d.available_sample_rates.begin(), d.available_sample_rates.end(), r) == d.available_sample_rates.end())
            d.available_sample_rates.push_back(r);
    }
  }
  if (j.contains("rate_error")) d.rate_error = num<double>(j["rate_error"], where + ".rate_error");
  if (j.contains("rate_switch")) {
    std::string v = str(j["rate_switch"], where + ".rate_switch");
    if (v == "accept") d.rate_switch = SceneDevice::RateSwitch::Accept;
    else if (v == "refuse") d.rate_switch = SceneDevice::RateSwitch::Refuse;
    else if (v == "ignore") d.rate_switch = SceneDevice::RateSwitch::Ignore;
    else bad(where + ".rate_switch", "expected \"accept\", \"refuse\" or \"ignore\"");
  }
  if (j.contains("faults")) {
    int i = 0;
    for (const auto& f : j["faults"]) d.faults.push_back(parse_fault(f, fmt::format("{}.faults[{}]", where, i++)));
  }
  return d;
}

SceneAudio parse_audio(const json& j, const std::filesystem::path& base) {
  const std::string w = "audio";
  check_keys(j, w, {"backend", "rtaudio_api", "devices", "default_input", "default_output", "default_system_output",
                    "pacing", "output_record_limit_frames", "system_output"});
  SceneAudio a;
  if (j.contains("backend")) {
    std::string b = str(j["backend"], w + ".backend");
    if (b == "simulated") a.backend = AudioBackend::Simulated;
    else if (b == "rtaudio") a.backend = AudioBackend::RtAudio;
    else bad(w + ".backend", "expected \"simulated\" or \"rtaudio\"");
  }
  if (j.contains("rtaudio_api")) a.rtaudio_api = str(j["rtaudio_api"], w + ".rtaudio_api");
  if (j.contains("devices")) {
    if (!j["devices"].is_array()) bad(w + ".devices", "expected a list");
    int i = 0;
    for (const auto& d : j["devices"]) {
      a.devices.push_back(parse_device(d, fmt::format("{}.devices[{}]", w, i++), base));
      for (size_t k = 0; k + 1 < a.devices.size(); ++k)
        if (a.devices[k].id == a.devices.back().id) bad(fmt::format("{}.devices[{}].id", w, i - 1), "duplicate device id");
    }
  }
  auto dev_ref = [&](const char* key) -> std::optional<std::uint32_t> {
    if (!j.contains(key) || j[key].is_null()) return std::nullopt;
    auto id = num<std::uint32_t>(j[key], w + "." + key);
    bool found = false;
    for (const auto& d : a.devices) found = found || d.id == id;
    if (!found) bad(w + "." + key, fmt::format("no device with id {}", id));
    return id;
  };
  a.default_input = dev_ref("default_input");
  a.default_output = dev_ref("default_output");
  a.default_system_output = j.contains("default_system_output") ? dev_ref("default_system_output") : a.default_output;
  if (j.contains("pacing")) {
    const json& p = j["pacing"];
    if (p.is_string()) {
      std::string v = p.get<std::string>();
      if (v == "realtime") a.pacing.speed = 1;
      else if (v == "unpaced") a.pacing.speed = 0;
      else bad(w + ".pacing", "expected \"realtime\", \"unpaced\" or {\"speed\": n}");
    } else {
      check_keys(p, w + ".pacing", {"speed"});
      a.pacing.speed = num<double>(p.value("speed", json(1.0)), w + ".pacing.speed");
      if (a.pacing.speed < 0) bad(w + ".pacing.speed", "must not be negative");
    }
  }
  if (j.contains("output_record_limit_frames"))
    a.output_record_limit_frames = num<std::uint32_t>(j["output_record_limit_frames"], w + ".output_record_limit_frames");
  if (j.contains("system_output")) {
    a.system_output = j["system_output"];
    if (auto so = parse_system_output(a.system_output, base); !so) throw ParseError{so.error().message()};
  }
  return a;
}

std::vector<CoreAudioFault> parse_core_audio(const json& j) {
  std::vector<CoreAudioFault> out;
  check_keys(j, "core_audio", {"faults"});
  if (!j.contains("faults")) return out;
  int i = 0;
  for (const auto& f : j["faults"]) {
    std::string w = fmt::format("core_audio.faults[{}]", i++);
    check_keys(f, w, {"call", "object", "selector", "status", "count", "after"});
    CoreAudioFault c;
    c.call = str(f.value("call", json("")), w + ".call");
    if (f.contains("object")) c.object = num<std::uint32_t>(f["object"], w + ".object");
    if (f.contains("selector")) c.selector = code(f["selector"], w + ".selector");
    if (!f.contains("status")) bad(w, "a fault needs a status");
    c.status = static_cast<std::int32_t>(code(f["status"], w + ".status"));
    if (f.contains("count")) c.count = num<std::uint32_t>(f["count"], w + ".count");
    if (f.contains("after")) c.after = num<std::uint32_t>(f["after"], w + ".after");
    out.push_back(std::move(c));
  }
  return out;
}

std::uint32_t flag(const json& j, const std::string& where) {
  if (j.is_boolean()) return j.get<bool>() ? 1 : 0;
  return num<std::uint32_t>(j, where);
}

std::vector<SceneEvent> parse_events(const json& j, const SceneAudio& audio, const std::vector<SceneProcess>& processes) {
  std::vector<SceneEvent> out;
  if (!j.is_array()) bad("events", "expected a list");
  int i = 0;
  for (const auto& e : j) {
    std::string w = fmt::format("events[{}]", i++);
    check_keys(e, w, {"at_ms", "kind", "device", "sample_rate", "scope", "format", "pid", "index", "piri", "piro"});
    SceneEvent ev{};
    ev.at_ms = num<std::uint64_t>(e.value("at_ms", json(0)), w + ".at_ms");
    std::string k = str(e.value("kind", json("")), w + ".kind");
    if (k == "default_output_device") ev.kind = SceneEvent::Kind::DefaultOutputDevice;
    else if (k == "default_input_device") ev.kind = SceneEvent::Kind::DefaultInputDevice;
    else if (k == "default_system_output_device") ev.kind = SceneEvent::Kind::DefaultSystemOutputDevice;
    else if (k == "nominal_sample_rate") ev.kind = SceneEvent::Kind::NominalSampleRate;
    else if (k == "stream_format") ev.kind = SceneEvent::Kind::StreamFormat;
    else if (k == "process_audio") ev.kind = SceneEvent::Kind::ProcessAudio;
    else bad(w + ".kind", fmt::format("unknown event \"{}\"", k));
    if (ev.kind == SceneEvent::Kind::ProcessAudio) {
      if (!e.contains("pid")) bad(w, "a process_audio event needs a pid");
      ev.pid = num<std::int32_t>(e["pid"], w + ".pid");
      auto p = std::find_if(processes.begin(), processes.end(), [&](const auto& q) { return q.pid == ev.pid; });
      if (p == processes.end()) bad(w + ".pid", fmt::format("no process with pid {}", ev.pid));
      if (e.contains("index")) {
        ev.index = num<std::size_t>(e["index"], w + ".index");
        if (*ev.index >= p->audio.size()) bad(w + ".index", fmt::format("process {} has {} audio objects", ev.pid, p->audio.size()));
      }
      if (e.contains("piri")) ev.piri = flag(e["piri"], w + ".piri");
      if (e.contains("piro")) ev.piro = flag(e["piro"], w + ".piro");
      out.push_back(std::move(ev));
      continue;
    }
    ev.device = num<std::uint32_t>(e.value("device", json(0)), w + ".device");
    bool found = ev.device == 0 && ev.kind != SceneEvent::Kind::NominalSampleRate && ev.kind != SceneEvent::Kind::StreamFormat;
    for (const auto& d : audio.devices) found = found || d.id == ev.device;
    if (!found) bad(w + ".device", fmt::format("no device with id {}", ev.device));
    if (e.contains("sample_rate")) ev.sample_rate = num<double>(e["sample_rate"], w + ".sample_rate");
    ev.scope = e.contains("scope") ? code(e["scope"], w + ".scope") : four_cc("outp");
    if (e.contains("format")) ev.format = e["format"];
    out.push_back(std::move(ev));
  }
  return out;
}

std::int32_t pid_value(const json& j, const std::string& where) {
  auto pid = num<std::int64_t>(j, where);
  if (pid <= 0 || pid > INT32_MAX) bad(where, "expected a process id (1 to 2147483647)");
  return static_cast<std::int32_t>(pid);
}

std::optional<std::string> optional_text(const json& j, const char* key, const std::string& where) {
  if (!j.contains(key) || j[key].is_null()) return std::nullopt;
  return str(j[key], where + "." + key);
}

// Turns a SceneValueError of the typed-value readers into this file's error.
template <class F>
auto values(F f) {
  try {
    return f();
  } catch (const SceneValueError& e) {
    throw ParseError{e.message};
  }
}

std::vector<SceneProcess> parse_processes(const json& j) {
  std::vector<SceneProcess> out;
  if (!j.is_array()) bad("processes", "expected a list");
  for (std::size_t i = 0; i < j.size(); ++i) {
    const std::string w = fmt::format("processes[{}]", i);
    const json& p = j[i];
    check_keys(p, w, {"pid", "ppid", "name", "comm", "libproc", "application", "audio", "ax"});
    SceneProcess sp;
    if (!p.contains("pid")) bad(w, "a process needs a pid");
    sp.pid = pid_value(p["pid"], w + ".pid");
    for (const auto& q : out)
      if (q.pid == sp.pid) bad(w + ".pid", fmt::format("pid {} is given twice", sp.pid));
    if (p.contains("ppid")) sp.ppid = static_cast<std::int32_t>(num<std::uint32_t>(p["ppid"], w + ".ppid"));
    if (!p.contains("name")) bad(w, "a process needs a name");
    sp.name = values([&] { return scene_bytes(p["name"], w + ".name"); });
    sp.comm = p.contains("comm") ? values([&] { return scene_bytes(p["comm"], w + ".comm"); }) : sp.name;
    if (sp.comm.size() > 15) {
      if (p.contains("comm")) bad(w + ".comm", "pbi_comm holds at most 15 bytes");
      sp.comm.resize(15);
    }
    if (p.contains("libproc")) sp.libproc = boolean(p["libproc"], w + ".libproc");
    if (p.contains("application") && !p["application"].is_null()) {
      const json& a = p["application"];
      const std::string aw = w + ".application";
      check_keys(a, aw, {"name", "bundle_id"});
      sp.application = SceneApplication{optional_text(a, "name", aw), optional_text(a, "bundle_id", aw)};
    }
    if (p.contains("audio")) {
      if (!p["audio"].is_array()) bad(w + ".audio", "expected a list");
      for (std::size_t k = 0; k < p["audio"].size(); ++k) {
        const json& o = p["audio"][k];
        const std::string ow = fmt::format("{}.audio[{}]", w, k);
        check_keys(o, ow, {"piri", "piro", "ppid", "pbid"});
        SceneProcessAudio a;
        a.ppid = sp.pid;
        a.pbid = sp.application && sp.application->bundle_id ? *sp.application->bundle_id : std::string();
        if (o.contains("piri")) a.piri = flag(o["piri"], ow + ".piri");
        if (o.contains("piro")) a.piro = flag(o["piro"], ow + ".piro");
        if (o.contains("ppid")) a.ppid = static_cast<std::int32_t>(num<std::int64_t>(o["ppid"], ow + ".ppid"));
        if (o.contains("pbid")) a.pbid = str(o["pbid"], ow + ".pbid");
        sp.audio.push_back(std::move(a));
      }
    }
    if (p.contains("ax") && !p["ax"].is_null()) sp.ax = values([&] { return parse_ax_tree(p["ax"], w + ".ax"); });
    out.push_back(std::move(sp));
  }
  return out;
}

SceneAppKit parse_app_kit(const json& j) {
  const std::string w = "app_kit";
  check_keys(j, w, {"backing_scale_factor", "nil_classes", "nil_answers"});
  SceneAppKit a;
  if (j.contains("backing_scale_factor")) a.backing_scale_factor = num<double>(j["backing_scale_factor"], w + ".backing_scale_factor");
  for (const char* key : {"nil_classes", "nil_answers"}) {
    if (!j.contains(key)) continue;
    if (!j[key].is_array()) bad(w + "." + key, "expected a list");
    auto& list = std::string_view(key) == "nil_classes" ? a.nil_classes : a.nil_answers;
    for (const auto& n : j[key]) list.push_back(str(n, w + "." + key));
  }
  return a;
}

std::vector<std::pair<std::uint32_t, std::filesystem::path>> parse_window_images(const json& j,
                                                                                  const std::filesystem::path& base) {
  std::vector<std::pair<std::uint32_t, std::filesystem::path>> out;
  if (!j.is_object()) bad("window_images", "expected an object of window numbers and PNG files");
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string w = fmt::format("window_images.{}", it.key());
    std::uint32_t number = 0;
    auto [end, ec] = std::from_chars(it.key().data(), it.key().data() + it.key().size(), number);
    if (ec != std::errc() || end != it.key().data() + it.key().size() || it.key().empty())
      bad(w, "the key must be a window number");
    std::filesystem::path path = str(it.value(), w);
    out.emplace_back(number, path.is_absolute() || base.empty() ? path : base / path);
  }
  return out;
}

// A list of window-list option names: the options a call must have set.
std::uint32_t window_list_options(const json& j, const std::string& where) {
  static constexpr std::pair<std::string_view, CGWindowListOption> kOptions[] = {
      {"kCGWindowListOptionOnScreenOnly", kCGWindowListOptionOnScreenOnly},
      {"kCGWindowListOptionOnScreenAboveWindow", kCGWindowListOptionOnScreenAboveWindow},
      {"kCGWindowListOptionOnScreenBelowWindow", kCGWindowListOptionOnScreenBelowWindow},
      {"kCGWindowListOptionIncludingWindow", kCGWindowListOptionIncludingWindow},
      {"kCGWindowListExcludeDesktopElements", kCGWindowListExcludeDesktopElements},
  };
  if (!j.is_array()) bad(where, "expected a list of window list option names");
  std::uint32_t options = 0;
  for (const auto& name : j) {
    const std::string n = str(name, where);
    auto found = std::find_if(std::begin(kOptions), std::end(kOptions), [&](const auto& o) { return o.first == n; });
    if (found == std::end(kOptions)) bad(where, fmt::format("unknown window list option \"{}\"", n));
    options |= found->second;
  }
  return options;
}

std::vector<PlatformFault> parse_faults(const json& j) {
  static constexpr std::string_view kCalls[] = {"CGWindowListCopyWindowInfo", "CGWindowListCreateImage", "proc_listpids",
                                                "proc_pidinfo", "proc_name", "AXUIElementCopyAttributeValue"};
  std::vector<PlatformFault> out;
  if (!j.is_array()) bad("faults", "expected a list");
  for (std::size_t i = 0; i < j.size(); ++i) {
    const std::string w = fmt::format("faults[{}]", i);
    const json& f = j[i];
    check_keys(f, w, {"call", "pid", "window", "attribute", "options", "error", "count", "after"});
    PlatformFault pf;
    pf.call = str(f.value("call", json("")), w + ".call");
    if (std::find(std::begin(kCalls), std::end(kCalls), pf.call) == std::end(kCalls))
      bad(w + ".call", fmt::format("no faults for \"{}\"", pf.call));
    if (f.contains("pid")) pf.pid = pid_value(f["pid"], w + ".pid");
    if (f.contains("window")) pf.window = num<std::uint32_t>(f["window"], w + ".window");
    if (f.contains("attribute")) pf.attribute = str(f["attribute"], w + ".attribute");
    if (f.contains("options")) pf.options = window_list_options(f["options"], w + ".options");
    pf.error = kAXErrorCannotComplete;
    if (f.contains("error")) pf.error = values([&] { return parse_ax_error(f["error"], w + ".error"); });
    if (f.contains("count")) pf.count = num<std::uint32_t>(f["count"], w + ".count");
    if (f.contains("after")) pf.after = num<std::uint32_t>(f["after"], w + ".after");
    out.push_back(std::move(pf));
  }
  return out;
}

Scene parse(const json& doc, const std::filesystem::path& base) {
  if (!doc.is_object()) bad("scene", "expected an object");
  if (!doc.contains("version")) bad("scene", "missing \"version\"");
  Scene s;
  s.version = num<int>(doc["version"], "version");
  if (s.version != kSceneVersion) bad("version", fmt::format("unsupported scene version {} (this program reads {})", s.version, kSceneVersion));
  s.base_dir = base;
  s.document = doc;
  if (doc.contains("audio")) s.audio = parse_audio(doc["audio"], base);
  if (doc.contains("permissions")) s.permissions = parse_permissions(doc["permissions"]);
  if (doc.contains("core_audio")) s.core_audio_faults = parse_core_audio(doc["core_audio"]);
  if (doc.contains("processes")) s.processes = parse_processes(doc["processes"]);
  if (doc.contains("app_kit")) s.app_kit = parse_app_kit(doc["app_kit"]);
  if (doc.contains("window_images")) s.window_images = parse_window_images(doc["window_images"], base);
  if (doc.contains("faults")) s.faults = parse_faults(doc["faults"]);
  if (doc.contains("events")) s.events = parse_events(doc["events"], s.audio, s.processes);
  // Other top-level keys belong to later readers of the scene and are kept in `document`.
  return s;
}

// Never destroyed: threads that outlive main (the meeting monitor, detached
// audio threads) still read the scene while the process exits.
std::mutex& g_mu = *new std::mutex;
std::shared_ptr<const Scene>& g_scene = *new std::shared_ptr<const Scene>;
std::atomic<std::uint64_t> g_generation{0};
Journal& g_journal = *new Journal;
std::atomic<std::uint64_t> g_activated_ns{0};

std::uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace

std::string_view permission_kind_name(PermissionKind k) {
  switch (k) {
    case PermissionKind::Microphone: return "microphone";
    case PermissionKind::ScreenCapture: return "screen_capture";
    case PermissionKind::SystemAudio: return "system_audio";
    case PermissionKind::Accessibility: return "accessibility";
  }
  return "?";
}

std::string_view permission_state_name(PermissionState s) {
  switch (s) {
    case PermissionState::NotDetermined: return "not_determined";
    case PermissionState::Restricted: return "restricted";
    case PermissionState::Denied: return "denied";
    case PermissionState::Authorized: return "authorized";
  }
  return "?";
}

const SceneDevice* Scene::find_device(std::uint32_t id) const {
  for (const auto& d : audio.devices)
    if (d.id == id) return &d;
  return nullptr;
}

const SceneProcess* Scene::find_process(std::int32_t pid) const {
  for (const auto& p : processes)
    if (p.pid == pid) return &p;
  return nullptr;
}

Result<SignalSpec> parse_signal_spec(const nlohmann::json& j, std::string_view where, const std::filesystem::path& base) {
  try {
    return parse_signal(j, std::string(where), base);
  } catch (const ParseError& e) {
    return fail(e.message);
  }
}

Result<Scene> load_scene_from_json(std::string_view text, const std::filesystem::path& base_dir) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return fail(fmt::format("Failed to parse scene: {}", e.what()));
  }
  try {
    return parse(doc, base_dir);
  } catch (const ParseError& e) {
    return fail(fmt::format("Invalid scene: {}", e.message));
  } catch (const json::exception& e) {
    return fail(fmt::format("Invalid scene: {}", e.what()));
  }
}

Result<Scene> load_scene_from_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("Failed to open scene file {}", path.string()));
  std::stringstream ss;
  ss << in.rdbuf();
  auto base = std::filesystem::absolute(path).parent_path();
  return load_scene_from_json(ss.str(), base);
}

Scene builtin_scene() {
  auto s = load_scene_from_json(R"({
    "version": 1,
    "audio": {
      "backend": "simulated",
      "devices": [
        {"id": 73, "name": "Built-in Microphone", "uid": "BuiltInMicrophoneDevice", "transport": "bltn",
         "nominal_sample_rate": 48000,
         "input": {"channels": 1, "sample_format": "f32", "buffer_frames": 512, "source": "silence"}},
        {"id": 80, "name": "Built-in Output", "uid": "BuiltInSpeakerDevice", "transport": "bltn",
         "nominal_sample_rate": 48000,
         "output": {"channels": 2, "sample_format": "f32", "buffer_frames": 512}}
      ],
      "default_input": 73,
      "default_output": 80,
      "system_output": {"source": "silence"}
    },
    "permissions": {
      "microphone": "authorized", "screen_capture": "authorized",
      "system_audio": "authorized", "accessibility": "authorized"
    }
  })");
  return std::move(*s);
}

std::shared_ptr<const Scene> active_scene() {
  std::lock_guard lk(g_mu);
  if (!g_scene) {
    const char* path = std::getenv("TARVEX_RECORDER_SCENE");
    if (path && *path) {
      auto s = load_scene_from_file(path);
      if (!s) abort_thread(fmt::format("Failed to load scene {}: {}", path, s.error().message()));
      g_scene = std::make_shared<const Scene>(std::move(*s));
    } else {
      g_scene = std::make_shared<const Scene>(builtin_scene());
    }
    g_activated_ns.store(monotonic_ns());
    g_generation.fetch_add(1);
  }
  return g_scene;
}

std::uint64_t scene_generation() {
  active_scene();
  return g_generation.load();
}

void activate_scene(Scene scene) {
  std::lock_guard lk(g_mu);
  g_scene = std::make_shared<const Scene>(std::move(scene));
  g_journal = Journal{};
  g_activated_ns.store(monotonic_ns());
  g_generation.fetch_add(1);
}

std::uint64_t scene_activated_ns() {
  active_scene();
  return g_activated_ns.load();
}

void use_scene_for_testing(std::string_view json_text) {
  auto s = load_scene_from_json(json_text);
  if (!s) abort_thread(s.error().message());
  activate_scene(std::move(*s));
}

Journal journal_snapshot() {
  std::lock_guard lk(g_mu);
  return g_journal;
}

void journal_record_permission_request(PermissionRequestRecord r) {
  std::lock_guard lk(g_mu);
  g_journal.permission_requests.push_back(r);
}

void journal_record_stream(StreamRecord r) {
  {
    std::lock_guard lk(g_mu);
    g_journal.streams.push_back(r);
  }
  // This process's Core Audio process object shows the streams it runs.
  core_audio_internal::own_process_stream(r.stream_id, r.input, r.event == StreamRecord::Event::Started);
}

}  // namespace tarvex::platform
