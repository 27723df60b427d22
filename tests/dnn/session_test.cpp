#include "dnn/session.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <cstring>
#include <thread>
#include <vector>

#include "dnn/aec/nkf.hpp"
#include "dnn/ns/gtcrn.hpp"
#include "dnn/test_models.hpp"
#include "dnn/utils.hpp"
#include "dnn/vad/silero.hpp"
#include "support/deflate.hpp"
#include "support/thread_abort.hpp"

using namespace tarvex;
using namespace tarvex::dnn;
using tarvex::testkit::deflate_raw;

namespace {

// Runs the probe model (plus = a + 1, scaled = a * n, next = n + 1) on a rows x cols input.
struct ProbeResult {
  std::vector<float> plus, scaled;
  std::vector<std::int64_t> plus_shape;
  std::string next_error;
};

Result<ProbeResult> run_probe(ModelSession& session, const std::vector<float>& a, std::int64_t rows, std::int64_t n) {
  const std::int64_t cols = static_cast<std::int64_t>(a.size()) / rows;
  std::array<std::int64_t, 1> nv{n};
  std::array<TensorInput, 2> inputs{float_input("a", a, {rows, cols}), int64_input("n", nv, {1})};
  ProbeResult out;
  auto r = session.run(inputs, [&](const RunOutputs& outputs) -> Result<void> {
    auto plus = outputs.get_float("plus");
    if (!plus) return fail(plus.error());
    out.plus.assign(plus->data.begin(), plus->data.end());
    out.plus_shape.assign(plus->shape().begin(), plus->shape().end());
    out.scaled.resize(a.size());
    copy_output(outputs, "scaled", {rows, cols}, out.scaled);
    auto next = outputs.get_float("next");
    if (next) return fail("an int64 output read as float");
    out.next_error = next.error().message();
    if (outputs.has("missing")) return fail("has() found a name the model lacks");
    return {};
  });
  if (!r) return fail(r.error());
  return out;
}

}  // namespace

TEST(OnnxRuntime, IsTheReleaseThePackageShipsAndAcceptsOurSessionOptions) {
  EXPECT_EQ(ort_version(), "1.29.0");
  EXPECT_NE(OrtGetApiBase()->GetApi(ORT_API_LEVEL), nullptr);
  EXPECT_NE(ort_env(), nullptr);
  const OrtApi& api = ort_api();
  OrtSessionOptions* options = nullptr;
  ASSERT_TRUE(ort_check(api.CreateSessionOptions(&options)));
  EXPECT_TRUE(ort_check(api.SetSessionGraphOptimizationLevel(
      options, static_cast<GraphOptimizationLevel>(ORT_GRAPH_OPTIMIZATION_LEVEL))));
  api.ReleaseSessionOptions(options);
}

TEST(ModelSession, RunsTinyModelWithDynamicShapesAndNamedOutputs) {
  ModelSession session("probe", models::probe_deflate());
  EXPECT_FALSE(session.is_built());
  for (std::int64_t rows : {1, 3}) {
    std::vector<float> a;
    for (int i = 0; i < rows * 4; ++i) a.push_back(0.5f * static_cast<float>(i) - 1.0f);
    auto r = run_probe(session, a, rows, 3);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->plus_shape, (std::vector<std::int64_t>{rows, 4}));
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_FLOAT_EQ(r->plus[i], a[i] + 1.0f);
      EXPECT_FLOAT_EQ(r->scaled[i], a[i] * 3.0f);
    }
    EXPECT_NE(r->next_error.find("not a float tensor"), std::string::npos) << r->next_error;
  }
  EXPECT_EQ(session.build_count(), 1u);
}

