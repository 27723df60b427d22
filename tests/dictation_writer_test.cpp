#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "worker.hpp"

using namespace tarvex;

namespace {
std::vector<std::int16_t> ramp(int n, int start) {
  std::vector<std::int16_t> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<std::int16_t>(start + i);
  return v;
}
}  // namespace

TEST(DictationAudioWriter, WritesEveryListAndFinishesWhenSendersAreGone) {
  testkit::TempDir dir;
  testkit::LogCapture log;
  auto path = dir.file("dictation.wav");
  auto [tx, rx] = channel<std::vector<std::int16_t>>();
  auto writer = spawn_thread("", [rx = std::move(rx), path]() mutable { return dictation_audio_writer_run(std::move(rx), path); });
  ASSERT_TRUE(writer);
  ASSERT_TRUE(tx.send(ramp(1024, 0)));
  ASSERT_TRUE(tx.send(ramp(1024, 1024)));
  tx.reset();
  auto result = writer->join();
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value()) << result->error().message();
  auto bytes = testkit::read_bytes(path);
  ASSERT_EQ(bytes.size(), 44u + 2048 * 2);
  EXPECT_EQ(testkit::s16le_samples(bytes, 44), ramp(2048, 0));
  EXPECT_FALSE(log.records("Dictation audio writer closed successfully").empty());
}

TEST(DictationAudioWriter, NoPathDiscardsAndACreationErrorReturnsAtOnce) {
  {
    auto [tx, rx] = channel<std::vector<std::int16_t>>();
    ASSERT_TRUE(tx.send(ramp(10, 0)));
    tx.reset();
    EXPECT_TRUE(dictation_audio_writer_run(std::move(rx), std::nullopt).has_value());
  }
  {
    auto [tx, rx] = channel<std::vector<std::int16_t>>();
    auto r = dictation_audio_writer_run(std::move(rx), std::string("/nonexistent-dir-xyz/out.wav"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "Failed to create audio output /nonexistent-dir-xyz/out.wav: No such file or directory (os error 2)");
    EXPECT_FALSE(tx.send(ramp(10, 0))) << "the session's later sends fail";
  }
}
