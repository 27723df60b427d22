#include "dnn/vad/silero.hpp"

#include <algorithm>
#include <array>

#include "dnn/utils.hpp"
#include "logging.hpp"

namespace tarvex {

namespace {
constexpr const char* kTarget = "tarvex_recorder::dnn::vad::silero";
constexpr std::size_t kStateWidth = 128;
constexpr std::size_t kRow = VAD_CONTEXT + VAD_FRAME;

// One detector's share of a run: its rows of samples.
struct Part {
  SileroVad& vad;
  std::span<const float> samples;
  std::size_t n = 0;  // samples per row
};

Part checked_part(SileroVad& vad, std::span<const float> samples, std::size_t rows) {
  dnn::assert_equal(rows, vad.batch);
  const std::size_t n = rows == 0 ? 0 : samples.size() / rows;
  dnn::assert_equal(n * rows, samples.size(), "every row must have the same length");
  dnn::assert_equal(n % VAD_FRAME, std::size_t{0}, "PCM size must be a multiple of 512");
  return Part{vad, samples, n};
}

// The model's input, state and outputs for the rows of all parts, in part order.
// A single part works in its detector's own arrays; several are gathered here.
struct Batch {
  std::vector<float> input;          // (rows, kRow)
  std::vector<float> state;          // (2, rows, kStateWidth)
  std::vector<float> next_state;     // where the model writes the next state
  std::vector<float> probabilities;  // (rows, 1)
};

// The state is (2, rows, 128): each part's rows sit at its row offset in both layers.
template <class F>
void for_each_state_block(std::span<const Part> parts, std::size_t total, F&& f) {
  std::size_t first = 0;
  for (const auto& p : parts) {
    for (std::size_t layer = 0; layer < 2; ++layer) {
      f(p.vad.state.data() + layer * p.vad.batch * kStateWidth, (layer * total + first) * kStateWidth,
        p.vad.batch * kStateWidth);
    }
    first += p.vad.batch;
  }
}

// Runs every part's frames, one model run per frame for all rows, and returns
// each part's per-row means, in part order.
Result<std::vector<std::vector<float>>> infer_parts(std::span<const Part> parts) {
  const std::size_t n = parts.front().n;
  std::size_t total = 0;
  for (const auto& p : parts) {
    dnn::assert_equal(p.n, n, "every detector's rows must have the same length");
    if (p.vad.session != parts.front().vad.session) abort_thread("detectors run together must share a session");
    total += p.vad.batch;
  }
  const std::size_t frames = n / VAD_FRAME;
  const auto b = static_cast<std::int64_t>(total);
  const std::array<std::int64_t, 1> sr{parts.front().vad.sample_rate};
  dnn::ModelSession& session = *parts.front().vad.session;

  SileroVad& only = parts.front().vad;
  const bool shared = parts.size() > 1;
  Batch joint;
  if (shared) {
    joint.input.resize(total * kRow);
    joint.state.resize(2 * total * kStateWidth);
    joint.next_state.resize(joint.state.size());
    joint.probabilities.resize(total);
    for_each_state_block(parts, total, [&](float* own, std::size_t at, std::size_t count) {
      std::copy_n(own, count, joint.state.begin() + static_cast<std::ptrdiff_t>(at));
    });
  }
  std::vector<float>& input = shared ? joint.input : only.input;
  std::vector<float>& state = shared ? joint.state : only.state;
  std::vector<float>& next_state = shared ? joint.next_state : only.next_state;
  std::vector<float>& probabilities = shared ? joint.probabilities : only.probabilities;
  // The detectors keep what the frames run so far gave them, also when a run fails.
  auto give_back_state = [&] {
    if (!shared) return;
    for_each_state_block(parts, total, [&](float* own, std::size_t at, std::size_t count) {
      std::copy_n(state.begin() + static_cast<std::ptrdiff_t>(at), count, own);
    });
  };

  std::vector<std::vector<float>> sums;
  for (const auto& p : parts) sums.emplace_back(p.vad.batch, 0.0f);
  for (std::size_t f = 0; f < frames; ++f) {
    std::size_t row = 0;
    for (const auto& p : parts) {
      for (std::size_t r = 0; r < p.vad.batch; ++r, ++row) {
        const float* frame = p.samples.data() + r * n + f * VAD_FRAME;
        float* into = input.data() + row * kRow;
        std::copy_n(p.vad.context.data() + r * VAD_CONTEXT, VAD_CONTEXT, into);
        std::copy_n(frame, VAD_FRAME, into + VAD_CONTEXT);
      }
    }
    const std::array<dnn::TensorInput, 3> inputs{
        dnn::float_input("input", input, {b, static_cast<std::int64_t>(kRow)}),
        dnn::float_input("state", state, {2, b, static_cast<std::int64_t>(kStateWidth)}),
        dnn::int64_input("sr", sr, {1}),
    };
    const std::array<dnn::TensorOutput, 2> outputs{
        dnn::float_output("output", probabilities, {b, 1}),
        dnn::float_output("stateN", next_state, {2, b, static_cast<std::int64_t>(kStateWidth)}),
    };
    if (session.run_into(inputs, outputs)) {
      state.swap(next_state);
    } else {
      // The runtime could not fill our arrays: a plain run says why.
      auto ran = session.run(inputs, [&](const dnn::RunOutputs& outputs) -> Result<void> {
        if (!outputs.has("output")) abort_thread("vad output not found");
        if (!outputs.has("stateN")) abort_thread("vad state not found");
        auto output = outputs.get_float("output");
        if (!output) return fail(output.error());
        auto state_n = outputs.get_float("stateN");
        if (!state_n) return fail(state_n.error());
        dnn::assert_equal(output->data.size(), total, "vad output size");
        const auto shape = state_n->shape();
        dnn::assert_equal(shape.size(), std::size_t{3}, "vad state rank");
        dnn::assert_equal(fmt::format("{}", fmt::join(shape, ", ")), fmt::format("2, {}, {}", total, kStateWidth),
                          "vad state shape");
        std::copy(output->data.begin(), output->data.end(), probabilities.begin());
        std::copy(state_n->data.begin(), state_n->data.end(), state.begin());
        return {};
      });
      if (!ran) {
        give_back_state();
        return fail(ran.error());
      }
    }
    row = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const Part& p = parts[i];
      for (std::size_t r = 0; r < p.vad.batch; ++r, ++row) {
        const float* frame = p.samples.data() + r * n + f * VAD_FRAME;
        std::copy_n(frame + VAD_FRAME - VAD_CONTEXT, VAD_CONTEXT, p.vad.context.data() + r * VAD_CONTEXT);
        sums[i][r] += probabilities[row];
      }
    }
  }
  give_back_state();

