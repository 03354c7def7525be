/*
 * Checks center_luma(), which turns the mean luma of the middle 16 by 16 pixels into a value from
 * 0 to 1, along with frame_size() and the bit rate and keyframe interval from encoder_settings().
 */
#include <gtest/gtest.h>

#include <cstring>

#include "quellora_codec/encoder.hpp"

namespace {

using quellora_capture::PixelBuffer;
using namespace quellora_codec::mac;

std::shared_ptr<PixelBuffer> filled(std::uint32_t w, std::uint32_t h, std::uint8_t luma) {
  auto buf = PixelBuffer::allocate(w, h);
  for (std::uint32_t y = 0; y < h; ++y) std::memset(buf->data[0] + y * buf->stride[0], luma, w);
  return buf;
}

// Luma 16 maps to 0 and 235 to 1, and values beyond are clamped. A side under 16 has no room for
// the block and gives no value.
TEST(CenterLuma, Table) {
  struct Case {
    std::uint32_t w, h;
    int luma;
    std::optional<float> want;
  };
  const Case cases[] = {
      {64, 15, 128, std::nullopt}, {15, 64, 128, std::nullopt}, {16, 16, 16, 0.0f},
      {64, 48, 0, 0.0f},           {64, 48, 235, 1.0f},         {64, 48, 255, 1.0f},
  };
  for (const Case& c : cases) {
    const auto buf = filled(c.w, c.h, static_cast<std::uint8_t>(c.luma));
    EXPECT_EQ(center_luma(*buf), c.want) << c.w << "x" << c.h << " luma " << c.luma;
  }
}

TEST(CenterLuma, MeanOfTheCentreBlockOnAPaddedFrame) {
  // Rows padded beyond the width; the centre block alternates 125 and 126, so
  // the mean is 125.5 and the value 0.5. Pixels outside it must not count.
  auto buf = filled(100, 40, 255);
  // If stride and width were equal, code that mixed them up would still pass.
  ASSERT_NE(buf->stride[0], 100);
  for (std::uint32_t y = 12; y < 28; ++y) {
    for (std::uint32_t x = 42; x < 58; ++x)
      buf->data[0][y * buf->stride[0] + x] = (x % 2) ? 126 : 125;
  }
  const std::optional<float> v = center_luma(*buf);
  ASSERT_TRUE(v.has_value());
  EXPECT_FLOAT_EQ(*v, 0.5f);
  EXPECT_EQ(frame_size(*buf), std::make_pair(100u, 40u));
}

// The cap of 2,000,000,000 still fits a 32-bit int. The interval is two seconds of frames, and 0
// fps counts as 1.
TEST(EncoderSettings, BitrateCapAndKeyframeInterval) {
  EXPECT_EQ(encoder_settings(3000, 60).bit_rate, 2'000'000'000);
  EXPECT_EQ(encoder_settings(20, 60).bit_rate, 20'000'000);
  EXPECT_EQ(encoder_settings(20, 60).gop_size, 120);
  EXPECT_EQ(encoder_settings(20, 0).gop_size, 2);
}

}  // namespace
