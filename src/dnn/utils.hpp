#pragma once
// ONNX Runtime through its C API, and the tensor helpers the models share.
#include <onnxruntime_c_api.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "result.hpp"
#include "thread.hpp"

namespace tarvex::dnn {

// The version of the function table we ask the library for.
inline constexpr std::uint32_t ORT_API_LEVEL = 23;
// Graph optimisation: basic, extended and layout (not 99, everything).
inline constexpr int ORT_GRAPH_OPTIMIZATION_LEVEL = 3;

// The function table; aborts the calling thread when the library lacks it.
const OrtApi& ort_api();
// The library's own version text, e.g. "1.29.0".
std::string_view ort_version();
// The process-wide environment, created on first use (aborts on failure).
OrtEnv* ort_env();
// CPU memory description used for every input tensor.
const OrtMemoryInfo* ort_cpu_memory();

// Turns a status into a result and releases it.
Result<void> ort_check(OrtStatus* status);

// Aborts the calling thread with the form of a failed equality assertion.
template <class A, class B>
void assert_equal(const A& left, const B& right, std::string_view message = {}) {
  if (left == right) return;
  std::string text = message.empty() ? std::string("assertion `left == right` failed")
                                     : fmt::format("assertion `left == right` failed: {}", message);
  abort_thread(fmt::format("{}\n  left: {}\n right: {}", text, left, right));
}

inline constexpr std::size_t MAX_TENSOR_RANK = 8;

// One named input over caller-owned, contiguous, row-major memory.
struct TensorInput {
  const char* name = nullptr;
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  const void* data = nullptr;
  std::size_t bytes = 0;
  std::array<std::int64_t, MAX_TENSOR_RANK> dims{};
  std::size_t rank = 0;
};

// One named float output that the runtime writes straight into caller-owned,
// contiguous, row-major memory of the shape the model must give.
struct TensorOutput {
  const char* name = nullptr;
  float* data = nullptr;
  std::size_t bytes = 0;
  std::array<std::int64_t, MAX_TENSOR_RANK> dims{};
  std::size_t rank = 0;
};

// The shape must hold exactly data.size() elements (a caller contract: aborts).
TensorInput float_input(const char* name, std::span<const float> data, std::initializer_list<std::int64_t> shape);
TensorInput int64_input(const char* name, std::span<const std::int64_t> data,
                        std::initializer_list<std::int64_t> shape);
TensorOutput float_output(const char* name, std::span<float> data, std::initializer_list<std::int64_t> shape);

// A float output of a run, valid while the run's outputs are.
struct FloatTensor {
  std::array<std::int64_t, MAX_TENSOR_RANK> dims{};
  std::size_t rank = 0;
  std::span<const float> data;

  std::span<const std::int64_t> shape() const { return {dims.data(), rank}; }
};

// The outputs of one run, looked up by exact name.
class RunOutputs {
 public:
  RunOutputs(std::span<const std::string> names, std::span<OrtValue* const> values) : names_(names), values_(values) {}

  bool has(std::string_view name) const;
  // Fails when the output is missing or is not a float tensor.
  Result<FloatTensor> get_float(std::string_view name) const;

 private:
  std::span<const std::string> names_;
  std::span<OrtValue* const> values_;
};

// Copies a float output of exactly the expected shape into the caller's array;
// a missing output, another type or another shape aborts the calling thread.
void copy_output(const RunOutputs& outputs, std::string_view name, std::initializer_list<std::int64_t> shape,
                 std::span<float> into);

}  // namespace tarvex::dnn
