#pragma once
// Model sessions: one ONNX Runtime session per model and process, built on the
// first run from the model's built-in DEFLATE data and shared under a lock.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "dnn/utils.hpp"
#include "result.hpp"
#include "thread.hpp"

namespace tarvex::dnn {

class ModelSession {
 public:
  // `deflated` is a raw DEFLATE stream of an ONNX model file that lives until exit.
  ModelSession(std::string name, std::span<const std::uint8_t> deflated);
  // The built-in slots are never destroyed; others release their session.
  ~ModelSession();
  ModelSession(const ModelSession&) = delete;
  ModelSession& operator=(const ModelSession&) = delete;

  // Runs the model once: builds the session when this is the first run in the
  // process (corrupt data or a failed build aborts the calling thread), takes the
  // session's lock, runs it with `inputs` in their order, and calls
  // `consume(const RunOutputs&) -> Result<void>` with every output while still
  // holding the lock, so it can copy what it needs into its own arrays. A failed
  // run returns the runtime's error without calling `consume`.
  template <class F>
  Result<void> run(std::span<const TensorInput> inputs, F&& consume) {
    return run_with(inputs, &consume, [](void* ctx, const RunOutputs& outputs) -> Result<void> {
      return (*static_cast<std::remove_reference_t<F>*>(ctx))(outputs);
    });
  }

  // Runs the model once with every output in `outputs` written by the runtime
  // straight into the caller's arrays, so nothing is copied after the run. An
  // output the model lacks or gives in another shape fails the run, as does any
  // runtime error; a failed run is not counted. Callers then make a plain run(),
  // whose outputs tell those cases apart.
  Result<void> run_into(std::span<const TensorInput> inputs, std::span<const TensorOutput> outputs);

  const std::string& name() const { return name_; }
  // Whether the session exists yet, and how many times it was built (0 or 1).
  bool is_built() const { return session_.load(std::memory_order_acquire) != nullptr; }
  std::size_t build_count() const { return builds_.load(); }
  // How many runs this session has made.
  std::uint64_t run_count() const { return runs_.load(); }

 private:
  using Consume = Result<void> (*)(void*, const RunOutputs&);
  Result<void> run_with(std::span<const TensorInput> inputs, void* ctx, Consume consume);
  OrtSession* session();
  void build();

  std::string name_;
  std::span<const std::uint8_t> deflated_;
  std::mutex build_mu_;
  std::atomic<OrtSession*> session_{nullptr};
  std::atomic<std::size_t> builds_{0};
  std::atomic<std::uint64_t> runs_{0};
  std::vector<std::uint8_t> model_;  // the decompressed file, kept until exit
  std::vector<std::string> output_names_;
  std::vector<const char*> output_name_ptrs_;
  Mutex<bool> run_lock_;
};

// Inflates a raw DEFLATE stream (no zlib or gzip header).
Result<std::vector<std::uint8_t>> inflate_raw(std::span<const std::uint8_t> deflated);

// How many model files this process has decompressed so far.
std::size_t model_decompressions();

// The three process-wide slots with the built-in models. Getting a slot neither
// decompresses nor loads its model; its first run does.
ModelSession& gtcrn_session();
ModelSession& silero_session();
ModelSession& nkf_session();

}  // namespace tarvex::dnn
