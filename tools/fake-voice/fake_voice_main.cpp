// fake-voice: the tests' fake speech service as a program, for trying the
// recorder by hand (through tarvex-host) and for tests in other languages.
//
//   fake-voice [--port N] [--tls-dir DIR] [--hold METHOD]... [--status METHOD CODE MESSAGE]...
//
// Serves on 127.0.0.1 (a free port unless --port). --tls-dir makes a
// certificate for "localhost" and writes it to DIR/cert.pem, the anchor a
// client needs (SSL_CERT_FILE). Prints {"url": ..., "port": ...} first, then
// one JSON line per call once it has ended. StreamMeeting and StreamDictation
// answer every start with an empty transcript and the end of the audio with a
// result (a dictation's with the text "fake dictation"); SubmitOfflineMeeting
// answers the end of the upload with a job id, and GetOfflineMeetingJob
// reports that job finished with an empty transcript. Reads commands on stdin, one per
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

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "fake-voice: " << why << "\n"
            << "usage: fake-voice [--port N] [--tls-dir DIR] [--hold METHOD]... [--status METHOD CODE MESSAGE]...\n";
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
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto need = [&](int n) {
      if (i + n >= argc) usage(a + " needs " + std::to_string(n) + " argument(s)");
    };
    if (a == "-h" || a == "--help") {
      std::cout << "usage: fake-voice [--port N] [--tls-dir DIR] [--hold METHOD]... [--status METHOD CODE MESSAGE]...\n";
      return 0;
    }
    if (a == "--port") {
      need(1);
      options.port = std::stoi(argv[++i]);
    } else if (a == "--tls-dir") {
      need(1);
      options.tls = make_tls_identity({"localhost"});
      std::ofstream(std::string(argv[++i]) + "/cert.pem") << options.tls->certificate_pem;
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
  fake.set_default("StreamMeeting", Script().after_requests(1).send(init).on_end_of_stream().send(result).hold());
  fake.set_default("StreamDictation", dictation::answering("fake dictation"));
  // An offline meeting that ends well: its job is done at the first poll.
  fake.set_default("SubmitOfflineMeeting", submit_answers(at_end_of_stream(), "fake-job"));
  fake.set_default("GetOfflineMeetingJob", Script::answer(job_response(3, 1.0, true)));
  for (auto& [method, script] : scripts) fake.set_default(method, std::move(script));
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
