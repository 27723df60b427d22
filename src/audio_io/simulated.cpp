// The scene's simulated devices. Each stream runs on its own thread, paced by
// the scene (real time, faster, or unpaced), with host timestamps on the
// device's own sample clock.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "audio_io/io.hpp"
#include "audio_io/signal.hpp"
#include "channel.hpp"
#include "platform/core_audio.hpp"
#include "platform/core_audio_internal.hpp"
#include "platform/scene.hpp"
#include "thread.hpp"

namespace tarvex::audio_io {
namespace {

using platform::DeviceFault;
using platform::SceneDevice;

std::atomic<std::uint64_t> g_next_stream{1};

// How many buffers an unpaced input may have waiting in its consumer's channel.
constexpr std::size_t kUnpacedLeadBuffers = 32;

std::uint64_t host_now_ns() { return platform::AudioConvertHostTimeToNanos(platform::AudioGetCurrentHostTime()); }

struct PlayedRegistry {
  std::mutex mu;
  std::uint64_t generation = 0;
  std::vector<std::shared_ptr<PlayedAudio>> entries;
  std::shared_ptr<PlayedAudio> add(PlayedAudio p) {
    std::lock_guard lk(mu);
    auto gen = platform::scene_generation();
    if (gen != generation) {
      entries.clear();
      generation = gen;
    }
    entries.push_back(std::make_shared<PlayedAudio>(std::move(p)));
    return entries.back();
  }
};
PlayedRegistry& played() {
  static PlayedRegistry* r = new PlayedRegistry();
  return *r;
}

const DeviceFault* find_fault(const SceneDevice& d, DeviceFault::Kind k) {
  for (const auto& f : d.faults)
    if (f.kind == k) return &f;
  return nullptr;
}

double nominal_rate(std::uint32_t device) {
  platform::AudioObjectPropertyAddress a{platform::kAudioDevicePropertyNominalSampleRate,
                                         platform::kAudioObjectPropertyScopeGlobal, 0};
  double rate = 0;
  platform::UInt32 size = sizeof rate;
  if (platform::AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, &rate) != platform::noErr) return 0;
  return rate;
}

Result<void> switch_nominal_rate(std::uint32_t device, double rate) {
  if (nominal_rate(device) == rate) return {};
  platform::AudioObjectPropertyAddress a{platform::kAudioDevicePropertyNominalSampleRate,
                                         platform::kAudioObjectPropertyScopeGlobal, 0};
  platform::OSStatus st = platform::AudioObjectSetPropertyData(device, &a, 0, nullptr, sizeof rate, &rate);
  if (st != platform::noErr)
    return fail(fmt::format("Failed to set the nominal sample rate of device {} to {} Hz (status {})", device, rate, st));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (nominal_rate(device) != rate) {
    if (std::chrono::steady_clock::now() >= deadline)
      return fail(fmt::format("Timed out waiting for device {} to switch to {} Hz", device, rate));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

class SimStream final : public Stream {
 public:
  SimStream(SceneDevice device, bool input, StreamConfig config, SampleFormat format, double speed,
            std::unique_ptr<SignalGenerator> source, InputDataCallback in_cb, OutputDataCallback out_cb,
            ErrorCallback err_cb, std::uint32_t record_limit)
      : device_(std::move(device)),
        input_(input),
        config_(config),
        format_(format),
        speed_(speed),
        source_(std::move(source)),
        in_cb_(std::move(in_cb)),
        out_cb_(std::move(out_cb)),
        err_cb_(std::move(err_cb)),
        id_(g_next_stream.fetch_add(1)) {
    buffer_frames_ = config.buffer_frames.value_or(input ? device_.input->buffer_frames : device_.output->buffer_frames);
    if (buffer_frames_ == 0) buffer_frames_ = 512;
    if (!input) {
      PlayedAudio p{};
      p.stream_id = id_;
      p.device = device_.id;
      p.format = format;
      p.channels = config.channels;
      p.sample_rate = config.sample_rate;
      played_ = played().add(std::move(p));
      record_limit_bytes_ = static_cast<std::size_t>(record_limit) * config.channels * sample_size(format);
    }
    platform::journal_record_stream({id_, device_.id, input_, platform::StreamRecord::Event::Built, host_now_ns()});
  }

  void start_thread() {
    auto h = spawn_thread(fmt::format("audio-sim-{}", id_), [this] { run(); });
    if (!h) abort_thread("Failed to start simulated audio thread: " + h.error());
    worker_ = std::move(*h);
  }

  ~SimStream() override {
    {
      std::lock_guard lk(mu_);
      closing_ = true;
      playing_ = false;
    }
    cv_.notify_all();
    if (std::this_thread::get_id() == worker_id_) {
      worker_.detach();
    } else {
      (void)worker_.join();
    }
    if (running_marked_) platform::core_audio_internal::device_stream_running(device_.id, false);
    platform::journal_record_stream({id_, device_.id, input_, platform::StreamRecord::Event::Dropped, host_now_ns()});
  }

  Result<void> play() override {
    if (auto f = find_fault(device_, DeviceFault::Kind::StartError)) return fail(f->message);
    bool started = false;
    {
      std::lock_guard lk(mu_);
      if (!playing_) {
        playing_ = true;
        restart_ = true;
        started = true;
      }
    }
    cv_.notify_all();
    if (started) {
      if (!running_marked_.exchange(true)) platform::core_audio_internal::device_stream_running(device_.id, true);
      platform::journal_record_stream({id_, device_.id, input_, platform::StreamRecord::Event::Started, host_now_ns()});
    }
    return {};
  }

  Result<void> pause() override {
    if (auto f = find_fault(device_, DeviceFault::Kind::PauseError)) return fail(f->message);
    bool paused = false;
    {
      std::unique_lock lk(mu_);
      if (playing_) {
        playing_ = false;
        paused = true;
      }
      cv_.notify_all();
      // After pause returns no callback runs until the next play.
      if (std::this_thread::get_id() != worker_id_) cv_.wait(lk, [&] { return !in_callback_; });
    }
    if (paused) {
      if (running_marked_.exchange(false)) platform::core_audio_internal::device_stream_running(device_.id, false);
      platform::journal_record_stream({id_, device_.id, input_, platform::StreamRecord::Event::Paused, host_now_ns()});
    }
    return {};
  }

 private:
  void run() {
    worker_id_ = std::this_thread::get_id();
    const std::uint16_t ch = config_.channels;
    const std::uint32_t rate = config_.sample_rate;
    const double device_rate = rate * (1.0 + device_.rate_error);
    std::vector<float> frames(static_cast<std::size_t>(buffer_frames_) * ch);
    std::vector<std::uint8_t> bytes(frames.size() * sample_size(format_));
    std::uint64_t frames_done = 0, anchor_frames = 0, buffers = 0;
    std::uint64_t anchor_host = 0;
    std::int64_t jump = 0;
    bool stalled = false, error_sent = false;
    std::chrono::steady_clock::time_point anchor_wall;
    const DeviceFault* stall = find_fault(device_, DeviceFault::Kind::Stall);
    const DeviceFault* stream_error = find_fault(device_, DeviceFault::Kind::StreamError);
    std::vector<const DeviceFault*> jumps;
    for (const auto& f : device_.faults)
      if (f.kind == DeviceFault::Kind::TimestampJump) jumps.push_back(&f);

    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return closing_ || (playing_ && !stalled); });
      if (closing_) return;
      if (restart_) {
        restart_ = false;
        anchor_host = host_now_ns();
        anchor_wall = std::chrono::steady_clock::now();
        anchor_frames = frames_done;
        if (input_) source_->start_at(anchor_host);
      }
      const std::uint64_t n = buffer_frames_;
      const double elapsed_s = static_cast<double>(frames_done + n - anchor_frames) / device_rate;
      if (speed_ > 0) {
        auto due = anchor_wall + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(elapsed_s / speed_));
        if (cv_.wait_until(lk, due, [&] { return closing_ || !playing_; })) continue;
      }
      if (stall && buffers >= stall->after_buffers) {
        stalled = true;
        continue;
      }
      for (const auto* j : jumps)
        if (buffers == j->after_buffers) jump += j->jump_ns;
      const std::uint64_t cycle_host =
          static_cast<std::uint64_t>(static_cast<std::int64_t>(anchor_host + static_cast<std::uint64_t>(elapsed_s * 1e9)) + jump);
      const std::uint64_t duration_ns = n * 1000000000ull / rate;
      in_callback_ = true;
      lk.unlock();

      if (input_) {
        source_->read(frames.data(), n);
        for (std::size_t i = 0; i < frames.size(); ++i) write_sample(format_, frames[i], bytes.data() + i * sample_size(format_));
        Data d{bytes.data(), frames.size(), format_};
        SendWatch::Scope watching(&consumers_);
        in_cb_(d, InputCallbackInfo{cycle_host - duration_ns});
      } else {
        std::fill(bytes.begin(), bytes.end(), 0);
        Data d{bytes.data(), frames.size(), format_};
        out_cb_(d, OutputCallbackInfo{cycle_host - duration_ns});
        std::lock_guard plk(played().mu);
        auto& p = *played_;
        std::size_t room = record_limit_bytes_ > p.bytes.size() ? record_limit_bytes_ - p.bytes.size() : 0;
        p.bytes.insert(p.bytes.end(), bytes.begin(), bytes.begin() + std::min(room, bytes.size()));
        p.frames_played += n;
        if (p.buffers == 0) p.first_buffer_ns = cycle_host - duration_ns;
        p.last_buffer_ns = cycle_host - duration_ns;
        ++p.buffers;
      }
      ++buffers;
      if (stream_error && !error_sent && buffers >= stream_error->after_buffers) {
        error_sent = true;
        err_cb_(stream_error->message);
      }
      if (speed_ == 0 && !input_) std::this_thread::yield();

      lk.lock();
      in_callback_ = false;
      frames_done += n;
      cv_.notify_all();
      // Unpaced input waits for whoever reads what its callback passed on,
      // so that reader's queue stays short however slow the reader is.
      if (speed_ == 0 && input_)
        while (!closing_ && playing_ && consumers_.max_pending() > kUnpacedLeadBuffers)
          cv_.wait_for(lk, std::chrono::milliseconds(1));
    }
  }

  SceneDevice device_;
  bool input_;
  StreamConfig config_;
  SampleFormat format_;
  double speed_;
  std::unique_ptr<SignalGenerator> source_;
  InputDataCallback in_cb_;
  OutputDataCallback out_cb_;
  ErrorCallback err_cb_;
  std::uint64_t id_;
  std::uint32_t buffer_frames_ = 512;
  std::shared_ptr<PlayedAudio> played_;
  std::size_t record_limit_bytes_ = 0;
  SendWatch consumers_;  // the channels the input callback feeds

  std::mutex mu_;
  std::condition_variable cv_;
  bool playing_ = false, closing_ = false, restart_ = false, in_callback_ = false;
  std::atomic<bool> running_marked_{false};
  JoinHandle<void> worker_;
  std::atomic<std::thread::id> worker_id_{};
};

