#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <cmath>

#include "linux/decoder.hpp"
#include "quellora_codec/encoder.hpp"
#include "quellora_output/video.hpp"

namespace {

using quellora_capture::PixelBuffer;

// Four luma blocks and a chroma tint per quadrant.
std::shared_ptr<PixelBuffer> pattern(std::uint32_t w, std::uint32_t h) {
  auto p = PixelBuffer::allocate(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      p->data[0][y * p->stride[0] + x] = (x < w / 2) == (y < h / 2) ? 200 : 40;
  for (int c = 1; c < 3; ++c)
    for (std::uint32_t y = 0; y < h / 2; ++y)
      for (std::uint32_t x = 0; x < w / 2; ++x)
        p->data[c][y * p->stride[c] + x] = static_cast<std::uint8_t>(c == 1 ? 90 : 160);
  return p;
}

double luma_psnr(const PixelBuffer& a, const AVFrame& b) {
  double se = 0;
  for (std::uint32_t y = 0; y < a.height; ++y)
    for (std::uint32_t x = 0; x < a.width; ++x) {
      double d = double(a.data[0][y * a.stride[0] + x]) - b.data[0][y * b.linesize[0] + x];
      se += d * d;
    }
  double mse = se / (a.width * a.height);
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST(HevcDecoder, DecodesOurEncodersUnitsOnePictureEach) {
  std::vector<std::vector<std::uint8_t>> units;
  auto enc = quellora_codec::mac::Encoder::create(
      quellora_codec::Codec::hevc, 320, 240, 4, 30,
      [&](std::expected<quellora_codec::mac::Packet, std::string> p) {
        ASSERT_TRUE(p.has_value()) << p.error();
        units.push_back(p->data);
      });
  ASSERT_TRUE(enc.has_value()) << enc.error();
  auto frame = pattern(320, 240);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE((*enc)->encode(*frame, i * 33'333, i == 0));
  enc->reset();
  ASSERT_GE(units.size(), 5u);

  auto dec = quellora_output::video::HevcDecoder::open();
  ASSERT_TRUE(dec.has_value()) << dec.error();
  int pictures = 0;
  double worst = 99;
  for (auto& u : units) {
    auto r = (*dec)->decode(u, [&](const AVFrame& f) {
      ++pictures;
      EXPECT_EQ(f.width, 320);
      worst = std::min(worst, luma_psnr(*frame, f));
    });
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(pictures, static_cast<int>(&u - &units[0]) + 1);  // no picture held back
  }
  EXPECT_GT(worst, 35.0);
}

TEST(HevcDecoder, GarbageIsReportedNotFatal) {
  auto dec = quellora_output::video::HevcDecoder::open();
  ASSERT_TRUE(dec.has_value());
  std::vector<std::uint8_t> junk = {0, 0, 0, 1, 0x02, 0x01, 0xff, 0xee, 0x00, 0x11};
  (void)(*dec)->decode(junk, [](const AVFrame&) { FAIL() << "no picture from junk"; });
  (*dec)->flush();
}

}  // namespace
