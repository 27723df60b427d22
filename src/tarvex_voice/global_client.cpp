#include "tarvex_voice/global_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <grpc/compression.h>
#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "logging.hpp"
#include "tarvex_voice/socket_options.hpp"
#include "tarvex_voice/tls_check.hpp"
#include "telemetry.hpp"
#include "thread.hpp"

namespace tarvex {

std::atomic<std::uint64_t> ACTIVE_VOICE_CLIENT_USERS{0};

namespace {

constexpr std::string_view kTarget = "tarvex_recorder::tarvex_voice::global_client";

struct CachedVoiceClient {
  std::string url;
  VoiceServiceClient client;
};

Mutex<std::optional<CachedVoiceClient>>& global_voice_client() {
  static auto* cache = new Mutex<std::optional<CachedVoiceClient>>();
  return *cache;
}

std::optional<VoiceServiceClient> cached_client(const std::string& url) {
  auto g = global_voice_client().lock();
  if (*g && (*g)->url == url) return (*g)->client;
  return std::nullopt;
}

std::optional<std::string> url_variable(const char* name) {
  auto value = env_utf8(name);
  if (!value) return std::nullopt;
  std::string_view v = trim_unicode(*value);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

struct Endpoint {
  std::string scheme;  // lower-cased by the parser
  std::string host;    // IPv6 addresses in brackets
  std::string port;
  std::string target;  // what gRPC resolves
};

Result<Endpoint> parse_endpoint(const std::string& url) {
  const char* invalid = "Invalid Tarvex Voice gRPC URL";
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return fail(Error("out of memory").context(invalid));
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME))
    return fail(Error(curl_url_strerror(rc)).context(invalid));
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(u.get(), which, &text, flags) != CURLUE_OK || !text) return std::nullopt;
    std::string s(text);
    curl_free(text);
    return s;
  };
  Endpoint ep;
  ep.scheme = part(CURLUPART_SCHEME, 0).value_or("");
  ep.host = part(CURLUPART_HOST, 0).value_or("");
  ep.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or(ep.scheme == "https" ? "443" : "80");
  if (!ep.host.empty()) ep.target = "dns:///" + ep.host + ":" + ep.port;
  else if (ep.scheme != "https") return fail(Error("URL has no host").context(invalid));
  return ep;
}

// Only http and https say how to reach the service: anything else
// ("grpcs://" among them) would be dialled in clear, token and all, whatever
// it promises.
Result<> check_scheme(const Endpoint& ep) {
  if (ep.scheme == "http" || ep.scheme == "https") return {};
  return fail(Error("scheme \"" + ep.scheme + "\" is not supported: use https:// (TLS) or http://")
                  .context("Invalid Tarvex Voice gRPC URL"));
}