class SimDevice final : public Device {
 public:
  SimDevice(SceneDevice d, double speed, std::uint32_t record_limit)
      : d_(std::move(d)), speed_(speed), record_limit_(record_limit) {}

  Result<std::string> name() const override {
    if (auto f = find_fault(d_, DeviceFault::Kind::NameError)) return fail(f->message);
    return d_.name;
  }

  Result<std::vector<SupportedStreamConfigRange>> supported_input_configs() const override { return ranges(true); }
  Result<std::vector<SupportedStreamConfigRange>> supported_output_configs() const override { return ranges(false); }
  Result<SupportedStreamConfig> default_input_config() const override { return default_config(true); }
  Result<SupportedStreamConfig> default_output_config() const override { return default_config(false); }

  Result<std::unique_ptr<Stream>> build_input_stream(const StreamConfig& config, SampleFormat format,
                                                     InputDataCallback data, ErrorCallback error) override {
    return build(true, config, format, std::move(data), nullptr, std::move(error));
  }
  Result<std::unique_ptr<Stream>> build_output_stream(const StreamConfig& config, SampleFormat format,
                                                      OutputDataCallback data, ErrorCallback error) override {
    return build(false, config, format, nullptr, std::move(data), std::move(error));
  }

 private:
  const platform::DeviceSide* side(bool input) const { return input ? (d_.input ? &*d_.input : nullptr) : (d_.output ? &*d_.output : nullptr); }

