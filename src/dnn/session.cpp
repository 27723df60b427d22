#include "dnn/session.hpp"

#include <zlib.h>

#include <array>
#include <limits>

#include "logging.hpp"

namespace tarvex::models {
// Linked in from the build's models/ folder.
std::span<const std::uint8_t> gtcrn_deflate();
std::span<const std::uint8_t> silero_deflate();
std::span<const std::uint8_t> nkf_deflate();
}  // namespace tarvex::models

namespace tarvex::dnn {

namespace {

constexpr const char* kTarget = "tarvex_recorder::dnn::session";

std::atomic<std::size_t> g_decompressions{0};

}  // namespace

std::size_t model_decompressions() { return g_decompressions.load(); }

Result<std::vector<std::uint8_t>> inflate_raw(std::span<const std::uint8_t> deflated) {
  if (deflated.size() > std::numeric_limits<uInt>::max()) return fail("compressed data too large");
  z_stream zs{};
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return fail("inflateInit2 failed");
  std::vector<std::uint8_t> out(deflated.size() * 4 + 1024);
  zs.next_in = const_cast<Bytef*>(deflated.data());
  zs.avail_in = static_cast<uInt>(deflated.size());
  int rc = Z_OK;
  while (true) {
    if (zs.total_out == out.size()) out.resize(out.size() * 2);
    zs.next_out = out.data() + zs.total_out;
    zs.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - zs.total_out, std::numeric_limits<uInt>::max()));
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK) break;
    // No progress with output room left means the input ended before the stream did.
    if (zs.avail_out != 0 && zs.avail_in == 0) {
      rc = Z_BUF_ERROR;
      break;
    }
  }
  const std::string why = zs.msg ? zs.msg : "";
  const std::size_t total = zs.total_out;
  const bool trailing = zs.avail_in != 0;
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    return fail(why.empty() ? fmt::format("truncated or corrupt DEFLATE data (zlib {})", rc) : why);
  }
  if (trailing) return fail("data after the end of the DEFLATE stream");
  out.resize(total);
  return out;
}

ModelSession::ModelSession(std::string name, std::span<const std::uint8_t> deflated)
    : name_(std::move(name)), deflated_(deflated) {}

ModelSession::~ModelSession() {
  if (OrtSession* s = session_.load()) ort_api().ReleaseSession(s);
}

OrtSession* ModelSession::session() {
  OrtSession* s = session_.load(std::memory_order_acquire);
  if (s != nullptr) return s;
  std::lock_guard lk(build_mu_);
  if (session_.load(std::memory_order_acquire) == nullptr) build();
  return session_.load(std::memory_order_acquire);
}

void ModelSession::build() {
  const OrtApi& api = ort_api();
  auto fail_build = [&](const Error& e) {
    abort_thread(fmt::format("Failed to build {} model session: {}", name_, e.message()));
  };

  if (model_.empty()) {
    auto bytes = inflate_raw(deflated_);
    g_decompressions.fetch_add(1);
    if (!bytes) fail_build(bytes.error().context("Failed to decompress model data"));
    model_ = std::move(*bytes);
  }

  OrtEnv* env = ort_env();
  OrtSessionOptions* options = nullptr;
  if (auto r = ort_check(api.CreateSessionOptions(&options)); !r) fail_build(r.error());
  auto configure = [&]() -> Result<void> {
    if (auto r = ort_check(api.SetSessionGraphOptimizationLevel(
            options, static_cast<GraphOptimizationLevel>(ORT_GRAPH_OPTIMIZATION_LEVEL)));
        !r) {
      return fail(r.error().context(
          fmt::format("ONNX Runtime {} refuses graph optimisation level {}", ort_version(), ORT_GRAPH_OPTIMIZATION_LEVEL)));
    }
    if (auto r = ort_check(api.SetIntraOpNumThreads(options, 1)); !r) return r;
    if (auto r = ort_check(api.SetInterOpNumThreads(options, 1)); !r) return r;
    return {};
  };
  OrtSession* session = nullptr;
  auto made = configure();
  if (made) made = ort_check(api.CreateSessionFromArray(env, model_.data(), model_.size(), options, &session));
  api.ReleaseSessionOptions(options);
  if (!made) fail_build(made.error());

  // Outputs are requested by every name the model has, then looked up by name.
  OrtAllocator* allocator = nullptr;
  std::size_t count = 0;
  auto names = ort_check(api.GetAllocatorWithDefaultOptions(&allocator));
  if (names) names = ort_check(api.SessionGetOutputCount(session, &count));
  for (std::size_t i = 0; names && i < count; ++i) {
    char* name = nullptr;
    names = ort_check(api.SessionGetOutputName(session, i, allocator, &name));
    if (names) {
      output_names_.emplace_back(name);
      names = ort_check(api.AllocatorFree(allocator, name));
    }
  }
  if (!names) {
    api.ReleaseSession(session);
    fail_build(names.error());
  }
  for (const auto& n : output_names_) output_name_ptrs_.push_back(n.c_str());

  builds_.fetch_add(1);
  session_.store(session, std::memory_order_release);
  TLOG_DEBUG(kTarget, "Built model session", {{"model", name_}, {"bytes", model_.size()}});
}