bool is_loopback_host(std::string_view host) {
  std::string name(host);
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  std::string lower;
  for (char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "localhost" || lower == "localhost.") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, lower.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, lower.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// Once per URL for the life of the process: the network monitor reconnects
// every few seconds after a failed Ping.
void warn_token_in_clear(const std::string& url, const std::string& host) {
  static auto* warned = new Mutex<std::set<std::string>>();
  if (!warned->lock()->insert(url).second) return;
  TLOG_WARN(kTarget, "Tarvex Voice gRPC URL is plain http:// to a host that is not a loopback address: the token travels unencrypted",
            {{"host", log::display(host)}});
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Appends every certificate of `pem` (re-encoded, so that nothing else gets
// through) to `out`; returns how many there were.
std::size_t append_certificates(const std::string& pem, std::string& out) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> mem(BIO_new(BIO_s_mem()), &BIO_free);
  if (!in || !mem) return 0;
  std::size_t n = 0;
  while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
    if (PEM_write_bio_X509(mem.get(), cert)) ++n;
    X509_free(cert);
  }
  ERR_clear_error();
  char* data = nullptr;
  long len = BIO_get_mem_data(mem.get(), &data);
  if (len > 0) out.append(data, static_cast<std::size_t>(len));
  return n;
}

std::vector<std::string> directory_files(const std::string& dir) {
  std::vector<std::string> files;
  DIR* d = opendir(dir.c_str());
  if (!d) return files;
  while (dirent* e = readdir(d)) {
    std::string path = dir + "/" + e->d_name;
    struct stat st{};
    if (e->d_name[0] != '.' && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(path);
  }
  closedir(d);
  std::sort(files.begin(), files.end());
  return files;
}

// gRPC reads neither SSL_CERT_FILE nor SSL_CERT_DIR: the trust anchors are
// collected here, from those when either is set, else from the system's
// default file and directory.
Result<std::string> trusted_roots_pem() {
  std::vector<std::string> files, dirs;
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  if ((file && *file) || (dir && *dir)) {
    if (file && *file) files.emplace_back(file);
    if (dir && *dir) {
      std::string_view list = dir;
      for (std::size_t start = 0; start <= list.size();) {
        std::size_t end = std::min(list.find(':', start), list.size());
        if (end > start) dirs.emplace_back(list.substr(start, end - start));
        start = end + 1;
      }
    }
  } else {
    files.emplace_back(X509_get_default_cert_file());
    dirs.emplace_back(X509_get_default_cert_dir());
  }
  for (const auto& d : dirs)
    for (const auto& f : directory_files(d)) files.push_back(f);
  std::string pem;
  std::size_t count = 0;
  for (const auto& f : files)
    if (auto text = read_file(f)) count += append_certificates(*text, pem);
  if (count == 0) {
    std::string places;
    for (const auto& p : (file && *file) || (dir && *dir) ? std::vector<std::string>{file ? file : "", dir ? dir : ""}
                                                          : std::vector<std::string>{X509_get_default_cert_file(),
                                                                                     X509_get_default_cert_dir()})
      if (!p.empty()) places += (places.empty() ? "" : ", ") + p;
    return fail("no trusted root certificate could be loaded from " + places);
  }
  return pem;
}

grpc::ChannelArguments channel_arguments(std::chrono::milliseconds connect_timeout,
                                         std::chrono::milliseconds keep_alive_interval,
                                         std::chrono::milliseconds keep_alive_timeout) {
  auto ms = [](std::chrono::milliseconds d) {
    return static_cast<int>(std::clamp<std::int64_t>(d.count(), 1, INT32_MAX));
  };
  grpc::ChannelArguments args;
  // Without it a new channel to the same address would share the old one's
  // connection, and replacing the cached client would not reconnect.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // The minimum connect timeout bounds the TCP, TLS and HTTP/2 set-up alike
  // (otherwise 20 s).
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, ms(connect_timeout));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, ms(keep_alive_interval));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, ms(keep_alive_timeout));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // The socket's TCP keep-alive, and a user timeout in place of gRPC's (the
  // HTTP/2 keep-alive timeout), which would cut the connect limit short.
  args.SetSocketMutator(
      voice::tcp_socket_mutator(voice::tcp_socket_options(connect_timeout, keep_alive_interval, keep_alive_timeout)));
  args.SetCompressionAlgorithm(GRPC_COMPRESS_DEFLATE);
  args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, (1 << GRPC_COMPRESS_NONE) | (1 << GRPC_COMPRESS_DEFLATE));
  return args;
}

struct ConnectFailure {
  std::string what;                   // "transport error: ..."
  std::optional<std::string> reason;  // gRPC's, when it tells one
};

// Connects now and waits until the channel is ready; the first failed
// attempt ends the wait (gRPC would retry for ever).
asio::awaitable<std::expected<void, ConnectFailure>> connect_channel(std::shared_ptr<grpc::Channel> channel,
                                                                     std::chrono::milliseconds connect_timeout) {
  const auto started = std::chrono::steady_clock::now();
  // gRPC's own connect deadline normally fires first; this one only guards
  // against a state change that never comes.
  const auto limit = std::chrono::system_clock::now() + connect_timeout + std::chrono::milliseconds(1000);
  const std::string timeout_ms = std::to_string(connect_timeout.count()) + " ms";
  auto state = channel->GetState(true);
  for (;;) {
    switch (state) {
      case GRPC_CHANNEL_READY:
        co_return std::expected<void, ConnectFailure>{};
      case GRPC_CHANNEL_TRANSIENT_FAILURE: {
        // An attempt that lasted the whole connect timeout ended at gRPC's
        // connect deadline, whatever gRPC calls it. That deadline may start
        // from a clock reading of gRPC's a little older than ours.
        const bool timed_out = (std::chrono::steady_clock::now() - started) * 10 >= connect_timeout * 9;
        ConnectFailure failure{timed_out ? "transport error: connection attempt timed out after " + timeout_ms
                                         : "transport error: connection attempt failed",
                               std::nullopt};
        failure.reason = co_await voice::channel_failure_reason(
            channel, std::min(limit, std::chrono::system_clock::now() + voice::kFailureReasonWait));
        co_return std::unexpected(std::move(failure));
      }
      case GRPC_CHANNEL_SHUTDOWN:
        co_return std::unexpected(ConnectFailure{"transport error: channel shut down", std::nullopt});
      default:
        break;
    }
    if (!co_await voice::channel_state_change(*channel, state, limit))
      co_return std::unexpected(ConnectFailure{"transport error: not connected within " + timeout_ms, std::nullopt});
    const auto previous = state;
    state = channel->GetState(true);
    // Changed, yet the same again: the attempt failed and the next one had
    // already begun by the time this task looked (a loaded machine).
    if (state == previous && state == GRPC_CHANNEL_CONNECTING) state = GRPC_CHANNEL_TRANSIENT_FAILURE;
  }
}

}  // namespace