  for (auto& part_sums : sums) {
    for (auto& s : part_sums) s /= static_cast<float>(frames);
  }
  return sums;
}

}  // namespace

Result<SileroVad> silero_vad_new(std::uint64_t batch) {
  TLOG_INFO(kTarget, "Initializing VAD model...");
  SileroVad vad;
  vad.batch = batch;
  vad.context.assign(batch * VAD_CONTEXT, 0.0f);
  vad.state.assign(2 * batch * kStateWidth, 0.0f);
  vad.next_state.assign(vad.state.size(), 0.0f);
  vad.input.assign(batch * kRow, 0.0f);
  vad.probabilities.assign(batch, 0.0f);
  vad.session = &dnn::silero_session();
  return vad;
}

Result<std::vector<float>> silero_vad_infer(SileroVad& vad, std::span<const float> samples, std::size_t rows) {
  const std::array<Part, 1> parts{checked_part(vad, samples, rows)};
  auto means = infer_parts(parts);
  if (!means) return fail(means.error());
  return std::move(means->front());
}

Result<std::pair<std::vector<float>, std::vector<float>>> silero_vad_infer_pair(SileroVad& first,
                                                                                std::span<const float> first_samples,
                                                                                std::size_t first_rows,
                                                                                SileroVad& second,
                                                                                std::span<const float> second_samples,
                                                                                std::size_t second_rows) {
  const std::array<Part, 2> parts{checked_part(first, first_samples, first_rows),
                                  checked_part(second, second_samples, second_rows)};
  auto means = infer_parts(parts);
  if (!means) return fail(means.error());
  return std::pair(std::move((*means)[0]), std::move((*means)[1]));
}

}  // namespace tarvex
