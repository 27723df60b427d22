// tarvex-host: stands in for the desktop host. Starts tarvex-recorder with the
// channel key, sends it sealed commands, prints the events it answers with.
//
//   tarvex-host [--recorder PATH] [--pretty] [--wait-ms N] [--file F|-] STEP...
//
// A STEP is a command's JSON text (sent sealed), "--sleep MS" (pause), or
// "--raw TEXT" (a line sent exactly as given, for tests). After the steps the
// host waits --wait-ms (default 1000), closes the recorder's stdin and prints
// the remaining events until the recorder exits; its exit status is returned.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os_io.hpp"
#include "rpc/sealed.hpp"

namespace {

struct Step {
  enum Kind { Command, Sleep, Raw } kind;
  std::string text;
  long ms = 0;
};

std::mutex g_out_mu;

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "tarvex-host: " << why << "\n"
            << "usage: tarvex-host [--recorder PATH] [--pretty] [--wait-ms N] [--file F|-] "
               "[JSON | --sleep MS | --raw LINE]...\n";
  std::exit(64);
}

std::string random_key() {
  unsigned char b[32];
  if (RAND_bytes(b, sizeof b) != 1) usage("no random source");
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

std::string summary(const nlohmann::json& ev) {
  if (!ev.is_object() || ev.size() != 1) return ev.dump();
  const auto& [tag, p] = *ev.items().begin();
  std::ostringstream o;
  o << tag;
  if (tag == "state") {
    o << " sessions=" << p.value("sessions", nlohmann::json::object()).dump()
      << " network=" << p.value("tarvex_voice_network", nlohmann::json()).dump()
      << " meeting_app=" << p.value("meeting_app", nlohmann::json()).dump();
  } else if (tag == "sync_chunk" || tag == "mic_chunk") {
    o << " session=" << p.value("session_id", "") << " seq=" << p.value("sequence_id", 0)
      << " mic=" << p.value("mic_amplitude", 0.0) << "dB vad=" << p.value("mic_vad", 0.0);
    if (tag == "sync_chunk") o << " sys=" << p.value("sys_amplitude", 0.0) << "dB vad=" << p.value("sys_vad", 0.0);
  } else {
    o << " " << p.dump();
  }
  return o.str();
}

void print_events(int fd, const tarvex::ChannelKey& key, bool pretty) {
  FILE* in = fdopen(fd, "r");
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = getline(&line, &cap, in)) > 0) {
    std::string_view l(line, static_cast<size_t>(n));
    if (!l.empty() && l.back() == '\n') l.remove_suffix(1);
    auto opened = tarvex::open_line_with(key, l);
    std::lock_guard lk(g_out_mu);
    if (!opened) {
      std::cout << "{\"host_error\":" << nlohmann::json(opened.error()).dump() << "}\n" << std::flush;
      continue;
    }
    if (pretty) {
      auto j = nlohmann::json::parse(*opened, nullptr, false);
      std::cout << (j.is_discarded() ? *opened : summary(j)) << "\n" << std::flush;
    } else {
      std::cout << *opened << "\n" << std::flush;
    }
  }
  free(line);
  fclose(in);
}

bool write_line(int fd, const std::string& line) {
  const std::string s = line + "\n";
  return tarvex::write_all(fd, s.data(), s.size()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string recorder = std::getenv("TARVEX_RECORDER_BIN") ? std::getenv("TARVEX_RECORDER_BIN") : TARVEX_DEFAULT_RECORDER;
  bool pretty = false;
  long wait_ms = 1000;
  std::vector<Step> steps;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto need = [&](const char* what) -> std::string {
      if (i + 1 >= argc) usage(std::string("missing value for ") + what);
      return argv[++i];
    };
    if (a == "--recorder") recorder = need("--recorder");
    else if (a == "--pretty") pretty = true;
    else if (a == "--wait-ms") wait_ms = std::stol(need("--wait-ms"));
    else if (a == "--sleep") steps.push_back({Step::Sleep, {}, std::stol(need("--sleep"))});
    else if (a == "--raw") steps.push_back({Step::Raw, need("--raw")});
    else if (a == "--file") {
      std::string f = need("--file");
      std::ifstream file;
      std::istream* in = &std::cin;
      if (f != "-") {
        file.open(f);
        if (!file) usage("cannot open " + f);
        in = &file;
      }
      std::string line;
      while (std::getline(*in, line))
        if (!line.empty()) steps.push_back({Step::Command, line});
    } else if (a == "-h" || a == "--help") usage("help");
    else if (!a.empty() && a[0] == '-' && a != "-") usage("unknown option " + a);
    else steps.push_back({Step::Command, a});
  }
  for (const auto& s : steps)
    if (s.kind == Step::Command && nlohmann::json::parse(s.text, nullptr, false).is_discarded())
      usage("not JSON: " + s.text);

  std::string key_text = std::getenv("TARVEX_RECORDER_CHANNEL_KEY") ? std::getenv("TARVEX_RECORDER_CHANNEL_KEY") : "";
  if (key_text.empty()) {
    key_text = random_key();
    setenv("TARVEX_RECORDER_CHANNEL_KEY", key_text.c_str(), 1);
  }
  auto key = tarvex::derive_channel_key_from(key_text);

  int to_child[2], from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
    perror("tarvex-host: pipe");
    return 70;
  }
  pid_t pid = fork();
  if (pid < 0) {
    perror("tarvex-host: fork");
    return 70;
  }
  if (pid == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    execl(recorder.c_str(), recorder.c_str(), static_cast<char*>(nullptr));
    perror(("tarvex-host: cannot start " + recorder).c_str());
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  std::thread printer(print_events, from_child[0], key, pretty);

  for (const auto& s : steps) {
    if (s.kind == Step::Sleep) {
      std::this_thread::sleep_for(std::chrono::milliseconds(s.ms));
      continue;
    }
    std::string line = s.text;
    if (s.kind == Step::Command) {
      auto sealed = tarvex::seal_line_with(key, line);
      if (!sealed) {
        std::cerr << "tarvex-host: " << sealed.error() << "\n";
        continue;
      }
      line = *sealed;
    }
    if (!write_line(to_child[1], line)) break;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
  close(to_child[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  printer.join();
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
