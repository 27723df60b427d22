#include "dnn/utils.hpp"

#include <algorithm>
#include <numeric>

namespace tarvex::dnn {

const OrtApi& ort_api() {
  static const OrtApi* api = OrtGetApiBase()->GetApi(ORT_API_LEVEL);
  if (api == nullptr) {
    abort_thread(fmt::format("ONNX Runtime {} does not offer API version {}", ort_version(), ORT_API_LEVEL));
  }
  return *api;
}

std::string_view ort_version() { return OrtGetApiBase()->GetVersionString(); }

Result<void> ort_check(OrtStatus* status) {
  if (status == nullptr) return {};
  const OrtApi& api = ort_api();
  Error e(api.GetErrorMessage(status));
  api.ReleaseStatus(status);
  return std::unexpected(std::move(e));
}

OrtEnv* ort_env() {
  // Created once and never released: sessions outlive every other static.
  static OrtEnv* env = [] {
    OrtEnv* out = nullptr;
    // The runtime's own log lines would bypass our filter and interleave with
    // ours on stderr; its errors come back through the returned statuses.
    auto r = ort_check(ort_api().CreateEnv(ORT_LOGGING_LEVEL_FATAL, "tarvex-recorder", &out));
    if (!r) abort_thread(fmt::format("Failed to create ONNX Runtime environment: {}", r.error().message()));
    return out;
  }();
  return env;
}

const OrtMemoryInfo* ort_cpu_memory() {
  static OrtMemoryInfo* info = [] {
    OrtMemoryInfo* out = nullptr;
    auto r = ort_check(ort_api().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &out));
    if (!r) abort_thread(fmt::format("Failed to create ONNX Runtime memory info: {}", r.error().message()));
    return out;
  }();
  return info;
}

namespace {

template <class T>
void describe(T& tensor, const char* name, std::size_t count, std::size_t element_bytes,
              std::initializer_list<std::int64_t> shape) {
  if (shape.size() > MAX_TENSOR_RANK) abort_thread(fmt::format("tensor `{}` has rank {}", name, shape.size()));
  tensor.name = name;
  tensor.bytes = count * element_bytes;
  tensor.rank = shape.size();
  std::copy(shape.begin(), shape.end(), tensor.dims.begin());
  const std::int64_t elements = std::accumulate(shape.begin(), shape.end(), std::int64_t{1}, std::multiplies<>());
  assert_equal(static_cast<std::int64_t>(count), elements, fmt::format("tensor `{}` size and shape", name));
}

TensorInput make_input(const char* name, ONNXTensorElementDataType type, const void* data, std::size_t count,
                       std::size_t element_bytes, std::initializer_list<std::int64_t> shape) {
  TensorInput in;
  describe(in, name, count, element_bytes, shape);
  in.type = type;
  in.data = data;
  return in;
}

}  // namespace

TensorInput float_input(const char* name, std::span<const float> data, std::initializer_list<std::int64_t> shape) {
  return make_input(name, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, data.data(), data.size(), sizeof(float), shape);
}

TensorInput int64_input(const char* name, std::span<const std::int64_t> data,
                        std::initializer_list<std::int64_t> shape) {
  return make_input(name, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, data.data(), data.size(), sizeof(std::int64_t), shape);
}

TensorOutput float_output(const char* name, std::span<float> data, std::initializer_list<std::int64_t> shape) {
  TensorOutput out;
  describe(out, name, data.size(), sizeof(float), shape);
  out.data = data.data();
  return out;
}

bool RunOutputs::has(std::string_view name) const {
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}

Result<FloatTensor> RunOutputs::get_float(std::string_view name) const {
  auto it = std::find(names_.begin(), names_.end(), name);
  if (it == names_.end()) return fail(fmt::format("output `{}` not found", name));
  OrtValue* value = values_[static_cast<std::size_t>(it - names_.begin())];
  const OrtApi& api = ort_api();

  int is_tensor = 0;
  if (auto r = ort_check(api.IsTensor(value, &is_tensor)); !r) return fail(r.error());
  if (!is_tensor) return fail(fmt::format("output `{}` is not a tensor", name));

  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (auto r = ort_check(api.GetTensorTypeAndShape(value, &info)); !r) return fail(r.error());
  FloatTensor out;
  auto read = [&]() -> Result<void> {
    ONNXTensorElementDataType type{};
    if (auto r = ort_check(api.GetTensorElementType(info, &type)); !r) return r;
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      return fail(fmt::format("output `{}` is not a float tensor (element type {})", name, static_cast<int>(type)));
    }
    std::size_t rank = 0;
    if (auto r = ort_check(api.GetDimensionsCount(info, &rank)); !r) return r;
    if (rank > MAX_TENSOR_RANK) return fail(fmt::format("output `{}` has rank {}", name, rank));
    out.rank = rank;
    if (auto r = ort_check(api.GetDimensions(info, out.dims.data(), rank)); !r) return r;
    std::size_t count = 0;
    if (auto r = ort_check(api.GetTensorShapeElementCount(info, &count)); !r) return r;
    void* data = nullptr;
    if (auto r = ort_check(api.GetTensorMutableData(value, &data)); !r) return r;
    out.data = {static_cast<const float*>(data), count};
    return {};
  };
  auto r = read();
  api.ReleaseTensorTypeAndShapeInfo(info);
  if (!r) return fail(r.error());
  return out;
}

void copy_output(const RunOutputs& outputs, std::string_view name, std::initializer_list<std::int64_t> shape,
                 std::span<float> into) {
  auto t = outputs.get_float(name);
  if (!t) abort_thread(t.error().message());
  const auto got = t->shape();
  if (!std::equal(got.begin(), got.end(), shape.begin(), shape.end())) {
    abort_thread(fmt::format("assertion `left == right` failed: output `{}` shape\n  left: [{}]\n right: [{}]", name,
                             fmt::join(got, ", "), fmt::join(shape, ", ")));
  }
  assert_equal(t->data.size(), into.size(), fmt::format("output `{}` size", name));
  std::copy(t->data.begin(), t->data.end(), into.begin());
}

}  // namespace tarvex::dnn