  Result<std::vector<SupportedStreamConfigRange>> ranges(bool input) const {
    if (auto f = find_fault(d_, DeviceFault::Kind::ConfigsError)) return fail(f->message);
    std::vector<SupportedStreamConfigRange> out;
    if (const auto* s = side(input))
      for (const auto& c : s->configs) {
        BufferSize b;
        if (c.buffer_size) b = BufferSizeRange{c.buffer_size->first, c.buffer_size->second};
        out.push_back({c.channels, c.min_sample_rate, c.max_sample_rate, b, c.sample_format});
      }
    return out;
  }

  Result<SupportedStreamConfig> default_config(bool input) const {
    if (auto f = find_fault(d_, DeviceFault::Kind::ConfigsError)) return fail(f->message);
    const auto* s = side(input);
    if (!s) return fail(input ? "The device does not support input" : "The device does not support output");
    double rate = nominal_rate(d_.id);
    if (rate <= 0) rate = d_.nominal_sample_rate;
    BufferSize b;
    for (const auto& c : s->configs)
      if (c.channels == s->default_channels && c.sample_format == s->default_format && c.buffer_size)
        b = BufferSizeRange{c.buffer_size->first, c.buffer_size->second};
    return SupportedStreamConfig{s->default_channels, static_cast<std::uint32_t>(rate), b, s->default_format};
  }

