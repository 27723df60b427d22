#pragma once
// A fake Tarvex Voice service for tests: a real gRPC server on 127.0.0.1 (a
// free port unless one is given) whose calls follow scripts and are written
// to a journal. It speaks raw bytes both ways (the generic callback service),
// so a script can answer anything, also bytes no real service would send.
//
//   FakeVoice fake;
//   fake.script("LabelPeople", Script::status(grpc::StatusCode::PERMISSION_DENIED, "no"));
//   fake.script("StreamMeeting", Script().after_requests(1).send(init).on_end_of_stream().send(result).finish());
//   ... the client calls fake.url() ...
//   auto calls = fake.wait_for_calls("LabelPeople", 1);
//
// A method without a queued script answers with its default: Ping and
// LabelPeople answer successfully, every other method finishes UNIMPLEMENTED
// (set_default changes that).
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brimsa/tarvexvoice/v1/tarvex_voice.pb.h"

namespace tarvex::fake_voice {

namespace pb = ::brimsa::tarvexvoice::v1;
using Clock = std::chrono::steady_clock;
using Message = google::protobuf::Message;

struct RequestRecord {
  std::string raw;                         // message bytes, decompressed
  std::shared_ptr<const Message> decoded;  // the method's request type; null when the bytes do not parse
  bool compressed = false;                 // the frame carried the compressed flag
  std::size_t wire_size = 0;               // bytes of the message as sent
  Clock::time_point at;

  template <class M>
  const M& as() const {
    return dynamic_cast<const M&>(*decoded);
  }
};

struct CallRecord {
  std::size_t id = 0;  // calls in order of arrival, from 1
  std::string method;  // the full path, "/brimsa.tarvexvoice.v1.TarvexVoiceService/Ping"
  int client_port = 0;
  std::multimap<std::string, std::string> metadata;
  Clock::time_point started;
  std::string compression;                      // encoding of the request messages ("identity", "deflate")
  std::vector<std::string> accepted_encodings;  // what the client said it accepts
  std::vector<RequestRecord> requests;
  bool half_closed = false;
  bool cancelled = false;                // the client (or a deadline, or the fake's stop) ended the call
  std::optional<grpc::Status> status;    // what the fake finished the call with
  std::optional<Clock::time_point> ended;

  std::string short_method() const { return method.substr(method.rfind('/') + 1); }
  std::vector<std::string> metadata_values(const std::string& key) const;
};

// What one call does, step by step. Each action may wait for a condition and
// then a delay; a script that runs out of steps finishes the call with OK.
// Requests are read as they come unless reading is paused.
class Script {
 public:
  // Conditions for the next action.
  Script& after_requests(std::size_t n);  // n requests read in all
  // A request after those earlier conditions used up matches.
  Script& on_request(std::function<bool(const RequestRecord&)> match);
  Script& on_end_of_stream();  // a request whose `end_of_stream` variant is set
  // A request whose field (a oneof variant: "start", "audio_chunk",
  // "config_stream" ...) is set.
  Script& on_request_of(std::string field);
  Script& on_half_close();     // the client has no more requests
  // The fake has had `n` calls of `method` ("Ping" or the full path) in all,
  // counted like calls() counts them.
  Script& after_calls(std::string method, std::size_t n);
  // The test has called FakeVoice::signal(name) (a latch: it stays raised).
  Script& on_signal(std::string name);
  Script& delay(std::chrono::milliseconds d);

  // Actions.
  Script& send(const Message& response);
  Script& send_raw(std::string bytes);
  Script& finish(grpc::Status status = grpc::Status::OK);
  Script& hold();  // nothing more: the call stays open until the client ends it or the fake stops
  Script& pause_reading();
  Script& resume_reading();

  // Unary calls: each acts once the request has arrived.
  static Script answer(const Message& response);
  static Script answer_raw(std::string bytes);
  static Script status(grpc::StatusCode code, std::string message);
  static Script ok_without_message();
  static Script held();

  struct Step;
  const std::vector<std::shared_ptr<const Step>>& steps() const { return steps_; }

 private:
  Script& add(std::shared_ptr<Step> step);
  std::vector<std::shared_ptr<const Step>> steps_;
  std::shared_ptr<Step> pending_;
};

// A certificate and its key, made at test time.
struct TlsIdentity {
  std::string certificate_pem;
  std::string private_key_pem;
};
// Without an issuer the certificate is self-signed, a CA usable as its own
// trust anchor; with one it is a server certificate signed by that CA.
TlsIdentity make_tls_identity(const std::vector<std::string>& dns_names, const TlsIdentity* issuer = nullptr);

struct FakeVoiceOptions {
  int port = 0;  // 0: a free port
  std::optional<TlsIdentity> tls;
};

class FakeVoice {
 public:
  explicit FakeVoice(FakeVoiceOptions options = {});
  ~FakeVoice();
  FakeVoice(const FakeVoice&) = delete;
  FakeVoice& operator=(const FakeVoice&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>", or "https://localhost:<port>" with TLS.
  std::string url() const;

  // The script of the next call of `method` ("Ping" or the full path); calls
  // take queued scripts in order.
  void script(std::string_view method, Script script);
  void set_default(std::string_view method, Script script);

  std::vector<CallRecord> calls() const;
  std::vector<CallRecord> calls(std::string_view method) const;
  // Waits until `method` has had `n` calls (ended or not) and returns them all.
  std::vector<CallRecord> wait_for_calls(std::string_view method, std::size_t n,
                                         std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
  bool wait_for(const std::function<bool(const std::vector<CallRecord>&)>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
  void clear_journal();
  // Raises the latch `name` that on_signal waits for.
  void signal(const std::string& name);

  // Stops serving (open calls are cancelled, connections closed) and starts
  // again on the same port.
  void stop();
  void start();
  void restart();
  bool running() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvex::fake_voice
