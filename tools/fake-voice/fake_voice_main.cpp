// fake-voice: the tests' fake speech service as a program, for trying the
// recorder by hand (through tarvex-host) and for tests in other languages.
//
//   fake-voice [--port N] [--tls-dir DIR] [--stream MODE] [--hold METHOD]... [--status METHOD CODE MESSAGE]...
//              [--fail-first METHOD REQUESTS CODE MESSAGE]...
//
// Serves on 127.0.0.1 (a free port unless --port). --tls-dir makes a
// certificate for "localhost" and writes it to DIR/cert.pem, the anchor a
// client needs (SSL_CERT_FILE). Prints {"url": ..., "port": ...} first, then
// one JSON line per call once it has ended. StreamMeeting and StreamDictation
// answer every start with an empty transcript and the end of the audio with a
// result (a dictation's with the text "fake dictation"); SubmitOfflineMeeting
// answers the end of the upload with a job id, and GetOfflineMeetingJob
// reports that job finished with an empty transcript. --stream changes how
// both live streams answer: "init-after-audio" (the start state only once the
// first audio chunk has come), "no-init" (reads everything, never answers) or
// "no-read" (the start state, then it reads nothing more). --fail-first ends
// the first call of METHOD with CODE once it has read REQUESTS requests (0: at
// once). Reads commands on stdin, one per
// line: "stop", "start", "restart", "hold METHOD", "status METHOD CODE
// MESSAGE" (a script for the next call of METHOD), "quit". End of input quits.
#include <google/protobuf/util/json_util.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "rpc/sealed.hpp"
#include "tarvex_voice/fake_dictation.hpp"
#include "tarvex_voice/fake_offline.hpp"
#include "tarvex_voice/fake_voice.hpp"
#include "tarvex_voice/grpc.hpp"

using namespace tarvex;
using namespace tarvex::fake_voice;

namespace {

constexpr const char* kUsage =
    "usage: fake-voice [--port N] [--tls-dir DIR] [--stream answer|init-after-audio|no-init|no-read]\n"
    "                  [--hold METHOD]... [--status METHOD CODE MESSAGE]... [--fail-first METHOD REQUESTS CODE MESSAGE]...\n";

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "fake-voice: " << why << "\n"
            << kUsage;
  std::exit(2);
}

std::optional<grpc::StatusCode> code_named(const std::string& name) {
  for (int c = 0; c <= 16; ++c)
    if (voice::status_code_name(static_cast<grpc::StatusCode>(c)) == name) return static_cast<grpc::StatusCode>(c);
  return std::nullopt;
}

nlohmann::json call_json(const CallRecord& c) {
  nlohmann::json metadata = nlohmann::json::object();
  for (const auto& [k, v] : c.metadata) metadata[k].push_back(v);
  nlohmann::json requests = nlohmann::json::array();
  for (const auto& r : c.requests) {
    nlohmann::json decoded = nullptr;
    if (r.decoded) {
      std::string text;
      google::protobuf::util::JsonPrintOptions options;
      options.preserve_proto_field_names = true;
      if (google::protobuf::util::MessageToJsonString(*r.decoded, &text, options).ok())
        decoded = nlohmann::json::parse(text);
    }
    requests.push_back({{"raw_base64", base64_encode(reinterpret_cast<const std::uint8_t*>(r.raw.data()), r.raw.size())},
                        {"wire_size", r.wire_size},
                        {"compressed", r.compressed},
                        {"decoded", decoded}});
  }
  nlohmann::json status = nullptr;
  if (c.status)
    status = {{"code", voice::status_code_name(c.status->error_code())}, {"message", c.status->error_message()}};
  return {{"id", c.id},
          {"method", c.method},
          {"client_port", c.client_port},
          {"metadata", metadata},
          {"compression", c.compression},
          {"accepted_encodings", c.accepted_encodings},
          {"requests", requests},
          {"half_closed", c.half_closed},
          {"cancelled", c.cancelled},
          {"status", status}};
}