Result<std::string> voice_grpc_url_from_env() {
  auto url = url_variable("TARVEX_VOICE_GRPC_URL");
  if (!url) url = url_variable("TARVEX_VOICE_API_URL");
  if (!url) return fail(kMissingVoiceUrl);
  if (url->find("://") == std::string::npos) return "http://" + *url;
  return std::move(*url);
}

asio::awaitable<Result<VoiceServiceClient>> voice_client_connect(std::string url,
                                                                 std::chrono::milliseconds connect_timeout,
                                                                 std::chrono::milliseconds keep_alive_interval,
                                                                 std::chrono::milliseconds keep_alive_timeout) {
  if (auto hit = cached_client(url)) co_return std::move(*hit);
  voice::install_library_logging();

  auto endpoint = parse_endpoint(url);
  if (!endpoint) co_return fail(endpoint.error());
  if (auto scheme = check_scheme(*endpoint); !scheme) co_return fail(scheme.error());

  std::shared_ptr<grpc::ChannelCredentials> credentials;
  std::string roots_pem;  // with TLS only
  if (url.starts_with("https://")) {
    if (endpoint->host.empty()) co_return fail("Failed to extract domain from gRPC URL");
    auto roots = trusted_roots_pem();
    if (!roots) co_return fail(roots.error().context("Failed to configure TLS for Tarvex Voice gRPC"));
    roots_pem = *roots;
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = std::move(*roots);
    credentials = grpc::SslCredentials(tls);
    if (!credentials)
      co_return fail(Error("TLS credentials could not be built").context("Failed to configure TLS for Tarvex Voice gRPC"));
  } else if (endpoint->scheme == "https") {
    // An "HTTPS://" URL would otherwise go out in clear, token and all.
    co_return fail(Error("https URL without TLS").context(kVoiceConnectFailed));
  } else {
    if (!is_loopback_host(endpoint->host)) warn_token_in_clear(url, endpoint->host);
    credentials = grpc::InsecureChannelCredentials();
  }

  const auto started = std::chrono::steady_clock::now();
  auto channel = grpc::CreateCustomChannel(endpoint->target, credentials,
                                           channel_arguments(connect_timeout, keep_alive_interval, keep_alive_timeout));
  if (auto connected = co_await connect_channel(channel, connect_timeout); !connected) {
    const auto& failure = connected.error();
    // gRPC's reason for an untrusted certificate ends at "certificate verify
    // failed"; a handshake of our own tells why.
    std::optional<std::string> detail;
    if (!roots_pem.empty() && failure.reason && failure.reason->find("certificate verify failed") != std::string::npos)
      detail = co_await voice::tls_verify_failure(endpoint->host, endpoint->port, roots_pem, started + connect_timeout);
    Error error(failure.what);
    if (failure.reason)
      error = (detail ? Error(*detail).context(*failure.reason) : Error(*failure.reason)).context(failure.what);
    co_return fail(error.context(kVoiceConnectFailed));
  }

  VoiceServiceClient client(std::move(channel));
  auto g = global_voice_client().lock();
  if (*g && (*g)->url == url) co_return (*g)->client;
  *g = CachedVoiceClient{std::move(url), client};
  co_return client;
}

bool voice_url_sends_token_in_clear(const std::string& url) {
  auto endpoint = parse_endpoint(url);
  return endpoint && endpoint->scheme == "http" && !is_loopback_host(endpoint->host);
}

void clear_voice_client_cache() {
  std::optional<CachedVoiceClient> dropped;
  {
    auto g = global_voice_client().lock();
    dropped.swap(*g);
  }
}

}  // namespace tarvex
