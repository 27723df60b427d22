#include "tarvex_voice/fake_voice.hpp"

#include <grpc/compression.h>
#include <grpcpp/generic/async_generic_service.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <algorithm>
#include <atomic>
#include <deque>
#include <set>
#include <stdexcept>
#include <thread>

#include "tarvex_voice/grpc.hpp"
#include "tsan.hpp"

// gRPC's own accessors of what the transport saw of a call; exported by
// libgrpc but not declared in its installed headers.
std::uint32_t grpc_call_test_only_get_message_flags(grpc_call* call);
grpc_compression_algorithm grpc_call_test_only_get_compression_algorithm(grpc_call* call);
std::uint32_t grpc_call_test_only_get_encodings_accepted_by_peer(grpc_call* call);

namespace tarvex::fake_voice {

struct Script::Step {
  enum class Condition { None, AfterRequests, OnRequest, OnHalfClose, AfterCalls, OnSignal };
  enum class Action { Send, Finish, Hold, PauseReading, ResumeReading };
  Condition condition = Condition::None;
  std::size_t requests = 0;
  std::function<bool(const RequestRecord&)> match;
  std::string method;  // AfterCalls; OnSignal: the latch's name
  std::chrono::milliseconds delay{0};
  Action action = Action::Finish;
  std::string bytes;
  grpc::Status status;
};

namespace {

constexpr std::string_view kServicePrefix = "/brimsa.tarvexvoice.v1.TarvexVoiceService/";
constexpr std::uint32_t kCompressedMessageFlag = 0x80000000u;  // GRPC_WRITE_INTERNAL_COMPRESS

std::string full_method(std::string_view method) {
  if (method.starts_with('/')) return std::string(method);
  return std::string(kServicePrefix) + std::string(method);
}

std::string compression_name(grpc_compression_algorithm a) {
  const char* name = nullptr;
  if (!grpc_compression_algorithm_name(a, &name) || !name) return "unknown";
  return name;
}

std::vector<std::string> accepted_names(std::uint32_t bits) {
  std::vector<std::string> out;
  for (int a = 0; a < GRPC_COMPRESS_ALGORITHMS_COUNT; ++a)
    if (bits & (1u << a)) out.push_back(compression_name(static_cast<grpc_compression_algorithm>(a)));
  return out;
}

int port_of_peer(const std::string& peer) {
  auto colon = peer.rfind(':');
  if (colon == std::string::npos) return 0;
  try {
    return std::stoi(peer.substr(colon + 1));
  } catch (const std::exception&) {
    return 0;
  }
}

std::string to_bytes(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// gRPC's "deflate" is the zlib format, "gzip" the gzip one.
std::optional<std::string> inflate_message(const std::string& in, bool gzip) {
  z_stream zs{};
  if (inflateInit2(&zs, gzip ? 16 + MAX_WBITS : MAX_WBITS) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  int rc = Z_OK;
  while (rc == Z_OK) {
    char buf[16384];
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

const google::protobuf::Descriptor* request_type(const std::string& method) {
  static const auto* service = pb::PingRequest::descriptor()->file()->FindServiceByName("TarvexVoiceService");
  if (!service || !method.starts_with(kServicePrefix)) return nullptr;
  const auto* m = service->FindMethodByName(method.substr(kServicePrefix.size()));
  return m ? m->input_type() : nullptr;
}

std::shared_ptr<const Message> parse_request(const google::protobuf::Descriptor* type, const std::string& bytes) {
  if (!type) return nullptr;
  const Message* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
  if (!prototype) return nullptr;
  std::shared_ptr<Message> m(prototype->New());
  if (!m->ParseFromString(bytes)) return nullptr;
  return m;
}

}  // namespace

std::vector<std::string> CallRecord::metadata_values(const std::string& key) const {
  std::vector<std::string> out;
  auto [b, e] = metadata.equal_range(key);
  for (auto it = b; it != e; ++it) out.push_back(it->second);
  return out;
}

// ---- Script ----

Script& Script::add(std::shared_ptr<Step> step) {
  if (pending_) {
    step->condition = pending_->condition;
    step->requests = pending_->requests;
    step->match = std::move(pending_->match);
    step->method = std::move(pending_->method);
    step->delay = pending_->delay;
    pending_.reset();
  }
  steps_.push_back(std::move(step));
  return *this;
}

Script& Script::after_requests(std::size_t n) {
  if (!pending_) pending_ = std::make_shared<Step>();
  pending_->condition = Step::Condition::AfterRequests;
  pending_->requests = n;
  return *this;
}

Script& Script::on_request(std::function<bool(const RequestRecord&)> match) {
  if (!pending_) pending_ = std::make_shared<Step>();
  pending_->condition = Step::Condition::OnRequest;
  pending_->match = std::move(match);
  return *this;
}

Script& Script::on_end_of_stream() { return on_request_of("end_of_stream"); }

Script& Script::on_request_of(std::string name) {
  return on_request([name = std::move(name)](const RequestRecord& r) {
    if (!r.decoded) return false;
    const auto* field = r.decoded->GetDescriptor()->FindFieldByName(name);
    return field && r.decoded->GetReflection()->HasField(*r.decoded, field);
  });
}

Script& Script::on_half_close() {
  if (!pending_) pending_ = std::make_shared<Step>();
  pending_->condition = Step::Condition::OnHalfClose;
  return *this;
}

Script& Script::after_calls(std::string method, std::size_t n) {
  if (!pending_) pending_ = std::make_shared<Step>();
  pending_->condition = Step::Condition::AfterCalls;
  pending_->method = full_method(method);
  pending_->requests = n;
  return *this;
}

Script& Script::on_signal(std::string name) {
  if (!pending_) pending_ = std::make_shared<Step>();
  pending_->condition = Step::Condition::OnSignal;
  pending_->method = std::move(name);
  return *this;
}

Script& Script::delay(std::chrono::milliseconds d) {
  if (!pending_) pending_ = std::make_shared<Step>();
  pending_->delay = d;
  return *this;
}

Script& Script::send(const Message& response) { return send_raw(voice::encode_message(response)); }

Script& Script::send_raw(std::string bytes) {
  auto s = std::make_shared<Step>();
  s->action = Step::Action::Send;
  s->bytes = std::move(bytes);
  return add(std::move(s));
}

Script& Script::finish(grpc::Status status) {
  auto s = std::make_shared<Step>();
  s->action = Step::Action::Finish;
  s->status = std::move(status);
  return add(std::move(s));
}

Script& Script::hold() {
  auto s = std::make_shared<Step>();
  s->action = Step::Action::Hold;
  return add(std::move(s));
}

Script& Script::pause_reading() {
  auto s = std::make_shared<Step>();
  s->action = Step::Action::PauseReading;
  return add(std::move(s));
}

Script& Script::resume_reading() {
  auto s = std::make_shared<Step>();
  s->action = Step::Action::ResumeReading;
  return add(std::move(s));
}

Script Script::answer(const Message& response) { return Script().after_requests(1).send(response).finish(); }
Script Script::answer_raw(std::string bytes) { return Script().after_requests(1).send_raw(std::move(bytes)).finish(); }
Script Script::status(grpc::StatusCode code, std::string message) {
  return Script().after_requests(1).finish(grpc::Status(code, std::move(message)));
}
Script Script::ok_without_message() { return Script().after_requests(1).finish(); }
Script Script::held() { return Script().hold(); }

// ---- the server ----

class FakeCall;

struct FakeVoice::Impl {
  FakeVoiceOptions options;
  int port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  // Counts the journal's changes, so that a waiter sees one that came while
  // it was looking at its copy.
  std::uint64_t changes = 0;
  std::vector<std::shared_ptr<CallRecord>> journal;
  std::size_t next_id = 1;
  std::map<std::string, std::deque<Script>> queued;
  std::map<std::string, Script> defaults;
  std::set<std::string> signals;

  // Scripts run on this one thread; gRPC's callbacks only hand over to it.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread io_thread;

  // Calls whose scripts may wait for other calls; on the io thread only.
  std::set<FakeCall*> live;
  void poke_live();

  class Service;
  std::unique_ptr<Service> service;
  std::unique_ptr<grpc::Server> server;

  Script script_for(const std::string& method) {
    std::lock_guard lk(mu);
    if (auto it = queued.find(method); it != queued.end() && !it->second.empty()) {
      Script s = std::move(it->second.front());
      it->second.pop_front();
      return s;
    }
    if (auto it = defaults.find(method); it != defaults.end()) return it->second;
    return Script().finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not scripted: " + method));
  }

  // Changes a journal entry under the lock and wakes the waiters.
  template <class F>
  void update(CallRecord& record, F&& change) {
    {
      std::lock_guard lk(mu);
      change(record);
      ++changes;
    }
    changed.notify_all();
  }

  void start_server();
};

class FakeCall final : public grpc::ServerGenericBidiReactor {
 public:
  using Step = Script::Step;

  FakeCall(FakeVoice::Impl* impl, grpc::GenericCallbackServerContext* ctx)
      : impl_(impl), ctx_(ctx), timer_(impl->io), type_(request_type(ctx->method())) {
    record_ = std::make_shared<CallRecord>();
    record_->method = ctx->method();
    record_->client_port = port_of_peer(ctx->peer());
    for (const auto& [k, v] : ctx->client_metadata())
      record_->metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    record_->started = Clock::now();
    record_->compression = compression_name(grpc_call_test_only_get_compression_algorithm(ctx->c_call()));
    record_->accepted_encodings = accepted_names(grpc_call_test_only_get_encodings_accepted_by_peer(ctx->c_call()));
    steps_ = impl->script_for(record_->method).steps();
    {
      std::lock_guard lk(impl->mu);
      record_->id = impl->next_id++;
      impl->journal.push_back(record_);
      ++impl->changes;
    }
    impl->changed.notify_all();
    asio::post(impl_->io, [this] {
      start_read();
      advance();
      // A script waiting for calls of another method may go on now.
      impl_->poke_live();
      impl_->live.insert(this);
    });
    tsan_release(this);
  }

  // On the io thread.
  void poke() { advance(); }

  // gRPC calls these on its own threads; what this call wrote before it
  // started the operation is handed over inside libgrpc.
  void OnReadDone(bool ok) override {
    tsan_acquire(this);
    std::string bytes = ok ? to_bytes(read_buffer_) : std::string();
    // The flags belong to the last message received: read them before the
    // next read is started. gRPC's own decompression is off (it would clear
    // the flag), so compressed messages are inflated here.
    const bool compressed = ok && (grpc_call_test_only_get_message_flags(ctx_->c_call()) & kCompressedMessageFlag);
    const std::size_t wire_size = bytes.size();
    // A read that fails because the client cancelled is no half-close: the
    // client never said its requests were complete.
    const bool cancelled = !ok && ctx_->IsCancelled();
    if (compressed) {
      auto inflated = inflate_message(bytes, record_->compression == "gzip");
      bytes = inflated.value_or(std::string());
    }
    asio::post(impl_->io, [this, ok, cancelled, compressed, wire_size, bytes = std::move(bytes)]() mutable {
      reading_ = false;
      if (ok) {
        RequestRecord r{bytes, parse_request(type_, bytes), compressed, wire_size, Clock::now()};
        impl_->update(*record_, [&](CallRecord& c) { c.requests.push_back(std::move(r)); });
      } else {
        reads_over_ = true;
        if (!cancelled) impl_->update(*record_, [](CallRecord& c) { c.half_closed = true; });
      }
      // The script sees the request before the next read starts, so that a
      // pause it asks for holds back the very next request.
      advance();
      start_read();
    });
  }

  void OnWriteDone(bool) override {
    tsan_acquire(this);
    asio::post(impl_->io, [this] {
      writing_ = false;
      advance();
    });
  }

  void OnCancel() override {
    tsan_acquire(this);
    asio::post(impl_->io, [this] {
      impl_->update(*record_, [](CallRecord& c) { c.cancelled = true; });
      finish(grpc::Status::CANCELLED);
    });
  }

  void OnDone() override {
    tsan_acquire(this);
    asio::post(impl_->io, [this] {
      impl_->update(*record_, [](CallRecord& c) { c.ended = Clock::now(); });
      timer_.cancel();
      impl_->live.erase(this);
      delete this;
    });
  }

 private:
  void start_read() {
    if (reading_ || paused_ || reads_over_ || finished_) return;
    reading_ = true;
    tsan_release(this);
    StartRead(&read_buffer_);
  }

  void finish(grpc::Status status) {
    if (finished_) return;
    finished_ = true;
    impl_->update(*record_, [&](CallRecord& c) { c.status = status; });
    tsan_release(this);
    Finish(std::move(status));
  }

  bool ready(const Step& s) {
    std::lock_guard lk(impl_->mu);
    const auto& requests = record_->requests;
    switch (s.condition) {
      case Step::Condition::None:
        return true;
      case Step::Condition::AfterRequests:
        if (requests.size() < s.requests) return false;
        scanned_ = std::max(scanned_, s.requests);
        return true;
      case Step::Condition::OnHalfClose:
        return record_->half_closed;
      case Step::Condition::AfterCalls:
        return static_cast<std::size_t>(std::count_if(impl_->journal.begin(), impl_->journal.end(), [&](const auto& c) {
                 return c->method == s.method;
               })) >= s.requests;
      case Step::Condition::OnSignal:
        return impl_->signals.count(s.method) != 0;
      case Step::Condition::OnRequest:
        for (; scanned_ < requests.size(); ++scanned_)
          if (s.match(requests[scanned_])) {
            ++scanned_;
            return true;
          }
        return false;
    }
    return false;
  }

  void advance() {
    while (!finished_ && !held_ && !writing_ && next_ < steps_.size()) {
      const Step& s = *steps_[next_];
      // A condition is met once: conditions on requests use them up.
      if (!met_) {
        if (!ready(s)) return;
        met_ = true;
      }
      if (s.delay.count() > 0 && !delayed_) {
        if (waiting_) return;
        waiting_ = true;
        timer_.expires_after(s.delay);
        timer_.async_wait([this](std::error_code ec) {
          if (ec) return;  // cancelled: the call is done
          waiting_ = false;
          delayed_ = true;
          advance();
        });
        return;
      }
      delayed_ = false;
      met_ = false;
      ++next_;
      switch (s.action) {
        case Step::Action::Send:
          {
            grpc::Slice slice(s.bytes);
            write_buffer_ = grpc::ByteBuffer(&slice, 1);
          }
          writing_ = true;
          tsan_release(this);
          StartWrite(&write_buffer_);
          break;
        case Step::Action::Finish:
          finish(s.status);
          break;
        case Step::Action::Hold:
          held_ = true;
          break;
        case Step::Action::PauseReading:
          paused_ = true;
          break;
        case Step::Action::ResumeReading:
          paused_ = false;
          start_read();
          break;
      }
    }
    if (!finished_ && !held_ && !writing_ && next_ == steps_.size()) finish(grpc::Status::OK);
  }

  FakeVoice::Impl* impl_;
  grpc::GenericCallbackServerContext* ctx_;
  asio::steady_timer timer_;
  const google::protobuf::Descriptor* type_;
  std::shared_ptr<CallRecord> record_;
  std::vector<std::shared_ptr<const Step>> steps_;
  std::size_t next_ = 0;
  std::size_t scanned_ = 0;  // requests the conditions so far have used up
  grpc::ByteBuffer read_buffer_;
  grpc::ByteBuffer write_buffer_;
  bool reading_ = false, paused_ = false, reads_over_ = false;
  bool writing_ = false, finished_ = false, held_ = false;
  bool waiting_ = false, delayed_ = false, met_ = false;
};

void FakeVoice::Impl::poke_live() {
  // A poked call may end and leave the set.
  const std::vector<FakeCall*> calls(live.begin(), live.end());
  for (FakeCall* c : calls)
    if (live.count(c)) c->poke();
}

class FakeVoice::Impl::Service final : public grpc::CallbackGenericService {
 public:
  explicit Service(Impl* impl) : impl_(impl) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new FakeCall(impl_, ctx);
  }

 private:
  Impl* impl_;
};

void FakeVoice::Impl::start_server() {
  voice::install_library_logging();
  service = std::make_unique<Service>(this);
  grpc::ServerBuilder builder;
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (options.tls) {
    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back({options.tls->private_key_pem, options.tls->certificate_pem});
    creds = grpc::SslServerCredentials(tls);
  }
  int selected = 0;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), creds, &selected);
  builder.RegisterCallbackGenericService(service.get());
  // Keep-alive pings at any rate, also between calls: the client's settings
  // are under test, not the server's patience.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 0);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  builder.AddChannelArgument(GRPC_ARG_ENABLE_PER_MESSAGE_DECOMPRESSION, 0);
  // Fixed, small flow-control windows: a script that stops reading holds
  // the client back soon.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 64 * 1024);
  server = builder.BuildAndStart();
  if (!server || selected == 0) throw std::runtime_error("fake voice service: cannot listen on port " + std::to_string(port));
  port = selected;
}

FakeVoice::FakeVoice(FakeVoiceOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->port = impl_->options.port;
  impl_->io_thread = std::thread([io = &impl_->io] { io->run(); });
  pb::PingResponse pong;
  pong.set_pong("pong");
  pb::LabelPeopleResponse labelled;
  labelled.set_success(true);
  impl_->defaults.emplace(full_method("Ping"), Script::answer(pong));
  impl_->defaults.emplace(full_method("LabelPeople"), Script::answer(labelled));
  start();
}

FakeVoice::~FakeVoice() {
  stop();
  impl_->guard.reset();
  impl_->io_thread.join();
}

int FakeVoice::port() const { return impl_->port; }

std::string FakeVoice::url() const {
  return (impl_->options.tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

void FakeVoice::script(std::string_view method, Script script) {
  std::lock_guard lk(impl_->mu);
  impl_->queued[full_method(method)].push_back(std::move(script));
}

void FakeVoice::set_default(std::string_view method, Script script) {
  std::lock_guard lk(impl_->mu);
  impl_->defaults.insert_or_assign(full_method(method), std::move(script));
}

std::vector<CallRecord> FakeVoice::calls() const {
  std::lock_guard lk(impl_->mu);
  std::vector<CallRecord> out;
  for (const auto& c : impl_->journal) out.push_back(*c);
  return out;
}

std::vector<CallRecord> FakeVoice::calls(std::string_view method) const {
  const std::string m = full_method(method);
  std::vector<CallRecord> out;
  for (auto& c : calls())
    if (c.method == m) out.push_back(std::move(c));
  return out;
}

bool FakeVoice::wait_for(const std::function<bool(const std::vector<CallRecord>&)>& pred,
                         std::chrono::milliseconds limit) const {
  const auto until = Clock::now() + limit;
  std::unique_lock lk(impl_->mu);
  for (;;) {
    std::vector<CallRecord> snapshot;
    for (const auto& c : impl_->journal) snapshot.push_back(*c);
    const std::uint64_t seen = impl_->changes;
    lk.unlock();
    if (pred(snapshot)) return true;
    lk.lock();
    if (!impl_->changed.wait_until(lk, until, [&] { return impl_->changes != seen; })) {
      snapshot.clear();
      for (const auto& c : impl_->journal) snapshot.push_back(*c);
      lk.unlock();
      return pred(snapshot);
    }
  }
}

std::vector<CallRecord> FakeVoice::wait_for_calls(std::string_view method, std::size_t n,
                                                  std::chrono::milliseconds limit) const {
  const std::string m = full_method(method);
  (void)wait_for(
      [&](const std::vector<CallRecord>& all) {
        std::size_t k = 0;
        for (const auto& c : all) k += c.method == m;
        return k >= n;
      },
      limit);
  return calls(method);
}

void FakeVoice::clear_journal() {
  std::lock_guard lk(impl_->mu);
  impl_->journal.clear();
}

void FakeVoice::signal(const std::string& name) {
  {
    std::lock_guard lk(impl_->mu);
    impl_->signals.insert(name);
  }
  asio::post(impl_->io, [impl = impl_.get()] { impl->poke_live(); });
}

void FakeVoice::stop() {
  if (!impl_->server) return;
  // Open calls are cancelled at once; Shutdown returns when they are done.
  impl_->server->Shutdown(std::chrono::system_clock::now());
  impl_->server->Wait();
  impl_->server.reset();
  impl_->service.reset();
}

void FakeVoice::start() {
  if (!impl_->server) impl_->start_server();
}

void FakeVoice::restart() {
  stop();
  start();
}

bool FakeVoice::running() const { return impl_->server != nullptr; }

// ---- TLS ----

TlsIdentity make_tls_identity(const std::vector<std::string>& dns_names, const TlsIdentity* issuer) {
  auto fail = [](const char* what) -> TlsIdentity { throw std::runtime_error(std::string("test certificate: ") + what); };
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!key) return fail("key");
  std::unique_ptr<X509, decltype(&X509_free)> issuer_cert(nullptr, &X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> issuer_key(nullptr, &EVP_PKEY_free);
  if (issuer) {
    auto read = [](const std::string& pem, auto reader) {
      std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
      return reader(bio.get());
    };
    issuer_cert.reset(read(issuer->certificate_pem, [](BIO* b) { return PEM_read_bio_X509(b, nullptr, nullptr, nullptr); }));
    issuer_key.reset(
        read(issuer->private_key_pem, [](BIO* b) { return PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr); }));
    if (!issuer_cert || !issuer_key) return fail("issuer");
  }
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  X509_set_version(cert.get(), 2);
  static std::atomic<long> serial{1};
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial.fetch_add(1));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  const std::string cn = dns_names.empty() ? "fake-voice" : dns_names.front();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* signer = issuer ? issuer_cert.get() : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, signer, cert.get(), nullptr, nullptr, 0);
  const std::string constraints = issuer ? "critical,CA:FALSE" : "critical,CA:TRUE";
  const std::string usage = issuer ? "critical,digitalSignature" : "critical,digitalSignature,keyCertSign";
  for (auto [nid, value] : {std::pair{NID_basic_constraints, constraints}, std::pair{NID_key_usage, usage},
                            std::pair{NID_subject_alt_name, san}}) {
    if (value.empty()) continue;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    if (!ext) return fail("extension");
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (!X509_sign(cert.get(), issuer ? issuer_key.get() : key.get(), EVP_sha256())) return fail("sign");
  auto pem = [](auto write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    write(bio.get());
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
  };
  TlsIdentity id;
  id.certificate_pem = pem([&](BIO* b) { PEM_write_bio_X509(b, cert.get()); });
  id.private_key_pem =
      pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  return id;
}

}  // namespace tarvex::fake_voice
