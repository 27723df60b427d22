#include "dnn/vad/silero.hpp"

#include <algorithm>

#include "dnn/utils.hpp"
#include "logging.hpp"

namespace tarvex {

namespace {
constexpr const char* kTarget = "tarvex_recorder::dnn::vad::silero";
constexpr std::size_t kStateWidth = 128;
constexpr std::size_t kRow = VAD_CONTEXT + VAD_FRAME;
}  // namespace

Result<SileroVad> silero_vad_new(std::uint64_t batch) {
  TLOG_INFO(kTarget, "Initializing VAD model...");
  SileroVad vad;
  vad.batch = batch;
  vad.context.assign(batch * VAD_CONTEXT, 0.0f);
  vad.state.assign(2 * batch * kStateWidth, 0.0f);
  vad.input.assign(batch * kRow, 0.0f);
  vad.session = &dnn::silero_session();
  return vad;
}

Result<std::vector<float>> silero_vad_infer(SileroVad& vad, std::span<const float> samples, std::size_t rows) {
  dnn::assert_equal(rows, vad.batch);
  const std::size_t batch = rows;
  const std::size_t n = batch == 0 ? 0 : samples.size() / batch;
  dnn::assert_equal(n * batch, samples.size(), "every row must have the same length");
  dnn::assert_equal(n % VAD_FRAME, std::size_t{0}, "PCM size must be a multiple of 512");

  const std::size_t frames = n / VAD_FRAME;
  const auto b = static_cast<std::int64_t>(batch);
  std::vector<float> sums(batch, 0.0f);
  std::vector<float> probabilities(batch);
  const std::array<std::int64_t, 1> sr{vad.sample_rate};

  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t r = 0; r < batch; ++r) {
      const float* frame = samples.data() + r * n + f * VAD_FRAME;
      float* row = vad.input.data() + r * kRow;
      std::copy_n(vad.context.data() + r * VAD_CONTEXT, VAD_CONTEXT, row);
      std::copy_n(frame, VAD_FRAME, row + VAD_CONTEXT);
    }
    const std::array<dnn::TensorInput, 3> inputs{
        dnn::float_input("input", vad.input, {b, static_cast<std::int64_t>(kRow)}),
        dnn::float_input("state", vad.state, {2, b, static_cast<std::int64_t>(kStateWidth)}),
        dnn::int64_input("sr", sr, {1}),
    };
    auto ran = vad.session->run(inputs, [&](const dnn::RunOutputs& outputs) -> Result<void> {
      if (!outputs.has("output")) abort_thread("vad output not found");
      if (!outputs.has("stateN")) abort_thread("vad state not found");
      auto output = outputs.get_float("output");
      if (!output) return fail(output.error());
      auto state = outputs.get_float("stateN");
      if (!state) return fail(state.error());
      dnn::assert_equal(output->data.size(), batch, "vad output size");
      const auto shape = state->shape();
      dnn::assert_equal(shape.size(), std::size_t{3}, "vad state rank");
      dnn::assert_equal(fmt::format("{}", fmt::join(shape, ", ")), fmt::format("2, {}, {}", batch, kStateWidth),
                        "vad state shape");
      std::copy(output->data.begin(), output->data.end(), probabilities.begin());
      std::copy(state->data.begin(), state->data.end(), vad.state.begin());
      return {};
    });
    if (!ran) return fail(ran.error());
    for (std::size_t r = 0; r < batch; ++r) {
      const float* frame = samples.data() + r * n + f * VAD_FRAME;
      std::copy_n(frame + VAD_FRAME - VAD_CONTEXT, VAD_CONTEXT, vad.context.data() + r * VAD_CONTEXT);
      sums[r] += probabilities[r];
    }
  }

  std::vector<float> means(batch);
  for (std::size_t r = 0; r < batch; ++r) {
    means[r] = sums[r] / static_cast<float>(frames);
  }
  return means;
}

}  // namespace tarvex
