// A replay's offline upload of 10 minutes of audio (4 688 chunks of
// 2 x 4 096 bytes) to the fake service on loopback: through the meeting
// worker (session channel, bridge, worker queue, request queue, polling to
// "completed"), and as a plain gRPC client stream writing the same requests
// one after the other on the same channel. Reports messages per second and
// the peak growth of resident memory during a run. The fake keeps every
// request it reads (raw and decoded) in its journal: about twice the audio,
// reported as fake_journal_MB, is part of both peaks.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <grpcpp/generic/generic_stub.h>

#include "meeting/grpc_worker/worker.hpp"
#include "runtime.hpp"
#include "tarvex_voice/codec.hpp"
#include "tarvex_voice/fake_offline.hpp"
#include "tarvex_voice/global_client.hpp"

namespace {

using namespace tarvex;
using namespace tarvex::fake_voice;
using namespace std::chrono_literals;

constexpr std::uint64_t kChunks = 4688;  // 10 minutes of 128 ms chunks
constexpr std::size_t kTrackBytes = 4096;

std::size_t resident_bytes() {
  std::ifstream in("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// The highest resident size seen while it runs, above the size at its start.
class PeakRss {
 public:
  PeakRss() : base_(resident_bytes()), peak_(base_) {
    thread_ = std::thread([this] {
      while (!stop_) {
        const std::size_t now = resident_bytes();
        if (now > peak_) peak_ = now;
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  double stop_mb() {
    stop_ = true;
    thread_.join();
    return static_cast<double>(peak_ - base_) / (1024.0 * 1024.0);
  }

 private:
  std::size_t base_;
  std::atomic<std::size_t> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::vector<std::uint8_t> track(std::uint64_t id, std::uint8_t salt) {
  std::vector<std::uint8_t> v(kTrackBytes);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>((id * 31 + i * 7 + salt) & 0xff);
  return v;
}

std::vector<MeetingWorkerMessage> meeting() {
  std::vector<MeetingWorkerMessage> out;
  out.reserve(kChunks + 1);
  for (std::uint64_t i = 0; i < kChunks; ++i) out.push_back(MeetingWorkerAudio{track(i, 1), track(i, 2), i});
  out.push_back(MeetingWorkerEndOfStream{});
  return out;
}

double journal_mb(const FakeVoice& fake) {
  std::size_t bytes = 0;
  for (const auto& c : fake.calls("SubmitOfflineMeeting"))
    for (const auto& r : c.requests) bytes += 2 * r.raw.size();
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// One fake for the whole run; every SubmitOfflineMeeting gets a job that is
// done at its first poll.
FakeVoice& fake() {
  static FakeVoice* f = [] {
    auto* v = new FakeVoice();
    v->set_default("SubmitOfflineMeeting", submit_answers(at_end_of_stream(), "bench-job"));
    v->set_default("GetOfflineMeetingJob", Script::answer(job_response(3, 1.0, true)));
    return v;
  }();
  return *f;
}

VoiceServiceClient client() {
  if (!init_app_runtime()) std::abort();
  auto f = asio::co_spawn(app_runtime().io(), voice_client_connect(fake().url(), 5s, 10s, 1s), asio::use_future);
  auto c = f.get();
  if (!c) std::abort();
  return *c;
}

voice::pb::MeetingRequest request_of(const MeetingWorkerMessage& m) {
  voice::pb::MeetingRequest r;
  if (auto* a = std::get_if<MeetingWorkerAudio>(&m)) {
    auto* chunk = r.mutable_audio_chunk();
    chunk->set_mic_audio(std::string(a->mic_pcm.begin(), a->mic_pcm.end()));
    chunk->set_sys_audio(std::string(a->system_pcm.begin(), a->system_pcm.end()));
    chunk->set_sequence_id(a->sequence_id);
  } else {
    r.mutable_end_of_stream();
  }
  return r;
}

asio::awaitable<bool> upload_on_one_call(VoiceServiceClient c, std::vector<MeetingWorkerMessage> messages) {
  voice::CallOptions options;
  options.token = "bench-token";
  auto call = co_await voice::VoiceCall::start(c, std::string(voice::kSubmitOfflineMeetingMethod), std::move(options));
  if (!call) co_return false;
  voice::pb::MeetingRequest start;
  start.mutable_start()->set_session_id("bench");
  bool ok = co_await call->send(voice::encode_message(start));
  for (const auto& m : messages) ok = ok && co_await call->send(voice::encode_message(request_of(m)));
  call->close_send();
  auto response = co_await call->read();
  grpc::Status status = co_await call->finish();
  co_return ok && response && status.ok();
}

// The request queue alone: the same requests from one task straight into
// the call the worker uses, without the session channel, the bridge and the
// worker queue in front of it.
void BM_OfflineUploadOnTheCallAlone(benchmark::State& state) {
  VoiceServiceClient c = client();
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fake().clear_journal();
    auto messages = meeting();
    malloc_trim(0);
    state.ResumeTiming();
    PeakRss rss;
    auto f = asio::co_spawn(app_runtime().io(), upload_on_one_call(c, std::move(messages)), asio::use_future);
    const bool ok = f.get();
    peak = std::max(peak, rss.stop_mb());
    if (!ok) state.SkipWithError("the upload failed");
  }
  state.counters["msgs_per_s"] = benchmark::Counter(double(kChunks) * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["peak_rss_MB"] = peak;
  state.counters["fake_journal_MB"] = journal_mb(fake());
}

void BM_OfflineUploadThroughTheWorker(benchmark::State& state) {
  setenv("TARVEX_VOICE_GRPC_URL", fake().url().c_str(), 1);
  setenv("TARVEX_VOICE_OFFLINE_POLL_INTERVAL_MS", "1", 1);
  (void)client();  // the cached channel the worker will use
  double peak = 0, journal = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fake().clear_journal();
    auto messages = meeting();
    malloc_trim(0);  // so that memory freed by an earlier run is not reused unseen
    state.ResumeTiming();
    PeakRss rss;
    MeetingWorkerSettings s;
    s.expected_chunks = kChunks;
    s.grpc_url = fake().url();
    s.token = "bench-token";
    s.session_id = "bench";
    s.user_id = "u";
    s.offline = true;
    auto [events_tx, events_rx] = channel<std::string>();
    auto worker = spawn_transcript_grpc_worker(std::move(s), std::move(events_tx));
    if (!worker) std::abort();
    std::thread producer([sender = std::move(worker->sender), messages = std::move(messages)]() mutable {
      for (auto& m : messages) (void)sender.send(std::move(m));
    });
    bool completed = false;
    while (auto e = events_rx.recv()) {
      if (e->find("\"completed\"") != std::string::npos) completed = true;
      if (completed || e->find("\"error\":\"") != std::string::npos) break;
    }
    producer.join();
    (void)worker->join.join();
    peak = std::max(peak, rss.stop_mb());
    if (!completed) state.SkipWithError("the upload did not complete");
    state.PauseTiming();
    journal = journal_mb(fake());
    state.ResumeTiming();
  }
  state.counters["msgs_per_s"] = benchmark::Counter(double(kChunks) * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["peak_rss_MB"] = peak;
  state.counters["fake_journal_MB"] = journal;
}

// What the same requests cost as a plain client stream: each written as soon
// as the one before has gone, on the worker's channel, with no queue between.
void BM_OfflineUploadPlainClientStream(benchmark::State& state) {
  VoiceServiceClient c = client();
  grpc::GenericStub stub(c.channel());
  double peak = 0, journal = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fake().clear_journal();
    auto messages = meeting();
    malloc_trim(0);  // so that memory freed by an earlier run is not reused unseen
    state.ResumeTiming();
    PeakRss rss;
    grpc::ClientContext context;
    context.AddMetadata("token", "bench-token");
    grpc::CompletionQueue cq;
    auto stream = stub.PrepareCall(&context, std::string(voice::kSubmitOfflineMeetingMethod), &cq);
    void* tag = nullptr;
    bool ok = false;
    auto wait = [&] { return cq.Next(&tag, &ok) && ok; };
    stream->StartCall(reinterpret_cast<void*>(1));
    bool alive = wait();
    auto write = [&](const voice::pb::MeetingRequest& r) {
      grpc::Slice slice(voice::encode_message(r));
      grpc::ByteBuffer buffer(&slice, 1);
      stream->Write(buffer, reinterpret_cast<void*>(2));
      alive = alive && wait();
    };
    voice::pb::MeetingRequest start;
    start.mutable_start()->set_session_id("bench");
    write(start);
    for (const auto& m : messages) write(request_of(m));
    stream->WritesDone(reinterpret_cast<void*>(3));
    (void)wait();
    grpc::ByteBuffer response;
    stream->Read(&response, reinterpret_cast<void*>(4));
    const bool answered = wait();
    grpc::Status status;
    stream->Finish(&status, reinterpret_cast<void*>(5));
    (void)wait();
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
    peak = std::max(peak, rss.stop_mb());
    if (!alive || !answered || !status.ok()) state.SkipWithError("the plain upload failed");
    state.PauseTiming();
    journal = journal_mb(fake());
    state.ResumeTiming();
  }
  state.counters["msgs_per_s"] = benchmark::Counter(double(kChunks) * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["peak_rss_MB"] = peak;
  state.counters["fake_journal_MB"] = journal;
}

BENCHMARK(BM_OfflineUploadThroughTheWorker)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_OfflineUploadOnTheCallAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_OfflineUploadPlainClientStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
