#include "rpc/samples.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tarvex;

TEST(SamplesToI16, ClampsScalesAndRoundsHalfAwayFromZero) {
  struct Case {
    float in;
    std::int16_t out;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {1.0f, 32767},   {-1.0f, -32767},  {0.5f, 16384},   {-0.5f, -16384}, {0.000015f, 0},
      {std::nanf(""), 0}, {2.0f, 32767}, {-2.0f, -32767}, {inf, 32767},    {-inf, -32767},
      {0.0f, 0},       {-0.0f, 0},       {1.0f / 32767.0f, 1},
  };
  std::vector<float> in;
  for (const auto& c : cases) in.push_back(c.in);
  auto out = samples_to_i16(in);
  ASSERT_EQ(out.size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i], cases[i].out) << "input " << in[i];
  EXPECT_TRUE(samples_to_i16({}).empty());
}

TEST(SamplesToLeBytes, LowByteFirst) {
  const std::vector<std::int16_t> in = {1, -2, 32767, -32768, 0x1234};
  EXPECT_EQ(samples_to_le_bytes(in),
            (std::vector<std::uint8_t>{0x01, 0x00, 0xFE, 0xFF, 0xFF, 0x7F, 0x00, 0x80, 0x34, 0x12}));
}