  Result<std::unique_ptr<Stream>> build(bool input, const StreamConfig& config, SampleFormat format,
                                        InputDataCallback in_cb, OutputDataCallback out_cb, ErrorCallback err_cb) {
    if (auto f = find_fault(d_, DeviceFault::Kind::BuildError)) return fail(f->message);
    const auto* s = side(input);
    if (!s) return fail(input ? "The device does not support input" : "The device does not support output");
    bool supported = false;
    for (const auto& c : s->configs)
      supported = supported || (c.channels == config.channels && c.sample_format == format &&
                                c.min_sample_rate <= config.sample_rate && config.sample_rate <= c.max_sample_rate);
    if (!supported) return fail("The requested stream configuration is not supported by the device");
    if (auto r = switch_nominal_rate(d_.id, config.sample_rate); !r) return fail(r.error());
    std::unique_ptr<SignalGenerator> source;
    if (input) {
      auto g = SignalGenerator::create(s->source, config.sample_rate, config.channels);
      if (!g) return fail(g.error());
      source = std::move(*g);
    }
    auto stream = std::make_unique<SimStream>(d_, input, config, format, speed_, std::move(source), std::move(in_cb),
                                              std::move(out_cb), std::move(err_cb), record_limit_);
    stream->start_thread();
    return std::unique_ptr<Stream>(std::move(stream));
  }

  SceneDevice d_;
  double speed_;
  std::uint32_t record_limit_;
};

class SimHost final : public Host {
 public:
  explicit SimHost(std::shared_ptr<const platform::Scene> scene) : scene_(std::move(scene)) {}

  Result<std::vector<std::shared_ptr<Device>>> devices() override {
    std::vector<std::shared_ptr<Device>> out;
    for (const auto& d : scene_->audio.devices) out.push_back(make(d));
    return out;
  }
  std::shared_ptr<Device> default_input_device() override { return by_default(platform::kAudioHardwarePropertyDefaultInputDevice, true); }
  std::shared_ptr<Device> default_output_device() override { return by_default(platform::kAudioHardwarePropertyDefaultOutputDevice, false); }

 private:
  std::shared_ptr<Device> make(const SceneDevice& d) {
    return std::make_shared<SimDevice>(d, scene_->audio.pacing.speed, scene_->audio.output_record_limit_frames);
  }
  // The default device as the Core Audio stand-in reports it now, so that a
  // scripted change of the default device is seen here too.
  std::shared_ptr<Device> by_default(platform::AudioObjectPropertySelector sel, bool input) {
    platform::AudioObjectPropertyAddress a{sel, platform::kAudioObjectPropertyScopeGlobal, 0};
    platform::AudioObjectID id = 0;
    platform::UInt32 size = sizeof id;
    if (platform::AudioObjectGetPropertyData(platform::kAudioObjectSystemObject, &a, 0, nullptr, &size, &id) != platform::noErr)
      return nullptr;
    const SceneDevice* d = scene_->find_device(id);
    if (!d || !(input ? d->input.has_value() : d->output.has_value())) return nullptr;
    return make(*d);
  }
  std::shared_ptr<const platform::Scene> scene_;
};

}  // namespace

std::shared_ptr<Host> simulated_host() { return std::make_shared<SimHost>(platform::active_scene()); }

std::vector<PlayedAudio> simulated_played_audio() {
  auto& r = played();
  std::lock_guard lk(r.mu);
  std::vector<PlayedAudio> out;
  if (r.generation != platform::scene_generation()) return out;
  for (const auto& e : r.entries) out.push_back(*e);
  return out;
}

}  // namespace tarvex::audio_io