TEST(ModelSession, FailedRunReturnsTheRuntimeError) {
  ModelSession session("probe", models::probe_deflate());
  std::vector<float> a(4, 1.0f);
  std::array<TensorInput, 1> wrong{float_input("not_an_input", a, {1, 4})};
  bool consumed = false;
  auto r = session.run(wrong, [&](const RunOutputs&) -> Result<void> {
    consumed = true;
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_FALSE(consumed);
  EXPECT_NE(r.error().message().find("not_an_input"), std::string::npos) << r.error().message();
  // The session stays usable.
  EXPECT_TRUE(run_probe(session, a, 1, 2));
}

TEST(ModelSession, RunIntoFillsTheCallersArraysOrFailsUncounted) {
  ModelSession session("probe", models::probe_deflate());
  const std::vector<float> a{1.0f, -2.0f, 3.5f, 0.25f, 8.0f, -0.5f};
  const std::array<std::int64_t, 1> n{3};
  const std::array<TensorInput, 2> inputs{float_input("a", a, {2, 3}), int64_input("n", n, {1})};
  struct Case {
    const char* what;
    const char* name;
    std::vector<std::int64_t> shape;
    bool fills;
  };
  const Case cases[] = {
      {"the model's own name and shape", "scaled", {2, 3}, true},
      {"another shape of as many elements", "scaled", {3, 2}, false},
      {"a name the model lacks", "missing", {2, 3}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> plus(6, -7.0f), other(6, -7.0f);
    TensorOutput wanted = float_output(c.name, other, {6});
    wanted.rank = c.shape.size();
    std::copy(c.shape.begin(), c.shape.end(), wanted.dims.begin());
    const std::array<TensorOutput, 2> outputs{float_output("plus", plus, {2, 3}), wanted};
    const auto before = session.run_count();
    const auto r = session.run_into(inputs, outputs);
    EXPECT_EQ(static_cast<bool>(r), c.fills);
    EXPECT_EQ(session.run_count() - before, c.fills ? 1u : 0u);
    if (!c.fills) continue;
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(plus[i], a[i] + 1.0f);
      EXPECT_EQ(other[i], a[i] * 3.0f);
    }
  }
}

TEST(ModelSession, TwoThreadsArrivingFirstBuildOneSession) {
  ModelSession session("probe", models::probe_deflate());
  const std::size_t before = model_decompressions();
  constexpr int kThreads = 4;
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<float> a(6, static_cast<float>(t));
      start.arrive_and_wait();
      auto r = run_probe(session, a, 2, t);
      if (r && r->scaled[0] == static_cast<float>(t * t)) ok.fetch_add(1);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kThreads);
  EXPECT_EQ(session.build_count(), 1u);
  EXPECT_EQ(model_decompressions() - before, 1u);
}

TEST(ModelSession, CorruptModelDataAbortsTheCallingThread) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> data;
    const char* message;
  };
  const auto probe = models::probe_deflate();
  std::vector<std::uint8_t> truncated(probe.begin(), probe.begin() + probe.size() / 2);
  const char text[] = "this is not an onnx model";
  auto not_a_model = deflate_raw({reinterpret_cast<const std::uint8_t*>(text), sizeof text});
  std::vector<Case> cases{
      {"garbage", std::vector<std::uint8_t>(64, 0xff), "Failed to decompress model data"},
      {"truncated", truncated, "Failed to decompress model data"},
      {"not a model", not_a_model, "Failed to build bad model session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ModelSession session("bad", c.data);
    EXPECT_TRUE(testkit::aborts_with(
        "model-user",
        [&] {
          std::vector<float> a(4, 1.0f);
          (void)run_probe(session, a, 1, 1);
        },
        c.message));
    EXPECT_FALSE(session.is_built());
  }
}

TEST(ModelSession, InflateRoundTripsAndRejectsTrailingBytes) {
  std::vector<std::uint8_t> data(100000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((i * 7919) >> 5);
  auto packed = deflate_raw(data);
  auto back = inflate_raw(packed);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, data);
  packed.push_back(0);
  EXPECT_FALSE(inflate_raw(packed));
}

// Runs in a fresh process (threadsafe death-test style re-executes the binary),
// where nothing has touched a model yet.
TEST(BuiltinModels, NothingIsDecompressedBeforeTheFirstRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Building the processors loads nothing either: only a run does.
        auto vad = silero_vad_new(2);
        auto denoiser = gtcrn_denoiser_new();
        auto canceller = nkf_echo_canceller_new();
        const bool fresh = vad && denoiser && model_decompressions() == 0 && !gtcrn_session().is_built() &&
                           !silero_session().is_built() && !nkf_session().is_built();
        std::exit(fresh ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(BuiltinModels, ThreadsFirstRunningTheVadTogetherBuildOneSession) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        constexpr int kThreads = 3;
        std::barrier start(kThreads);
        std::vector<std::thread> threads;
        std::atomic<int> ok{0};
        for (int t = 0; t < kThreads; ++t) {
          threads.emplace_back([&] {
            auto vad = silero_vad_new(1);
            start.arrive_and_wait();
            if (vad && silero_vad_infer(*vad, std::vector<float>(512, 0.0f), 1)) ok.fetch_add(1);
          });
        }
        for (auto& th : threads) th.join();
        const bool one = ok.load() == kThreads && silero_session().build_count() == 1 &&
                         model_decompressions() == 1 && !gtcrn_session().is_built() && !nkf_session().is_built();
        std::_Exit(one ? 0 : 1);  // no exit-time leak report from the runtime's statics
      },
      ::testing::ExitedWithCode(0), "");
}