namespace {

constexpr std::size_t kMaxTensors = 8;

// Runtime values over caller-owned memory, released with the holder.
class Values {
 public:
  Values(const OrtApi& api, const std::string& model) : api_(api), model_(model) {}
  Values(const Values&) = delete;
  Values& operator=(const Values&) = delete;
  ~Values() {
    for (std::size_t i = 0; i < count_; ++i) api_.ReleaseValue(values_[i]);
  }

  Result<void> add(const char* what, const char* name, void* data, std::size_t bytes, const std::int64_t* dims,
                   std::size_t rank, ONNXTensorElementDataType type) {
    if (count_ == kMaxTensors) abort_thread(fmt::format("{} model run with more than {} tensors", model_, kMaxTensors));
    auto r = ort_check(
        api_.CreateTensorWithDataAsOrtValue(ort_cpu_memory(), data, bytes, dims, rank, type, &values_[count_]));
    if (!r) return fail(r.error().context(fmt::format("Failed to make {} `{}`", what, name)));
    names_[count_++] = name;
    return {};
  }
  Result<void> add_inputs(std::span<const TensorInput> inputs) {
    for (const auto& in : inputs) {
      if (auto r = add("input", in.name, const_cast<void*>(in.data), in.bytes, in.dims.data(), in.rank, in.type); !r) {
        return r;
      }
    }
    return {};
  }

  const char* const* names() const { return names_.data(); }
  OrtValue* const* values() const { return values_.data(); }
  OrtValue** values() { return values_.data(); }
  std::size_t size() const { return count_; }

 private:
  const OrtApi& api_;
  const std::string& model_;
  std::array<const char*, kMaxTensors> names_{};
  std::array<OrtValue*, kMaxTensors> values_{};
  std::size_t count_ = 0;
};

}  // namespace

Result<void> ModelSession::run_with(std::span<const TensorInput> inputs, void* ctx, Consume consume) {
  OrtSession* s = session();
  const OrtApi& api = ort_api();

  Values in(api, name_);
  if (auto r = in.add_inputs(inputs); !r) return r;

  std::vector<OrtValue*> out_values(output_names_.size(), nullptr);
  Result<void> result;
  {
    auto guard = run_lock_.lock();
    runs_.fetch_add(1, std::memory_order_relaxed);
    result = ort_check(api.Run(s, nullptr, in.names(), in.values(), in.size(), output_name_ptrs_.data(),
                               output_name_ptrs_.size(), out_values.data()));
    if (result) {
      struct Release {
        const OrtApi& api;
        std::vector<OrtValue*>& values;
        ~Release() {
          for (OrtValue* v : values)
            if (v) api.ReleaseValue(v);
        }
      } release{api, out_values};
      result = consume(ctx, RunOutputs(output_names_, out_values));
    }
  }
  return result;
}

Result<void> ModelSession::run_into(std::span<const TensorInput> inputs, std::span<const TensorOutput> outputs) {
  OrtSession* s = session();
  const OrtApi& api = ort_api();
  Values in(api, name_);
  if (auto r = in.add_inputs(inputs); !r) return r;
  Values out(api, name_);
  for (const auto& o : outputs) {
    if (auto r = out.add("output", o.name, o.data, o.bytes, o.dims.data(), o.rank, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
        !r) {
      return r;
    }
  }
  auto guard = run_lock_.lock();
  auto result =
      ort_check(api.Run(s, nullptr, in.names(), in.values(), in.size(), out.names(), out.size(), out.values()));
  if (result) runs_.fetch_add(1, std::memory_order_relaxed);
  return result;
}

namespace {

ModelSession& builtin(const char* name, std::span<const std::uint8_t> data) {
  // Never destroyed: a session may be running on another thread while the process exits.
  return *new ModelSession(name, data);
}

}  // namespace

ModelSession& gtcrn_session() {
  static ModelSession& slot = builtin("GTCRN", models::gtcrn_deflate());
  return slot;
}

ModelSession& silero_session() {
  static ModelSession& slot = builtin("Silero VAD", models::silero_deflate());
  return slot;
}

ModelSession& nkf_session() {
  static ModelSession& slot = builtin("NKF", models::nkf_deflate());
  return slot;
}

}  // namespace tarvex::dnn