void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  FakeVoiceOptions options;
  std::vector<std::pair<std::string, Script>> scripts;
  std::vector<std::pair<std::string, Script>> first_calls;
  std::string stream_mode = "answer";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto need = [&](int n) {
      if (i + n >= argc) usage(a + " needs " + std::to_string(n) + " argument(s)");
    };
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (a == "--port") {
      need(1);
      options.port = std::stoi(argv[++i]);
    } else if (a == "--tls-dir") {
      need(1);
      options.tls = make_tls_identity({"localhost"});
      std::ofstream(std::string(argv[++i]) + "/cert.pem") << options.tls->certificate_pem;
    } else if (a == "--stream") {
      need(1);
      stream_mode = argv[++i];
      if (stream_mode != "answer" && stream_mode != "init-after-audio" && stream_mode != "no-init" &&
          stream_mode != "no-read")
        usage("unknown stream mode " + stream_mode);
    } else if (a == "--fail-first") {
      need(4);
      auto code = code_named(argv[i + 3]);
      if (!code) usage(std::string("unknown status code ") + argv[i + 3]);
      const auto requests = static_cast<std::size_t>(std::stoul(argv[i + 2]));
      first_calls.emplace_back(argv[i + 1], Script().after_requests(requests).finish(grpc::Status(*code, argv[i + 4])));
      i += 4;
    } else if (a == "--hold") {
      need(1);
      scripts.emplace_back(argv[++i], Script::held());
    } else if (a == "--status") {
      need(3);
      auto code = code_named(argv[i + 2]);
      if (!code) usage(std::string("unknown status code ") + argv[i + 2]);
      scripts.emplace_back(argv[i + 1], Script::status(*code, argv[i + 3]));
      i += 3;
    } else {
      usage("unknown argument " + a);
    }
  }

  FakeVoice fake(options);
  // A meeting that ends well: an empty transcript at the start, the result
  // once the recorder ends the audio.
  pb::MeetingResponse init;
  init.mutable_init()->mutable_state()->set_sequence_id(-1);
  pb::MeetingResponse result;
  result.mutable_result();
  const auto dictation_init = dictation::init(-1);
  const auto dictation_result = dictation::result_text("fake dictation");
  if (stream_mode == "init-after-audio") {
    fake.set_default("StreamMeeting",
                     Script().on_request_of("audio_chunk").send(init).on_end_of_stream().send(result).hold());
    fake.set_default("StreamDictation", Script()
                                            .on_request_of("audio_chunk")
                                            .send(dictation_init)
                                            .on_end_of_stream()
                                            .send(dictation_result)
                                            .hold());
  } else if (stream_mode == "no-init") {
    fake.set_default("StreamMeeting", Script::held());
    fake.set_default("StreamDictation", Script::held());
  } else if (stream_mode == "no-read") {
    fake.set_default("StreamMeeting", Script().send(init).pause_reading().hold());
    fake.set_default("StreamDictation", Script().send(dictation_init).pause_reading().hold());
  } else {
    fake.set_default("StreamMeeting", Script().after_requests(1).send(init).on_end_of_stream().send(result).hold());
    fake.set_default("StreamDictation", dictation::answering("fake dictation"));
  }
  // An offline meeting that ends well: its job is done at the first poll.
  fake.set_default("SubmitOfflineMeeting", submit_answers(at_end_of_stream(), "fake-job"));
  fake.set_default("GetOfflineMeetingJob", Script::answer(job_response(3, 1.0, true)));
  for (auto& [method, script] : scripts) fake.set_default(method, std::move(script));
  for (auto& [method, script] : first_calls) fake.script(method, std::move(script));
  print_line(nlohmann::json{{"url", fake.url()}, {"port", fake.port()}}.dump());

  std::atomic<bool> done{false};
  std::thread printer([&] {
    std::set<std::size_t> printed;
    auto flush = [&] {
      for (const auto& c : fake.calls())
        if (c.ended && printed.insert(c.id).second) print_line(call_json(c).dump());
    };
    while (!done) {
      flush();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    flush();
  });

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, method, code;
    in >> cmd;
    if (cmd == "quit") break;
    if (cmd == "stop") fake.stop();
    else if (cmd == "start") fake.start();
    else if (cmd == "restart") fake.restart();
    else if (cmd == "hold" && in >> method) fake.script(method, Script::held());
    else if (cmd == "status" && in >> method >> code && code_named(code)) {
      std::string message;
      std::getline(in >> std::ws, message);
      fake.script(method, Script::status(*code_named(code), message));
    } else if (!cmd.empty()) {
      std::cerr << "fake-voice: unknown command: " << line << "\n";
    }
  }
  fake.stop();
  done = true;
  printer.join();
  return 0;
}
